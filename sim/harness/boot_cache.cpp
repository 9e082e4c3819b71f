#include "harness/boot_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace sim::harness {

namespace {

// mkdir -p; "" or the error.
std::string make_folder(const std::string& path) {
    std::string at;
    for (std::size_t i = 0; i <= path.size(); ++i) {
        if (i == path.size() || (path[i] == '/' && i > 0)) {
            at = path.substr(0, i);
            if (::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) return "cannot make " + at + ": " + std::strerror(errno);
        }
    }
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

}  // namespace

std::string BootCache::default_folder() {
    if (const char* x = std::getenv("XDG_CACHE_HOME"); x && x[0] == '/') return std::string(x) + "/carsim";
    if (const char* h = std::getenv("HOME"); h && h[0]) return std::string(h) + "/.cache/carsim";
    return "";
}

BootCache::Outcome BootCache::through(Car& car, const std::string& stage, const std::function<void(Car&)>& run) {
    Outcome out;
    // The key: the state before the stage (with what it belongs to) and the stage.
    car::StateFile before = car.snapshot("key");
    before.header.saved_unix = 0;
    before.header.creator.clear();
    std::vector<std::uint8_t> key_bytes = car::encode_state(before);
    key_bytes.insert(key_bytes.end(), stage.begin(), stage.end());
    key_bytes.push_back(0);
    key_bytes.push_back(std::uint8_t(car::kStateFormatVersion));
    const std::string key = car::hex(car::sha256(key_bytes.data(), key_bytes.size())).substr(0, 40);
    out.entry = folder_ + "/" + key + ".state";

    if (!folder_.empty() && ::access(out.entry.c_str(), F_OK) == 0) {
        try {
            const car::StateFile f = car::read_state_file(out.entry);
            car.restore(f, out.entry);
            out.from_cache = true;
            out.booted_at = local_minute(f.header.saved_unix);
            return out;
        } catch (const StateError& e) {
            out.note = std::string("the cached start-up was not usable (") + e.what() + "); removed, made again";
            ::unlink(out.entry.c_str());
        }
    }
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
        car.save(out.entry, "boot cache: " + stage);
        out.booted_at = local_minute(std::uint64_t(std::time(nullptr)));
    } catch (const StateError& e) {
        out.note = std::string("the start-up is not cached: ") + e.what();
    }
    return out;
}

}  // namespace sim::harness
