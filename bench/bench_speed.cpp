// Speed of the simulated core, measured on this machine:
//  - MIPS on a compute program (integer kernels, no interrupts);
//  - simulated time over real time on an interrupt-dense program: SysTick every 72 cycles
//    at 72 MHz, a handler counting a delay down, the main line busy-waiting on it;
//  - the cycles the simulator charges for an interrupt's entry and return there;
//  - for scale, Unicorn (when built with it) on the same compute program.
// Usage: bench_speed [--rounds N] [--seconds S] [--repeat K]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/machine.hpp"

#if ROBOCAR_HAVE_UNICORN
#include <unicorn/unicorn.h>
#endif

namespace {

const std::string kPrograms = std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/cpu/";
constexpr std::uint32_t kClockHz = 72'000'000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Run {
    std::uint64_t instructions = 0;
    sim::Cycles cycles = 0;
    double wall = 0;
};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool load(sim::Machine& m, const std::string& name) {
    try {
        m.load_elf(kPrograms + name + ".elf");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_speed: %s\n", e.what());
        return false;
    }
    m.reset();
    m.set_sysclk_hz(kClockHz);
    return true;
}

int compute(unsigned rounds, int repeat, std::uint64_t& instructions) {
    std::vector<double> mips;
    Run best;
    std::uint32_t checksum = 0;
    for (int i = 0; i < repeat; ++i) {
        sim::Machine m;
        if (!load(m, "bench_compute")) return 1;
        auto rounds_at = m.symbol("rounds");
        if (!rounds_at) {
            std::fprintf(stderr, "bench_speed: bench_compute has no 'rounds'\n");
            return 1;
        }
        // `rounds` is initialised data: the start-up copies it from flash, so the flash copy is set.
        auto sidata = m.symbol("_sidata"), sdata = m.symbol("_sdata");
        if (!sidata || !sdata || !m.load_bytes(*sidata + (*rounds_at - *sdata), &rounds, 4)) {
            std::fprintf(stderr, "bench_speed: cannot set the compute program's rounds\n");
            return 1;
        }
        auto t0 = std::chrono::steady_clock::now();
        sim::Stop s = m.run_until(sim::kNever - 1);
        double wall = seconds_since(t0);
        if (s != sim::Stop::Exit) {
            std::fprintf(stderr, "bench_speed: the compute program did not exit (stop %d)\n", int(s));
            return 1;
        }
        std::uint32_t sum = m.read32(*m.symbol("checksum"));
        if (i && sum != checksum) {
            std::fprintf(stderr, "bench_speed: the compute program's checksum changed between runs\n");
            return 1;
        }
        checksum = sum;
        Run r{m.cpu().instructions(), m.now(), wall};
        mips.push_back(double(r.instructions) / wall / 1e6);
        if (best.wall == 0 || wall < best.wall) best = r;
    }
    std::printf("compute (bench_compute: integer kernels, no interrupts): %llu instructions, %llu cycles in %.3f s: %.1f MIPS (best of %d; median %.1f MIPS)\n",
                (unsigned long long)best.instructions, (unsigned long long)best.cycles, best.wall,
                double(best.instructions) / best.wall / 1e6, repeat, median(mips));
    instructions = best.instructions;
    return 0;
}

#if ROBOCAR_HAVE_UNICORN
// The same compute program on Unicorn (QEMU's translator), for scale: semihosting exit in
// its interrupt hook (BKPT arrives as interrupt 7 with the PC on it).
void uc_exit_hook(uc_engine* uc, std::uint32_t intno, void* done) {
    std::uint32_t pc = 0, r0 = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    uc_reg_read(uc, UC_ARM_REG_R0, &r0);
    if (intno == 7 && (r0 == 0x18 || r0 == 0x20)) {
        *static_cast<bool*>(done) = true;
        uc_emu_stop(uc);
        return;
    }
    std::uint32_t zero = 0;
    uc_reg_write(uc, UC_ARM_REG_R0, &zero);
    pc = (pc + 2) | 1;
    uc_reg_write(uc, UC_ARM_REG_PC, &pc);
}

int compute_on_unicorn(unsigned rounds, std::uint64_t instructions) {
    sim::Machine m;  // lays the image out, with `rounds` set as for the core
    if (!load(m, "bench_compute")) return 1;
    auto rounds_at = m.symbol("rounds"), sidata = m.symbol("_sidata"), sdata = m.symbol("_sdata");
    if (!rounds_at || !sidata || !sdata || !m.load_bytes(*sidata + (*rounds_at - *sdata), &rounds, 4)) return 1;
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK) return 1;
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    uc_mem_map(uc, sim::kFlashBase, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, sim::kSramBase, sim::kSramSize, UC_PROT_ALL);
    uc_mem_write(uc, sim::kFlashBase, m.bus().flash(), sim::kFlashSize);
    std::uint32_t sp = m.read32(sim::kFlashBase), pc = m.read32(sim::kFlashBase + 4);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    bool done = false;
    uc_hook hook;
    uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&uc_exit_hook), &done, 1, 0);
    auto t0 = std::chrono::steady_clock::now();
    uc_err e = uc_emu_start(uc, pc | 1, 0xFFFFFFFF, 0, 0);
    double wall = seconds_since(t0);
    uc_close(uc);
    if (e != UC_ERR_OK || !done) {
        std::fprintf(stderr, "bench_speed: the compute program did not end on Unicorn (%d)\n", int(e));
        return 1;
    }
    unsigned major = 0, minor = 0;
    uc_version(&major, &minor);
    std::printf("compute on Unicorn %u.%u, for scale: %.3f s: %.1f MIPS (the core's count of instructions)\n",
                major, minor, wall, double(instructions) / wall / 1e6);
    return 0;
}
#endif

