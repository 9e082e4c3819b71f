// Speed of the core with and without the chip's peripheral models attached.
//
// The same workload (tests/programs/soc/soc_bench.cpp: checksums, sorting, arithmetic) is
// called by name on
//   1. the bare core (sim::Machine, no peripherals mapped),
//   2. the chip after SystemInit, its peripherals idle (clocked but not counting),
//   3. the chip with TIM2 free-running and two PWM outputs on pins (TIM5 1 kHz on PA0,
//      TIM3 50 kHz on PA6), so timer events fall due all through the run.
// Each variant runs five times, interleaved; the best host time of each is reported
// (the least disturbed by other load on the machine). The workload's digest must be the
// same everywhere, or the bench fails.
//
// Then the core's own benchmark programs (tests/programs/cpu: bench_compute, and bench_irq
// with SysTick every 72 cycles) run on a bare machine and on a chip, both at 72 MHz, the
// same way: the chip's idle peripherals must not slow the core.
#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "chip/chip.hpp"
#include "core/machine.hpp"

namespace {

const std::string kImage = std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/soc/soc_bench.elf";
constexpr std::uint32_t kRounds = 3000;

struct Run {
    double secs;
    std::uint64_t instructions;
    std::uint32_t digest;
};

Run call(sim::Machine& m, sim::Addr fn) {
    const std::uint64_t n0 = m.cpu().instructions();
    const auto t0 = std::chrono::steady_clock::now();
    const auto r = m.call(fn, {kRounds}, sim::Cycles(1) << 40);
    const auto t1 = std::chrono::steady_clock::now();
    if (!r) {
        std::fprintf(stderr, "bench_chip: the workload did not return\n");
        std::exit(1);
    }
    return {std::chrono::duration<double>(t1 - t0).count(), m.cpu().instructions() - n0, *r};
}

void boot(sim::Chip& c) {
    c.load_elf(kImage);
    const sim::Addr main = c.address_of("main") & ~1u;
    c.machine().on_address(main, [](sim::Machine&) { return true; });
    c.run_for(10'000'000);
    c.machine().remove_hook(main);
}

void start_outputs(sim::Chip& c) {
    constexpr sim::Addr RCC = 0x40021000, GPIOA = 0x40010800, TIM2 = 0x40000000, TIM3 = 0x40000400,
                        TIM5 = 0x40000C00;
    c.write32(RCC + 0x18, c.read32(RCC + 0x18) | (1u << 2));                   // GPIOA
    c.write32(RCC + 0x1C, c.read32(RCC + 0x1C) | 0xBu);                        // TIM2, TIM3, TIM5
    c.write32(GPIOA + 0x00, (c.read32(GPIOA) & ~0x0F00000Fu) | 0x0B00000Bu);  // PA0, PA6 AF push-pull
    auto pwm = [&](sim::Addr t, std::uint32_t psc, std::uint32_t arr) {
        c.write32(t + 0x28, psc);
        c.write32(t + 0x2C, arr);
        c.write32(t + 0x18, (6u << 4) | (1u << 3));  // CH1 PWM1, preload
        c.write32(t + 0x34, (arr + 1) / 3);
        c.write32(t + 0x20, 1);
        c.write32(t + 0x14, 1);
        c.write32(t + 0x00, 1);
    };
    pwm(TIM5, 71, 999);  // 1 kHz
    pwm(TIM3, 0, 1439);  // 50 kHz
    c.write32(TIM2 + 0x2C, 0xFFFF);
    c.write32(TIM2 + 0x00, 1);
}

struct EdgeCount final : sim::NetObserver {
    std::uint64_t n = 0;
    void on_level(int, bool, sim::Cycles) override { ++n; }
};

// The core benchmark programs, on a bare machine or on a chip's machine at 72 MHz. Returns
// host seconds and instructions; `limit` bounds the run (the compute program exits).
Run core_program(const std::string& name, bool on_chip, sim::Cycles limit) {
    const std::string path = std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/cpu/" + name + ".elf";
    sim::Machine bare;
    std::unique_ptr<sim::Chip> chip;
    sim::Machine* m = &bare;
    if (on_chip) {
        chip = std::make_unique<sim::Chip>();
        chip->load_elf(path);
        chip->soc().core_clock_changed(72'000'000);
        m = &chip->machine();
    } else {
        bare.load_elf(path);
        bare.set_sysclk_hz(72'000'000);
    }
    const auto t0 = std::chrono::steady_clock::now();
    const sim::Stop s = m->run_until(limit);
    const auto t1 = std::chrono::steady_clock::now();
    if (s != sim::Stop::Exit && s != sim::Stop::Limit) {
        std::fprintf(stderr, "bench_chip: %s stopped early\n", name.c_str());
        std::exit(1);
    }
    return {std::chrono::duration<double>(t1 - t0).count(), m->cpu().instructions(), std::uint32_t(m->now())};
}

void core_programs() {
    struct Bench {
        const char* name;
        sim::Cycles limit;
    };
    for (const Bench b : {Bench{"bench_compute", sim::kNever - 1}, Bench{"bench_irq", 72'000'000}}) {
        Run best[2] = {{1e30, 0, 0}, {1e30, 0, 0}};
        for (int rep = 0; rep < 5; ++rep)
            for (int v = 0; v < 2; ++v) {
                const Run r = core_program(b.name, v == 1, b.limit);
                if (r.secs < best[v].secs) best[v] = r;
            }
        const double m0 = double(best[0].instructions) / best[0].secs / 1e6;
        const double m1 = double(best[1].instructions) / best[1].secs / 1e6;
        std::printf("%s: bare machine %.1f MIPS (%.3f s), chip %.1f MIPS (%.3f s): %.1f %%; %" PRIu64
                    " instructions\n",
                    b.name, m0, best[0].secs, m1, best[1].secs, 100.0 * m1 / m0, best[0].instructions);
    }
}

}  // namespace

