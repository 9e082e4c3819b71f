// The real gdb (gdb-multiarch, in batch mode) against `carsim --gdb` running each car image:
// breakpoints, reading the frame the firmware received, finishing a function, the motor
// pins through the chip's registers, a watchpoint with a backtrace through the receive
// interrupt, monitor time standing still while the core is stopped, and the protocol's
// limits seen from gdb.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "../support/carsim_child.hpp"

using namespace carsimtest;
using childproc::has;

namespace {

const std::string kGdb = ROBOCAR_GDB;

bool have_gdb() { return !kGdb.empty() && kGdb.find("NOTFOUND") == std::string::npos && ::access(kGdb.c_str(), X_OK) == 0; }

// carsim serving gdb on a free port, and what it printed at the start.
struct Served {
    std::unique_ptr<childproc::Background> carsim;
    std::string port, pty;
};

Served serve(const std::string& image, const std::string& tag, std::vector<std::string> extra = {}) {
    Served s;
    std::vector<std::string> args = {"--fast", "--no-status", "--gdb", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(image);
    s.carsim = std::make_unique<childproc::Background>(kCarsim, args, temp_dir().file(tag + ".out"),
                                                       temp_dir().file(tag + ".err"));
    const std::regex listening(R"(gdb: listening on [0-9.]+:([0-9]+))"), link(R"(link: (/dev/pts/[0-9]+))");
    for (int i = 0; i < 500 && (s.port.empty() || s.pty.empty()); ++i) {
        const std::string out = s.carsim->out();
        std::smatch m;
        if (std::regex_search(out, m, listening)) s.port = m[1];
        if (std::regex_search(out, m, link)) s.pty = m[1];
        if (s.port.empty() || s.pty.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return s;
}

// Runs gdb in batch mode on `image` with `script` (PORT and PTY replaced). gdb prints
// values, echoes and backtraces on its standard output, monitor replies and notes on its
// standard error: each keeps its own order.
childproc::Result run_gdb(const std::string& image, const Served& s, std::string script, const std::string& tag) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"PORT", s.port}, {"PTY", s.pty}})
        for (std::size_t at; (at = script.find(key)) != std::string::npos;) script.replace(at, key.size(), value);
    const std::string path = temp_dir().file(tag + ".gdb");
    std::ofstream(path) << "set pagination off\nset confirm off\ntarget remote 127.0.0.1:" + s.port + "\n" + script;
    return childproc::run("/usr/bin/timeout", {"300", kGdb, "-batch", "-nx", "-x", path, image}, temp_dir().path());
}

// The line after `marker` (an `echo` in the script).
std::string after(const std::string& out, const std::string& marker) {
    const std::size_t at = out.find(marker);
    if (at == std::string::npos) return "";
    const std::size_t end = out.find('\n', at);
    const std::size_t next = out.find('\n', end + 1);
    return out.substr(end + 1, next - end - 1);
}

// The cycle counts `monitor time` printed, in order.
std::vector<unsigned long long> cycles_told(const std::string& err) {
    std::vector<unsigned long long> v;
    const std::regex cycle("time [0-9.]+ s, cycle ([0-9]+)");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), cycle); it != std::sregex_iterator(); ++it)
        v.push_back(std::stoull((*it)[1]));
    return v;
}

struct ImageCase {
    const char* name;
    bool decodes_in_interrupt;  // the direct build frames and decodes in the receive interrupt
};

class GdbOnCar : public ::testing::TestWithParam<ImageCase> {};

TEST_P(GdbOnCar, BreakReadFinishWatchAndTime) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup installs it)";
    const ImageCase c = GetParam();
    const std::string image = kImages + "/firmware/car/" + c.name + ".elf";
    Served s = serve(image, c.name, {"--gdb-wait"});
    ASSERT_FALSE(s.port.empty()) << s.carsim->out() << s.carsim->err();
    const auto r = run_gdb(image, s, R"(
monitor time
break USART1_Config
continue
finish
delete
shell printf '\377\000\001\000\377' > PTY
break Communication_Decode
continue
echo <buffer>\n
p/x buffer
finish
echo <motor pins>\n
p/x (*(unsigned *)0x4001100C >> 6) & 0xf
delete
watch Cruising_Flag
shell printf '\377\023\004\000\377' > PTY
continue
echo <bt>\n
bt
echo </bt>\n
delete
monitor time
shell sleep 0.3
monitor time
tbreak TimingDelay_Decrement
continue
monitor time
kill
)", c.name);
    const std::string& out = r.out;
    EXPECT_TRUE(has(out, "Breakpoint 2, Communication_Decode ()")) << out << r.err;
    EXPECT_EQ(after(out, "<buffer>"), "$1 = {0x0, 0x1, 0x0}") << out;
    // Drive forward: PC6 and PC8 high, PC7 and PC9 low, read from GPIOC's ODR.
    EXPECT_EQ(after(out, "<motor pins>"), "$2 = 0x5") << out;
    EXPECT_TRUE(has(out, "Old value = 0\nNew value = 4")) << out;

    const std::size_t from = out.find("<bt>"), to = out.find("</bt>");
    ASSERT_NE(to, std::string::npos) << out;
    const std::string bt = out.substr(from, to - from);
    const std::size_t handler = bt.find("USART1_IRQHandler"), signal = bt.find("<signal handler called>"),
                      main = bt.find(" main ()");
    ASSERT_NE(main, std::string::npos) << bt;
    if (c.decodes_in_interrupt) {
        // The interrupt handler, the exception frame, then the main loop it interrupted.
        ASSERT_NE(handler, std::string::npos) << bt;
        ASSERT_NE(signal, std::string::npos) << bt;
        EXPECT_LT(handler, signal);
        EXPECT_LT(signal, main);
    } else {
        EXPECT_EQ(signal, std::string::npos) << bt;
    }

    // At reset (held there by --gdb-wait), twice while stopped, once after running again.
    const auto t = cycles_told(r.err);
    ASSERT_EQ(t.size(), 4u) << r.err;
    EXPECT_EQ(t[0], 0u);
    EXPECT_EQ(t[1], t[2]) << "time moved while the core was stopped";
    EXPECT_GT(t[3], t[2]) << "time did not move while running";
    EXPECT_TRUE(has(out, "[Inferior 1 (Remote target) killed]")) << out;
    EXPECT_EQ(s.carsim->signal_and_wait(0), 0) << s.carsim->err();
}

