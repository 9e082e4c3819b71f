/*
 * Looks up, stores and prunes car start-ups kept as state files. through() first asks take() for
 * an entry; on a miss it runs the stage and saves the car under the path take() left in out.entry,
 * so the lookup has to come before the run. through_if_before() chains lookups, where restoring
 * one stage's entry gives the state the next key is computed from. Storing, pruning and dropping a
 * damaged entry hold the folder's lock file, while lookups read without it.
 */
#include "harness/boot_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

namespace sim::harness {

namespace {

// mkdir -p; "" or the error.
std::string make_folder(const std::string& path) {
    std::string at;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        // Makes the prefixes in turn: "/a/b" gives "/a", then "/a/b". The leading slash is skipped
        // because its prefix would be empty.
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            at = path.substr(0, i);
            if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return "cannot make " + at + ": " + std::strerror(errno);
        }
    }
    // EEXIST also covers a plain file of that name, so the final path is checked to be a folder.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return path + " is not a folder";
    return "";
}

std::string local_minute(std::uint64_t unix_s) {
    const std::time_t t = std::time_t(unix_s);
    std::tm tm{};
    ::localtime_r(&t, &tm);
    char b[32];
    std::strftime(b, sizeof b, "%Y-%m-%d %H:%M", &tm);
    return b;
}

// An entry's name: 40 hexadecimal digits and ".state".
bool entry_name(const std::string& n) {
    // 40 digits and the six characters of ".state" make 46; the first non-digit must be the dot at
    // index 40. Capital hex digits do not match.
    return n.size() == 46 && n.ends_with(".state") &&
           n.find_first_not_of("0123456789abcdef") == 40;
}
// What a writer fills before it renames it to an entry (sim::AtomicFile's naming).
bool temporary_name(const std::string& n) {
    const std::size_t at = n.find(".state.tmp");
    return at == 40 && entry_name(n.substr(0, 46));
}

