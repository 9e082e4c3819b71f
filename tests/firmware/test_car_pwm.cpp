// The motor enable PWM on PA0 (TIM5 channel 1) and PA1 (channel 2), measured from the pin
// edges: duty at the speeds in use, the edge speeds, a new speed taking effect at the next
// period, and the channel set-up the speed setters leave.
#include <gtest/gtest.h>

#include <cmath>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using namespace cartest;

namespace {

class Pwm : public testing::TestWithParam<Build> {};

// Complete periods seen on a pin: rise-to-rise lengths and the high time of each, in us.
struct Periods {
    std::vector<double> period, high;
};
Periods periods(Car& car, const PinProbe& probe, const std::string& pin) {
    Periods p;
    const auto edges = probe.edges(pin);
    for (std::size_t k = 0; k + 2 < edges.size(); ++k) {
        if (!edges[k].level || edges[k + 1].level || !edges[k + 2].level) continue;
        p.high.push_back((car.time_at(edges[k + 1].when).seconds() - car.time_at(edges[k].when).seconds()) * 1e6);
        p.period.push_back((car.time_at(edges[k + 2].when).seconds() - car.time_at(edges[k].when).seconds()) * 1e6);
    }
    return p;
}

TEST_P(Pwm, DutyAtTheSpeedsInUse) {
    for (unsigned speed : {200u, 600u, 1000u}) {
        SCOPED_TRACE(speed);
        Car car = booted(GetParam());
        const unsigned other = 1200 - speed;  // channel 2 at another speed
        call_main(car, "Set_Left_Speed", {speed});
        call_main(car, "Set_Right_Speed", {other});
        car.run_for(2_ms);  // past the period in progress
        PinProbe probe(car, {"PA0", "PA1"});
        car.run_for(6_ms);
        for (const auto& [pin, s] : {std::pair{"PA0", speed}, std::pair{"PA1", other}}) {
            const Periods p = periods(car, probe, pin);
            ASSERT_GE(p.high.size(), 4u) << pin;
            for (std::size_t k = 0; k < p.high.size(); ++k) {
                // High for speed - 1 counts of 1 us, every 1000 counts.
                EXPECT_NEAR(p.high[k], double(s) - 1.0, 0.01) << pin << " period " << k;
                EXPECT_NEAR(p.period[k], 1000.0, 0.01) << pin << " period " << k;
            }
        }
    }
}

// After start-up, before any command: stopped motors, enables already pulsing at the loaded
// speed (1000 after an erased EEPROM: 999 us of each ms).
TEST_P(Pwm, EnablesPulseFromStartup) {
    Car car = booted(GetParam());
    PinProbe probe(car, {"PA0", "PA1"});
    car.run_for(5_ms);
    EXPECT_EQ(direction_pins(car), "0000");
    for (const char* pin : {"PA0", "PA1"}) {
        const Periods p = periods(car, probe, pin);
        ASSERT_GE(p.high.size(), 3u) << pin;
        EXPECT_NEAR(p.high.back(), 999.0, 0.01) << pin;
        EXPECT_NEAR(p.period.back(), 1000.0, 0.01) << pin;
    }
    // 1 MHz counter, 1000 counts per period.
    EXPECT_EQ(car.read32(reg::TIM5 + reg::PSC), 71u);
    EXPECT_EQ(car.read32(reg::TIM5 + reg::ARR), 999u);
}

// Compare preload: a speed set in the middle of a period leaves that period as it was.
TEST_P(Pwm, NewSpeedTakesEffectAtTheNextPeriod) {
    Car car = booted(GetParam());
    call_main(car, "Set_Left_Speed", {600});
    car.run_for(2_ms);
    // Into the high phase of a period, well before its fall at count 599.
    ASSERT_TRUE(car.run_until(
        [](Car& c) {
            const auto cnt = c.read32(reg::TIM5 + reg::CNT);
            return cnt >= 250 && cnt < 350;
        },
        10_ms, 5_us));
    PinProbe probe(car, {"PA0"});
    leave_handlers(car);
    const double t0 = car.time().seconds();
    const double cnt = car.read32(reg::TIM5 + reg::CNT);
    call_main(car, "Set_Left_Speed", {201});  // compare 200, already passed in this period
    const sim::Cycles call_end = car.cycles();
    EXPECT_TRUE(car.pin("PA0")) << "the new compare value cut the period short";
    car.run_for(4_ms);
    const auto edges = probe.edges("PA0");
    auto us_between = [&car](const PinProbe::Edge& a, const PinProbe::Edge& b) {
        return (car.time_at(b.when).seconds() - car.time_at(a.when).seconds()) * 1e6;
    };
    // The channel set-up switches the output off while it changes the mode, as the chip
    // maker's sequence does: the enable dips low for a moment inside the call (longer when
    // an interrupt comes in between). Those edges belong to the call.
    std::size_t k = 0;
    while (k < edges.size() && edges[k].when <= call_end) ++k;
    EXPECT_LE(k, 2u);
    if (k == 2) {
        EXPECT_LT(us_between(edges[0], edges[1]), 5.0);
    }
    ASSERT_GE(edges.size(), k + 6);
    // The period in progress still falls at count 599; each later one is 200 us high.
    EXPECT_FALSE(edges[k].level);
    EXPECT_NEAR((car.time_at(edges[k].when).seconds() - t0) * 1e6, 599.0 - cnt, 1.5);
    for (std::size_t j = k + 1; j + 1 < edges.size(); j += 2) {
        ASSERT_TRUE(edges[j].level);
        EXPECT_NEAR(us_between(edges[j], edges[j + 1]), 200.0, 0.01);
    }
    EXPECT_EQ(car.read32(reg::TIM5 + reg::CCR1), 200u);
}

// The setters compute the pulse in 16 bits: 1 holds the pin low, 0 (65535) and anything
// above 1000 hold it high for the whole period.
TEST_P(Pwm, EdgeSpeedsHoldTheEnableSteady) {
    struct Row {
        unsigned arg;
        std::uint32_t ccr;
        bool level;
    };
    const Row rows[] = {{1, 0, false}, {0, 65535, true}, {1001, 1000, true}, {40000, 39999, true}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.arg);
        Car car = booted(GetParam());
        call_main(car, "Set_Left_Speed", {r.arg});
        EXPECT_EQ(car.read32(reg::TIM5 + reg::CCR1), r.ccr);
        car.run_for(2_ms);
        PinProbe probe(car, {"PA0", "PA1"});
        car.run_for(5_ms);
        EXPECT_TRUE(probe.edges("PA0").empty()) << probe.edges("PA0").size() << " edges";
        EXPECT_EQ(car.pin("PA0"), r.level);
        // Channel 2 keeps its own PWM (on the pin: the motor driver takes its 1 us lows for
        // a held input).
        const std::vector<double> highs = probe.high_widths_us("PA1");
        ASSERT_GE(highs.size(), 4u);
        for (double h : highs) EXPECT_NEAR(h, 999.0, 0.01);
    }
}

