// Ultrasonic ranging on the real images: Get_distance called by name on the simulated car,
// with the ranging module's echo set through its model. The five echo counts of each call
// are taken from TIM4's stopped counter at the moment the firmware reads it, so the float
// that comes back can be checked bit for bit against the conversion done step by step on
// the host.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using sim::harness::Car;
using sim::harness::Hit;
using Fault = sim::board::Ultrasonic::Fault;

namespace {

constexpr std::uint32_t kTim4Cnt = 0x40000800u + 0x24u;

// One measurement as the firmware must compute it: x in double, the root rounded to
// single, the sum with 12.0 rounded to single; the root of a negative is 0.
float measurement_mm(unsigned counts) {
    const double x = (counts / 10.0) * 17.0;
    const double square = x * x - 156.25;
    const float root = static_cast<float>(square < 0.0 ? 0.0 : std::sqrt(square));
    return static_cast<float>(static_cast<double>(root) + 12.0);
}

float average_mm(const std::vector<unsigned>& counts) {
    float sum = 0.0f;
    for (unsigned c : counts) sum = sum + measurement_mm(c);
    return sum / 5.0f;
}

// The echo the module gives for an object at `mm` in air at 340 m/s, the speed the
// firmware's 1.7 mm per count assumes: 2 * mm / 0.340 us.
double echo_us_at_340(double mm) { return 2.0 * mm / 0.340; }

// Places the object where the model answers with an echo of `echo_us`.
void set_echo_us(Car& car, double echo_us) {
    car.set_distance_mm(echo_us / sim::board::Ultrasonic::echo_us_for(1.0));
}

// Records TIM4's count each time the firmware reads it (the counter is stopped then).
std::shared_ptr<std::vector<unsigned>> record_counts(Car& car) {
    auto counts = std::make_shared<std::vector<unsigned>>();
    car.on_symbol("TIM_GetCounter", [counts](Car& c, const Hit&) {
        counts->push_back(c.reg32(kTim4Cnt) & 0xFFFFu);
        return false;
    });
    return counts;
}

float get_distance(Car& car) { return car.call_float("Get_distance", {}, 1_s); }

using cartest::Build;

using cartest::booted;

// Booted, and the first measurement after start-up (which always times out) already
// taken, so every call measures. The main loop stands right after USART1_Config; the
// calls below run from there and nothing of the loop runs in between.
Car& measuring(Build image) {
    static std::map<Build, std::unique_ptr<Car>> cars;
    auto& slot = cars[image];
    if (!slot) {
        slot = std::make_unique<Car>(booted(image));
        (void)get_distance(*slot);
        slot->call("Delay_ms", {40});  // the module ends the echo it began
    }
    return *slot;
}

}  // namespace

// The host conversion against the figures the ranging is defined by; everything below
// compares the firmware with it.
TEST(RangingConversion, KnownCountsGiveTheirMillimetres) {
    struct Case {
        unsigned counts;
        double mm;
    };
    for (const Case& c : {Case{0, 12.0}, Case{3, 12.0}, Case{7, 12.0}, Case{8, 17.36}, Case{100, 181.54},
                          Case{588, 1011.52}}) {
        SCOPED_TRACE(c.counts);
        EXPECT_NEAR(measurement_mm(c.counts), c.mm, 0.005);
    }
    EXPECT_EQ(static_cast<unsigned>(average_mm({588, 588, 588, 588, 588})) % 256u, 243u);
}

class Ranging : public ::testing::TestWithParam<Build> {};

// The first call after start-up finds the overflow that TIM4's set-up left pending: it
// sends its trigger, gives up at once and returns 0.0; the next call measures.
TEST_P(Ranging, FirstCallAfterStartUpReturnsZeroAtOnce) {
    Car car = booted(GetParam());
    ASSERT_EQ(car.read_i32("overcount"), 1);
    set_echo_us(car, echo_us_at_340(1000));
    const auto triggers = car.ultrasonic().triggers();
    const double t0 = car.time().seconds();
    EXPECT_EQ(get_distance(car), 0.0f);
    EXPECT_LT(car.time().seconds() - t0, 100e-6);  // one 12 us trigger pulse, no echo waited for
    EXPECT_EQ(car.ultrasonic().triggers(), triggers + 1);
    EXPECT_EQ(car.read_i32("overcount"), 0);

    car.call("Delay_ms", {40});  // let the module finish the echo it is sending
    const float second = get_distance(car);
    EXPECT_NEAR(second, 1011.52, 2.0);
}

