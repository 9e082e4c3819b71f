// Speed of the simulated core, measured on this machine:
//  - MIPS on a compute program (integer kernels, no interrupts), on each of the core's
//    engines, and linked at the flash alias 0 on the fast one;
//  - simulated time over real time on an interrupt-dense program: SysTick every 72 cycles
//    at 72 MHz, a handler counting a delay down, the main line busy-waiting on it;
//  - the cycles the simulator charges for an interrupt's entry and return there;
//  - for scale, in the same interleaved rounds: Unicorn (when built with it) on the compute
//    program, and QEMU's translator (qemu-system-arm, mps2-an385, when installed) on the
//    compute program and the interrupt program linked at 0, timed from outside less its
//    start-up (a program that exits at once);
//  - the ratios: carsim : QEMU on the compute program, simulated : real on the interrupt one.
// Usage: bench_speed [--rounds N] [--seconds S] [--repeat K]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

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
    int exit_code = 0;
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

const char* engine_name(sim::Engine e) { return sim::Cpu::engine_name(e); }

// One run of a compute program to its exit; `rounds` 0 keeps the program's own count.
bool compute_once(const std::string& program, unsigned rounds, sim::Engine engine, Run& out, std::uint32_t& checksum) {
    sim::Machine m;
    m.cpu().set_engine(engine);
    if (!load(m, program)) return false;
    if (rounds) {
        auto rounds_at = m.symbol("rounds");
        // `rounds` is initialised data: the start-up copies it from flash, so the flash copy is set.
        auto sidata = m.symbol("_sidata"), sdata = m.symbol("_sdata");
        if (!rounds_at || !sidata || !sdata || !m.load_bytes(*sidata + (*rounds_at - *sdata), &rounds, 4)) {
            std::fprintf(stderr, "bench_speed: cannot set the compute program's rounds\n");
            return false;
        }
    }
    auto t0 = std::chrono::steady_clock::now();
    sim::Stop s = m.run_until(sim::kNever - 1);
    out.wall = seconds_since(t0);
    if (s != sim::Stop::Exit) {
        std::fprintf(stderr, "bench_speed: %s did not exit (stop %d)\n", program.c_str(), int(s));
        return false;
    }
    checksum = m.read32(*m.symbol("checksum"));
    out.exit_code = m.exit_code();
    out.instructions = m.cpu().instructions();
    out.cycles = m.now();
    return true;
}

// QEMU's system emulator on an image linked at 0: the wall time of the whole process, or a
// negative value when it is not installed or the program did not exit with `expect`.
double qemu_wall(const std::string& program, int expect) {
    const std::string elf = kPrograms + program + ".elf";
    auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        std::freopen("/dev/null", "w", stderr);
        // Bounded: QEMU delivers a fast SysTick far slower than real time.
        execlp("timeout", "timeout", "300", "qemu-system-arm", "-M", "mps2-an385", "-cpu", "cortex-m3", "-nographic",
               "-monitor", "none", "-serial", "none", "-semihosting-config", "enable=on,target=native", "-kernel",
               elf.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int st = 0;
    if (waitpid(pid, &st, 0) != pid) return -1;
    const double wall = seconds_since(t0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != expect) return -1;
    return wall;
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

// The wall time of one run on Unicorn, or a negative value when it failed.
double compute_on_unicorn(unsigned rounds) {
    sim::Machine m;  // lays the image out, with `rounds` set as for the core
    if (!load(m, "bench_compute")) return -1;
    auto rounds_at = m.symbol("rounds"), sidata = m.symbol("_sidata"), sdata = m.symbol("_sdata");
    if (!rounds_at || !sidata || !sdata || !m.load_bytes(*sidata + (*rounds_at - *sdata), &rounds, 4)) return -1;
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK) return -1;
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
        return -1;
    }
    return wall;
}
#endif

