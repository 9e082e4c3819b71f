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
// The folder is kept small: each store prunes it (BootCache::prune). An entry's modification
// time is its last use (a hit touches it). Removed are entries unused for `unused_days`,
// entries that this simulator can never take (of another simulator build or state-format
// version) once unused for `foreign_days` (another checkout or an older carsim may still use
// them meanwhile), and beyond the `max_entries` most recently used, the rest; temporaries a
// killed writer left are removed after a day. Stores and prunes hold a lock on the folder
// (its file `lock`), and a writer fills a temporary that becomes an entry only by its
// rename, so an entry is never removed while another process writes it.
//
//     sim::harness::BootCache cache(sim::harness::BootCache::default_folder());
//     auto r = cache.through(car, "boot", [](Car& c) { c.boot(); });
//     if (r.from_cache) ...  // r.booted_at: "2026-12-31 10:02"
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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
        std::vector<std::string> removed;  // old entries pruned after the store
    };
    // Brings `car` through `stage`: from the entry when there is one, else by running `run`
    // on it and storing the result. A stage that throws stores nothing and the exception goes
    // on. Problems with the cache itself are not errors: the stage then just runs (`note`).
    Outcome through(Car& car, const std::string& stage, const std::function<void(Car&)>& run);
    // The same for stages one after the other whose outcome counts only when the last ends
    // before `end` (a run bounded there): taken only when each stage's entry is kept and the
    // last one's car time is before `end`; nothing is run when one is missing (nobody knows
    // before it runs whether it ends in time), so the car is left as it was: from_cache
    // false, no entry stored.
    Outcome through_if_before(Car& car, const std::vector<std::string>& stages, Time end);

    struct Limits {
        std::size_t max_entries = 64;  // about 21 MB of car start-ups
        double unused_days = 30;
        double foreign_days = 1;
    };
    // Removes what the rules above say, as of `now` (seconds since 1970); returns the names
    // removed. Files of other names are left alone.
    std::vector<std::string> prune(const Limits& limits, std::int64_t now) const;
    std::vector<std::string> prune() const;

private:
    std::string folder_;
    // The entry for `stage` from the car's state now (its file in out.entry), taken when
    // there is one that `take` accepts; a damaged one is removed (out.note says so).
    // (`keyed` gives the state before the stage, `into` takes the entry.)
    bool take(Car& keyed, Car& into, const std::string& stage, Outcome& out,
              const std::function<bool(const car::StateFile&)>& accept);
};

}  // namespace sim::harness