INSTANTIATE_TEST_SUITE_P(Images, GdbOnCar,
                         ::testing::Values(ImageCase{"Pemrod", true}, ImageCase{"Tarvik", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// What gdb sees of the target and the chip without running: the M-profile registers, a
// USART register read that leaves its flags alone, flash taking hardware breakpoints,
// stepping, many breakpoints, monitor commands, detach leaving the car running.
TEST(GdbOnCarStopped, RegistersMemoryMapAndStepping) {
    if (!have_gdb()) GTEST_SKIP() << "gdb-multiarch is not installed (scripts/setup installs it)";
    const std::string image = kImages + "/firmware/car/Pemrod.elf";
    Served s = serve(image, "stopped", {"--gdb-wait"});
    ASSERT_FALSE(s.port.empty()) << s.carsim->out() << s.carsim->err();
    std::string script;
    // More breakpoints than the chip's six comparators: none is refused.
    for (const char* f : {"main", "Cruising", "Delay_s", "Delay_ms", "Wait_Ticks", "TimingDelay_Decrement",
                          "USART1_Config", "Communication_Decode", "SysTick_Handler"})
        script += std::string("break ") + f + "\n";
    script += R"(
info registers msp psp primask basepri faultmask control xpsr
info mem
continue
stepi
stepi
echo <stepped>\n
p $pc != (void*)main
monitor maskisr on
monitor help
monitor devices
detach
)";
    const auto r = run_gdb(image, s, script, "stopped");
    const std::string& out = r.out;
    for (const char* reg : {"msp ", "psp ", "primask ", "basepri ", "faultmask ", "control ", "xpsr "})
        EXPECT_TRUE(has(out, reg)) << reg << "\n" << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(0x08000000 0x08040000 ro)"))) << out;
    EXPECT_TRUE(has(out, "automatically using hardware breakpoints for read-only addresses")) << out;
    EXPECT_FALSE(has(out + r.err, "Cannot insert")) << out << r.err;
    EXPECT_TRUE(has(out, "Breakpoint 1, main ()")) << out;
    EXPECT_EQ(after(out, "<stepped>"), "$1 = true") << out;
    EXPECT_TRUE(has(r.err, "interrupts are held off while single-stepping")) << r.err;
    EXPECT_TRUE(has(r.err, "devices ")) << r.err;  // in the help
    EXPECT_TRUE(has(r.err, "mode 0")) << r.err;    // the devices line
    EXPECT_TRUE(has(out, "[Inferior 1 (Remote target) detached]")) << out;
    // Detached, the car runs on.
    for (int i = 0; i < 100 && !has(s.carsim->out(), "debugger detached"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(has(s.carsim->out(), "debugger detached; the core runs on")) << s.carsim->out();
    EXPECT_EQ(s.carsim->signal_and_wait(SIGTERM), 0) << s.carsim->err();
}

TEST(GdbOptions, NeedPortAndWarnForOtherHosts) {
    const std::string image = kImages + "/firmware/car/Pemrod.elf";
    const auto wait_alone = childproc::run(kCarsim, {"--gdb-wait", image}, temp_dir().path());
    EXPECT_EQ(wait_alone.code, 64);
    EXPECT_TRUE(has(wait_alone.err, "--gdb-wait needs --gdb PORT")) << wait_alone.err;
    const auto bad_port = childproc::run(kCarsim, {"--gdb", "70000", image}, temp_dir().path());
    EXPECT_EQ(bad_port.code, 64);
    EXPECT_TRUE(has(bad_port.err, "--gdb")) << bad_port.err;
    // Any address but loopback: a warning that there is no authentication.
    const auto open = childproc::run(kCarsim, {"--gdb", "0", "--gdb-host", "0.0.0.0", "--for", "0.01", image},
                                     temp_dir().path());
    EXPECT_EQ(open.code, 0) << open.err;
    EXPECT_TRUE(has(open.err, "no authentication")) << open.err;
    const auto local = childproc::run(kCarsim, {"--gdb", "0", "--for", "0.01", image}, temp_dir().path());
    EXPECT_EQ(local.code, 0) << local.err;
    EXPECT_FALSE(has(local.err, "authentication")) << local.err;
}

}  // namespace