// A setter re-runs the channel set-up: PWM mode 1 with compare preload, output on and active
// high, exactly as the start-up left it; only the compare value differs.
TEST_P(Pwm, SettersLeaveTheChannelAsStartupDid) {
    Car car = booted(GetParam());
    const std::uint32_t ccmr1 = car.read32(reg::TIM5 + reg::CCMR1);
    const std::uint32_t ccer = car.read32(reg::TIM5 + reg::CCER);
    EXPECT_EQ(ccmr1 & 0x7878u, 0x6868u);  // OC1M = OC2M = 110, OC1PE = OC2PE = 1
    EXPECT_EQ(ccer & 0x33u, 0x11u);       // CC1E, CC2E on, both active high
    EXPECT_EQ(car.read32(reg::TIM5 + reg::TCR1) & 0x81u, 0x01u) << "counting, auto-reload preload off";
    call_main(car, "Set_Left_Speed", {700});
    call_main(car, "Set_Right_Speed", {300});
    EXPECT_EQ(car.read32(reg::TIM5 + reg::CCMR1), ccmr1);
    EXPECT_EQ(car.read32(reg::TIM5 + reg::CCER), ccer);
    EXPECT_EQ(car.read32(reg::TIM5 + reg::CCR1), 699u);
    EXPECT_EQ(car.read32(reg::TIM5 + reg::CCR2), 299u);
    EXPECT_EQ(car.read_u16("speed_left"), 1000u) << "a setter wrote the speed global";
    EXPECT_EQ(car.read_u16("speed_right"), 1000u);
}

INSTANTIATE_TEST_SUITE_P(Car, Pwm, kBothBuilds, build_name);

}  // namespace
