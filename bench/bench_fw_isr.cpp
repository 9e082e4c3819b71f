// Interrupt-handler cycle figures of the two car images, counted by the simulated core:
//   - SysTick_Handler per entry, against the 72 cycles between SysTick interrupts;
//   - USART1_IRQHandler per received byte, against a byte time at 9600 baud (75000 cycles);
//   - TIM2_IRQHandler per tick over a whole 20 ms frame, typical and worst (the rise of all
//     six pins, the falls), against the 400 cycles between ticks;
//   - the share of the CPU that SysTick and TIM2 leave to the main loop.
// Each entry is counted from the instruction boundary where the exception is taken to the
// first instruction back in thread mode, so exception entry and return are included. The
// handler being measured runs alone (the other interrupt sources are switched off for the
// measurement), except in the share figures, which run the car as it is.
// Prints one line per figure.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "core/machine.hpp"
#include "harness/car.hpp"
#include "isr_entry.hpp"

using namespace sim::time_literals;

namespace {

using sim::Cycles;
using sim::harness::Car;

constexpr sim::Addr kSysTickCtrl = 0xE000E010;
constexpr sim::Addr kIser = 0xE000E100, kIcer = 0xE000E180;
constexpr int kIrqTim2 = 28, kIrqUsart1 = 37;
constexpr unsigned kExcSysTick = 15, kExcTim2 = 16 + kIrqTim2, kExcUsart1 = 16 + kIrqUsart1;

void irq_enable(Car& car, int irq, bool on) {
    car.set_reg32((on ? kIser : kIcer) + 4 * sim::Addr(irq / 32), 1u << (irq % 32));
}
void systick_enable(Car& car, bool on) {
    const std::uint32_t v = car.reg32(kSysTickCtrl);
    car.set_reg32(kSysTickCtrl, on ? v | 1u : v & ~1u);
}

using bench::one_entry;

// Cycles spent in thread mode and in each exception over `cycles` of running.
std::map<unsigned, Cycles> shares(Car& car, Cycles cycles) {
    sim::Machine& m = car.machine();
    std::map<unsigned, Cycles> out;
    const Cycles end = m.now() + cycles;
    while (m.now() < end) {
        const Cycles c0 = m.now();
        const unsigned ctx = m.cpu().ipsr();
        m.step();
        // Exception entry is charged to the exception it enters.
        out[m.cpu().ipsr() != ctx && m.cpu().ipsr() != 0 ? m.cpu().ipsr() : ctx] += m.now() - c0;
    }
    return out;
}

std::string tick_counter(Car& car) { return car.has_symbol("pwmcount") ? "pwmcount" : "_ZL8pwmcount"; }

void systick_figures(const char* image, const Car& booted) {
    Car car = booted;
    irq_enable(car, kIrqTim2, false);
    irq_enable(car, kIrqUsart1, false);
    // Counting down (a delay in progress) and idle (the count at 0).
    Cycles counting = 0, idle = 0;
    {
        Car c = car;
        // The main loop sent into Delay_s(1), so that the count is non-zero in both images.
        const std::uint32_t fn = c.symbol("Delay_s");
        sim::Machine& m = c.machine();
        for (int n = 0; m.cpu().handler_mode() && n < 1'000'000; ++n) m.step();
        m.cpu().set_r(0, 1);
        m.cpu().set_r(14, c.symbol("main") | 1);  // never returned to within the measurement
        m.cpu().set_r(15, fn & ~1u);
        for (int k = 0; k < 50; ++k) one_entry(c, kExcSysTick);  // settle into the wait loop
        Cycles worst = 0, sum = 0;
        const int n = 1000;
        for (int k = 0; k < n; ++k) {
            const Cycles e = one_entry(c, kExcSysTick);
            worst = std::max(worst, e);
            sum += e;
        }
        counting = sum / n;
        std::printf("%s SysTick_Handler counting down: %llu cycles per entry (worst %llu) of 72 between ticks: %.0f %% of the CPU\n",
                    image, (unsigned long long)counting, (unsigned long long)worst, 100.0 * double(counting) / 72.0);
    }
    {
        Car c = car;
        // Idle: the direct build's main loop (mode 0) never waits, so the count stays 0.
        sim::Machine& m = c.machine();
        for (int n = 0; m.cpu().handler_mode() && n < 1'000'000; ++n) m.step();
        m.cpu().set_r(14, c.symbol("main") | 1);
        m.cpu().set_r(15, c.symbol("Cruising") & ~1u);
        c.write_u32("Cruising_Flag", 0);
        c.write_u32("Pre_Cruising_Flag", 0);
        Cycles sum = 0;
        const int n = 200;
        for (int k = 0; k < n; ++k) sum += one_entry(c, kExcSysTick);
        idle = sum / n;
        std::printf("%s SysTick_Handler with no delay running: %llu cycles per entry\n", image,
                    (unsigned long long)idle);
    }
}

void usart_figures(const char* image, const Car& booted, bool direct) {
    Car car = booted;
    systick_enable(car, false);
    irq_enable(car, kIrqTim2, false);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> before;  // sent and handled first
        std::uint8_t byte;                 // the byte measured
    };
    std::vector<Case> cases = {
        {"byte between frames", {}, 0x55},
        {"opening 0xFF", {}, 0xFF},
        {"payload byte", {0xFF}, 0x01},
        {"closing 0xFF of a drive command", {0xFF, 0x00, 0x01, 0x00}, 0xFF},
        {"closing 0xFF of a speed command", {0xFF, 0x02, 0x01, 0x32}, 0xFF},
    };
    if (!direct) cases.resize(2);  // the buffered handler only queues: every byte is alike
    const Cycles byte_time = Cycles(72'000'000.0 / 960.0);
    for (const auto& cs : cases) {
        Car c = car;
        if (!cs.before.empty()) {
            c.send(cs.before);
            c.flush();
            c.run_for(1_ms);
        }
        c.send({cs.byte});
        // Run to just before the stop bit is sampled (9.5 bit times), then step to the entry.
        c.run_for(900_us);
        const Cycles e = one_entry(c, kExcUsart1, 20'000'000);
        std::printf("%s USART1_IRQHandler, %s: %llu cycles of %llu in a byte time at 9600 baud (%.2f %%)\n", image,
                    cs.what, (unsigned long long)e, (unsigned long long)byte_time, 100.0 * double(e) / double(byte_time));
    }
    if (direct) {
        // An EEPROM command decoded inside the handler: the save of the angles.
        Car c = car;
        systick_enable(c, true);  // the driver's waits are busy loops; SysTick only slows them
        c.send({0xFF, 0x32, 0x00, 0x00});
        c.flush();
        c.run_for(1_ms);
        c.send({0xFF});
        c.run_for(900_us);
        irq_enable(c, kIrqTim2, false);
        systick_enable(c, false);
        const Cycles e = one_entry(c, kExcUsart1, 200'000'000);
        std::printf("%s USART1_IRQHandler, closing 0xFF of a save (0x32): %llu cycles = %.1f ms, %.0f byte times\n",
                    image, (unsigned long long)e, double(e) / 72e3, double(e) / double(byte_time));
    }
}

