// The motor driver and the servos against the edges a PWM output puts on their inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/bench.hpp"
#include "board/motion.hpp"
#include "test_board_fixture.hpp"

using namespace sim;
using namespace sim::board;

namespace {

constexpr int kA1 = net_id('C', 6), kA2 = net_id('C', 7), kAEn = net_id('A', 0);
constexpr int kB1 = net_id('C', 8), kB2 = net_id('C', 9), kBEn = net_id('A', 1);

using boardtest::Log;

// The chip's side: one push-pull driver on each of the six inputs.
struct MotorRig {
    Bench b;
    Log log;
    MotorDriver& m = b.add<MotorDriver>("motors", MotorDriver::Pins{kA1, kA2, kAEn}, MotorDriver::Pins{kB1, kB2, kBEn});
    std::vector<int> nets{kA1, kA2, kAEn, kB1, kB2, kBEn};
    std::vector<int> slots;
    MotorRig() {
        for (int n : nets) {
            slots.push_back(b.slot(n));
            b.drive(n, slots.back(), Drive::Low);
        }
        b.circuit.listener = &log;
        m.attach(0);
    }
    MotorRig(const MotorRig& o) : b(o.b), m(b.part(o.m)), nets(o.nets), slots(o.slots) {
        b.circuit.listener = &log;
    }
    void set(int net, bool high) {
        for (std::size_t i = 0; i < nets.size(); ++i)
            if (nets[i] == net) b.drive(net, slots[i], high ? Drive::High : Drive::Low);
    }
    // `periods` of a PWM with `high_us` of every `period_us` on the enable input.
    void pwm(int net, double high_us, double period_us, int periods) {
        for (int i = 0; i < periods; ++i) {
            set(net, true);
            b.wait_us(high_us);
            set(net, false);
            b.wait_us(period_us - high_us);
        }
    }
};

}  // namespace

TEST(MotorDriver, DirectionInputsGiveEachMotorItsState) {
    struct Case {
        bool in1, in2;
        MotorState state;
    };
    const Case cases[] = {
        {true, false, MotorState::Forward},
        {false, true, MotorState::Backward},
        {false, false, MotorState::Stopped},
        {true, true, MotorState::Braking},
    };
    for (int motor = 0; motor < 2; ++motor) {
        for (const Case& c : cases) {
            MotorRig r;
            const int in1 = motor == 0 ? kA1 : kB1, in2 = motor == 0 ? kA2 : kB2;
            r.set(in1, c.in1);
            r.set(in2, c.in2);
            EXPECT_EQ(r.m.state(motor), c.state) << "motor " << motor << " inputs " << c.in1 << c.in2;
            EXPECT_EQ(r.m.state(1 - motor), MotorState::Stopped) << "the other motor follows its own pins";
        }
    }
}

TEST(MotorDriver, DutyIsMeasuredFromTheEnableEdges) {
    // The car's PWM: 1 ms periods, high for speed - 1 us.
    for (double high : {1.0, 199.0, 599.0, 999.0}) {
        MotorRig r;
        r.set(kA1, true);  // A forward, B backward
        r.set(kB2, true);
        r.pwm(kAEn, high, 1000.0, 4);
        EXPECT_NEAR(r.m.duty(0), high / 1000.0, 1e-6) << high;
        EXPECT_NEAR(r.m.period_us(0), 1000.0, 1e-3);
        EXPECT_NEAR(r.m.high_us(0), high, 1e-3);
        EXPECT_NEAR(r.m.drive(0), high / 1000.0, 1e-6);
        r.pwm(kBEn, high, 1000.0, 4);
        EXPECT_EQ(r.m.duty(0), 0.0) << "A's enable has been low for four periods meanwhile";
        EXPECT_NEAR(r.m.drive(1), -high / 1000.0, 1e-6) << "backward drives with a negative sign";
    }
    {
        MotorRig r;  // braking and stopped motors have no drive whatever the duty
        r.set(kA1, true);
        r.set(kA2, true);
        r.pwm(kAEn, 500, 1000, 3);
        EXPECT_NEAR(r.m.duty(0), 0.5, 1e-6);
        EXPECT_EQ(r.m.drive(0), 0.0);
    }
}

TEST(MotorDriver, AnEnableHeldForTwoPeriodsReadsFullOrNoDuty) {
    MotorRig r;
    r.pwm(kAEn, 300, 1000, 3);
    ASSERT_NEAR(r.m.duty(0), 0.3, 1e-6);
    // Held high: within two periods the last measured duty stands, after them 100 %.
    r.set(kAEn, true);
    r.b.wait_us(1500);
    EXPECT_NEAR(r.m.duty(0), 0.3, 1e-6);
    r.b.wait_us(1000);
    EXPECT_EQ(r.m.duty(0), 1.0);
    // PWM again, then held low: 0 %.
    r.pwm(kAEn, 700, 1000, 3);
    EXPECT_NEAR(r.m.duty(0), 0.7, 1e-6);
    r.set(kAEn, false);
    r.b.wait_us(2500);
    EXPECT_EQ(r.m.duty(0), 0.0);
    // A never-toggled enable reads its level from the start.
    EXPECT_EQ(r.m.duty(1), 0.0);
    r.set(kBEn, true);
    EXPECT_EQ(r.m.duty(1), 1.0);
}

