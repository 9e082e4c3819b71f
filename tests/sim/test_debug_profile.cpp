// The execution profile against the interrupt-handler figures of the benchmarks (the same
// count, bench/isr_entry.hpp, made by stepping), the profile as carsim writes it (callgrind
// format, read back by callgrind_annotate), the call trace and its bound, and the names and
// lines an image gives its addresses.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>

#include "../../bench/isr_entry.hpp"
#include "../support/booted_car.hpp"
#include "../support/carsim_child.hpp"
#include "../support/chip_registers.hpp"
#include "debug/image.hpp"
#include "debug/profile.hpp"
#include "harness/car.hpp"

using namespace sim::time_literals;

using namespace carsimtest;
using childproc::has;

namespace {

using sim::Cycles;
using sim::harness::Car;


const Car& booted_pemrod() { return cartest::booted(cartest::Build::Direct); }

const sim::debug::Image& pemrod_image() {
    static const sim::debug::Image image(sim::harness::image_path("Pemrod"));
    return image;
}

using chipreg::kIcer;
using chipreg::kSysTickCtrl;
constexpr int kIrqTim2 = chipreg::IRQ_TIM2, kIrqUsart1 = chipreg::IRQ_USART1;
void irq_off(Car& car, int irq) { car.set_reg32(kIcer + 4 * sim::Addr(irq / 32), 1u << (irq % 32)); }

TEST(Profile, HandlerFiguresAreTheBenchmarksOwn) {
    // SysTick alone, as bench_fw_isr measures it: every entry, from the boundary where it is
    // taken to the end of its return, is the handler's inclusive count.
    {
        Car car = booted_pemrod();
        irq_off(car, kIrqTim2);
        irq_off(car, kIrqUsart1);
        sim::debug::Profiler profile(pemrod_image(), car.machine());
        Cycles sum = 0;
        const int n = 300;
        for (int k = 0; k < n; ++k) sum += bench::one_entry(car, 15);
        ASSERT_GT(sum, 0u);
        const auto h = profile.cost("SysTick_Handler");
        EXPECT_EQ(h.calls, std::uint64_t(n));
        EXPECT_EQ(h.inclusive, sum);
        // What the handler called is inside its figure, not in the code it interrupted.
        const auto callee = profile.cost("TimingDelay_Decrement");
        EXPECT_EQ(callee.calls, std::uint64_t(n));
        EXPECT_LT(callee.inclusive, h.inclusive);
        EXPECT_EQ(h.self + callee.inclusive, h.inclusive);
        EXPECT_EQ(profile.cost("main").inclusive + h.inclusive, profile.total());
    }
    // The receive handler on the closing byte of a drive frame: the profile of a plain run
    // (as carsim runs) gives the same figure as the bench's stepping from the same state.
    {
        Car car = booted_pemrod();
        car.set_reg32(kSysTickCtrl, car.reg32(kSysTickCtrl) & ~1u);
        irq_off(car, kIrqTim2);
        car.send({0xFF, 0x00, 0x01, 0x00});
        car.flush();
        car.run_for(1_ms);
        car.send({0xFF});
        car.run_for(900_us);
        Car stepped = car;
        const Cycles bench_figure = bench::one_entry(stepped, 16 + kIrqUsart1, 20'000'000);
        ASSERT_GT(bench_figure, 0u);
        sim::debug::Profiler profile(pemrod_image(), car.machine());
        car.run_for(2_ms);
        const auto h = profile.cost("USART1_IRQHandler");
        EXPECT_EQ(h.calls, 1u);
        EXPECT_EQ(h.inclusive, bench_figure);
        EXPECT_EQ(profile.cost("Communication_Decode").calls, 1u);
    }
}

TEST(Profile, CarsimWritesWhatCallgrindAnnotateReads) {
    const std::string image = kImages + "/firmware/car/Pemrod.elf";
    const std::string out = temp_dir().file("pemrod.callgrind");
    const auto r = childproc::run(kCarsim, {"--fast", "--no-status", "--for", "0.2", "--profile", out,
                                            "--profile-summary", image},
                                  temp_dir().path());
    ASSERT_EQ(r.code, 0) << r.err;
    // The summary: a header and the busiest functions; at 0.2 s the car waits in its start-up
    // delay, where SysTick's handler takes most of the time.
    EXPECT_TRUE(has(r.out, "profile: ")) << r.out;
    EXPECT_TRUE(std::regex_search(r.out, std::regex(R"(\n +[0-9.]+ +[0-9]+ +[0-9]+ +[0-9]+ +SysTick_Handler\n)")))
        << r.out;
    const std::string text = childproc::slurp(out);
    EXPECT_TRUE(has(text, "events: Cycles")) << text.substr(0, 400);
    EXPECT_TRUE(has(text, "fn=SysTick_Handler")) << text.substr(0, 400);
    EXPECT_TRUE(has(text, "SysTick.cpp")) << "source files from the image's DWARF";
    if (::access("/usr/bin/callgrind_annotate", X_OK) != 0) GTEST_SKIP() << "callgrind_annotate (valgrind) not installed";
    const auto a = childproc::run("/usr/bin/callgrind_annotate", {"--inclusive=yes", out}, temp_dir().path());
    ASSERT_EQ(a.code, 0) << a.err;
    EXPECT_TRUE(has(a.out, "SysTick_Handler")) << a.out;
    EXPECT_TRUE(has(a.out, "TimingDelay_Decrement")) << a.out;
}

TEST(Profile, CallTraceIsFilteredAndBounded) {
    const std::string image = kImages + "/firmware/car/Pemrod.elf";
    const std::string full = temp_dir().file("calls.txt"), small = temp_dir().file("calls_small.txt");
    auto r = childproc::run(kCarsim, {"--fast", "--no-status", "--for", "0.001", "--trace-calls", full,
                                      "--trace-filter", "*Delay*", image},
                            temp_dir().path());
    ASSERT_EQ(r.code, 0) << r.err;
    std::istringstream in(childproc::slurp(full));
    std::string line;
    int calls = 0, returns = 0;
    double last_time = -1;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(([0-9.]+) ([0-9]+) +(->|<-|=>|<=) (\S+).*)"))) << line;
        EXPECT_NE(m[4].str().find("Delay"), std::string::npos) << "filtered out: " << line;
        const double t = std::stod(m[1]);
        EXPECT_GE(t, last_time);
        last_time = t;
        calls += m[3] == "->";
        returns += m[3] == "<-";
    }
    EXPECT_GT(calls, 100) << "TimingDelay_Decrement at each SysTick";
    EXPECT_GE(returns, calls - 2);
    r = childproc::run(kCarsim, {"--fast", "--no-status", "--for", "0.001", "--trace-calls", small,
                                 "--trace-calls-max", "2000", image},
                       temp_dir().path());
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string bounded = childproc::slurp(small);
    EXPECT_LE(bounded.size(), 2000u + 400u);
    EXPECT_TRUE(has(bounded, "reached its bound of 2000 bytes")) << bounded;
    const auto bad = childproc::run(kCarsim, {"--trace-filter", "x*", image}, temp_dir().path());
    EXPECT_EQ(bad.code, 64);
    EXPECT_TRUE(has(bad.err, "--trace-filter needs --trace-calls")) << bad.err;
}

TEST(Image, NamesAndLinesOfAddresses) {
    const auto& image = pemrod_image();
    ASSERT_TRUE(image.error().empty()) << image.error();
    ASSERT_TRUE(image.has_lines());
    const Car& car = booted_pemrod();
    const sim::Addr decode = car.symbol("Communication_Decode") & ~1u;
    const auto* f = image.function_at(decode + 4);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name, "Communication_Decode");
    EXPECT_EQ(image.function_starting_at(decode), f);
    EXPECT_EQ(image.function_starting_at(decode + 2), nullptr);
    EXPECT_EQ(image.symbolic(decode + 4), "Communication_Decode+0x4");
    const auto line = image.line_at(decode);
    ASSERT_TRUE(line);
    EXPECT_TRUE(has(line->file, "function.cpp")) << line->file;
    EXPECT_EQ(image.describe(0x30000000), "0x30000000");
    EXPECT_TRUE(sim::debug::glob_match("Comm*_Decode", "Communication_Decode"));
    EXPECT_FALSE(sim::debug::glob_match("Comm*", "USART1_IRQHandler"));
    EXPECT_FALSE(sim::debug::Image("/nonexistent.elf").error().empty());
}

}  // namespace
