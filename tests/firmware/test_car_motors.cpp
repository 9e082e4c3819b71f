// The drive primitives forward, left and right: the direction pattern each writes for every
// mapping code, and the speeds each applies first.
#include <gtest/gtest.h>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using namespace cartest;

namespace {

struct Drive {
    std::vector<PinCall> direction;  // calls on PC6..PC9, in order
    std::vector<std::uint32_t> left, right;  // arguments of the speed setters
    sim::Cycles last_speed = 0, first_direction = ~sim::Cycles(0);
};

Drive drive(Car& car, const char* primitive, std::int32_t code) {
    watch_pin_calls(car);
    car.watch("Set_Left_Speed");
    car.watch("Set_Right_Speed");
    call_main(car, primitive, {std::uint32_t(code)});
    Drive d;
    for (const auto& c : pin_calls(car))
        if (c.port == 'C' && (c.pins & 0x3C0) != 0) {
            d.direction.push_back(c);
            d.first_direction = std::min(d.first_direction, c.when);
        }
    for (const auto& h : car.hits("Set_Left_Speed")) {
        d.left.push_back(h.r[0]);
        d.last_speed = std::max(d.last_speed, h.when);
    }
    for (const auto& h : car.hits("Set_Right_Speed")) {
        d.right.push_back(h.r[0]);
        d.last_speed = std::max(d.last_speed, h.when);
    }
    car.clear_hooks();
    return d;
}

std::vector<PinCall> pattern(const std::string& bits) {
    std::vector<PinCall> out;
    for (int k = 0; k < 4; ++k) out.push_back(bits[std::size_t(k)] == '1' ? set_pin('C', 6 + k) : reset_pin('C', 6 + k));
    return out;
}

const std::string F = "1010", B = "0101", L = "1001", R = "0110";

class Primitives : public testing::TestWithParam<Build> {};

TEST_P(Primitives, DirectionMappingTable) {
    struct Row {
        std::int32_t code;
        std::string forward, left, right;  // "" leaves the direction pins alone
    };
    const Row rows[] = {
        {1, F, L, R}, {2, F, R, L}, {3, B, L, R}, {4, B, R, L}, {5, L, F, B},
        {6, L, B, F}, {7, R, F, B}, {8, R, B, F}, {0, "", "", ""}, {9, "", "", ""},
        {-1, "", "", ""},  // taken as unsigned: a large code
        {256 + 1, "", "", ""},
    };
    for (const auto& r : rows) {
        for (const char* prim : {"forward", "left", "right"}) {
            const std::string& want = prim[0] == 'f' ? r.forward : prim[0] == 'l' ? r.left : r.right;
            SCOPED_TRACE(std::string(prim) + "(" + std::to_string(r.code) + ")");
            Car car = booted(GetParam());
            car.write_u16("speed_left", 280);
            car.write_u16("speed_right", 920);
            car.set_reg32(reg::GPIOC + 0x10, 1u << 6 | 1u << 7 | 1u << 8 | 1u << 9);  // 1111: no pattern has it
            const Drive d = drive(car, prim, r.code);
            // Both speeds first, every time, whatever the code.
            EXPECT_EQ(d.left, std::vector<std::uint32_t>{280});
            EXPECT_EQ(d.right, std::vector<std::uint32_t>{920});
            EXPECT_EQ(car.read32(reg::TIM5 + reg::CCR1), 279u);
            EXPECT_EQ(car.read32(reg::TIM5 + reg::CCR2), 919u);
            if (want.empty()) {
                EXPECT_TRUE(d.direction.empty());
                EXPECT_EQ(direction_pins(car), "1111");
            } else {
                EXPECT_EQ(d.direction, pattern(want));
                EXPECT_LT(d.last_speed, d.first_direction) << "pattern written before the speeds";
                EXPECT_EQ(direction_pins(car), want);
            }
        }
    }
}

// The motors follow: the driver model sees the pattern and the duty.
TEST_P(Primitives, MotorsTurnTheWayTheMappingSays) {
    using sim::board::MotorState;
    Car car = booted(GetParam());
    car.write_u16("speed_left", 600);
    car.write_u16("speed_right", 1000);
    call_main(car, "right", {5});  // motor B reversed: right is the backward pattern
    car.run_for(5_ms);
    EXPECT_EQ(car.motors().state(0), MotorState::Backward);
    EXPECT_EQ(car.motors().state(1), MotorState::Backward);
    EXPECT_NEAR(car.motors().duty(0), 0.599, 0.002);
    EXPECT_NEAR(car.motors().duty(1), 0.999, 0.002);
}

INSTANTIATE_TEST_SUITE_P(Car, Primitives, kBothBuilds, build_name);

}  // namespace
