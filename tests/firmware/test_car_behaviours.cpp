// The autonomous behaviours on the real images: each behaviour called by name with its
// sensors set on the board models, judged by the motor direction pins PC6 to PC9; and the
// modes selected over the serial link, judged by the motors the driver runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "car_fixture.hpp"
#include "core/cpu.hpp"

using namespace sim::time_literals;

using sim::harness::Car;
using Out = sim::board::DigitalSensor::Output;
using sim::board::MotorState;

namespace {

constexpr std::uint32_t kGpiocBsrr = 0x40011000u + 0x10u;

// Direction pins PC6, PC7, PC8, PC9 as a 4-character picture, 'H' or 'L'.
std::string direction_pins(Car& car) {
    std::string s;
    for (const char* p : {"PC6", "PC7", "PC8", "PC9"}) s += car.pin(p) ? 'H' : 'L';
    return s;
}

// The patterns as the drive primitives write them with direction-mapping code 1.
const std::string kForward = "HLHL";
const std::string kLeft = "HLLH";
const std::string kRight = "LHHL";
const std::string kStop = "LLLL";
const std::string kBack = "LHLH";  // never written by a behaviour: the "untouched" marker

// Sets PC6 to PC9 to the back pattern from outside, so any change a behaviour makes shows.
void preset_back(Car& car) { car.set_reg32(kGpiocBsrr, (1u << 7) | (1u << 9) | (((1u << 6) | (1u << 8)) << 16)); }

Out level(int v) { return v ? Out::High : Out::Low; }

using cartest::Build;

using cartest::booted;

// Booted, with mapping code 1 and the first (always timed-out) ranging done; the main
// loop stands after USART1_Config and does not run between the calls of a test.
Car& ready(Build image) {
    static std::map<Build, std::unique_ptr<Car>> cars;
    auto& slot = cars[image];
    if (!slot) {
        slot = std::make_unique<Car>(booted(image));
        slot->write_u8("adjust", 1);
        (void)slot->call_float("Get_distance");
        slot->call("Delay_ms", {60});
    }
    return *slot;
}

std::string run_behaviour(Car& car, const char* fn) {
    preset_back(car);
    car.call(fn);
    return direction_pins(car);
}

}  // namespace

class Behaviours : public ::testing::TestWithParam<Build> {};

// PC1 is the obstacle guard (0 = obstacle); PC10 and PC11 follow the track.
TEST_P(Behaviours, FollowTrackTable) {
    struct Case {
        int pc1, pc10, pc11;
        const std::string& pins;
    };
    const Case cases[] = {
        {0, 0, 0, kStop}, {0, 0, 1, kStop}, {0, 1, 0, kStop}, {0, 1, 1, kStop},
        {1, 0, 0, kStop}, {1, 0, 1, kLeft}, {1, 1, 0, kRight}, {1, 1, 1, kForward},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "PC1 " << c.pc1 << " PC10 " << c.pc10 << " PC11 " << c.pc11);
        Car car = ready(GetParam());
        car.set_infrared(level(c.pc1));
        car.set_line(2, level(c.pc10));
        car.set_line(3, level(c.pc11));
        EXPECT_EQ(run_behaviour(car, "Follow_Track"), c.pins);
    }
}

TEST_P(Behaviours, FollowLineTable) {
    struct Case {
        int pc2, pc3;
        const std::string& pins;
    };
    for (const Case& c : {Case{0, 0, kForward}, Case{0, 1, kRight}, Case{1, 0, kLeft}, Case{1, 1, kStop}}) {
        SCOPED_TRACE(testing::Message() << "PC2 " << c.pc2 << " PC3 " << c.pc3);
        Car car = ready(GetParam());
        car.set_line(0, level(c.pc2));
        car.set_line(1, level(c.pc3));
        // Line following does not read the obstacle input.
        car.set_infrared(Out::Low);
        EXPECT_EQ(run_behaviour(car, "FollowLine"), c.pins);
    }
}

