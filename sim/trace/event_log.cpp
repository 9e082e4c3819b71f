#include "trace/event_log.hpp"
#include "base/errors.hpp"

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::trace {

std::string json_escape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(static_cast<unsigned char>(c)));
                out += buf;
            } else {
                out.push_back(c);
            }
        }
    }
    return out;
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
