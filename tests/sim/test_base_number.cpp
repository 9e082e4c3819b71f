// The one parser of numbers from the user: what it takes, what it refuses and what it says.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "base/number.hpp"

namespace {

// A bare number counts as mm, and a suffix multiplies it into mm: "35cm" is 35 * 10 = 350.
const sim::NumberSpec kDistance{.min = 0, .max = 10000, .unit = "mm", .suffixes = {{"cm", 10}, {"mm", 1}}};

TEST(NumberParser, TakesFiniteNumbersInRangeWithTheirUnit) {
    struct Case {
        const char* text;
        double value;
    } cases[] = {{"0", 0}, {"350", 350}, {"+12.5", 12.5}, {"35cm", 350}, {"350mm", 350}, {"1e4", 10000}, {"0.5cm", 5}};
    for (const Case& c : cases) {
        auto r = sim::parse_number(c.text, kDistance);
        ASSERT_TRUE(r) << c.text << ": " << r.error;
        EXPECT_DOUBLE_EQ(r.value, c.value) << c.text;
    }
}

// The bounds apply after the unit is converted: "1001cm" is refused because it is 10010 mm,
// although 1001 alone would fit.
TEST(NumberParser, RefusesWhatIsNotAFiniteNumberInRange) {
    for (const char* text : {"nan", "NaN", "-nan", "inf", "-inf", "infinity", "1e400", "", " 5", "5 ", "5x", "cm",
                             "0x10", "--5", "+-5", "1,5", "10001", "-1", "-0.5cm", "1001cm", "1e3cm5"}) {
        auto r = sim::parse_number(text, kDistance);
        EXPECT_FALSE(r) << "'" << text << "' taken as " << r.value;
        // Each refusal names the accepted range with its unit, even when the text is no number at
        // all.
        EXPECT_NE(r.error.find("0 to 10000 mm"), std::string::npos) << r.error;
    }
}

TEST(NumberParser, MessageQuotesTheInputShort) {
    const std::string huge(100000, '7');
    // The trailing x makes the text invalid, so the error has to quote it; the quote must be cut,
    // yet still open with the first digits.
    auto r = sim::parse_number(huge + "x", kDistance);
    ASSERT_FALSE(r);
    EXPECT_LT(r.error.size(), 200u) << r.error.substr(0, 300);
    EXPECT_EQ(r.error.rfind("'7777", 0), 0u) << r.error;
}

// A leading zero does not mean octal: "010" is 10, not 8. Hex needs the 0x prefix and at least one
// digit after it.
TEST(NumberParser, Integers) {
    struct Case {
        const char* text;
        bool ok;
        std::int64_t value;
    } cases[] = {{"0", true, 0},       {"255", true, 255},  {"0xFF", true, 255}, {"0x0a", true, 10},
                 {"010", true, 10},    {"256", false, 0},   {"-1", false, 0},    {"1.0", false, 0},
                 {"0x", false, 0},     {"0x100", false, 0}, {"nan", false, 0},   {"", false, 0},
                 {"99999999999999999999", false, 0},        {"1e2", false, 0},   {" 1", false, 0}};
    for (const Case& c : cases) {
        auto r = sim::parse_integer(c.text, 0, 255);
        EXPECT_EQ(bool(r), c.ok) << c.text << ": " << r.error;
        // For refused texts the value in the table is only a filler, so it is not compared.
        if (c.ok && r) {
            EXPECT_EQ(r.value, c.value) << c.text;
        }
        if (!c.ok) {
            EXPECT_NE(r.error.find("0 to 255"), std::string::npos) << r.error;
        }
    }
    // The magnitude here is one more than INT64_MAX, so reading the digits as a positive int64 and
    // negating afterwards would overflow.
    auto neg = sim::parse_integer("-9223372036854775808", INT64_MIN, 0);
    ASSERT_TRUE(neg) << neg.error;
    EXPECT_EQ(neg.value, INT64_MIN);
}

TEST(NumberParser, DurationsHaveUnitsAndAreNeverBelowTheResolution) {
    struct Case {
        const char* text;
        double seconds;
    } taken[] = {{"2", 2}, {"1.5s", 1.5}, {"20ms", 0.02}, {"250us", 250e-6}, {"100ns", 100e-9}, {"1e-12", 1e-12}};
    for (const Case& c : taken) {
        auto r = sim::parse_duration(c.text);
        ASSERT_TRUE(r) << c.text << ": " << r.error;
        EXPECT_DOUBLE_EQ(r.value, c.seconds) << c.text;
    }
    // Zero and positive times under 1e-12 s are refused, not rounded up: "0.0001ns" is 1e-13 s.
    for (const char* text : {"1e-13", "4.9e-13", "0", "0s", "0.0001ns"}) {
        auto r = sim::parse_duration(text);
        EXPECT_FALSE(r) << text;
        EXPECT_NE(r.error.find("resolution"), std::string::npos) << r.error;
    }
    for (const char* text : {"nan", "inf", "-1", "1e17", "5min", "s", "ms"}) EXPECT_FALSE(sim::parse_duration(text)) << text;
    // A caller's own bounds.
    EXPECT_FALSE(sim::parse_duration("0.5ms", 1e-3, 100));
    // Bounds are in seconds and the upper one is inclusive: 101 fails, 100 passes.
    EXPECT_FALSE(sim::parse_duration("101", 1e-3, 100));
    EXPECT_TRUE(sim::parse_duration("100", 1e-3, 100));
}

}  // namespace
