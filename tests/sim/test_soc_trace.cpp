// Pin traces as VCD files and the JSON-lines event log, read back as a viewer would.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "test_soc_fixture.hpp"
#include "trace/event_log.hpp"
#include "trace/vcd.hpp"

using namespace soctest;
using namespace soctest::reg;

namespace {

// The simulated time of a chip's cycles, as the trace writers take it.
auto time_of(sim::Chip& chip) {
    // The lambda holds a reference to the chip, not a copy, so the chip has to outlive every
    // writer or log given this function; the tests declare the chip first for that reason.
    return [&chip](sim::Cycles c) { return chip.time_at(c); };
}

// A file that cannot be opened reads as an empty string, not as an error, so a missing trace shows
// up only in the caller's expectations.
std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A VCD file as a waveform viewer sees it: wires by name, their changes with times, and
// the last timestamp. Fails the test on anything out of format.
struct Vcd {
    std::string timescale;
    std::map<std::string, std::string> name_of;  // id code -> wire name
    // Entry 0 of a wire is its value from the initial dump and real edges start at entry 1, which
    // is why the tests below index with an offset of one.
    std::map<std::string, std::vector<std::pair<std::uint64_t, char>>> changes;  // name -> (ns, value)
    std::uint64_t last_time = 0;
    bool dumpvars_at_start = false;