// The folder's lock, held while the object lives (none when the lock file cannot be made:
// the cache then goes without).
class FolderLock {
public:
    explicit FolderLock(const std::string& folder) {
        // A symbolic link named "lock" makes the open fail, which leaves the object without a
        // lock. O_CLOEXEC keeps a program started meanwhile from inheriting the descriptor and
        // with it the lock.
        fd_ = ::open((folder + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd_ >= 0)
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
    }
    ~FolderLock() {
        // Closing the descriptor also gives up the flock.
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor and so end the lock early.
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

}  // namespace

std::vector<std::string> BootCache::prune() const { return prune(Limits{}, std::int64_t(std::time(nullptr))); }

std::vector<std::string> BootCache::prune(const Limits& limits, std::int64_t now) const {
    std::vector<std::string> removed;
    if (folder_.empty()) return removed;
    const FolderLock lock(folder_);
    DIR* d = ::opendir(folder_.c_str());
    if (!d) return removed;
    struct Entry {
        std::string name;
        std::int64_t used;
    };
    std::vector<Entry> kept;
    // The names are read in full before anything is unlinked, so the listing is not changed under
    // readdir.
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) names.push_back(e->d_name);
    ::closedir(d);
    const std::string mine = Car::simulator_id();
    // Fractional days; a file time later than `now` gives a negative age, which no age limit
    // exceeds.
    auto days = [now](std::int64_t t) { return double(now - t) / 86400.0; };
    auto remove = [&](const std::string& n) {
        if (::unlink((folder_ + "/" + n).c_str()) == 0) removed.push_back(n);
    };
    for (const std::string& n : names) {
        const bool entry = entry_name(n);
        if (!entry && !temporary_name(n)) continue;
        struct stat st {};
        // lstat does not follow links, so a link with an entry's name is skipped as not regular.
        if (::lstat((folder_ + "/" + n).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const std::int64_t used = std::int64_t(st.st_mtime);
        if (!entry) {
            if (days(used) > 1) remove(n);
            continue;
        }
        if (days(used) > limits.unused_days) {
            remove(n);
            continue;
        }
        bool foreign = true;
        try {
            const car::StateLabel l = car::peek_state_label(folder_ + "/" + n);
            // With the default limits, a foreign entry last used 30 hours ago (1.25 days) goes,
            // while one of this simulator's own stays.
            foreign = l.version != car::kStateFormatVersion || l.simulator != mine;
        } catch (const StateError&) {
            // Not readable as a state: the next lookup of its key reports and replaces it.
            foreign = false;
        }
        if (foreign && days(used) > limits.foreign_days) {
            remove(n);
            continue;
        }
        kept.push_back({n, used});
    }
    if (kept.size() > limits.max_entries) {
        // Most recent first, with the name deciding between equal times so that the choice does
        // not depend on the folder's order. Of 70 kept entries and a limit of 64, the last six go.
        std::sort(kept.begin(), kept.end(), [](const Entry& a, const Entry& b) {
            return a.used != b.used ? a.used > b.used : a.name < b.name;
        });
        for (std::size_t i = limits.max_entries; i < kept.size(); ++i) remove(kept[i].name);
    }
    return removed;
}

std::string BootCache::default_folder() {
    // A relative XDG_CACHE_HOME is passed over in favour of HOME.
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/') return std::string(x) + "/carsim";
    if (const char* h = std::getenv("HOME"); h && h[0]) return std::string(h) + "/.cache/carsim";
    return "";
}

bool BootCache::take(Car& keyed, Car& into, const std::string& stage, Outcome& out,
                     const std::function<bool(const car::StateFile&)>& accept) {
    // The key: the state before the stage (with what it belongs to) and the stage.
    car::StateFile before = keyed.snapshot("key");
    // The time and creator differ between cars in equal states; left in, they would keep equal
    // states from sharing a key.
    before.header.saved_unix = 0;
    before.header.creator.clear();
    std::vector<std::uint8_t> key_bytes = car::encode_state(before);
    key_bytes.insert(key_bytes.end(), stage.begin(), stage.end());
    key_bytes.push_back(0);
    key_bytes.push_back(std::uint8_t(car::kStateFormatVersion));
    const std::string key = car::hex(car::sha256(key_bytes.data(), key_bytes.size())).substr(0, 40);
    // Set before the lookup, so that a miss still tells through() where to save.
    out.entry = folder_ + "/" + key + ".state";

    struct stat found {};
    if (folder_.empty() || ::stat(out.entry.c_str(), &found) != 0) return false;
    try {
        const car::StateFile f = car::read_state_file(out.entry);
        // A refused entry stays on disk with its time of use unchanged, and `into` is not touched.
        if (accept && !accept(f)) return false;
        into.restore(f, out.entry);
        ::utimensat(AT_FDCWD, out.entry.c_str(), nullptr, 0);  // its last use, for pruning
        out.from_cache = true;
        out.booted_at = local_minute(f.header.saved_unix);
        return true;
    } catch (const StateError& e) {
        // restore() swaps its new board in last, so a StateError leaves `into` as it was and the
        // stage can still run on it.
        out.note = std::string("the cached start-up was not usable (") + e.what() + "); removed, made again";
        // Only the entry found damaged: another process may have stored a whole one in its
        // place since (entries appear by rename, so a new one is a new file).
        const FolderLock lock(folder_);
        struct stat now {};
        if (::stat(out.entry.c_str(), &now) == 0 && now.st_ino == found.st_ino && now.st_dev == found.st_dev)
            ::unlink(out.entry.c_str());
    }
    return false;
}

BootCache::Outcome BootCache::through_if_before(Car& car, const std::vector<std::string>& stages, Time end) {
    Outcome out;
    if (stages.empty()) return out;
    // A stage's key is the state the one before leaves: those are taken into a copy, and
    // only the last one's entry (a whole car) into the car.
    std::unique_ptr<Car> probe;
    Car* keyed = &car;
    for (std::size_t i = 0; i + 1 < stages.size(); ++i) {
        // A single stage never gets here, so it costs no copy of the car.
        if (!probe) probe = std::make_unique<Car>(car);
        keyed = probe.get();
        Outcome o;
        if (!take(*keyed, *keyed, stages[i], o, {})) {
            out.note = o.note;
            return out;
        }
    }
    // An entry whose car time equals `end` is refused.
    take(*keyed, car, stages.back(), out,
         [end](const car::StateFile& f) { return std::int64_t(f.header.car_time_ps) < end.ps(); });
    return out;
}

BootCache::Outcome BootCache::through(Car& car, const std::string& stage, const std::function<void(Car&)>& run) {
    Outcome out;
    if (take(car, car, stage, out, {})) return out;
    run(car);
    if (folder_.empty()) {
        out.note = "no cache folder (neither XDG_CACHE_HOME nor HOME is set)";
        return out;
    }
    if (std::string e = make_folder(folder_); !e.empty()) {
        out.note = "the start-up is not cached: " + e;
        return out;
    }
    try {
        const FolderLock lock(folder_);
        // out.entry comes from the state before the run; a key computed now would name a different
        // start-up.
        car.save(out.entry, "boot cache: " + stage);
        out.booted_at = local_minute(std::uint64_t(std::time(nullptr)));
    } catch (const StateError& e) {
        out.note = std::string("the start-up is not cached: ") + e.what();
    }
    // The store's lock is out of scope by now. prune() opens the lock file anew, and its flock
    // would wait for one still held through another descriptor, even in the same process.
    out.removed = prune();
    return out;
}

}  // namespace sim::harness
