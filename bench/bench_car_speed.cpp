// Speed of the simulator on the car images, on each of the core's engines, interleaved:
//   - the host time of the start-up, from reset until the firmware listens on its link
//     (38 s of car time: delays on the 1 us SysTick time base), without any boot cache;
//   - the main loop afterwards: car time over host time for a stretch of idle main loop.
// Usage: bench_car_speed [--repeat K] [--loop-seconds S]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "harness/car.hpp"

namespace {

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Figures {
    double boot_host = 0, boot_car = 0, loop_ratio = 0;
};

Figures measure(const char* image, sim::Engine engine, double loop_seconds) {
    sim::harness::Car car(sim::harness::image_path(image));
    car.machine().cpu().set_engine(engine);
    Figures f;
    auto t0 = std::chrono::steady_clock::now();
    car.boot();
    f.boot_host = seconds_since(t0);
    f.boot_car = car.time().seconds();
    const double c0 = car.time().seconds();
    t0 = std::chrono::steady_clock::now();
    if (!car.run_for(sim::Duration::from_seconds(loop_seconds))) throw std::runtime_error(std::string(image) + ": the main loop stopped");
    f.loop_ratio = (car.time().seconds() - c0) / seconds_since(t0);
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    int repeat = 3;
    double loop_seconds = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "--repeat" || a == "--loop-seconds") && i + 1 < argc) {
            char* end = nullptr;
            const double v = std::strtod(argv[++i], &end);
            if (*end || !(v > 0) || v > 1000) return std::fprintf(stderr, "bench_car_speed: bad %s\n", a.c_str()), 2;
            if (a == "--repeat") repeat = int(v);
            else loop_seconds = v;
        } else if (a == "--help" || a == "-h") {
            std::printf("usage: bench_car_speed [--repeat K] [--loop-seconds S]\n"
                        "  --repeat K        runs of each image on each engine, interleaved (default 3)\n"
                        "  --loop-seconds S  car time of idle main loop measured after the start-up (default 5)\n");
            return 0;
        } else {
            std::fprintf(stderr, "bench_car_speed: unknown option '%s'\n", a.c_str());
            return 2;
        }
    }
    // The jit engine where this host translates (elsewhere it is the fast one).
    std::vector<sim::Engine> engines{sim::Engine::Fast, sim::Engine::Reference};
    if (sim::jit::available()) engines.push_back(sim::Engine::Jit);
    const int n = int(engines.size());
    try {
        for (const char* image : {"Tarvik", "Pemrod"}) {
            std::vector<double> boot[3], loop[3];
            double boot_car = 0;
            for (int r = 0; r < std::max(repeat, 1); ++r)
                for (int e = 0; e < n; ++e) {
                    const Figures f = measure(image, engines[e], loop_seconds);
                    boot[e].push_back(f.boot_host);
                    loop[e].push_back(f.loop_ratio);
                    boot_car = f.boot_car;
                }
            for (int e = 0; e < n; ++e)
                std::printf("%s, %s engine: start-up through %.1f s of car time in %.2f s of host time (%.1fx); "
                            "main loop %.1fx real time (medians of %d)\n",
                            image, sim::Cpu::engine_name(engines[e]), boot_car, median(boot[e]),
                            boot_car / median(boot[e]), median(loop[e]), repeat);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_car_speed: %s\n", e.what());
        return 1;
    }
    return 0;
}