    // Reads whitespace-separated tokens in two phases: declarations up to $enddefinitions, then
    // timestamps and value changes. Format errors are non-fatal failures, so parsing goes on and
    // one bad token doesn't hide later ones.
    explicit Vcd(const std::string& text) {
        std::istringstream in(text);
        std::string tok;
        bool defs = true, have_time = false;
        std::uint64_t t = 0;
        while (in >> tok) {
            if (defs) {
                if (tok == "$timescale") {
                    in >> timescale >> tok;
                    EXPECT_EQ(tok, "$end");
                } else if (tok == "$var") {
                    // A declaration such as "$var wire 1 ! PA9 $end" is taken as five tokens after
                    // the keyword, so a wire name containing a space would throw the fields out of
                    // step and fail the $end check.
                    std::string type, width, id, name, end;
                    in >> type >> width >> id >> name >> end;
                    EXPECT_EQ(type, "wire");
                    EXPECT_EQ(width, "1");
                    EXPECT_EQ(end, "$end");
                    name_of[id] = name;
                } else if (tok == "$enddefinitions") {
                    in >> tok;
                    defs = false;
                }
                // Header words that are not handled above, such as the text of other sections, are
                // dropped one token at a time.
                continue;
            }
            if (tok[0] == '#') {
                const std::uint64_t nt = std::stoull(tok.substr(1));
                // The first timestamp has no predecessor to compare with. After it the order is
                // strict, so a repeated timestamp fails as well as a backward one.
                if (have_time) {
                    EXPECT_GT(nt, t) << "timestamps must increase";
                }
                t = nt;
                have_time = true;
                last_time = t;
            } else if (tok == "$dumpvars") {
                // The initial dump counts only when it follows timestamp 0 and comes before any
                // value change.
                dumpvars_at_start = have_time && t == 0 && changes.empty();
            } else if (tok == "$end") {
            } else {
                // A scalar change is one level character joined to the id code, as in "1!", so the
                // code is whatever follows the first character.
                const std::string id = tok.substr(1);
                // The levels x and z are refused too: a traced pin must resolve to 0 or 1. The
                // lookup by count also keeps name_of[id] below from inserting an empty name for an
                // unknown code.
                if ((tok[0] != '0' && tok[0] != '1') || !have_time || !name_of.count(id)) {
                    ADD_FAILURE() << "'" << tok << "' is not a resolved level of a known wire after a timestamp";
                    continue;
                }
                changes[name_of[id]].push_back({t, tok[0]});
            }
        }
    }
};

TEST(Trace, PinListsAreParsedStrictly) {
    // Ports count in steps of 16, so PB7 is 16 + 7 = 23. The result keeps the order of the list,
    // and lower case is accepted.
    EXPECT_EQ(sim::trace::parse_pins("PA9,PA0,pb7"), (std::vector<int>{9, 0, 23}));
    // Port E is the fifth, so 4 * 16 + 15 = 79.
    EXPECT_EQ(sim::trace::parse_pins("PE15"), (std::vector<int>{79}));
    // Empty items, an unknown port, a space and a repeated pin each reject the whole list.
    for (const char* bad : {"", "PA9,", ",PA9", "PA9,,PA0", "PA9,PX1", "PA9 ,PA0", "PA9,PA9"})
        EXPECT_THROW(sim::trace::parse_pins(bad), std::invalid_argument) << "'" << bad << "'";
}

// The demonstration program traced from power-on: the file holds what the pins did, at
// the right times, in a form viewers accept.
TEST(Trace, VcdOfTheDemoProgramHasExactTimesFromPowerOn) {
    // The process id keeps test processes that run at the same time from writing to one file.
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "-" + "soc_demo.vcd";
    sim::Chip chip;
    chip.load_elf(image("soc_demo"));
    // A second observer of the same nets, set up before the run, gives the edges that the file is
    // compared with further down.
    Edges edges(chip, {"PA9", "PA0"});
    sim::trace::VcdWriter vcd(path, chip.machine().nets(), sim::trace::parse_pins("PA9,PA0,PB5"), time_of(chip), chip.now());
    ASSERT_EQ(chip.run_for(100'000'000), sim::Stop::Exit);
    // The file is read while the writer still exists, so finish has to put out the final timestamp
    // and everything before it.
    vcd.finish(chip.now());

    const Vcd v(slurp(path));
    EXPECT_EQ(v.timescale, "1ns");
    EXPECT_TRUE(v.dumpvars_at_start) << "values dumped at time 0";
    std::vector<std::string> names;
    // The map is ordered by id code, not by name, hence the sort before comparing.
    for (const auto& [id, name] : v.name_of) names.push_back(name);
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"PA0", "PA9", "PB5"}));
    for (const auto& [name, ch] : v.changes) {
        ASSERT_FALSE(ch.empty());
        EXPECT_EQ(ch.front().first, 0u) << name << " has its value at time 0";
        EXPECT_EQ(ch.front().second, '0') << name << " floats low at power-on";
    }
    // The division drops any fraction of a nanosecond, the same rounding the file's timestamps are
    // held to.
    EXPECT_EQ(v.last_time, std::uint64_t(chip.time().since_reset() / sim::Duration::ns(1))) << "final timestamp at the end of the run";

    // Each change in the file is an edge the nets saw, at its simulated time in whole ns.
    for (const char* pin : {"PA9", "PA0"}) {
        const auto seen = edges.of(pin);
        const auto& ch = v.changes.at(pin);
        // One more entry than edges, for the initial value at time 0.
        ASSERT_EQ(ch.size(), seen.size() + 1) << pin;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            EXPECT_EQ(ch[i + 1].first, std::uint64_t(chip.time_at(seen[i].when).since_reset() / sim::Duration::ns(1))) << pin << " edge " << i;
            EXPECT_EQ(ch[i + 1].second, seen[i].level ? '1' : '0');
        }
    }
    // What a viewer measures: the PWM's high time of 599 us, its period of 1 ms, and UART
    // bits of 1/9600 s (104166.7 ns, so 104166 or 104167 between whole-ns stamps).
    const auto& pwm = v.changes.at("PA0");
    // Entry 0 is the initial low, so odd entries are rises and even ones falls. At i = 3, entry 4
    // minus entry 3 is the high time and entry 4 minus entry 2 is fall to fall, one period.
    // Starting at 1 would measure from the dump at time 0 instead of from a fall.
    for (std::size_t i = 3; i + 1 < pwm.size(); i += 2) {
        EXPECT_EQ(pwm[i + 1].first - pwm[i].first, 599'000u);
        EXPECT_EQ(pwm[i + 1].first - pwm[i - 1].first, 1'000'000u);
    }
    const auto& tx = v.changes.at("PA9");
    ASSERT_GE(tx.size(), 12u);
    // The first byte sent is 0x55, whose frame alternates on every bit. Entry 1 is the line going
    // high to idle and entry 2 the start bit's fall, so entries 3 to 11 each end exactly one bit,
    // the last being the rise into the stop bit.
    for (std::size_t i = 3; i < 12; ++i) {
        const std::uint64_t d = tx[i].first - tx[i - 1].first;
        EXPECT_TRUE(d == 104'166 || d == 104'167) << "bit " << i << ": " << d << " ns";
    }
}

