// What the world costs: the direct build's main loop run for a stretch of car time with
// the car standing in no world (sensors as the board leaves them) and with it driving in a
// shipped world, per autonomous mode. Interleaved, best of several runs; prints car time
// per second of the process's CPU time for both (CPU time rather than the wall clock, so
// that other work on a busy machine counts less) and the difference.
#include <algorithm>
#include <ctime>
#include <cstdio>
#include <exception>
#include <memory>
#include <string>

#include "harness/car.hpp"
#include "world/world_file.hpp"

using namespace sim::time_literals;

namespace {

using sim::harness::Car;
double cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

constexpr sim::Duration kStretch = sim::Duration::s(4);  // car time per run
constexpr int kRuns = 3;

// Car seconds per CPU second over `kStretch` of car time, from a copy of `start`.
double speed(const Car& start) {
    Car car = start;
    const double t0 = cpu_seconds();
    car.run_for(kStretch);
    return kStretch.seconds() / (cpu_seconds() - t0);
}

}  // namespace

int main() try {
    Car booted(sim::harness::image_path("Pemrod"));
    booted.boot();
    struct Workload {
        const char* what;
        int mode;
        const char* world;
    };
    const Workload loads[] = {
        {"mode 2 (line following, a pass every ~12 us)", 2, "oval"},
        {"mode 4 (ultrasonic stop, a ranging per pass)", 4, "room"},
        {"mode 0 (idle loop)", 0, "empty"},
    };
    std::printf("car seconds per CPU second, best of %d runs of %.0f s of car time, Pemrod:\n", kRuns, kStretch.seconds());
    for (const Workload& w : loads) {
        Car bare = booted;
        Car in_world = booted;
        in_world.put_in_world(std::make_shared<const sim::world::World>(
            sim::world::load_world(sim::world::find_world(w.world, {ROBOCAR_WORLD_DIR}))));
        for (Car* c : {&bare, &in_world}) {
            c->send_frame(0x13, std::uint8_t(w.mode), 0);
            c->run_for(300_ms);  // the frame taken and the car under way
        }
        double best_bare = 0, best_world = 0;
        for (int i = 0; i < kRuns; ++i) {
            best_bare = std::max(best_bare, speed(bare));
            best_world = std::max(best_world, speed(in_world));
        }
        std::printf("  %-46s no world %6.2fx, in '%s' %6.2fx: %+.1f %%\n", w.what, best_bare, w.world, best_world,
                    (best_world / best_bare - 1) * 100);
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "bench_world: %s\n", e.what());
    return 1;
}
