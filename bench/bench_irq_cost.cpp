// The host cost of one SysTick period, where the interrupt machinery is most of the work:
//   - the 1 us SysTick workload (tests/programs/cpu/bench_irq: a handler counting a delay
//     down every 72 cycles, the main line polling it);
//   - a car image in its start-up (its delays on the same 1 us time base) and in its main
//     loop after the start-up.
// Each span is measured after a warm-up, and only the span is collected under callgrind:
//   valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no bench_irq_cost --only irq
// gives the host instructions of the span; divided by the periods printed, the host
// instructions per 1 us period. Without valgrind it prints host nanoseconds per period.
// Usage: bench_irq_cost [--only irq|startup|loop] [--engine E] [--periods N] [--image NAME]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include <valgrind/callgrind.h>

#include "core/machine.hpp"
#include "harness/car.hpp"

namespace {

constexpr std::uint32_t kClockHz = 72'000'000;
constexpr sim::Cycles kPeriod = 72;  // SysTick's period in both workloads

struct Span {
    double wall = 0;
    std::uint64_t periods = 0, instructions = 0;
};

// Runs `m` for `periods` SysTick periods, collected under callgrind.
Span measure(sim::Machine& m, std::uint64_t periods) {
    Span s;
    const sim::Cycles end = m.now() + periods * kPeriod;
    const std::uint64_t ins0 = m.cpu().instructions();
    const auto t0 = std::chrono::steady_clock::now();
    CALLGRIND_START_INSTRUMENTATION;
    CALLGRIND_TOGGLE_COLLECT;
    const sim::Stop stop = m.run_until(end);
    CALLGRIND_TOGGLE_COLLECT;
    s.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (stop != sim::Stop::Limit) throw std::runtime_error("the run stopped early (stop " + std::to_string(int(stop)) + ")");
    s.periods = periods;
    s.instructions = m.cpu().instructions() - ins0;
    return s;
}

void print(const char* what, sim::Engine e, const Span& s) {
    std::printf("%s, %s engine: %llu periods of 72 cycles, %llu simulated instructions, %.0f host ns per period "
                "(%.1fx real time)\n",
                what, sim::Cpu::engine_name(e), (unsigned long long)s.periods, (unsigned long long)s.instructions,
                s.wall * 1e9 / double(s.periods), double(s.periods * kPeriod) / kClockHz / s.wall);
}

}  // namespace

int main(int argc, char** argv) {
    std::string only, image = "Tarvik";
    sim::Engine engine = sim::Cpu::default_engine();
    std::uint64_t periods = 200'000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--only" && i + 1 < argc) {
            only = argv[++i];
            if (only != "irq" && only != "startup" && only != "loop")
                return std::fprintf(stderr, "bench_irq_cost: --only takes irq, startup or loop\n"), 2;
        } else if (a == "--engine" && i + 1 < argc) {
            if (!sim::Cpu::engine_named(argv[++i], engine))
                return std::fprintf(stderr, "bench_irq_cost: unknown engine '%s'\n", argv[i]), 2;
        } else if (a == "--periods" && i + 1 < argc) {
            char* end = nullptr;
            periods = std::strtoull(argv[++i], &end, 10);
            if (*end || periods == 0 || periods > 1'000'000'000)
                return std::fprintf(stderr, "bench_irq_cost: bad --periods\n"), 2;
        } else if (a == "--image" && i + 1 < argc) {
            image = argv[++i];
        } else if (a == "--help" || a == "-h") {
            std::printf("usage: bench_irq_cost [--only irq|startup|loop] [--engine E] [--periods N] [--image NAME]\n"
                        "  --only W       one workload: irq (the 1 us SysTick program), startup (a car image\n"
                        "                 1 s into its start-up), loop (its main loop after the start-up)\n"
                        "  --engine E     fast, jit or reference (default: this host's default engine)\n"
                        "  --periods N    1 us SysTick periods measured (default 200000)\n"
                        "  --image NAME   the car image (default Tarvik)\n"
                        "Under valgrind --tool=callgrind --instr-atstart=no --collect-atstart=no only the measured spans are collected.\n");
            return 0;
        } else {
            return std::fprintf(stderr, "bench_irq_cost: unknown option '%s'\n", a.c_str()), 2;
        }
    }
    try {
        if (only.empty() || only == "irq") {
            sim::Machine m;
            m.cpu().set_engine(engine);
            m.load_elf(std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/cpu/bench_irq.elf");
            m.reset();
            m.set_sysclk_hz(kClockHz);
            m.run_until(1'000'000);  // past the set-up, blocks built and translated
            print("1 us SysTick workload", engine, measure(m, periods));
        }
        if (only.empty() || only == "startup" || only == "loop") {
            sim::harness::Car car(sim::harness::image_path(image));
            car.machine().cpu().set_engine(engine);
            if (only != "loop") {
                car.run_for(sim::Duration::s(1));  // into the start-up's delays
                print((image + " start-up").c_str(), engine, measure(car.machine(), periods));
            }
            if (only != "startup") {
                car.boot();
                car.run_for(sim::Duration::ms(100));
                print((image + " main loop").c_str(), engine, measure(car.machine(), periods));
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_irq_cost: %s\n", e.what());
        return 1;
    }
    return 0;
}