TEST(MotorDriver, ReportsChangesNotPeriods) {
    MotorRig r;
    r.set(kA1, true);
    r.pwm(kAEn, 400, 1000, 50);
    r.set(kA1, false);
    EXPECT_EQ(r.log.count("A forward"), 1u);
    EXPECT_EQ(r.log.count("A stopped"), 1u);
    EXPECT_EQ(r.log.count("duty 40.0%"), 1u) << "a steady PWM is one change, not one per period";
    r.set(kAEn, true);
    r.b.wait_us(3000);
    EXPECT_EQ(r.log.count("A duty 100.0%"), 1u);
}

TEST(MotorDriver, ACopyMeasuresOnItsOwn) {
    MotorRig a;
    a.set(kA1, true);
    a.pwm(kAEn, 600, 1000, 3);
    a.set(kAEn, true);
    a.b.wait_us(100);  // the copy is taken with the steady-level watch pending
    MotorRig c(a);
    c.set(kA1, false);
    c.set(kA2, true);
    c.pwm(kAEn, 200, 1000, 3);
    EXPECT_NEAR(c.m.duty(0), 0.2, 1e-6);
    a.b.wait_us(3000);  // the original's enable stays high
    c.b.wait_us(3000);  // the copy's ends low
    EXPECT_EQ(a.m.state(0), MotorState::Forward);
    EXPECT_EQ(a.m.duty(0), 1.0);
    EXPECT_EQ(c.m.state(0), MotorState::Backward);
    EXPECT_EQ(c.m.duty(0), 0.0);
    EXPECT_EQ(a.log.count("A duty 100.0%"), 1u);
    EXPECT_EQ(c.log.count("A duty 100.0%"), 0u) << "the original's level must not reach the copy";
    EXPECT_EQ(c.log.count("A duty 0.0%"), 1u);
}

// ---------------------------------------------------------------- servos

namespace {

struct ServoRig {
    Bench b;
    Log log;
    Servo& s = b.add<Servo>("servo1", net_id('A', 7));
    int slot;
    ServoRig() {
        slot = b.slot(net_id('A', 7));
        b.drive(net_id('A', 7), slot, Drive::Low);
        b.circuit.listener = &log;
        s.attach(0);
    }
    ServoRig(const ServoRig& o) : b(o.b), s(b.part(o.s)), slot(o.slot) {
        b.circuit.listener = &log;
    }
    void pulse(double width_us, double period_us) {
        b.drive(net_id('A', 7), slot, Drive::High);
        b.wait_us(width_us);
        b.drive(net_id('A', 7), slot, Drive::Low);
        b.wait_us(period_us - width_us);
    }
};

}  // namespace

TEST(Servo, TakesTheAngleOfThePulseWidthAndFlagsWidthsOutOfRange) {
    struct Case {
        double width_us, angle;
        bool flagged;
    };
    const Case cases[] = {
        {500, 0, false},   {1000, 45, false},  {1500, 90, false},  {1166.7, 60.003, false},
        {2500, 180, false}, {400, 0, false},   {450, 0, false},    {2600, 180, false},
        {399, 0, true},    {2601, 180, true},  {3333.3, 180, true}, {100, 0, true},
    };
    for (const Case& c : cases) {
        ServoRig r;
        EXPECT_FALSE(r.s.angle().has_value()) << "no angle before the first pulse";
        r.pulse(c.width_us, 20000);
        r.pulse(c.width_us, 20000);
        ASSERT_TRUE(r.s.angle().has_value());
        EXPECT_NEAR(*r.s.angle(), c.angle, 0.01) << c.width_us;
        EXPECT_NEAR(r.s.width_us(), c.width_us, 0.01);
        EXPECT_EQ(r.s.last_width_bad(), c.flagged) << c.width_us;
        EXPECT_EQ(r.s.bad_widths(), c.flagged ? 2u : 0u) << c.width_us;
        EXPECT_EQ(r.s.pulses(), 2u);
    }
}

TEST(Servo, MeasuresThePeriodFromRiseToRiseAndFlagsItOutOfRange) {
    struct Case {
        double period_us;
        bool flagged;
    };
    const Case cases[] = {{20000, false}, {18000, false}, {22000, false}, {17990, true}, {22010, true}, {5000, true}};
    for (const Case& c : cases) {
        ServoRig q;
        for (int i = 0; i < 4; ++i) q.pulse(1500, c.period_us);  // four rises close three periods
        EXPECT_NEAR(q.s.period_us(), c.period_us, 0.01);
        EXPECT_EQ(q.s.last_period_bad(), c.flagged) << c.period_us;
        EXPECT_EQ(q.s.bad_periods(), c.flagged ? 3u : 0u) << c.period_us;
        EXPECT_EQ(q.log.count("out of range"), c.flagged ? 1u : 0u) << "reported when it begins, once";
    }
}

TEST(Servo, ACopyFollowsItsOwnPulses) {
    ServoRig a;
    a.pulse(1000, 20000);
    ServoRig c(a);
    c.pulse(2000, 20000);
    a.pulse(1500, 20000);
    EXPECT_NEAR(*a.s.angle(), 90, 1e-6);
    EXPECT_NEAR(*c.s.angle(), 135, 1e-6);
    EXPECT_EQ(a.s.pulses(), 2u);
    EXPECT_EQ(c.s.pulses(), 2u);
    EXPECT_EQ(c.log.count("angle 135.0"), 1u);
    EXPECT_EQ(a.log.count("angle 135.0"), 0u);
}