TEST_P(Behaviours, InfraredAvoidingTable) {
    struct Case {
        int pc1;
        const std::string& pins;
    };
    for (const Case& c : {Case{1, kForward}, Case{0, kStop}}) {
        SCOPED_TRACE(c.pc1);
        Car car = ready(GetParam());
        car.set_infrared(level(c.pc1));
        // Obstacle avoidance does not read the follow inputs.
        for (int i = 0; i < 4; ++i) car.set_line(i, Out::High);
        EXPECT_EQ(run_behaviour(car, "Infrared_Avoiding"), c.pins);
    }
}

// With nothing connected every input reads 0 through its pull-down: the guard sees an
// obstacle, the line looks centred.
TEST_P(Behaviours, UnconnectedSensorsReadZero) {
    Car car = ready(GetParam());
    for (const char* p : {"PC1", "PC2", "PC3", "PC10", "PC11"}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(car.pin_mode(p).kind, sim::harness::PinMode::Kind::PullDown);
        EXPECT_FALSE(car.pin(p));
    }
    EXPECT_EQ(run_behaviour(car, "Follow_Track"), kStop);
    EXPECT_EQ(run_behaviour(car, "Infrared_Avoiding"), kStop);
    EXPECT_EQ(run_behaviour(car, "FollowLine"), kForward);
}

// Wave_Avoiding on a measured distance: stop closer than 150.0 mm, forward from there.
// One measurement of 81 counts is 149.13 mm, of 82 counts 150.84 mm; the echoes are set
// half-way between two counts (80/81 and 82/83), so that every count, whatever the
// polling delay and the counter's phase, lands on its side. A timed-out measurement (0)
// stops the car too.
TEST_P(Behaviours, WaveAvoidingThreshold) {
    struct Case {
        double echo_us;  // 0: no echo
        bool forward;
        float lo, hi;  // range of the distance it measures
    };
    for (const Case& c : {Case{805, false, 147.0f, 149.9f}, Case{825, true, 150.0f, 153.0f}, Case{0, false, 0, 0}}) {
        SCOPED_TRACE(c.echo_us);
        Car car = ready(GetParam());
        if (c.echo_us > 0)
            car.set_distance_mm(c.echo_us / sim::board::Ultrasonic::echo_us_for(1.0));
        else
            car.set_ultrasonic_fault(sim::board::Ultrasonic::Fault::NoEcho);
        car.write_float("result", -1.0f);
        EXPECT_EQ(run_behaviour(car, "Wave_Avoiding"), c.forward ? kForward : kStop);
        const float r = car.read_float("result");
        EXPECT_GE(r, c.lo);
        EXPECT_LE(r, c.hi);
    }
}

// The threshold itself, with Get_distance answering a chosen value: the hook at its entry
// puts the float in r0 and returns to the caller at once, so Wave_Avoiding decides on
// exactly that distance.
TEST_P(Behaviours, WaveAvoidingThresholdExact) {
    struct Case {
        float mm;
        bool forward;
    };
    for (const Case& c : {Case{150.0f, true}, Case{149.9f, false}, Case{std::nextafter(150.0f, 0.0f), false},
                          Case{150.1f, true}, Case{0.0f, false}, Case{3000.0f, true}}) {
        SCOPED_TRACE(c.mm);
        Car car = ready(GetParam());
        const std::uint32_t bits = Car::float_bits(c.mm);
        car.on_symbol("Get_distance", [bits](Car& x, const sim::harness::Hit& h) {
            x.machine().cpu().set_r(0, bits);
            x.machine().cpu().set_r(15, h.lr & ~1u);
            return false;
        });
        car.watch("TIM_Cmd");
        EXPECT_EQ(run_behaviour(car, "Wave_Avoiding"), c.forward ? kForward : kStop);
        EXPECT_EQ(car.read_float("result"), c.mm);
        EXPECT_EQ(car.hit_count("TIM_Cmd"), 0u);  // no measurement was made
    }
}