void tim2_figures(const char* image, const Car& booted) {
    struct Setup {
        const char* what;
        std::vector<std::uint8_t> angles;
    };
    const Setup setups[] = {
        {"distinct angles", {0, 30, 60, 90, 10, 20, 120, 180}},
        {"all six equal (six falls in one tick)", {90, 90, 90, 90, 90, 90, 90, 90}},
    };
    for (const auto& s : setups) {
        Car car = booted;
        car.write_bytes("Angle", s.angles);
        systick_enable(car, false);
        irq_enable(car, kIrqUsart1, false);
        const std::string counter = tick_counter(car);
        std::map<Cycles, int> histogram;
        Cycles worst = 0, rise = 0, worst_fall = 0;
        unsigned worst_at = 0;
        for (int k = 0; k < 3600; ++k) {
            const Cycles e = one_entry(car, kExcTim2);
            const unsigned count = car.read_u16(counter);
            histogram[e]++;
            if (e > worst) {
                worst = e;
                worst_at = count;
            }
            if (count == 500) rise = e;
            bool is_fall = false;
            for (int entry : {0, 1, 2, 3, 6, 7})
                if (2u * s.angles[std::size_t(entry)] + 590u == count) is_fall = true;
            if (is_fall) worst_fall = std::max(worst_fall, e);
        }
        const auto typical = std::max_element(histogram.begin(), histogram.end(),
                                              [](const auto& a, const auto& b) { return a.second < b.second; });
        std::printf("%s TIM2_IRQHandler, %s: typical %llu cycles (%d of 3600 ticks), rise %llu, worst fall %llu, "
                    "worst %llu at tick %u; budget 400\n",
                    image, s.what, (unsigned long long)typical->first, typical->second, (unsigned long long)rise,
                    (unsigned long long)worst_fall, (unsigned long long)worst, worst_at);
    }
}

void share_figures(const char* image, const Car& booted) {
    // The car as it runs: the main loop (mode 0) with SysTick and the servo tick. A delay in
    // progress does not change the shares by more than a cycle per tick.
    Car car = booted;
    const Cycles span = 72'000'000 / 50;  // 20 ms: one servo frame
    auto s = shares(car, span);
    Cycles total = 0;
    for (const auto& [ctx, c] : s) total += c;
    auto pct = [&](unsigned ctx) { return 100.0 * double(s[ctx]) / double(total); };
    std::printf("%s CPU over one 20 ms frame: main loop %.1f %%, SysTick %.1f %%, TIM2 %.1f %%, USART1 %.1f %%, other %.1f %%\n",
                image, pct(0), pct(kExcSysTick), pct(kExcTim2), pct(kExcUsart1),
                std::max(0.0, 100.0 - pct(0) - pct(kExcSysTick) - pct(kExcTim2) - pct(kExcUsart1)));
}

}  // namespace

int main() {
    try {
        for (const char* image : {"Tarvik", "Pemrod"}) {
            Car car(sim::harness::image_path(image));
            car.boot();
            const bool direct = std::string(image) == "Pemrod";
            systick_figures(image, car);
            usart_figures(image, car, direct);
            tim2_figures(image, car);
            share_figures(image, car);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_fw_isr: %s\n", e.what());
        return 1;
    }
    return 0;
}
