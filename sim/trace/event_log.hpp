#pragma once
// Machine-readable event log: one JSON object per line, each with the simulated time in
// seconds ("t", exact to the picosecond, written as a decimal) and the event's fields as
// strings, in the order given:
//   {"t":0.000012500,"source":"chip","kind":"clock","text":"core clock 72000000 Hz"}
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "base/time.hpp"

namespace sim::trace {

// `s` as the contents of a JSON string (quotes, backslashes and control characters escaped,
// bytes that are not UTF-8 replaced by U+FFFD).
std::string json_escape(std::string_view s);
// A time as seconds with twelve decimals, trailing zeros of the fraction trimmed to
// nanoseconds ("0.000012500", "1.000000000001").
std::string seconds(Time t);

class EventLog {
public:
    using Field = std::pair<std::string_view, std::string_view>;

    // Opens `path` for writing; throws std::runtime_error naming it when it cannot.
    explicit EventLog(const std::string& path);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    void record(Time t, std::initializer_list<Field> fields);
    // Records the remarks (clock switches, warnings, settings not modelled) that came since
    // the last call, as {"t", "source":"chip", "kind", "text"}. `notes` is a list that only
    // grows (the chip's), of entries with `when` (cycles), `kind` and `text`; `time_at` gives
    // the time of a cycle.
    template <class Notes, class Clock>
    void record_new(const Notes& notes, Clock time_at) {
        for (; notes_seen_ < notes.size(); ++notes_seen_) {
            const auto& e = notes[notes_seen_];
            record(time_at(e.when), {{"source", "chip"}, {"kind", e.kind}, {"text", e.text}});
        }
    }
    // Hands what was recorded so far to the file, for readers that follow it as it grows.
    void flush() {
        if (f_) std::fflush(f_);
    }
    // Flushes and closes; throws std::runtime_error when the file could not be written.
    void close();
    std::uint64_t records() const { return records_; }

private:
    std::FILE* f_ = nullptr;
    std::string path_;
    std::uint64_t records_ = 0;
    std::size_t notes_seen_ = 0;
};

}  // namespace sim::trace