// An independent reader: sigrok's protocol decoders, when installed (Debian package
// sigrok-cli), decode the UART bytes and measure the PWM from the file.
std::string run_tool(const std::string& cmd) {
    // If the pipe cannot be opened the result is empty, and the tool's exit status is not
    // reported; callers judge by the text alone, which is why their commands merge stderr into it.
    std::string out;
    if (std::FILE* p = popen(cmd.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

TEST(Trace, SigrokDecodesTheDemoTrace) {
    if (std::system("command -v sigrok-cli >/dev/null 2>&1") != 0) GTEST_SKIP() << "sigrok-cli is not installed";
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "-" + "soc_demo_sigrok.vcd";
    {
        // The inner scope finishes and destroys the writer before the external tool opens the
        // file.
        sim::Chip chip;
        chip.load_elf(image("soc_demo"));
        sim::trace::VcdWriter vcd(path, chip.machine().nets(), sim::trace::parse_pins("PA9,PA0"), time_of(chip), chip.now());
        ASSERT_EQ(chip.run_for(100'000'000), sim::Stop::Exit);
        vcd.finish(chip.now());
    }
    // The demo sends 0x55, then a carriage return and a line feed.
    EXPECT_EQ(run_tool("sigrok-cli -I vcd -i " + path + " -P uart:rx=PA9:baudrate=9600 -A uart=rx-data 2>&1"),
              "uart-1: 55\nuart-1: 0D\nuart-1: 0A\n");
    // 599 us high in a period of 1000 us is a duty cycle of 59.9 %.
    const std::string pwm = run_tool("sigrok-cli -I vcd -i " + path + " -P pwm:data=PA0 -A pwm 2>&1");
    // The decoder reports each period, so one matching pair anywhere in the output is enough. The
    // two escaped bytes are the UTF-8 letter mu.
    EXPECT_NE(pwm.find("pwm-1: 59.900000%\npwm-1: 1000.0 \xce\xbcs\n"), std::string::npos) << pwm;
}

TEST(Trace, ReleasedOpenDrainLineWithPullUpIsOneAndTheEndFollowsTheLastChange) {
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "-" + "open_drain.vcd";
    sim::Chip chip;
    load_sleeper(chip);
    // The port's clock comes first, because the GPIO registers written below need it.
    chip.write32(RCC + APB2ENR, EN_GPIOB);
    const int pull = chip.attach("PB7");
    chip.drive("PB7", pull, sim::Drive::PullUp);
    // Order matters: with the output bit still 0, switching PB7 to an output would pull the line
    // low before the trace starts.
    chip.write32(GPIOB + BSRR, 1u << 7);  // released once it is an output
    // PB7 owns the top four bits of CRL, and the mask keeps the settings of the other seven pins.
    chip.write32(GPIOB + CRL, (chip.read32(GPIOB + CRL) & ~0xF0000000u) | 0x70000000u);  // open-drain
    sim::trace::VcdWriter vcd(path, chip.machine().nets(), {sim::Chip::pin("PB7")}, time_of(chip), chip.now());
    // 8 cycles at 8 MHz are 1000 ns. The exact stamps of 1000 and 2000 expected below also rely on
    // the test's own register writes taking no simulated time.
    chip.run_for(8);  // 1 us at 8 MHz
    chip.write32(GPIOB + BRR, 1u << 7);
    chip.run_for(8);
    chip.write32(GPIOB + BSRR, 1u << 7);
    // Called in the very cycle of the last change, so the current time alone would give 2000; the
    // closing timestamp has to lie beyond it for the last level to have any width in a viewer.
    vcd.finish(chip.now());
    const Vcd v(slurp(path));
    const auto& ch = v.changes.at("PB7");
    ASSERT_EQ(ch.size(), 3u);
    EXPECT_EQ(ch[0], (std::pair<std::uint64_t, char>{0, '1'})) << "released with its pull-up";
    EXPECT_EQ(ch[1], (std::pair<std::uint64_t, char>{1000, '0'}));
    EXPECT_EQ(ch[2], (std::pair<std::uint64_t, char>{2000, '1'}));
    EXPECT_GT(v.last_time, 2000u) << "a final timestamp after the last change";
}

TEST(Trace, VcdToAnUnwritablePathIsAClearError) {
    sim::Chip chip;
    try {
        // The constructor itself must throw, so FAIL is reached only if the file was opened. An
        // exception of another type escapes the handler and fails the test as well.
        sim::trace::VcdWriter vcd("/nonexistent-dir/x.vcd", chip.machine().nets(), {0}, time_of(chip), chip.now());
        FAIL() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("/nonexistent-dir/x.vcd"), std::string::npos) << e.what();
    }
}

// carsim --bare with traces, as a user runs it.
struct CarsimRun {
    // The exit code, or -1 when the process did not exit normally, for example when a signal ended
    // it.
    int code;
    std::string out, err;
};

CarsimRun carsim(const std::string& args) {
    // Files of their own for each run: test programs of this file may run in parallel.
    static int runs = 0;
    // The process id separates parallel programs and the counter separates the runs within one.
    const std::string stem = ::testing::TempDir() + "carsim-" + std::to_string(getpid()) + "-" + std::to_string(++runs);
    const std::string out = stem + ".out", err = stem + ".err";
    // The arguments pass through the shell unquoted, so it splits them at spaces; the paths used
    // here must not contain any.
    const int status = std::system((std::string(CARSIM_PATH) + " --bare " + args + " >" + out + " 2>" + err).c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, slurp(out), slurp(err)};
}

TEST(CarsimTrace, WritesTheVcdAndTheLogOfTheRun) {
    const std::string stem = ::testing::TempDir() + "cli-" + std::to_string(getpid());
    const std::string vcd = stem + ".vcd", log = stem + ".jsonl";
    const auto r = carsim(image("soc_demo") + " --vcd " + vcd + " --trace PA9,PA0 --log " + log);
    ASSERT_EQ(r.code, 0) << r.err;
    // Standard output holds just what the simulated program printed; tracing must add nothing to
    // it.
    EXPECT_EQ(r.out, "SYSCLK 72000000\nHCLK 72000000\nPCLK1 36000000\nPCLK2 72000000\ndone\n");
    EXPECT_EQ(r.err, "");
    // The same file as an in-process run traced the same way.
    const std::string mine = stem + "-in-process.vcd";
    {
        sim::Chip chip;
        chip.load_elf(image("soc_demo"));
        sim::trace::VcdWriter w(mine, chip.machine().nets(), sim::trace::parse_pins("PA9,PA0"), time_of(chip), chip.now());
        ASSERT_EQ(chip.run_for(100'000'000), sim::Stop::Exit);
        w.finish(chip.now());
        // Guards the comparison below, which two almost empty files would also pass.
        EXPECT_GT(w.changes(), 30u);
    }
    // Compared byte for byte, so the file may hold nothing that differs between runs, such as its
    // own path or the time of day.
    EXPECT_EQ(slurp(vcd), slurp(mine));
    EXPECT_NE(slurp(log).find(R"("kind":"clock","text":"core clock 72000000 Hz")"), std::string::npos);
}

TEST(CarsimTrace, BadTraceOptionsAreUsageErrors) {
    const std::string prog = image("soc_demo");
    // Wrong use of the options ends with 64, an output file that cannot be created with 73. The
    // message must name the option, pin or path at fault.
    const struct {
        std::string args;
        int code;
        const char* err_has;
    } cases[] = {
        {prog + " --trace PA9", 64, "--trace needs --vcd FILE"},
        {prog + " --vcd x.vcd", 64, "--vcd needs --trace PINS"},
        {prog + " --vcd x.vcd --trace PA9,PZ1", 64, "'PZ1' is not a pin name"},
        {prog + " --vcd x.vcd --trace PA9,PA9", 64, "listed twice"},
        {prog + " --vcd", 64, "--vcd needs a file name"},
        {prog + " --vcd /nonexistent-dir/x.vcd --trace PA9", 73, "/nonexistent-dir/x.vcd"},
        {prog + " --log /nonexistent-dir/x.jsonl", 73, "/nonexistent-dir/x.jsonl"},
    };
    for (const auto& c : cases) {
        const auto r = carsim(c.args);
        EXPECT_EQ(r.code, c.code) << c.args;
        EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.args << ": " << r.err;
        // No output means the demo program was never started: the options and files are checked
        // before the run.
        EXPECT_EQ(r.out, "") << c.args;
    }
    EXPECT_NE(carsim("--help").out.find("--vcd FILE"), std::string::npos);
}

TEST(EventLog, SecondsAreExactDecimals) {
    // Inputs are picoseconds. Nine decimals are printed when the time is a whole number of
    // nanoseconds, twelve otherwise: 12'500'000 ps gives 0.000012500, but 13'889 ps gives
    // 0.000000013889.
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0.000000000"}, {12'500'000, "0.000012500"}, {1'000'000'000'001, "1.000000000001"},
        {3'600'000'000'000'000, "3600.000000000"}, {13'889, "0.000000013889"}};
    for (const auto& [ps, text] : cases) EXPECT_EQ(sim::trace::seconds(sim::Time::from_ps(std::int64_t(ps))), text);
}

TEST(EventLog, OneJsonObjectPerLineWithTheChipsRemarks) {
    const std::string path = ::testing::TempDir() + std::to_string(getpid()) + "-" + "events.jsonl";
    sim::Chip chip;
    chip.load_elf(image("soc_demo"));
    {
        sim::trace::EventLog log(path);
        log.record(sim::Time::reset(), {{"source", "test"}, {"text", "quote \" backslash \\ newline \n tab \t bell \x07"}});
        // A raw byte that is not UTF-8, and one cut-off sequence at the end.
        log.record(sim::Time::reset(), {{"source", "test"}, {"text", "byte \xB5 then \xE2\x82"}});
        ASSERT_EQ(chip.run_for(100'000'000), sim::Stop::Exit);
        // The log does not listen during the run; it collects the chip's stored events afterwards
        // and turns their cycles into times with the given function.
        log.record_new(chip.soc().events(), time_of(chip));
        log.record_new(chip.soc().events(), time_of(chip));  // nothing new the second time
        log.close();
    }
    std::istringstream in(slurp(path));
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], R"({"t":0.000000000,"source":"test","text":"quote \" backslash \\ newline \n tab \t bell \u0007"})");
    // The lone byte becomes one replacement character, and the cut-off two-byte sequence also
    // becomes one, not two.
    EXPECT_EQ(lines[1], "{\"t\":0.000000000,\"source\":\"test\",\"text\":\"byte \xEF\xBF\xBD then \xEF\xBF\xBD\"}")
        << "bytes that are not UTF-8 go out as U+FFFD";
    bool clock = false;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        // Searching backward from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(lines[i].rfind("{\"t\":", 0), 0u) << lines[i];
        EXPECT_EQ(lines[i].back(), '}');
        clock |= lines[i].find(R"("kind":"clock","text":"core clock 72000000 Hz")") != std::string::npos;
    }
    EXPECT_TRUE(clock) << "the switch to 72 MHz is logged";
    // Two records of the test plus one line per event, which also proves that the second
    // record_new wrote nothing.
    EXPECT_EQ(lines.size(), 2 + chip.soc().events().size());
}

}  // namespace