int interrupt_dense(double sim_seconds, int repeat) {
    std::vector<double> ratios;
    Run best;
    std::uint32_t delays = 0;
    for (int i = 0; i < repeat; ++i) {
        sim::Machine m;
        if (!load(m, "bench_irq")) return 1;
        const sim::Cycles span = sim::Cycles(sim_seconds * kClockHz);
        auto t0 = std::chrono::steady_clock::now();
        sim::Stop s = m.run_until(span);
        double wall = seconds_since(t0);
        if (s != sim::Stop::Limit || m.now() < span) {
            std::fprintf(stderr, "bench_speed: the interrupt program stopped early (stop %d)\n", int(s));
            return 1;
        }
        delays = m.read32(*m.symbol("delays_done"));
        ratios.push_back(double(m.now()) / kClockHz / wall);
        if (best.wall == 0 || wall < best.wall) best = Run{m.cpu().instructions(), m.now(), wall};
    }
    double sim_s = double(best.cycles) / kClockHz;
    std::printf("interrupt-dense: %.3f s simulated in %.3f s: %.1f x real time (best of %d; median %.1f x); "
                "SysTick every 72 cycles at 72 MHz, %u delays of 1000 ticks done, %.1f MIPS\n",
                sim_s, best.wall, sim_s / best.wall, repeat, median(ratios), delays,
                double(best.instructions) / best.wall / 1e6);
    return 0;
}

// Steps the interrupt program and reads the cycles of the steps that enter SysTick's handler
// (the exception entry alone) and that leave it (the returning instruction with unstacking),
// and the cycles from the handler's first instruction to its return.
int handler_cycles() {
    sim::Machine m;
    if (!load(m, "bench_irq")) return 1;
    m.run_until(100'000);  // past the set-up, in the steady loop
    std::vector<sim::Cycles> entry, ret, body;
    sim::Cycles entered_at = 0;
    bool inside = false;
    for (int n = 0; n < 200'000 && ret.size() < 1000; ++n) {
        std::uint32_t ipsr0 = m.cpu().ipsr();
        sim::Cycles c0 = m.now();
        m.step();
        std::uint32_t ipsr1 = m.cpu().ipsr();
        sim::Cycles c1 = m.now();
        if (ipsr0 == 0 && ipsr1 == sim::Addr(15)) {
            entry.push_back(c1 - c0);
            entered_at = c1;
            inside = true;
        } else if (ipsr0 == 15 && ipsr1 == 0 && inside) {
            ret.push_back(c1 - c0);
            body.push_back(c1 - entered_at);
            inside = false;
        }
    }
    if (entry.empty() || ret.empty()) {
        std::fprintf(stderr, "bench_speed: no SysTick entry and return seen\n");
        return 1;
    }
    auto show = [](const char* what, std::vector<sim::Cycles> v) {
        std::sort(v.begin(), v.end());
        std::printf("%s: %llu cycles (min %llu, max %llu over %zu)\n", what, (unsigned long long)v[v.size() / 2],
                    (unsigned long long)v.front(), (unsigned long long)v.back(), v.size());
    };
    show("exception entry (SysTick, thread to handler, stacking)", entry);
    show("exception return (the returning instruction with unstacking)", ret);
    show("SysTick handler, first instruction to back in thread", body);
    return 0;
}

void usage(FILE* f) {
    std::fprintf(f,
                 "usage: bench_speed [--rounds N] [--seconds S] [--repeat K]\n"
                 "  --rounds N   rounds of the compute program (default 200)\n"
                 "  --seconds S  simulated seconds of the interrupt-dense program (default 2)\n"
                 "  --repeat K   runs of each, the best is reported (default 3)\n");
}

}  // namespace

int main(int argc, char** argv) {
    unsigned rounds = 200;
    double seconds = 2;
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "bench_speed: %s needs a value\n", name);
                std::exit(2);
            }
            return argv[++i];
        };
        char* end = nullptr;
        if (a == "--help" || a == "-h") {
            usage(stdout);
            return 0;
        } else if (a == "--rounds") {
            const char* v = value("--rounds");
            rounds = unsigned(std::strtoul(v, &end, 10));
            if (*end || rounds == 0) return std::fprintf(stderr, "bench_speed: bad --rounds '%s'\n", v), 2;
        } else if (a == "--seconds") {
            const char* v = value("--seconds");
            seconds = std::strtod(v, &end);
            if (*end || !(seconds > 0) || seconds > 1000) return std::fprintf(stderr, "bench_speed: bad --seconds '%s'\n", v), 2;
        } else if (a == "--repeat") {
            const char* v = value("--repeat");
            repeat = int(std::strtol(v, &end, 10));
            if (*end || repeat < 1 || repeat > 100) return std::fprintf(stderr, "bench_speed: bad --repeat '%s'\n", v), 2;
        } else {
            std::fprintf(stderr, "bench_speed: unknown option '%s'\n", a.c_str());
            usage(stderr);
            return 2;
        }
    }
    std::uint64_t instructions = 0;
    int status = compute(rounds, repeat, instructions);
#if ROBOCAR_HAVE_UNICORN
    if (status == 0) status |= compute_on_unicorn(rounds, instructions);
#endif
    status |= interrupt_dense(seconds, repeat);
    status |= handler_cycles();
    return status;
}
