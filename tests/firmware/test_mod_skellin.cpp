// The IIC master (Skellin) on the modules board: a 24C16 at 0xA0 on PB6/PB7 with the
// board's pull-ups. The harness calls the bus primitives by name; the tests look at what
// a logic analyser on the two lines would see.
#include "test_mod_board.hpp"

#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace modtest;
using sim::board::Eeprom24;

// One bus delay is 80 no-operations, one cycle each at 72 MHz.
constexpr double kDelayUs = 80.0 / 72.0;

Car iic_car() {
    Car car = booted("iic_test", modules_board());
    car.call("ICC_Config");
    return car;
}

TEST(IicConfig, ReleasesBothLinesClockFirstAsOpenDrainOutputs) {
    Car car = booted("iic_test", modules_board());
    Analyser la(car, {kScl, kSda});
    car.call("ICC_Config");

    for (const char* pin : {"PB6", "PB7"}) {
        const auto mode = car.pin_mode(pin);
        EXPECT_EQ(mode.kind, sim::harness::PinMode::Kind::OutputOpenDrain) << pin;
        EXPECT_EQ(mode.speed_mhz, 50u) << pin;
        EXPECT_TRUE(car.pin(pin)) << pin << " reads high through its pull-up";
    }
    EXPECT_FALSE(chip_drives_low(car, kScl));
    EXPECT_FALSE(chip_drives_low(car, kSda));

    // The pins first drive the output register's reset bits (low); releasing SCL before
    // SDA then makes SDA rise while SCL is high: a stop condition, never a start.
    const I2cTrace tr = decode_i2c(la);
    EXPECT_EQ(tr.starts, 0);
    const auto scl = la.edges_of(kScl), sda = la.edges_of(kSda);
    ASSERT_FALSE(scl.empty());
    ASSERT_FALSE(sda.empty());
    EXPECT_TRUE(scl.back().level);
    EXPECT_TRUE(sda.back().level);
    EXPECT_LT(scl.back().when, sda.back().when);
    EXPECT_EQ(tr.stops, 1);
}

