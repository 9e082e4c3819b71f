// Every row of the command tables: the decoder of each image and the main module's
// alternative decoder, each run on a car whose state is known, comparing everything a
// command may change (angles, speeds and compare values, mapping code, mode, light and
// direction pins, EEPROM cells) with what the row says it changes.
#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using namespace cartest;

namespace {

struct State {
    std::vector<std::uint8_t> angle;
    std::uint16_t speed_left = 0, speed_right = 0;
    std::uint32_t ccr1 = 0, ccr2 = 0;
    std::uint8_t adjust = 0;
    std::int32_t mode = 0;
    bool light = false;  // PC0's output bit
    std::string direction;  // PC6..PC9
    std::vector<std::uint8_t> eeprom;
    bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& os, const State& s) {
    os << "angles";
    for (auto a : s.angle) os << ' ' << int(a);
    os << "; speeds " << s.speed_left << '/' << s.speed_right << " ccr " << s.ccr1 << '/' << s.ccr2
       << "; adjust " << int(s.adjust) << "; mode " << s.mode << "; light " << s.light << "; pins "
       << s.direction << "; eeprom 0-16";
    for (int k = 0; k <= 16; ++k) os << ' ' << int(s.eeprom[std::size_t(k)]);
    return os;
}

State capture(Car& car) {
    State s;
    s.angle = car.read_bytes("Angle", 8);
    s.speed_left = car.read_u16("speed_left");
    s.speed_right = car.read_u16("speed_right");
    s.ccr1 = car.read32(reg::TIM5 + reg::CCR1);
    s.ccr2 = car.read32(reg::TIM5 + reg::CCR2);
    s.adjust = car.read_u8("adjust");
    s.mode = car.read_i32("Cruising_Flag");
    s.light = (car.read32(reg::GPIOC + reg::ODR) & 1u) != 0;
    s.direction = direction_pins(car);
    s.eeprom = car.eeprom().contents();
    return s;
}

// A running car in a state where every command's effect shows: distinct angles, speeds at
// 50 %, mapping code 2, mode 2, direction pins 1001, and EEPROM cells that differ from RAM.
Car prepared(Build b, bool light_on) {
    Car car = booted(b);
    car.write_bytes("Angle", {10, 11, 12, 13, 14, 15, 16, 17});
    car.write_u16("speed_left", 600);
    car.write_u16("speed_right", 600);
    car.set_reg32(reg::TIM5 + reg::CCR1, 599);
    car.set_reg32(reg::TIM5 + reg::CCR2, 599);
    car.write_u8("adjust", 2);
    car.write_u32("Cruising_Flag", 2);
    car.write_u32("Pre_Cruising_Flag", 2);
    const std::uint32_t set = 1u << 6 | 1u << 9 | (light_on ? 1u : 0u);
    const std::uint32_t reset = 1u << 7 | 1u << 8 | (light_on ? 0u : 1u);
    car.set_reg32(reg::GPIOC + 0x10, set | reset << 16);  // BSRR
    car.eeprom().preset(0, {30, 31, 32, 33, 34, 35, 36, 37, 0xFF, 50, 25, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 3});
    return car;
}

using Effect = std::function<void(State&)>;
const Effect kNothing = [](State&) {};

struct Row {
    std::uint8_t type, command, value;
    Effect effect;
    std::vector<PinCall> pin_calls;  // on the direction pins and the light, in order
    const char* speed_setter = nullptr;  // the setter called, with the new speed
    bool light_before = false;
};

std::vector<PinCall> pattern(const char* bits) {
    std::vector<PinCall> out;
    for (int k = 0; k < 4; ++k) out.push_back(bits[k] == '1' ? set_pin('C', 6 + k) : reset_pin('C', 6 + k));
    return out;
}
Effect pins(const char* bits) {
    return [bits](State& s) { s.direction = bits; };
}
Effect angle(int entry, std::uint8_t v) {
    return [=](State& s) { s.angle[std::size_t(entry)] = v; };
}
Effect left_speed(std::uint8_t percent) {
    return [=](State& s) {
        s.speed_left = std::uint16_t(200 + 8 * percent);
        s.ccr1 = s.speed_left - 1u;
    };
}
Effect right_speed(std::uint8_t percent) {
    return [=](State& s) {
        s.speed_right = std::uint16_t(200 + 8 * percent);
        s.ccr2 = s.speed_right - 1u;
    };
}
Effect mode(int m) {
    return [=](State& s) { s.mode = m; };
}
Effect light(bool on) {
    return [=](State& s) { s.light = on; };
}

// The rows both decoders of the images share.
std::vector<Row> common_rows() {
    return {
        {0x00, 1, 0x00, pins("1010"), pattern("1010")},
        {0x00, 2, 0x37, pins("0101"), pattern("0101")},
        {0x00, 3, 0x00, pins("1001"), pattern("1001")},
        {0x00, 4, 0x00, pins("0110"), pattern("0110")},
        {0x00, 0, 0x00, pins("0000"), pattern("0000")},
        {0x00, 9, 0x00, pins("0000"), pattern("0000")},
        {0x01, 5, 0x50, kNothing, {}},
        {0x01, 6, 0x50, kNothing, {}},
        {0x01, 0, 0x50, kNothing, {}},
        {0x01, 9, 0x50, kNothing, {}},
        {0x02, 1, 101, kNothing, {}},
        {0x02, 2, 200, kNothing, {}},
        {0x02, 3, 50, kNothing, {}},
        {0x02, 0, 50, kNothing, {}},
        // Save: the eight angles to cells 0-7.
        {0x32, 0x00, 0x00, [](State& s) { std::copy(s.angle.begin(), s.angle.end(), s.eeprom.begin()); }, {}},
        // Reload from the EEPROM: angles, mapping code and the stored speeds; TIM5 untouched.
        {0x33, 0x00, 0x00,
         [](State& s) {
             s.angle = {30, 31, 32, 33, 34, 35, 36, 37};
             s.adjust = 3;
             s.speed_left = 600;
             s.speed_right = 400;
         },
         {}},
        // Mapping code in the command byte, into RAM and cell 16, no range check.
        {0x40, 5, 0x00,
         [](State& s) {
             s.adjust = 5;
             s.eeprom[16] = 5;
         },
         {}},
        {0x40, 0, 0x07,
         [](State& s) {
             s.adjust = 0;
             s.eeprom[16] = 0;
         },
         {}},
        {0x40, 200, 0x00,
         [](State& s) {
             s.adjust = 200;
             s.eeprom[16] = 200;
         },
         {}},
        {0x03, 1, 1, kNothing, {}},
        {0x05, 1, 1, kNothing, {}},
        {0x12, 4, 0, kNothing, {}},
        {0x14, 4, 0, kNothing, {}},
        {0x41, 4, 0, kNothing, {}},
        {0xFE, 1, 0, kNothing, {}},
    };
}

std::vector<Row> decoder_rows(Build b) {
    std::vector<Row> rows = common_rows();
    const bool buffered = b == Build::Buffered;
    const char* left = buffered ? nullptr : "Set_Left_Speed";
    const char* right = buffered ? nullptr : "Set_Right_Speed";
    const std::vector<Row> more = {
        {0x01, 1, 200, angle(0, 200), {}},
        {0x01, 2, 0, angle(1, 0), {}},
        {0x01, 3, 90, angle(2, 90), {}},
        {0x01, 4, 180, angle(3, 180), {}},
        {0x01, 7, 254, angle(6, 254), {}},
        {0x01, 8, 45, angle(7, 45), {}},
        {0x02, 1, 100, left_speed(100), {}, left},
        {0x02, 1, 0, left_speed(0), {}, left},
        {0x02, 2, 50, right_speed(50), {}, right},
        {0x02, 2, 100, right_speed(100), {}, right},
        {0x04, 0, 0x00, light(true), {set_pin('C', 0)}},
        {0x04, 1, 0x00, light(false), {reset_pin('C', 0)}, nullptr, true},
        {0x04, 2, 0x33, light(false), {reset_pin('C', 0)}, nullptr, true},
        {0x13, 4, 0, mode(4), {}},
        {0x13, 5, 0, mode(5), {}},
        {0x13, 6, 0, mode(6), {}},
        {0x13, 0, 0, mode(0), {}},
        {0x13, 7, 0, mode(0), {}},
        {0x13, 1, 0, mode(buffered ? 0 : 1), {}},
        {0x13, 2, 0, mode(buffered ? 0 : 2), {}},
        {0x13, 3, 0, mode(buffered ? 0 : 3), {}},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

std::vector<Row> dcod1_rows() {
    std::vector<Row> rows = common_rows();
    const std::vector<Row> more = {
        {0x01, 7, 90, angle(6, 90), {}},
        {0x01, 8, 180, angle(7, 180), {}},
        {0x01, 1, 90, kNothing, {}},
        {0x01, 4, 90, kNothing, {}},
        {0x02, 1, 100, left_speed(100), {}, "Set_Left_Speed"},
        {0x02, 2, 0, right_speed(0), {}, "Set_Right_Speed"},
        {0x04, 0, 0, kNothing, {}},
        {0x04, 1, 0, kNothing, {}, nullptr, true},
        {0x13, 4, 0, mode(4), {}},
        {0x13, 5, 0, mode(0), {}},
        {0x13, 6, 0, mode(0), {}},
        {0x13, 1, 0, mode(0), {}},
    };
    rows.insert(rows.end(), more.begin(), more.end());
    return rows;
}

std::string row_name(const Row& r) {
    std::ostringstream os;
    os << std::hex << "type 0x" << int(r.type) << " command 0x" << int(r.command) << " value 0x" << int(r.value);
    return os.str();
}

// Runs one row through `run` and checks every effect and every pin call.
void check_row(Build b, const Row& r, const std::function<void(Car&)>& run) {
    SCOPED_TRACE(row_name(r));
    Car car = prepared(b, r.light_before);
    State expected = capture(car);
    r.effect(expected);
    const std::uint64_t busy_before = car.eeprom().busy_nacks();
    watch_pin_calls(car);
    car.watch("Set_Left_Speed");
    car.watch("Set_Right_Speed");
    run(car);
    EXPECT_EQ(capture(car), expected);

    std::vector<PinCall> calls;  // the decoder's, on PC0 and the direction pins
    for (const auto& c : pin_calls(car))
        if (c.port == 'C' && (c.pins & 0x3C1) != 0) calls.push_back(c);
    EXPECT_EQ(calls, r.pin_calls);

    for (const char* setter : {"Set_Left_Speed", "Set_Right_Speed"}) {
        const bool expect = r.speed_setter && std::string(r.speed_setter) == setter;
        ASSERT_EQ(car.hit_count(setter), expect ? 1u : 0u) << setter;
        if (expect) {
            const auto speed = std::string(setter) == "Set_Left_Speed" ? expected.speed_left : expected.speed_right;
            EXPECT_EQ(car.hits(setter)[0].r[0], speed);
        }
    }
    // Every EEPROM access waited out the device's write cycles.
    EXPECT_EQ(car.eeprom().busy_nacks(), busy_before);
}

class Decoder : public testing::TestWithParam<Build> {};

TEST_P(Decoder, EveryRowOfTheCommandTable) {
    for (const Row& r : decoder_rows(GetParam()))
        check_row(GetParam(), r, [&r](Car& car) { decode(car, r.type, r.command, r.value); });
}

INSTANTIATE_TEST_SUITE_P(Car, Decoder, kBothBuilds, build_name);

TEST(AlternativeDecoder, EveryRowOfItsTable) {
    for (const Row& r : dcod1_rows())
        check_row(Build::Buffered, r, [&r](Car& car) {
            // The frame image: [1] type, [2] command, [3] value; the framer's buffer holds
            // something else, which this decoder must not read.
            car.write_bytes("chNpagUsrBuf", {0xFF, r.type, r.command, r.value, 0xFF});
            car.write_bytes("buffer", {0x00, 0x01, 0x00});
            call_main(car, "Communication_Dcod1");
        });
}

// Right after start-up a save writes back the angles the loader left (here, after an
// erased EEPROM, the defaults of 60 it has already stored).
TEST_P(Decoder, SaveRightAfterStartupWritesTheLoadedAngles) {
    Car car = booted(GetParam());
    const auto loaded = car.read_bytes("Angle", 8);
    car.eeprom().preset(0, {1, 2, 3, 4, 5, 6, 7, 8});
    decode(car, 0x32, 0, 0);
    EXPECT_EQ(std::vector<std::uint8_t>(car.eeprom().contents().begin(), car.eeprom().contents().begin() + 8),
              loaded);
}

// The same commands end to end: over the link, framed, decoded, on the pins.
TEST_P(Decoder, CommandsOverTheLink) {
    Car car = booted(GetParam());
    const sim::Duration per_frame = GetParam() == Build::Buffered ? 7_s : 10_ms;
    car.send_frame(0x00, 3, 0);
    car.send_frame(0x01, 8, 90);
    car.send_frame(0x02, 2, 25);
    ASSERT_TRUE(car.run_until([](Car& c) { return c.read_u16("speed_right") == 400; }, 3 * per_frame + 100_ms, 1_ms));
    EXPECT_EQ(direction_pins(car), "1001");
    EXPECT_EQ(car.read_u8("Angle", 7), 90);
    EXPECT_EQ(car.read32(reg::TIM5 + reg::CCR2), 399u);
}

// The direct build drives PC0 as the light output from start-up, so the light commands
// reach the light. (That car has no temperature sensor on PC0.)
TEST(DecoderDirect, LightCommandsReachTheLight) {
    Car car = booted(Build::Direct);
    ASSERT_FALSE(car.has_dht());
    ASSERT_FALSE(car.light().on());
    car.send_frame(0x04, 0, 0);
    ASSERT_TRUE(car.flush());
    car.run_for(1_ms);
    EXPECT_TRUE(car.pin("PC0"));
    EXPECT_TRUE(car.light().on());
    car.send_frame(0x04, 1, 0);
    ASSERT_TRUE(car.flush());
    car.run_for(1_ms);
    EXPECT_FALSE(car.pin("PC0"));
    EXPECT_FALSE(car.light().on());
    EXPECT_TRUE(car.pin_fights().empty());
}

}  // namespace
