#include "trace/event_log.hpp"
#include "base/errors.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::trace {

std::string json_escape(std::string_view s) {
    // Text that is not UTF-8 (a device's name or a change made of raw bytes) goes out as
    // U+FFFD, so that every line is valid JSON.
    std::string out = nlohmann::json(std::string(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return out.substr(1, out.size() - 2);  // without the quotes
}

// At least nanoseconds, so that the log's times line up.
std::string seconds(Time t) { return time_detail::decimal_seconds(t.ps(), 9); }

EventLog::EventLog(const std::string& path) : path_(path) {
    f_ = std::fopen(path.c_str(), "w");
    if (!f_) throw OutputError("cannot write '" + path + "': " + std::strerror(errno));
}

EventLog::~EventLog() {
    if (f_) std::fclose(f_);
}

void EventLog::record(Time t, std::initializer_list<Field> fields) {
    if (!f_) return;
    std::string line = "{\"t\":" + seconds(t);
    for (const auto& [key, value] : fields) {
        line += ",\"" + json_escape(key) + "\":\"" + json_escape(value) + "\"";
    }
    line += "}\n";
    std::fwrite(line.data(), 1, line.size(), f_);
    ++records_;
}

void EventLog::close() {
    if (!f_) return;
    const bool bad = std::ferror(f_) != 0;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (bad || !closed) throw OutputError("could not write all of '" + path_ + "'");
}

}  // namespace sim::trace