// With a mapping code outside 1 to 8 the drive primitives change no pin: the cases that
// would drive leave the pins as they were, the stop cases still stop.
TEST_P(Behaviours, MappingCodeOutOfRangeOnlyStops) {
    for (std::uint8_t code : {0, 9, 255}) {
        SCOPED_TRACE(int(code));
        Car car = ready(GetParam());
        car.write_u8("adjust", code);
        car.set_infrared(Out::High);
        car.set_line(2, Out::High);
        car.set_line(3, Out::High);
        EXPECT_EQ(run_behaviour(car, "Follow_Track"), kBack);
        EXPECT_EQ(run_behaviour(car, "Infrared_Avoiding"), kBack);
        car.set_line(0, Out::High);
        EXPECT_EQ(run_behaviour(car, "FollowLine"), kBack);  // a left turn, not applied
        car.set_line(1, Out::High);
        EXPECT_EQ(run_behaviour(car, "FollowLine"), kStop);
        car.set_infrared(Out::Low);
        EXPECT_EQ(run_behaviour(car, "Follow_Track"), kStop);
        EXPECT_EQ(run_behaviour(car, "Infrared_Avoiding"), kStop);
        car.set_distance_mm(1000);
        EXPECT_EQ(run_behaviour(car, "Wave_Avoiding"), kBack);
        car.call("Delay_ms", {10});
        car.set_distance_mm(50);
        EXPECT_EQ(run_behaviour(car, "Wave_Avoiding"), kStop);
    }
}

INSTANTIATE_TEST_SUITE_P(Car, Behaviours, cartest::kBothBuilds, cartest::build_name);

// The direct build selects modes 1 to 4 over the link, decoded as the frame's last byte
// arrives; each pass then decides afresh from the sensors as they read now.
TEST(BehaviourModes, DirectBuildFollowsTheSensorsEveryPass) {
    Car car = booted(Build::Direct);
    car.write_u8("adjust", 1);
    auto both = [](MotorState s) {
        return [s](Car& c) { return c.motors().state(0) == s && c.motors().state(1) == s; };
    };

    // Mode 1, track following: clear track ahead, then an obstacle.
    car.set_infrared(Out::High);
    car.set_line(2, Out::High);
    car.set_line(3, Out::High);
    car.send_frame(0x13, 1, 0);
    ASSERT_TRUE(car.run_until(both(MotorState::Forward), 100_ms));
    car.set_infrared(Out::Low);
    ASSERT_TRUE(car.run_until(both(MotorState::Stopped), 10_ms));
    car.set_infrared(Out::High);
    ASSERT_TRUE(car.run_until(both(MotorState::Forward), 10_ms));

    // Mode 2, line following: PC3 alone on the line turns right.
    car.send_frame(0x13, 2, 0);
    car.set_line(0, Out::Low);
    car.set_line(1, Out::High);
    ASSERT_TRUE(car.run_until([](Car& c) { return direction_pins(c) == kRight; }, 100_ms));

    // Mode 3, infrared avoidance.
    car.send_frame(0x13, 3, 0);
    ASSERT_TRUE(car.run_until(both(MotorState::Forward), 100_ms));
    car.set_infrared(Out::Low);
    ASSERT_TRUE(car.run_until(both(MotorState::Stopped), 10_ms));

    // Mode 4, ultrasonic avoidance: the first ranging after start-up times out (stop),
    // then a far object lets the car go and a near one stops it.
    car.set_distance_mm(1000);
    car.send_frame(0x13, 4, 0);
    ASSERT_TRUE(car.run_until(both(MotorState::Forward), 500_ms));
    car.set_distance_mm(100);
    ASSERT_TRUE(car.run_until(both(MotorState::Stopped), 500_ms));
    EXPECT_LT(car.read_float("result"), 150.0f);
    EXPECT_GT(car.read_float("result"), 100.0f);
}

// The buffered build selects mode 4 over the link (framed one byte per pass); the car
// then drives towards a far object and stops before a near one.
TEST(BehaviourModes, BufferedBuildUltrasonicMode) {
    Car car = booted(Build::Buffered);
    car.write_u8("adjust", 1);
    car.set_distance_mm(1000);
    car.watch("Wave_Avoiding");
    car.send_frame(0x13, 4, 0);
    ASSERT_TRUE(car.run_until([](Car& c) { return c.hit_count("Wave_Avoiding") > 0; }, 8_s));
    ASSERT_TRUE(car.run_until([](Car& c) { return direction_pins(c) == kForward; }, 500_ms));
    car.set_distance_mm(120);
    ASSERT_TRUE(car.run_until([](Car& c) { return direction_pins(c) == kStop; }, 2500_ms));
    EXPECT_LT(car.read_float("result"), 150.0f);
}
