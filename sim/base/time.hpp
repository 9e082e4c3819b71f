#pragma once
// Simulated time: a duration and a time point, both whole picoseconds in 64 bits, so that
// sums, differences and comparisons are exact (a signed 64-bit count of picoseconds spans
// 106 days either way). Floating seconds exist only at the edges: `Duration::from_seconds`
// for a number the user typed, `seconds()` for output.
//
//   using namespace sim::time_literals;
//   car.run_for(250_ms);
//   const sim::Time t = car.time() + 5_us;
//   auto d = sim::Duration::from_seconds(1.5e-3);   // from the command line
//   std::printf("%.6f s\n", d.seconds());
//
// The named constructors and the literals refuse a count that does not fit (an
// std::overflow_error, or a compile error for a literal); the arithmetic operators do not
// check, as with any integer.
#include <cmath>
#include <compare>
#include <cstdint>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>

namespace sim {

namespace time_detail {
constexpr std::int64_t scaled(std::int64_t v, std::int64_t ps_per_unit) {
    std::int64_t r = 0;
    if (__builtin_mul_overflow(v, ps_per_unit, &r)) throw std::overflow_error("duration out of range");
    return r;
}
// Whole picoseconds as decimal seconds with the trailing zeros of the fraction trimmed, but
// no fewer than `min_digits` of them ("0.0125", "-3", "1.000000000001"; with 9, "3.000000000").
inline std::string decimal_seconds(std::int64_t ps, std::size_t min_digits = 0) {
    const bool neg = ps < 0;
    const std::uint64_t u = neg ? 0 - std::uint64_t(ps) : std::uint64_t(ps);
    std::string frac = std::to_string(u % 1'000'000'000'000u);
    frac.insert(0, 12 - frac.size(), '0');
    while (frac.size() > min_digits && frac.back() == '0') frac.pop_back();
    return (neg ? "-" : "") + std::to_string(u / 1'000'000'000'000u) + (frac.empty() ? "" : "." + frac);
}
}  // namespace time_detail

// A length of simulated time, possibly negative.
class Duration {
public:
    constexpr Duration() = default;

    static constexpr Duration ps(std::int64_t n) { return Duration(n); }
    static constexpr Duration ns(std::int64_t n) { return Duration(time_detail::scaled(n, 1'000)); }
    static constexpr Duration us(std::int64_t n) { return Duration(time_detail::scaled(n, 1'000'000)); }
    static constexpr Duration ms(std::int64_t n) { return Duration(time_detail::scaled(n, 1'000'000'000)); }
    static constexpr Duration s(std::int64_t n) { return Duration(time_detail::scaled(n, 1'000'000'000'000)); }
    // Seconds from outside (a command line, a file) to the nearest picosecond, halves away
    // from zero. Throws std::out_of_range for a value that is not finite or does not fit.
    static Duration from_seconds(double seconds) {
        const double p = seconds * 1e12;
        // 2^63 itself is not representable in int64; every double below it is.
        if (!std::isfinite(p) || p >= 9223372036854775808.0 || p < -9223372036854775808.0)
            throw std::out_of_range("duration out of range: " + std::to_string(seconds) + " s");
        return Duration(std::llround(p));
    }
    static constexpr Duration max() { return Duration(std::numeric_limits<std::int64_t>::max()); }

    constexpr std::int64_t ps() const { return ps_; }
    double seconds() const { return double(ps_) * 1e-12; }
    std::string str() const { return time_detail::decimal_seconds(ps_) + " s"; }

    constexpr auto operator<=>(const Duration&) const = default;

    constexpr Duration operator-() const { return Duration(-ps_); }
    constexpr Duration& operator+=(Duration d) { ps_ += d.ps_; return *this; }
    constexpr Duration& operator-=(Duration d) { ps_ -= d.ps_; return *this; }
    friend constexpr Duration operator+(Duration a, Duration b) { return Duration(a.ps_ + b.ps_); }
    friend constexpr Duration operator-(Duration a, Duration b) { return Duration(a.ps_ - b.ps_); }
    friend constexpr Duration operator*(Duration a, std::int64_t k) { return Duration(a.ps_ * k); }
    friend constexpr Duration operator*(std::int64_t k, Duration a) { return Duration(a.ps_ * k); }
    // Division truncates toward zero (rounds down for non-negative durations).
    friend constexpr Duration operator/(Duration a, std::int64_t k) { return Duration(a.ps_ / k); }
    // How many whole `b` fit in `a` (truncated toward zero), and what is left.
    friend constexpr std::int64_t operator/(Duration a, Duration b) { return a.ps_ / b.ps_; }
    friend constexpr Duration operator%(Duration a, Duration b) { return Duration(a.ps_ % b.ps_); }

private:
    constexpr explicit Duration(std::int64_t ps) : ps_(ps) {}
    std::int64_t ps_ = 0;

public:
    template <class Io>
    void io_state(Io& io) {
        io(ps_);
    }
};

// A moment of simulated time: the time since the machine's reset. The default is the reset.
class Time {
public:
    constexpr Time() = default;
    static constexpr Time reset() { return Time(); }
    static constexpr Time from_ps(std::int64_t ps) { return Time(ps); }
    static constexpr Time max() { return Time(std::numeric_limits<std::int64_t>::max()); }

    constexpr Duration since_reset() const { return Duration::ps(ps_); }
    constexpr std::int64_t ps() const { return ps_; }
    double seconds() const { return double(ps_) * 1e-12; }
    std::string str() const { return time_detail::decimal_seconds(ps_) + " s"; }

    constexpr auto operator<=>(const Time&) const = default;

    constexpr Time& operator+=(Duration d) { ps_ += d.ps(); return *this; }
    constexpr Time& operator-=(Duration d) { ps_ -= d.ps(); return *this; }
    friend constexpr Time operator+(Time t, Duration d) { return Time(t.ps_ + d.ps()); }
    friend constexpr Time operator+(Duration d, Time t) { return Time(t.ps_ + d.ps()); }
    friend constexpr Time operator-(Time t, Duration d) { return Time(t.ps_ - d.ps()); }
    friend constexpr Duration operator-(Time a, Time b) { return Duration::ps(a.ps_ - b.ps_); }

private:
    constexpr explicit Time(std::int64_t ps) : ps_(ps) {}
    std::int64_t ps_ = 0;

public:
    template <class Io>
    void io_state(Io& io) {
        io(ps_);
    }
};

// For test failure messages.
inline std::ostream& operator<<(std::ostream& os, Duration d) { return os << d.str(); }
inline std::ostream& operator<<(std::ostream& os, Time t) { return os << "t=" << t.str(); }

namespace time_literals {
namespace detail {
consteval std::int64_t count(unsigned long long n) {
    if (n > std::uint64_t(std::numeric_limits<std::int64_t>::max())) throw std::overflow_error("duration out of range");
    return std::int64_t(n);
}
}  // namespace detail
consteval Duration operator""_ps(unsigned long long n) { return Duration::ps(detail::count(n)); }
consteval Duration operator""_ns(unsigned long long n) { return Duration::ns(detail::count(n)); }
consteval Duration operator""_us(unsigned long long n) { return Duration::us(detail::count(n)); }
consteval Duration operator""_ms(unsigned long long n) { return Duration::ms(detail::count(n)); }
consteval Duration operator""_s(unsigned long long n) { return Duration::s(detail::count(n)); }
}  // namespace time_literals

}  // namespace sim
