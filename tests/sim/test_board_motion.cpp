// The motor driver and the servos against the edges a PWM output puts on their inputs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/bench.hpp"
#include "board/motion.hpp"
#include "test_board_fixture.hpp"

using namespace sim::time_literals;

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
    // `periods` of a PWM with `high` of every `period` on the enable input.
    void pwm(int net, sim::Duration high, sim::Duration period, int periods) {
        for (int i = 0; i < periods; ++i) {
            set(net, true);
            b.wait(high);
            set(net, false);
            b.wait(period - high);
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
    // The car's PWM: 1 ms periods, high for speed - 1 us. Within the bridge's response time
    // (5 us) of 0 or 100 % the bridge does not follow the pulses: the motor sees the input held.
    struct Case {
        sim::Duration high;
        double duty;
        bool measured;  // a period was seen
    };
    const Case cases[] = {{1_us, 0.0, false}, {7_us, 0.007, true}, {199_us, 0.199, true},
                          {599_us, 0.599, true}, {993_us, 0.993, true}, {999_us, 1.0, false}};
    for (const Case& c : cases) {
        MotorRig r;
        r.set(kA1, true);  // A forward, B backward
        r.set(kB2, true);
        r.pwm(kAEn, c.high, 1_ms, 4);
        EXPECT_NEAR(r.m.duty(0), c.duty, 1e-6) << c.high;
        EXPECT_NEAR(r.m.drive(0), c.duty, 1e-6) << c.high;
        if (c.measured) {
            EXPECT_NEAR(r.m.period_us(0), 1000.0, 1e-3);
            EXPECT_NEAR(r.m.high_us(0), c.high.seconds() * 1e6, 1e-3);
        }
        r.pwm(kBEn, c.high, 1_ms, 4);
        EXPECT_EQ(r.m.duty(0), 0.0) << "A's enable has been low for four periods meanwhile";
        EXPECT_NEAR(r.m.drive(1), -c.duty, 1e-6) << "backward drives with a negative sign";
    }
    {
        MotorRig r;  // braking and stopped motors have no drive whatever the duty
        r.set(kA1, true);
        r.set(kA2, true);
        r.pwm(kAEn, 500_us, 1_ms, 3);
        EXPECT_NEAR(r.m.duty(0), 0.5, 1e-6);
        EXPECT_EQ(r.m.drive(0), 0.0);
    }
}

// The driver watches each enable input with one pending event at a time, however long the
// PWM runs (a watch posted twice used to leave copies that were never drained: thousands
// pending after a minute of driving, each making every other event dearer).
TEST(MotorDriver, KeepsOneWatchPerMotorThroughALongPwm) {
    MotorRig r;
    r.set(kA1, true);
    std::size_t most = 0;
    for (int i = 0; i < 1000; ++i) {
        r.pwm(kAEn, 300_us, 1_ms, 1);
        most = std::max(most, r.b.sched.pending());
    }
    EXPECT_LE(most, 1u) << "events pending for one motor's watch after a second of PWM";
    EXPECT_NEAR(r.m.duty(0), 0.3, 1e-6);
    r.b.wait(10_ms);  // held low: it settles to no duty, and nothing is left to watch
    EXPECT_EQ(r.m.duty(0), 0.0);
    EXPECT_EQ(r.b.sched.pending(), 0u);
}

TEST(MotorDriver, AnEnableHeldForTwoPeriodsReadsFullOrNoDuty) {
    MotorRig r;
    r.pwm(kAEn, 300_us, 1_ms, 3);
    ASSERT_NEAR(r.m.duty(0), 0.3, 1e-6);
    // Held high: within two periods the last measured duty stands, after them 100 %.
    r.set(kAEn, true);
    r.b.wait(1500_us);
    EXPECT_NEAR(r.m.duty(0), 0.3, 1e-6);
    r.b.wait(1_ms);
    EXPECT_EQ(r.m.duty(0), 1.0);
    // PWM again, then held low: 0 %.
    r.pwm(kAEn, 700_us, 1_ms, 3);
    EXPECT_NEAR(r.m.duty(0), 0.7, 1e-6);
    r.set(kAEn, false);
    r.b.wait(2500_us);
    EXPECT_EQ(r.m.duty(0), 0.0);
    // A never-toggled enable reads its level from the start, and a change once the bridge
    // has followed it.
    EXPECT_EQ(r.m.duty(1), 0.0);
    r.set(kBEn, true);
    EXPECT_EQ(r.m.duty_at(1, r.b.now + Bench::cycles(1_us)), 0.0) << "within the response time";
    r.b.wait(6_us);
    EXPECT_EQ(r.m.duty_at(1, r.b.now), 1.0);
}

// Re-initialising the timer channel on every pass of the firmware's loop puts dips of a
// fraction of a microsecond (a few microseconds when an interrupt comes in the middle) on
// the enable line. The bridge does not follow them: the duty stays that of whole periods,
// and the log has one duty change, not one per dip.
TEST(MotorDriver, DipsShorterThanTheResponseAreNotFollowed) {
    struct Case {
        sim::Duration dip;
        bool followed;
    };
    for (const Case c : {Case{250_ns, false}, Case{750_ns, false}, Case{4_us, false}, Case{6_us, true}, Case{20_us, true}}) {
        MotorRig r;
        r.set(kA1, true);
        for (int period = 0; period < 20; ++period) {
            // 60 % duty, with a dip 100 us and 400 us into each high phase.
            r.set(kAEn, true);
            for (sim::Duration at : {100_us, 300_us}) {
                r.b.wait(at);
                r.set(kAEn, false);
                r.b.wait(c.dip);
                r.set(kAEn, true);
            }
            r.b.wait(600_us - 400_us - 2 * c.dip);
            r.set(kAEn, false);
            r.b.wait(400_us);
        }
        if (c.followed) {
            EXPECT_GT(r.log.count("A duty"), 1u) << "a dip of " << c.dip << " is a pulse the bridge follows";
            EXPECT_EQ(r.m.glitches(0), 0u);
            continue;
        }
        EXPECT_NEAR(r.m.duty(0), 0.6, 1e-6) << "dip of " << c.dip;
        EXPECT_NEAR(r.m.period_us(0), 1000.0, 1e-3);
        EXPECT_EQ(r.log.count("A duty"), 1u) << "one change to 60 %, none per dip";
        EXPECT_EQ(r.log.count("A duty 60.0%"), 1u);
        EXPECT_EQ(r.m.glitches(0), 40u);
        EXPECT_TRUE(r.m.enable_level(0) == false) << "the pin itself is as it is";
    }
}

TEST(MotorDriver, ReportsChangesNotPeriods) {
    MotorRig r;
    r.set(kA1, true);
    r.pwm(kAEn, 400_us, 1_ms, 50);
    r.set(kA1, false);
    EXPECT_EQ(r.log.count("A forward"), 1u);
    EXPECT_EQ(r.log.count("A stopped"), 1u);
    EXPECT_EQ(r.log.count("duty 40.0%"), 1u) << "a steady PWM is one change, not one per period";
    r.set(kAEn, true);
    r.b.wait(3_ms);
    EXPECT_EQ(r.log.count("A duty 100.0%"), 1u);
}

TEST(MotorDriver, ACopyMeasuresOnItsOwn) {
    MotorRig a;
    a.set(kA1, true);
    a.pwm(kAEn, 600_us, 1_ms, 3);
    a.set(kAEn, true);
    a.b.wait(100_us);  // the copy is taken with the steady-level watch pending
    MotorRig c(a);
    c.set(kA1, false);
    c.set(kA2, true);
    c.pwm(kAEn, 200_us, 1_ms, 3);
    EXPECT_NEAR(c.m.duty(0), 0.2, 1e-6);
    a.b.wait(3_ms);  // the original's enable stays high
    c.b.wait(3_ms);  // the copy's ends low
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
    void pulse(sim::Duration width, sim::Duration period) {
        b.drive(net_id('A', 7), slot, Drive::High);
        b.wait(width);
        b.drive(net_id('A', 7), slot, Drive::Low);
        b.wait(period - width);
    }
};

}  // namespace

