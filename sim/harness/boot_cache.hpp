#pragma once
// Start-ups kept on disk: a car brought through a stage of its start-up (boot(), or up to a
// symbol) is saved as a state file, and the next car in the same state before that stage
// takes the file instead of running the stage again. carsim keeps them in the XDG cache
// folder (carsim/ in it); the test programs share one in the build tree.
//
// An entry's key is the SHA-256 of everything the stage's outcome depends on: the image, the
// board options, the simulator's identity and state format, the car's whole state before
// the stage (so EEPROM contents and sensor settings count) and the stage's name. Entries are
// written atomically, so processes that store the same key at once leave one whole file; an
// entry that cannot be loaded (damaged, truncated) is reported, removed and made again, never
// trusted.
//
//     sim::harness::BootCache cache(sim::harness::BootCache::default_folder());
//     auto r = cache.through(car, "boot", [](Car& c) { c.boot(); });
//     if (r.from_cache) ...  // r.booted_at: "2026-12-31 10:02"
#include <functional>
#include <string>

#include "harness/car.hpp"

namespace sim::harness {

class BootCache {
public:
    // $XDG_CACHE_HOME/carsim, or ~/.cache/carsim; "" when neither is known.
    static std::string default_folder();
    // The folder is made (with its parents) when the first entry is stored.
    explicit BootCache(std::string folder) : folder_(std::move(folder)) {}
    const std::string& folder() const { return folder_; }

    struct Outcome {
        bool from_cache = false;
        std::string booted_at;  // local time the entry was made, "YYYY-MM-DD HH:MM"
        std::string entry;      // its file
        std::string note;       // what went wrong with the folder or an entry ("" when nothing)
    };
    // Brings `car` through `stage`: from the entry when there is one, else by running `run`
    // on it and storing the result. A stage that throws stores nothing and the exception goes
    // on. Problems with the cache itself are not errors: the stage then just runs (`note`).
    Outcome through(Car& car, const std::string& stage, const std::function<void(Car&)>& run);

private:
    std::string folder_;
};

}  // namespace sim::harness