// The lines each primitive leaves behind, as the chip drives them.
struct Step {
    const char* fn;
    std::vector<std::uint32_t> args;
    int result;  // -1: not looked at
};
struct LineCase {
    const char* name;
    Eeprom24::Fault fault;
    std::vector<Step> steps;
    bool scl_low, sda_low;  // driven low by the chip after the last step
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class IicLines : public ::testing::TestWithParam<LineCase> {};

TEST_P(IicLines, AfterEachPrimitive) {
    const LineCase& c = GetParam();
    Car car = iic_car();
    car.set_eeprom_fault(c.fault);
    for (const Step& s : c.steps) {
        const std::uint32_t r = car.call(s.fn, s.args);
        if (s.result >= 0) {
            EXPECT_EQ(r, std::uint32_t(s.result)) << s.fn;
        }
    }
    EXPECT_EQ(chip_drives_low(car, kScl), c.scl_low) << "SCL";
    EXPECT_EQ(chip_drives_low(car, kSda), c.sda_low) << "SDA";
}

const Step kStart{"IIC_Start", {}, 1};
const Step kReadAddr{"IIC_SendByte", {0xA1}, 1};
const Step kRecv{"IIC_ReceiveByte", {}, -1};

INSTANTIATE_TEST_SUITE_P(
    Table, IicLines,
    ::testing::Values(
        LineCase{"Config", Eeprom24::Fault::None, {kStart, {"ICC_Config", {}, -1}}, false, false},
        LineCase{"Start", Eeprom24::Fault::None, {kStart}, true, true},
        LineCase{"SendByteAcknowledged", Eeprom24::Fault::None, {kStart, {"IIC_SendByte", {0xA0}, 1}}, true, false},
        LineCase{"SendByteRefused", Eeprom24::Fault::Absent, {kStart, {"IIC_SendByte", {0xA0}, 0}}, true, false},
        LineCase{"ReceiveByte", Eeprom24::Fault::None, {kStart, kReadAddr, kRecv}, true, false},
        LineCase{"SendAck", Eeprom24::Fault::None, {kStart, kReadAddr, kRecv, {"IIC_SendACK", {}, -1}}, true, true},
        LineCase{"SendNoAck", Eeprom24::Fault::None, {kStart, kReadAddr, kRecv, {"IIC_SendNoACK", {}, -1}}, true,
                 false},
        LineCase{"Stop", Eeprom24::Fault::None, {kStart, {"IIC_Stop", {}, -1}}, false, false},
        LineCase{"StartOnBusyBus", Eeprom24::Fault::SdaHeldLow, {{"IIC_Start", {}, 0}}, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(IicSendByte, PutsA5OnTheLineMsbFirstThenReleasesSdaForTheNinthClock) {
    Car car = iic_car();
    car.set_eeprom_fault(Eeprom24::Fault::Absent);  // nobody answers: the ninth bit is the master's
    ASSERT_EQ(car.call("IIC_Start"), 1u);
    Analyser la(car, {kScl, kSda});
    EXPECT_EQ(car.call("IIC_SendByte", {0xA5}), 0u);
    EXPECT_TRUE(chip_drives_low(car, kScl));

    // SDA at each rising clock edge, and no change of SDA while SCL is high.
    std::vector<int> bits;
    bool scl = la.start_level(kScl), sda = la.start_level(kSda);
    for (const Edge& e : la.edges()) {
        if (e.net == kScl) {
            if (e.level) bits.push_back(sda);
            scl = e.level;
        } else {
            EXPECT_FALSE(scl) << "SDA changed with SCL high at clock " << bits.size();
            sda = e.level;
        }
    }
    EXPECT_EQ(bits, (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1, 1}));
}

TEST(IicSendByte, SamplesTheAcknowledgeOnTheNinthClock) {
    struct Case {
        const char* what;
        Eeprom24::Fault fault;
        std::uint32_t address;
        std::uint32_t result;
    };
    for (const Case& c : {Case{"24C16 addressed", Eeprom24::Fault::None, 0xA0, 1},
                          Case{"24C16, another block", Eeprom24::Fault::None, 0xAE, 1},
                          Case{"another device code", Eeprom24::Fault::None, 0x30, 0},
                          Case{"no device", Eeprom24::Fault::Absent, 0xA0, 0}}) {
        SCOPED_TRACE(c.what);
        Car car = iic_car();
        car.set_eeprom_fault(c.fault);
        ASSERT_EQ(car.call("IIC_Start"), 1u);
        Analyser la(car, {kScl, kSda});
        EXPECT_EQ(car.call("IIC_SendByte", {c.address}), c.result);
        const I2cTrace tr = decode_i2c(la);
        // What the analyser saw on the ninth clock agrees with the result.
        ASSERT_EQ(tr.clocks.size(), 9u);
        EXPECT_EQ(!la.level_at(kSda, tr.clocks[8].fall - 1), c.result == 1);
        EXPECT_FALSE(chip_drives_low(car, kSda));
        EXPECT_TRUE(chip_drives_low(car, kScl));
    }
}

TEST(IicStart, BusHeldLowIsReportedWithoutTouchingEitherLine) {
    Car car = iic_car();
    car.set_eeprom_fault(Eeprom24::Fault::SdaHeldLow);
    Analyser la(car, {kScl, kSda});
    EXPECT_EQ(car.call("IIC_Start"), 0u);
    EXPECT_TRUE(la.edges_of(kScl).empty()) << "SCL must not move";
    EXPECT_FALSE(chip_drives_low(car, kScl));
    EXPECT_FALSE(chip_drives_low(car, kSda));
    EXPECT_TRUE(car.pin("PB6"));
    EXPECT_FALSE(car.pin("PB7"));
}

TEST(IicStart, AfterAFailedStartTheNextOneBeginsWithAStop) {
    // The lines as a start whose SDA did not follow leaves them: SCL released, SDA driven
    // low (set here through the SDA alias word, PBout(7)).
    Car car = iic_car();
    car.write32(0x4221819C, 0);
    ASSERT_TRUE(chip_drives_low(car, kSda));
    ASSERT_FALSE(chip_drives_low(car, kScl));
    Analyser la(car, {kScl, kSda});
    ASSERT_EQ(car.call("IIC_Start"), 1u);
    EXPECT_EQ(car.call("IIC_SendByte", {0xA0}), 1u) << "the device takes the new start";
    const I2cTrace tr = decode_i2c(la);
    EXPECT_EQ(tr.stops, 1);
    EXPECT_EQ(tr.starts, 1);
    const auto sda = la.edges_of(kSda);
    ASSERT_GE(sda.size(), 2u);
    EXPECT_TRUE(sda[0].level) << "SDA rises first, with SCL high: the stop";
    EXPECT_FALSE(sda[1].level) << "then falls: the start";
    EXPECT_TRUE(la.level_at(kScl, sda[1].when));
}

TEST(IicReceiveByte, ReadsMsbFirstAndFloatingHighGivesFF) {
    {
        SCOPED_TRACE("nothing drives SDA: the pull-up gives all ones");
        Car car = iic_car();
        car.set_eeprom_fault(Eeprom24::Fault::Absent);
        EXPECT_EQ(car.call("IIC_ReceiveByte"), 0xFFu);
    }
    {
        SCOPED_TRACE("a byte from the 24C16");
        Car car = iic_car();
        car.eeprom().preset(0x000, {0x3C, 0x81});
        ASSERT_EQ(car.call("IIC_Start"), 1u);
        ASSERT_EQ(car.call("IIC_SendByte", {0xA0}), 1u);
        ASSERT_EQ(car.call("IIC_SendByte", {0x00}), 1u);
        ASSERT_EQ(car.call("IIC_Start"), 1u);
        ASSERT_EQ(car.call("IIC_SendByte", {0xA1}), 1u);
        EXPECT_EQ(car.call("IIC_ReceiveByte"), 0x3Cu);
        car.call("IIC_SendACK");
        EXPECT_EQ(car.call("IIC_ReceiveByte"), 0x81u);
        car.call("IIC_SendNoACK");
        car.call("IIC_Stop");
    }
    {
        SCOPED_TRACE("after an acknowledge SDA is released before the first clock");
        Car car = iic_car();
        car.set_eeprom_fault(Eeprom24::Fault::Absent);
        car.call("IIC_SendACK");
        EXPECT_TRUE(chip_drives_low(car, kSda));
        Analyser la(car, {kScl, kSda});
        EXPECT_EQ(car.call("IIC_ReceiveByte"), 0xFFu);
        const auto scl = la.edges_of(kScl), sda = la.edges_of(kSda);
        ASSERT_FALSE(sda.empty());
        const auto first_rise =
            std::find_if(scl.begin(), scl.end(), [](const Edge& e) { return e.level; });
        ASSERT_NE(first_rise, scl.end());
        EXPECT_TRUE(sda.front().level);
        EXPECT_LT(sda.front().when, first_rise->when);
    }
}

// Bus timing from the edges. The delays are the floor; the instructions between them
// (a few dozen cycles of unoptimised code per bit) lengthen each phase a little, which
// the upper bound (three quarters of a delay more) allows without letting a whole extra
// delay through.
void expect_clock(const Analyser& la, const std::vector<I2cClock>& clocks, double high_delays, double period_delays,
                  const char* what) {
    SCOPED_TRACE(what);
    ASSERT_GE(clocks.size(), 2u);
    for (std::size_t i = 0; i < clocks.size(); ++i) {
        const double high = la.us(clocks[i].rise, clocks[i].fall);
        EXPECT_GE(high, high_delays * kDelayUs) << "high phase of clock " << i;
        EXPECT_LE(high, (high_delays + 0.75) * kDelayUs) << "high phase of clock " << i;
        if (i + 1 < clocks.size()) {
            const double period = la.us(clocks[i].rise, clocks[i + 1].rise);
            EXPECT_GE(period, period_delays * kDelayUs) << "period after clock " << i;
            EXPECT_LE(period, (period_delays + 0.75) * kDelayUs) << "period after clock " << i;
        }
    }
}

TEST(IicTiming, SendingClocksAtMost300kHz) {
    Car car = iic_car();
    ASSERT_EQ(car.call("IIC_Start"), 1u);
    Analyser la(car, {kScl, kSda});
    ASSERT_EQ(car.call("IIC_SendByte", {0xA5}), 1u);
    const I2cTrace tr = decode_i2c(la);
    ASSERT_EQ(tr.clocks.size(), 9u);
    expect_clock(la, tr.clocks, 2, 3, "data and acknowledge clocks");
    EXPECT_LE(1e6 / la.us(tr.clocks[0].rise, tr.clocks[1].rise), 300e3);
    // The master sets SDA at least one delay before it raises SCL.
    for (const Edge& e : la.edges_of(kSda)) {
        const auto& c = tr.clocks;
        auto next = std::find_if(c.begin(), c.end(), [&](const I2cClock& k) { return k.rise > e.when; });
        if (next != c.end() && e.when > la.start()) {
            EXPECT_GE(la.us(e.when, next->rise), kDelayUs) << "data set-up before the clock";
        }
    }
}

TEST(IicTiming, ReceivingClocksAtMost450kHz) {
    Car car = iic_car();
    car.eeprom().preset(0x000, {0x5A});
    ASSERT_EQ(car.call("IIC_Start"), 1u);
    ASSERT_EQ(car.call("IIC_SendByte", {0xA1}), 1u);
    Analyser la(car, {kScl, kSda});
    car.call("IIC_ReceiveByte");
    const I2cTrace tr = decode_i2c(la);
    ASSERT_EQ(tr.clocks.size(), 8u);
    expect_clock(la, tr.clocks, 1, 2, "received data clocks");
    EXPECT_LE(1e6 / la.us(tr.clocks[0].rise, tr.clocks[1].rise), 450e3);

    Analyser ack(car, {kScl, kSda});
    car.call("IIC_SendNoACK");
    const I2cTrace at = decode_i2c(ack);
    ASSERT_EQ(at.clocks.size(), 1u);
    EXPECT_GE(ack.us(at.clocks[0].rise, at.clocks[0].fall), 2 * kDelayUs);
}

TEST(IicTiming, StartAndStopHoldForTwoDelays) {
    Car car = iic_car();
    Analyser la(car, {kScl, kSda});
    ASSERT_EQ(car.call("IIC_Start"), 1u);
    car.call("IIC_Stop");
    const auto e = la.edges();
    // Start: SDA falls, then SCL falls; stop: SCL rises, then SDA rises.
    auto find = [&](int net, bool level, Cycles after) {
        return std::find_if(e.begin(), e.end(),
                            [&](const Edge& x) { return x.net == net && x.level == level && x.when >= after; });
    };
    auto sda_fall = find(kSda, false, 0);
    ASSERT_NE(sda_fall, e.end());
    auto scl_fall = find(kScl, false, sda_fall->when);
    ASSERT_NE(scl_fall, e.end());
    const double start_hold = la.us(sda_fall->when, scl_fall->when);
    EXPECT_GE(start_hold, 2 * kDelayUs);
    EXPECT_LE(start_hold, 2.75 * kDelayUs);

    auto scl_rise = find(kScl, true, scl_fall->when);
    ASSERT_NE(scl_rise, e.end());
    auto sda_rise = find(kSda, true, scl_rise->when);
    ASSERT_NE(sda_rise, e.end());
    const double stop_setup = la.us(scl_rise->when, sda_rise->when);
    EXPECT_GE(stop_setup, 2 * kDelayUs);
    EXPECT_LE(stop_setup, 2.75 * kDelayUs);
    const I2cTrace tr = decode_i2c(la);
    EXPECT_EQ(tr.starts, 1);
    EXPECT_EQ(tr.stops, 1);
}

}  // namespace