// Objects at 150 mm, 1 m and 3 m. The echo edges are found by polling and the counter's
// prescaler phase runs on between calls, so a count may be one off the echo's length;
// the result must be exactly the conversion of the counts the firmware read.
TEST_P(Ranging, ObjectsGiveTheConvertedAverageOfFiveCounts) {
    struct Case {
        double object_mm;
        double nominal_counts;
        double mm;  // at the nominal count
    };
    for (const Case& c : {Case{150, 88.24, 161.08}, Case{1000, 588.24, 1011.52}, Case{3000, 1764.71, 3012.47}}) {
        SCOPED_TRACE(c.object_mm);
        Car car = measuring(GetParam());
        set_echo_us(car, echo_us_at_340(c.object_mm));
        auto counts = record_counts(car);
        const auto triggers = car.ultrasonic().triggers();
        const float mm = get_distance(car);
        ASSERT_EQ(counts->size(), 5u);
        EXPECT_EQ(car.ultrasonic().triggers(), triggers + 5);
        for (unsigned n : *counts) EXPECT_NEAR(n, c.nominal_counts, 1.5);
        EXPECT_EQ(mm, average_mm(*counts));
        EXPECT_NEAR(mm, c.mm, 1.7 * 1.5);
    }
}

// The model's speed of sound against the firmware's 340 m/s: at 343 m/s (air at 20 C, the
// default) the echo is shorter than the firmware assumes and a 2 m object reads 0.9 % short
// before its 12 mm spacing correction; at 340 m/s it reads as the geometry says.
TEST_P(Ranging, TheModelsSoundSpeedDecidesHowFarOffTheReportIs) {
    struct Case {
        double sound_m_s;
        double mm;
    };
    for (const Case& c : {Case{343.0, 2000.0 * 340.0 / 343.0 + 12.0},
                          Case{340.0, std::sqrt(2000.0 * 2000.0 - 156.25) + 12.0}}) {
        SCOPED_TRACE(c.sound_m_s);
        Car car = measuring(GetParam());
        car.ultrasonic().sound_speed_m_s = c.sound_m_s;
        car.set_distance_mm(2000);
        EXPECT_NEAR(get_distance(car), c.mm, 1.7 * 1.5);
    }
}

// As a scope on PC4 and PC5 sees one call: five trigger pulses of 12 us (the module needs
// 10), each following the end of the previous echo with no wait but the conversion of
// that echo in software floating point; the trigger low at rest. Between calls TIM4 stands
// still and holds the last echo's count.
TEST_P(Ranging, TriggersEchoesAndTheCounterAtRest) {
    Car car = measuring(GetParam());
    set_echo_us(car, 1000);
    EXPECT_EQ(car.pin_mode("PC4").kind, sim::harness::PinMode::Kind::OutputPushPull);
    EXPECT_EQ(car.pin_mode("PC5").kind, sim::harness::PinMode::Kind::Floating);
    EXPECT_FALSE(car.pin("PC4"));
    cartest::PinProbe probe(car, {"PC4", "PC5"});
    (void)get_distance(car);
    EXPECT_FALSE(car.pin("PC4"));
    const auto widths = probe.high_widths_us("PC4");
    ASSERT_EQ(widths.size(), 5u);
    for (double w : widths) {
        EXPECT_GT(w, 11.0);  // 12 ticks, the first of which may come at once
        EXPECT_LT(w, 16.0);
    }
    EXPECT_EQ(car.ultrasonic().short_triggers(), 0u);
    EXPECT_EQ(car.ultrasonic().busy_triggers(), 0u);
    const auto triggers = probe.rises("PC4");
    std::vector<sim::Cycles> echo_ends;
    for (const auto& e : probe.edges("PC5"))
        if (!e.level) echo_ends.push_back(e.when);
    ASSERT_EQ(echo_ends.size(), 5u);
    for (int k = 0; k < 4; ++k) {
        const double gap_us = (car.time_at(triggers[k + 1]).seconds() - car.time_at(echo_ends[k]).seconds()) * 1e6;
        EXPECT_GT(gap_us, 0.0);
        EXPECT_LT(gap_us, 150.0) << "after echo " << k;
    }
    const std::uint32_t held = car.reg32(kTim4Cnt) & 0xFFFFu;
    EXPECT_NEAR(held, 100, 1);
    car.call("Delay_ms", {20});
    EXPECT_EQ(car.reg32(kTim4Cnt) & 0xFFFFu, held);
}

// Echoes of 7 counts or less make the root's argument negative: each counts as 12.0 mm.
// Just above, 8 and 9 counts come out of the root as they should.
TEST_P(Ranging, ShortEchoesAndTheSmallestRoots) {
    struct Case {
        double echo_us;
        unsigned lo, hi;  // counts expected
    };
    for (const Case& c : {Case{30, 2, 4}, Case{65, 6, 7}, Case{85, 8, 9}}) {
        SCOPED_TRACE(c.echo_us);
        Car car = measuring(GetParam());
        set_echo_us(car, c.echo_us);
        auto counts = record_counts(car);
        const float mm = get_distance(car);
        ASSERT_EQ(counts->size(), 5u);
        for (unsigned n : *counts) {
            EXPECT_GE(n, c.lo);
            EXPECT_LE(n, c.hi);
        }
        EXPECT_EQ(mm, average_mm(*counts));
        if (c.hi <= 7) {
            EXPECT_EQ(mm, 12.0f);
        }
        EXPECT_FALSE(std::isnan(mm));
    }
}

