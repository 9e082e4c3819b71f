// carsim --bare as a user runs it: output, exit codes, messages, --stats.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../support/carsim_child.hpp"
#include "core/machine.hpp"

using namespace carsimtest;

namespace {

using childproc::Result;

// Starts carsim as a child process and judges it from outside, by exit code, stdout and stderr.
// The parameterised test turns a table row into an argument list, runs the child once and compares
// the three results. The statistics test also runs the same program on a sim::Machine in this
// process and takes that machine's counters as the expected values. Both rely on the compiled
// programs found under this path.
const std::string kPrograms = kImages + "/tests/programs/cpu/";


// Two more placeholders are replaced when they are the whole argument: "%self" becomes the path of
// carsim itself, "%text" the path of a freshly written text file.
struct Case {
    const char* name;
    std::vector<std::string> args;  // "@x" stands for the program x in the image dir
    int code;
    std::string out;       // exact stdout ("*" : not checked)
    std::string err_has;   // a piece stderr must hold ("" : stderr must be empty)
};

class Carsim : public ::testing::TestWithParam<Case> {};

TEST_P(Carsim, ExitCodeOutputAndMessage) {
    const Case& c = GetParam();
    std::vector<std::string> args;
    // Copied by value because placeholders are rewritten in place while the parameter is const.
    for (auto a : c.args) {
        if (a.size() > 1 && a[0] == '@') a = kPrograms + a.substr(1) + ".elf";
        if (a == "%self") a = kCarsim;
        if (a == "%text") {
            a = temp("notes.elf");
            // The unnamed stream is destroyed at the end of this statement, so the text is flushed
            // and the file closed before the child opens it.
            std::ofstream(a) << "not an image\n";
        }
        args.push_back(a);
    }
    Result r = run(args);
    EXPECT_EQ(r.code, c.code) << "stderr: " << r.err;
    if (c.out != "*") {
        EXPECT_EQ(r.out, c.out);
    }
    // Needs its own branch: find("") succeeds on any string, so the search below would let
    // unexpected messages through.
    if (c.err_has.empty()) {
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << "stderr: " << r.err;
    }
}

// The codes fall into groups: the program's own code (0 or 3 here), 64 for a bad command line, 65
// for an unusable file, 66 for a lockup and 67 for the cycle bound. ClockTooHigh passes 2^32, one
// above the largest accepted value.
INSTANTIATE_TEST_SUITE_P(
    Runs, Carsim,
    ::testing::Values(
        Case{"ProgramExitCode", {"--bare", "@hello"}, 3, "hello from the bare chip\n", "exited with code 3 at"},
        Case{"InterruptDriven", {"--bare", "@systick_wait"}, 0, "ticks 100000\n", ""},
        Case{"ProcessStackAndSvc", {"--bare", "@svc_psp"}, 0, "sum 42 order SsP psp\n", ""},
        Case{"OptionsAfterProgram", {"--bare", "@hello", "--max-cycles", "100000"}, 3, "hello from the bare chip\n",
             "exited with code 3 at"},
        Case{"Lockup", {"--bare", "@lockup"}, 66, "", "locked up"},
        Case{"BoundReached", {"--bare", "@spin", "--max-cycles", "100000"}, 67, "", "no exit within 100000 cycles"},
        Case{"MissingFile", {"--bare", "/nonexistent/prog.elf"}, 65, "", "cannot open '/nonexistent/prog.elf'"},
        Case{"NotAnElf", {"--bare", "%text"}, 65, "", "is not an ELF file"},
        Case{"HostElf", {"--bare", "%self"}, 65, "", "is not a 32-bit ELF file"},
        Case{"NoProgram", {"--bare"}, 64, "", "no program given"},
        Case{"UnknownOption", {"--bare", "@hello", "--fast"}, 64, "", "unknown option '--fast'"},
        Case{"BadBound", {"--bare", "@hello", "--max-cycles", "lots"}, 64, "", "--max-cycles: 'lots' is not a whole number"},
        Case{"NegativeBound", {"--bare", "@hello", "--max-cycles", "-5"}, 64, "", "--max-cycles: '-5' is out of range"},
        Case{"BoundWithSpace", {"--bare", "@hello", "--max-cycles", " 100"}, 64, "", "--max-cycles: ' 100'"},
        Case{"ClockZero", {"--bare", "@hello", "--clock-hz", "0"}, 64, "", "--clock-hz: '0' is out of range"},
        Case{"ClockTooHigh", {"--bare", "@hello", "--clock-hz", "0x100000000"}, 64, "", "from 1 to 4294967295 Hz"},
        Case{"MissingBound", {"--bare", "@hello", "--max-cycles"}, 64, "", "--max-cycles needs a number"},
        Case{"TwoPrograms", {"--bare", "@hello", "@spin"}, 64, "", "only one program"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CarsimHelp, TellsUsageAndEveryExitCode) {
    Result r = run({"--bare", "--help"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("usage: carsim --bare PROGRAM.elf"), std::string::npos) << r.out;
    for (const char* s : {"--max-cycles", "--stats", "64", "65", "66", "67", "68", "70"})
        EXPECT_NE(r.out.find(s), std::string::npos) << "help does not mention " << s;
}

// --stats reports what the run did: the same counts an in-process machine gets.
TEST(CarsimStats, ReportsTheRunsCounts) {
    const std::string prog = kPrograms + "systick_wait.elf";
    // The clock option matters for the seconds checked below; the machine in this process keeps
    // its default clock, and the instruction and cycle counts must agree all the same.
    Result r = run({"--bare", prog, "--stats", "--clock-hz", "72000000"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "ticks 100000\n") << "statistics go to stderr, not into the program's output";

    sim::Machine m;
    m.load_elf(prog);
    ASSERT_EQ(m.run_until(sim::kNever), sim::Stop::Exit);
    auto field = [&](const std::string& name) {
        auto p = r.err.find(name + ": ");
        EXPECT_NE(p, std::string::npos) << "no '" << name << "' in: " << r.err;
        // Takes the text between "name: " and the line's end. For "cycles: 7200500\n" found at 0,
        // it starts at 0 + 6 + 2 = 8 and has length 15 - 0 - 6 - 2 = 7. A missing name gives an
        // empty string, since substr would throw on npos.
        return p == std::string::npos ? std::string() : r.err.substr(p + name.size() + 2, r.err.find('\n', p) - p - name.size() - 2);
    };
    EXPECT_EQ(field("instructions"), std::to_string(m.cpu().instructions()));
    EXPECT_EQ(field("cycles"), std::to_string(m.now()));
    // 72 MHz: the cycles as seconds
    const double secs = std::atof(field("simulated time").c_str());
    // The tolerance of one microsecond is 72 cycles at this clock, which leaves room for rounding
    // in the printed seconds.
    EXPECT_NEAR(secs, double(m.now()) / 72e6, 1e-6);
    // Depends on the speed of the host, so no exact value can be expected.
    EXPECT_GT(std::atof(field("MIPS").c_str()), 0.0);
}

}  // namespace
