// The simulated time type: exact picoseconds from every unit, the one rounding at the edge
// (seconds from outside), counts that do not fit refused, and arithmetic that stays exact
// where a double no longer would.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/time.hpp"

namespace {

using sim::Duration;
using sim::Time;
using namespace sim::time_literals;

// The literals are constants: usable where the compiler needs a value.
static_assert(38_s == Duration::ms(38'000));
static_assert((Time::reset() + 5_ms - Time::reset()).ps() == 5'000'000'000);

TEST(TimeType, UnitsAreExactPicoseconds) {
    struct Case {
        Duration d;
        std::int64_t ps;
    } const cases[] = {
        {1_ps, 1},
        {1_ns, 1'000},
        {250_us, 250'000'000},
        {5_ms, 5'000'000'000},
        {38_s, 38'000'000'000'000},
        {Duration::ns(-7), -7'000},
        // The largest whole seconds that fit, and a literal in picoseconds at the top.
        {Duration::s(9'223'372), 9'223'372'000'000'000'000},
        {9'223'372'036'854'775'807_ps, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.d.ps(), c.ps) << c.d;
}

TEST(TimeType, CountsThatDoNotFitAreRefused) {
    EXPECT_THROW(Duration::s(9'223'373), std::overflow_error);
    EXPECT_THROW(Duration::s(-9'223'373), std::overflow_error);
    EXPECT_THROW(Duration::ms(std::numeric_limits<std::int64_t>::max() / 1000), std::overflow_error);
    EXPECT_THROW(Duration::ns(std::numeric_limits<std::int64_t>::min()), std::overflow_error);
}

TEST(TimeType, SecondsFromOutsideRoundToTheNearestPicosecond) {
    struct Case {
        double seconds;
        std::int64_t ps;
    } const cases[] = {
        // Decimal fractions that binary cannot hold come out as the decimal says.
        {0.1, 100'000'000'000},
        {1.5e-3, 1'500'000'000},
        {38.0, 38'000'000'000'000},
        {104.16666e-6, 104'166'660},
        // Below a picosecond: to the nearest, halves away from zero.
        {0.4e-12, 0},
        {0.6e-12, 1},
        {2.5e-12, 3},
        {-2.5e-12, -3},
        {-1e-3, -1'000'000'000},
        {0.0, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(Duration::from_seconds(c.seconds).ps(), c.ps) << c.seconds;

    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL, 9.3e6, -9.3e6})
        EXPECT_THROW(Duration::from_seconds(bad), std::out_of_range) << bad;
}

TEST(TimeType, ArithmeticIsExactWhereADoubleIsNot) {
    // 100 days: beyond 2^53 ps, where seconds in a double can no longer tell 1 ps apart.
    const Time late = Time::reset() + Duration::s(8'640'000);
    const Time later = late + 1_ps;
    ASSERT_EQ(late.seconds(), later.seconds()) << "the premise: a double cannot tell these apart";
    EXPECT_LT(late, later);
    EXPECT_EQ(later - late, 1_ps);
    EXPECT_EQ((later - 1_ps), late);
    EXPECT_EQ(later.since_reset().ps(), 8'640'000'000'000'000'001);

    EXPECT_EQ(3 * 250_us + 250_us * 1, 1_ms);
    EXPECT_EQ(1_ms - 1_s, -Duration::ms(999));
    // Division truncates toward zero; what is left over is the remainder.
    EXPECT_EQ(1999_ps / 1_ns, 1);
    EXPECT_EQ(1999_ps % 1_ns, 999_ps);
    EXPECT_EQ(1_ms / 3, 333'333'333_ps);
    EXPECT_EQ(-Duration::ps(1999) / 1_ns, -1);

    Time t;
    t += 2_ms;
    t -= 500_us;
    EXPECT_EQ(t, Time::from_ps(1'500'000'000));
    EXPECT_EQ(t.seconds(), 1.5e-3);
}

TEST(TimeType, PrintsExactDecimalSeconds) {
    struct Case {
        Duration d;
        const char* text;
    } const cases[] = {
        {Duration{}, "0 s"},
        {12500_us, "0.0125 s"},
        {-3_s, "-3 s"},
        {1_s + 1_ps, "1.000000000001 s"},
        {Duration::ps(std::numeric_limits<std::int64_t>::min()), "-9223372.036854775808 s"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.d.str(), c.text);
    EXPECT_EQ((Time::reset() + 20_ms).str(), "0.02 s");
}

}  // namespace