// One run of the interrupt program for `sim_seconds`; the ratio simulated : real.
bool interrupt_once(double sim_seconds, sim::Engine engine, Run& out, std::uint32_t& delays) {
    sim::Machine m;
    m.cpu().set_engine(engine);
    if (!load(m, "bench_irq")) return false;
    const sim::Cycles span = sim::Cycles(sim_seconds * kClockHz);
    auto t0 = std::chrono::steady_clock::now();
    sim::Stop s = m.run_until(span);
    out.wall = seconds_since(t0);
    if (s != sim::Stop::Limit || m.now() < span) {
        std::fprintf(stderr, "bench_speed: the interrupt program stopped early (stop %d)\n", int(s));
        return false;
    }
    delays = m.read32(*m.symbol("delays_done"));
    out.instructions = m.cpu().instructions();
    out.cycles = m.now();
    return true;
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
    // Interleaved rounds: every contender once per round, so a busy machine slows them alike.
    // The jit engine where this host translates (it runs as the fast one elsewhere).
    std::vector<sim::Engine> engines{sim::Engine::Fast, sim::Engine::Reference};
    if (sim::jit::available()) engines.push_back(sim::Engine::Jit);
    const int n_engines = int(engines.size());
    std::vector<double> mips[3], alias_mips, irq_ratio[3], uc_mips, qemu_mips, qemu_ratio;
    Run best[3], irq_best[3];
    std::uint32_t checksum = 0, delays = 0;
    std::uint64_t at0_instructions = 0;
    int at0_exit = 0;  // the checksum's low byte
    {
        Run r;
        std::uint32_t sum;
        // Long enough (1800 rounds) for QEMU's start-up to be small beside it: run once here.
        if (!compute_once("bench_compute_at0", 0, sim::Engine::Fast, r, sum)) return 1;
        at0_instructions = r.instructions;
        at0_exit = r.exit_code;
        alias_mips.push_back(double(r.instructions) / r.wall / 1e6);
    }
    // QEMU's start-up and exit, taken off its times: a program that exits at once.
    std::vector<double> qemu_idle;
    const bool have_qemu = qemu_wall("hello_at0", 3) >= 0;
    constexpr double kQemuIrqSeconds = 0.1;  // bench_irq_at0: 100 delays of 1000 ticks of 1 us
    for (int i = 0; i < repeat; ++i) {
        for (int e = 0; e < n_engines; ++e) {
            Run r;
            std::uint32_t sum = 0;
            if (!compute_once("bench_compute", rounds, engines[e], r, sum)) return 1;
            if ((i || e) && sum != checksum) {
                std::fprintf(stderr, "bench_speed: the compute program's checksum differs between runs\n");
                return 1;
            }
            checksum = sum;
            mips[e].push_back(double(r.instructions) / r.wall / 1e6);
            if (best[e].wall == 0 || r.wall < best[e].wall) best[e] = r;
            std::uint32_t d = 0;
            if (!interrupt_once(seconds, engines[e], r, d)) return 1;
            delays = d;
            irq_ratio[e].push_back(double(r.cycles) / kClockHz / r.wall);
            if (irq_best[e].wall == 0 || r.wall < irq_best[e].wall) irq_best[e] = r;
        }
#if ROBOCAR_HAVE_UNICORN
        {
            const double w = compute_on_unicorn(rounds);
            if (w <= 0) return 1;
            uc_mips.push_back(double(best[0].instructions) / w / 1e6);
        }
#endif
        if (have_qemu) {
            const double idle = qemu_wall("hello_at0", 3);
            const double wc = qemu_wall("bench_compute_at0", at0_exit);
            const double wi = qemu_wall("bench_irq_at0", 0);
            if (idle > 0 && wc > idle) qemu_mips.push_back(double(at0_instructions) / (wc - idle) / 1e6);
            if (idle > 0 && wi > idle) qemu_ratio.push_back(kQemuIrqSeconds / (wi - idle));
        }
    }
    for (int e = 0; e < n_engines; ++e)
        std::printf("compute, %s engine: %llu instructions, %llu cycles: %.1f MIPS (median of %d; best %.1f)\n",
                    engine_name(engines[e]), (unsigned long long)best[e].instructions,
                    (unsigned long long)best[e].cycles, median(mips[e]), repeat,
                    double(best[e].instructions) / best[e].wall / 1e6);
    std::printf("compute linked at the flash alias 0, fast engine: %llu instructions: %.1f MIPS (one run)\n",
                (unsigned long long)at0_instructions, median(alias_mips));
    if (!uc_mips.empty()) {
        unsigned major = 0, minor = 0;
#if ROBOCAR_HAVE_UNICORN
        uc_version(&major, &minor);
#endif
        std::printf("compute on Unicorn %u.%u: %.1f MIPS (median; the core's count of instructions)\n", major, minor,
                    median(uc_mips));
    }
    if (!qemu_mips.empty())
        std::printf("compute on QEMU (qemu-system-arm, mps2-an385, linked at 0, %d rounds): %.1f MIPS (median, "
                    "start-up taken off)\n", 1800, median(qemu_mips));
    else
        std::printf("compute on QEMU: not measured (qemu-system-arm not installed or the run failed)\n");
    for (int e = 0; e < n_engines; ++e)
        std::printf("interrupt-dense, %s engine: %.3f s simulated: %.1f x real time (median of %d); SysTick every "
                    "72 cycles at 72 MHz, %u delays of 1000 ticks done, %.1f MIPS\n",
                    engine_name(engines[e]), double(irq_best[e].cycles) / kClockHz, median(irq_ratio[e]), repeat,
                    delays, double(irq_best[e].instructions) / irq_best[e].wall / 1e6);
    if (!qemu_ratio.empty())
        std::printf("interrupt-dense on QEMU (100 delays, each tick counted as 1 us): %.2f x real time (median)\n",
                    median(qemu_ratio));
    std::printf("ratios (medians of this run):\n");
    // Each engine's median against one contender's, as "0.85 (fast engine), ...".
    auto against = [&](double other) {
        std::string out;
        for (int e = 0; e < n_engines; ++e) {
            char part[48];
            std::snprintf(part, sizeof part, "%s%.2f (%s%s)", e ? ", " : "", median(mips[e]) / other,
                          engine_name(engines[e]), e == 1 ? "" : " engine");
            out += part;
        }
        return out;
    };
    if (!qemu_mips.empty()) std::printf("  compute, carsim : QEMU TCG = %s\n", against(median(qemu_mips)).c_str());
    if (!uc_mips.empty()) std::printf("  compute, carsim : Unicorn = %s\n", against(median(uc_mips)).c_str());
    std::printf("  compute, fast : reference engine = %.2f\n", median(mips[0]) / median(mips[1]));
    if (n_engines > 2)
        std::printf("  compute, jit : fast engine = %.2f\n", median(mips[2]) / median(mips[0]));
    char qemu_part[48] = "";
    if (!qemu_ratio.empty()) std::snprintf(qemu_part, sizeof qemu_part, ", QEMU %.2fx", median(qemu_ratio));
    char jit_part[32] = "";
    if (n_engines > 2) std::snprintf(jit_part, sizeof jit_part, ", %.1fx (jit engine)", median(irq_ratio[2]));
    std::printf("  1 us SysTick workload, simulated : real = %.1fx (fast engine), %.1fx (reference)%s%s\n",
                median(irq_ratio[0]), median(irq_ratio[1]), jit_part, qemu_part);
    int status = 0;
    status |= handler_cycles();
    return status;
}