// A missing echo and an echo that never ends both end the call at its first measurement
// with 0.0, after at most one TIM4 period, and leave overcount cleared.
TEST_P(Ranging, TimeOutsReturnZero) {
    for (Fault f : {Fault::NoEcho, Fault::StuckHigh}) {
        SCOPED_TRACE(static_cast<int>(f));
        Car car = measuring(GetParam());
        ASSERT_EQ(car.reg32(kTim4Cnt) & 0xFFFFu, 0u);
        car.set_ultrasonic_fault(f);
        const auto triggers = car.ultrasonic().triggers();
        const double t0 = car.time().seconds();
        EXPECT_EQ(get_distance(car), 0.0f);
        const double took = car.time().seconds() - t0;
        EXPECT_EQ(car.ultrasonic().triggers(), triggers + 1);
        EXPECT_EQ(car.read_i32("overcount"), 0);
        // The counter stood at 0, so either wait lasts the whole TIM4 period: 5001 counts.
        EXPECT_GT(took, 50.0e-3);
        EXPECT_LT(took, 50.01e-3 + 0.5e-3);
    }
}

// Two measurements succeed, the third gets no echo: the call returns 0.0 and drops the
// two it had.
TEST_P(Ranging, TimeOutInTheThirdMeasurementDropsTheOthers) {
    Car car = measuring(GetParam());
    set_echo_us(car, echo_us_at_340(500));
    auto trigger_pulses = std::make_shared<int>(0);
    car.on_symbol("Delay_us", [trigger_pulses](Car& c, const Hit& h) {
        if (h.r[0] == 12 && ++*trigger_pulses == 3) c.set_ultrasonic_fault(Fault::NoEcho);
        return false;
    });
    auto counts = record_counts(car);
    const auto triggers = car.ultrasonic().triggers();
    EXPECT_EQ(get_distance(car), 0.0f);
    EXPECT_EQ(car.ultrasonic().triggers(), triggers + 3);
    EXPECT_EQ(counts->size(), 2u);  // the third count is never read
    EXPECT_EQ(car.read_i32("overcount"), 0);
}

// The counter is zeroed only when an echo begins. After an echo of 4990 counts it stands
// at 4990, so the next measurement's wait for its echo overflows 11 counts (110 us) later:
// with the module answering 250 us after its trigger, the call gives up with 0.0 in its
// second measurement; a module that answers within 110 us is measured five times. The
// overflow leaves the counter at 0, and the next call measures again.
TEST_P(Ranging, LeftoverCountShortensTheNextWait) {
    struct Case {
        sim::Duration start_delay;
        bool measured;
    };
    for (const Case& c : {Case{250_us, false}, Case{50_us, true}}) {
        SCOPED_TRACE(c.start_delay);
        Car car = measuring(GetParam());
        car.ultrasonic().start_delay = c.start_delay;
        set_echo_us(car, 49905);
        auto counts = record_counts(car);
        car.watch("Delay_us");
        const float far = get_distance(car);
        if (!c.measured) {
            EXPECT_EQ(far, 0.0f);
            ASSERT_EQ(counts->size(), 1u);
            EXPECT_NEAR((*counts)[0], 4990, 1);
            const auto& pulses = car.hits("Delay_us");
            ASSERT_EQ(pulses.size(), 2u);  // two trigger pulses
            // The second wait ended by overflow well before the echo could begin.
            EXPECT_LT(car.time().seconds() - pulses[1].time.seconds(), 12e-6 + (5001 - (*counts)[0] + 2) * 10e-6);
            EXPECT_EQ(car.read_i32("overcount"), 0);

            car.call("Delay_ms", {60});  // the module finishes the echo it began
            set_echo_us(car, echo_us_at_340(500));
            counts->clear();
            const float near = get_distance(car);
            ASSERT_EQ(counts->size(), 5u);
            EXPECT_EQ(near, average_mm(*counts));
            EXPECT_NEAR(near, 511.8, 3.0);
        } else {
            ASSERT_EQ(counts->size(), 5u);
            for (unsigned n : *counts) EXPECT_NEAR(n, 4990, 1);
            EXPECT_EQ(far, average_mm(*counts));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Car, Ranging, cartest::kBothBuilds, cartest::build_name);