TEST(Servo, TakesTheAngleOfThePulseWidthAndFlagsWidthsOutOfRange) {
    struct Case {
        sim::Duration width;
        double angle;
        bool flagged;
    };
    const Case cases[] = {
        {500_us, 0, false},   {1000_us, 45, false},  {1500_us, 90, false},  {1166700_ns, 60.003, false},
        {2500_us, 180, false}, {400_us, 0, false},   {450_us, 0, false},    {2600_us, 180, false},
        {399_us, 0, true},    {2601_us, 180, true},  {3333300_ns, 180, true}, {100_us, 0, true},
    };
    for (const Case& c : cases) {
        ServoRig r;
        EXPECT_FALSE(r.s.angle().has_value()) << "no angle before the first pulse";
        r.pulse(c.width, 20_ms);
        r.pulse(c.width, 20_ms);
        ASSERT_TRUE(r.s.angle().has_value());
        EXPECT_NEAR(*r.s.angle(), c.angle, 0.01) << c.width;
        EXPECT_NEAR(r.s.width_us(), c.width.seconds() * 1e6, 0.01);
        EXPECT_EQ(r.s.last_width_bad(), c.flagged) << c.width;
        EXPECT_EQ(r.s.bad_widths(), c.flagged ? 2u : 0u) << c.width;
        EXPECT_EQ(r.s.pulses(), 2u);
    }
}

TEST(Servo, MeasuresThePeriodFromRiseToRiseAndFlagsItOutOfRange) {
    struct Case {
        sim::Duration period;
        bool flagged;
    };
    const Case cases[] = {{20_ms, false}, {18_ms, false}, {22_ms, false}, {17990_us, true}, {22010_us, true}, {5_ms, true}};
    for (const Case& c : cases) {
        ServoRig q;
        for (int i = 0; i < 4; ++i) q.pulse(1500_us, c.period);  // four rises close three periods
        EXPECT_NEAR(q.s.period_us(), c.period.seconds() * 1e6, 0.01);
        EXPECT_EQ(q.s.last_period_bad(), c.flagged) << c.period;
        EXPECT_EQ(q.s.bad_periods(), c.flagged ? 3u : 0u) << c.period;
        EXPECT_EQ(q.log.count("out of range"), c.flagged ? 1u : 0u) << "reported when it begins, once";
    }
}

TEST(Servo, ACopyFollowsItsOwnPulses) {
    ServoRig a;
    a.pulse(1000_us, 20_ms);
    ServoRig c(a);
    c.pulse(2000_us, 20_ms);
    a.pulse(1500_us, 20_ms);
    EXPECT_NEAR(*a.s.angle(), 90, 1e-6);
    EXPECT_NEAR(*c.s.angle(), 135, 1e-6);
    EXPECT_EQ(a.s.pulses(), 2u);
    EXPECT_EQ(c.s.pulses(), 2u);
    EXPECT_EQ(c.log.count("angle 135.0"), 1u);
    EXPECT_EQ(a.log.count("angle 135.0"), 0u);
}
