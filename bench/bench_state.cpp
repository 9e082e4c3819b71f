// Saving and loading a booted car's state file: host time per save and per load (best and
// median of several), and the file's size. Both images, and the direct build in a world.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "harness/car.hpp"
#include "world/world_file.hpp"

int main() {
    using Clock = std::chrono::steady_clock;
    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/bench-state-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const auto oval = std::make_shared<const sim::world::World>(
        sim::world::load_world(sim::world::find_world("oval", {ROBOCAR_WORLD_DIR})));
    struct Case {
        const char* name;
        // Null for a car that is not put in a world.
        std::shared_ptr<const sim::world::World> world;
    };
    for (const Case& c : {Case{"Pemrod", nullptr}, Case{"Tarvik", nullptr}, Case{"Pemrod", oval}}) {
        const char* name = c.name;
        // Builds a car from the same image and world each time, so a state is loaded into a car
        // set up like the one that saved it.
        auto make = [&] {
            sim::harness::Car car(sim::harness::image_path(name));
            if (c.world) car.put_in_world(c.world);
            return car;
        };
        sim::harness::Car car = make();
        car.boot();
        // Both Pemrod cases use this same path; the unlink at the end of each case keeps them
        // apart.
        const std::string path = std::string(dir) + "/" + name + ".state";
        std::vector<double> save_ms, load_ms;
        for (int i = 0; i < 7; ++i) {
            const auto t0 = Clock::now();
            car.save(path);
            const auto t1 = Clock::now();
            // Built between t1 and t2, so constructing the car counts neither as saving nor as
            // loading.
            sim::harness::Car other = make();
            const auto t2 = Clock::now();
            other.load(path);
            const auto t3 = Clock::now();
            save_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
            load_ms.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
        }
        // Once sorted, index 0 is the best of the 7 runs and index 3 the median; another run count
        // needs another median index.
        std::sort(save_ms.begin(), save_ms.end());
        std::sort(load_ms.begin(), load_ms.end());
        struct stat st {};
        stat(path.c_str(), &st);
        std::printf("%s%s booted at %.3f s: state file %lld bytes; save %.2f ms (median %.2f), load %.2f ms (median %.2f)\n",
                    name, c.world ? " in the oval" : "", car.time().seconds(), static_cast<long long>(st.st_size), save_ms[0], save_ms[3], load_ms[0], load_ms[3]);
        unlink(path.c_str());
    }
    // rmdir removes only an empty directory, so the state files have to be unlinked first.
    rmdir(dir);
    return 0;
}