int main() {
    sim::Machine bare;
    sim::Chip idle, busy;
    try {
        bare.load_elf(kImage);
        boot(idle);
        boot(busy);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_chip: %s\n", e.what());
        return 1;
    }
    start_outputs(busy);
    EdgeCount edges;
    busy.machine().nets().observe(sim::Chip::pin("PA0"), &edges);
    busy.machine().nets().observe(sim::Chip::pin("PA6"), &edges);
    const sim::Addr fn = *bare.symbol("bench_compute");

    Run best[3] = {{1e30, 0, 0}, {1e30, 0, 0}, {1e30, 0, 0}};
    std::uint32_t digest = 0;
    bool first = true, same = true;
    for (int rep = 0; rep < 5; ++rep) {
        sim::Machine* ms[3] = {&bare, &idle.machine(), &busy.machine()};
        for (int v = 0; v < 3; ++v) {
            const Run r = call(*ms[v], fn);
            if (first) digest = r.digest, first = false;
            same &= r.digest == digest;
            if (r.secs < best[v].secs) best[v] = r;
        }
    }
    if (!same) {
        std::fprintf(stderr, "bench_chip: the workload's digest differs between variants\n");
        return 1;
    }
    const char* names[3] = {"soc_bench, core alone", "soc_bench, chip with its peripherals idle",
                            "soc_bench, chip with TIM2 counting, PWM on PA0 (1 kHz) and PA6 (50 kHz)"};
    const double base = double(best[0].instructions) / best[0].secs / 1e6;
    std::printf("workload soc_bench (checksums, sorting, arithmetic): %u rounds, %" PRIu64
                " instructions a run, digest 0x%08x in every variant\n", kRounds,
                best[0].instructions, digest);
    for (int v = 0; v < 3; ++v) {
        const double mips = double(best[v].instructions) / best[v].secs / 1e6;
        std::printf("%s: %.1f MIPS (best of 5: %.3f s)", names[v], mips, best[v].secs);
        if (v) std::printf(", %.1f %% of the core alone", 100.0 * mips / base);
        std::printf("\n");
    }
    std::printf("busy chip: %.3f s simulated in all, %" PRIu64 " PWM edges on the pins\n",
                busy.time().seconds(), edges.n);
    try {
        core_programs();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_chip: %s\n", e.what());
        return 1;
    }
    return 0;
}
