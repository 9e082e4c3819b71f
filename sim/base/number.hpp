#pragma once
// Numbers from the user: the one parser for every number the tools take (command-line
// options, standard-input commands, scenario files, carctl's arguments).
//
// A number is a whole token: decimal (1, -2.5, 3e-3), or for integers also 0x hexadecimal;
// optionally followed by one of the unit suffixes the caller allows ("35cm", "20ms"), which
// scales it into the caller's unit. It must be finite ("nan", "inf" and overflow are
// refused) and lie in the caller's range; a duration must also be at least the simulator's
// resolution, so that it never rounds to nothing. On refusal the message says what was
// wanted: "'nan' is not a number from 0 to 10000 mm".
//
//   auto d = sim::parse_number(text, {.min = 0, .max = 10000, .unit = "mm", .suffixes = {{"cm", 10}, {"mm", 1}}});
//   if (!d) fail(d.error); else use(d.value);
//   auto t = sim::parse_duration("1.5ms");          // seconds
//   auto n = sim::parse_integer("0x1F", 0, 255);
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace sim {

template <class T>
struct Parsed {
    T value{};
    std::string error;  // empty when the text was a valid number
    explicit operator bool() const { return error.empty(); }
};

struct Suffix {
    std::string_view text;  // as written after the number: "cm"
    double scale;           // value in the caller's unit of one of these
};

struct NumberSpec {
    double min = -HUGE_VAL, max = HUGE_VAL;  // inclusive range, in the caller's unit
    bool min_exclusive = false;              // the value must be above min (a positive number: min 0)
    std::string_view unit;                   // the caller's unit, for messages ("mm", "s")
    std::vector<Suffix> suffixes;            // allowed unit suffixes; a bare number is in `unit`
};

// The simulator's time step: one picosecond. A shorter duration cannot be run.
inline constexpr double kTimeResolutionSeconds = 1e-12;
// The longest duration taken: the simulator's time (base/time.hpp) counts picoseconds in a
// signed 64-bit number, which spans 2^63 ps (about 106 days).
inline constexpr double kMaxDurationSeconds = 9223372.0;

namespace number_detail {

inline std::string fmt(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.10g", v);
    return b;
}

inline std::string wanted(const NumberSpec& s, std::string_view kind) {
    std::string w(kind);
    const bool lo = std::isfinite(s.min), hi = std::isfinite(s.max);
    if (lo && hi && !s.min_exclusive) w += " from " + fmt(s.min) + " to " + fmt(s.max);
    else if (lo && hi) w += " above " + fmt(s.min) + " and at most " + fmt(s.max);
    else if (lo) w += (s.min_exclusive ? " above " : " of at least ") + fmt(s.min);
    else if (hi) w += " of at most " + fmt(s.max);
    if (!s.unit.empty()) w += " " + std::string(s.unit);
    return w;
}

inline std::string quote(std::string_view t) {
    // Long garbage is cut short in the message.
    constexpr std::size_t kShown = 40;
    std::string q = "'" + std::string(t.substr(0, kShown)) + (t.size() > kShown ? "...'" : "'");
    return q;
}

}  // namespace number_detail

// A finite real number in the range wanted, scaled by its suffix.
inline Parsed<double> parse_number(std::string_view text, const NumberSpec& want = {}) {
    using namespace number_detail;
    Parsed<double> r;
    auto refuse = [&](const std::string& why) {
        r.error = quote(text) + why;
        return r;
    };
    std::string_view num = text;
    double scale = 1.0;
    for (const Suffix& s : want.suffixes) {
        if (num.size() > s.text.size() && num.ends_with(s.text)) {
            num.remove_suffix(s.text.size());
            scale = s.scale;
            break;
        }
    }
    // from_chars takes no leading '+'; a sign may not be followed by another.
    if (!num.empty() && num[0] == '+' && num.size() > 1 && num[1] != '-' && num[1] != '+') num.remove_prefix(1);
    double v = 0;
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v, std::chars_format::general);
    if (num.empty() || ec == std::errc::invalid_argument || end != num.data() + num.size() || !std::isfinite(v))
        return refuse(" is not " + wanted(want, "a number"));
    if (ec == std::errc::result_out_of_range) return refuse(" is not " + wanted(want, "a number"));
    v *= scale;
    if (!std::isfinite(v) || v < want.min || v > want.max || (want.min_exclusive && v <= want.min))
        return refuse(" is out of range: " + wanted(want, "a number"));
    r.value = v;
    return r;
}

// A whole number in [min, max]: decimal or 0x hexadecimal (a leading 0 is still decimal).
inline Parsed<std::int64_t> parse_integer(std::string_view text, std::int64_t min, std::int64_t max,
                                          std::string_view unit = {}) {
    using namespace number_detail;
    Parsed<std::int64_t> r;
    std::string_view num = text;
    bool neg = false;
    if (!num.empty() && (num[0] == '-' || num[0] == '+')) neg = num[0] == '-', num.remove_prefix(1);
    int base = 10;
    if (num.size() > 2 && num[0] == '0' && (num[1] == 'x' || num[1] == 'X')) base = 16, num.remove_prefix(2);
    std::uint64_t u = 0;
    const auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), u, base);
    auto range = [&] {
        std::string w = "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
        if (!unit.empty()) w += " " + std::string(unit);
        return w;
    };
    if (num.empty() || ec == std::errc::invalid_argument || end != num.data() + num.size()) {
        r.error = quote(text) + " is not " + range();
        return r;
    }
    const bool fits = ec != std::errc::result_out_of_range && u <= (neg ? std::uint64_t(INT64_MAX) + 1 : std::uint64_t(INT64_MAX));
    const std::int64_t v = !fits ? 0 : neg ? std::int64_t(0 - u) : std::int64_t(u);
    if (!fits || v < min || v > max) {
        r.error = quote(text) + " is out of range: " + range();
        return r;
    }
    r.value = v;
    return r;
}

// A duration in seconds ("2", "1.5s", "20ms", "250us", "100ns") from `min_s` (by default
// the simulator's resolution: shorter would round to nothing) to `max_s`.
inline Parsed<double> parse_duration(std::string_view text, double min_s = kTimeResolutionSeconds,
                                     double max_s = kMaxDurationSeconds) {
    Parsed<double> r = parse_number(
        text, {.min = 0, .max = max_s, .unit = "s", .suffixes = {{"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}, {"s", 1}}});
    if (r && r.value < min_s) {
        r.error = number_detail::quote(text) +
                  (min_s == kTimeResolutionSeconds ? std::string(" is shorter than the simulator's resolution of 1 ps")
                                                   : " is shorter than the shortest duration, " + number_detail::fmt(min_s) + " s");
    }
    return r;
}

}  // namespace sim
