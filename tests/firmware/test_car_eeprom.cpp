// The settings EEPROM: the start-up load for each state the memory can be in, save and
// reload round trips, the driver's results, and its bus traffic decoded from PB6/PB7 as a
// logic analyser would, against the 24C02 on the board.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "car_fixture.hpp"

using namespace sim::time_literals;

// GCC 12 at -O3 reports the vectors inside the loader's table of rows as possibly
// uninitialised when it destroys them (a false positive of its inlined destructors).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

using namespace cartest;
using sim::board::Eeprom24;

namespace {

constexpr sim::Addr kScratch = 0x2000F000;  // RAM that neither image uses

const std::vector<std::uint8_t> kImageAngles = {48, 48, 48, 48, 48, 48, 86, 48};

// ---- the start-up load ----

struct Loaded {
    std::vector<std::uint8_t> angle;
    std::uint8_t adjust;
    std::uint16_t left, right;
};

class Loader : public testing::TestWithParam<Build> {};

TEST_P(Loader, StartupLoadForEachEepromState) {
    struct Row {
        const char* what;
        std::vector<std::uint8_t> cells;  // from cell 0; erased beyond
        Eeprom24::Fault fault;
        Loaded expect;
        std::vector<std::uint8_t> cells_after;  // cells 0..16 after the start-up
    };
    const std::vector<std::uint8_t> sixty(8, 60);
    auto with = [](std::vector<std::uint8_t> v, std::initializer_list<std::pair<int, std::uint8_t>> set) {
        v.resize(17, 0xFF);
        for (auto [k, b] : set) v[std::size_t(k)] = b;
        return v;
    };
    const std::vector<std::uint8_t> erased(17, 0xFF);
    const std::vector<std::uint8_t> stored = with({10, 20, 200, 254, 0, 1, 90, 180}, {{9, 0}, {10, 100}, {16, 8}});
    const std::vector<std::uint8_t> partly = with({10, 20, 30, 0xFF, 50, 60, 70, 80}, {{9, 30}, {10, 40}, {16, 4}});
    const std::vector<std::uint8_t> over = with({1, 2, 3, 4, 5, 6, 7, 8}, {{9, 50}, {10, 101}, {16, 2}});
    const Row rows[] = {
        // Blank angle cells: all eight become 60 and are written back; a blank mapping
        // cell gives 1 (and stays blank); blank speed cells give 100 %.
        {"erased", {}, Eeprom24::Fault::None, {sixty, 1, 1000, 1000}, with(sixty, {})},
        {"stored settings", stored, Eeprom24::Fault::None,
         {{10, 20, 200, 254, 0, 1, 90, 180}, 8, 200, 1000}, stored},
        // One blank angle cell replaces all eight, the valid ones too.
        {"one blank angle", partly, Eeprom24::Fault::None, {sixty, 4, 440, 520},
         with(sixty, {{9, 30}, {10, 40}, {16, 4}})},
        // A speed above 100 % makes both 100 %, the valid one too.
        {"speed out of range", over, Eeprom24::Fault::None, {{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1000, 1000}, over},
        // No answer: the values of the data image stay (not the driver's failure codes).
        {"absent", stored, Eeprom24::Fault::Absent, {kImageAngles, 1, 1000, 1000}, stored},
        {"data line held low", stored, Eeprom24::Fault::SdaHeldLow, {kImageAngles, 1, 1000, 1000}, stored},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Car car = at_loader(GetParam());
        car.eeprom().erase();
        car.eeprom().preset(0, r.cells);
        car.set_eeprom_fault(r.fault);
        car.boot();
        EXPECT_EQ(car.read_bytes("Angle", 8), r.expect.angle);
        EXPECT_EQ(car.read_u8("adjust"), r.expect.adjust);
        EXPECT_EQ(car.read_u16("speed_left"), r.expect.left);
        EXPECT_EQ(car.read_u16("speed_right"), r.expect.right);
        // The PWM starts at the loaded speeds.
        EXPECT_EQ(car.read32(reg::TIM5 + reg::CCR1), r.expect.left - 1u);
        EXPECT_EQ(car.read32(reg::TIM5 + reg::CCR2), r.expect.right - 1u);
        const auto& mem = car.eeprom().contents();
        EXPECT_EQ(std::vector<std::uint8_t>(mem.begin(), mem.begin() + 17), r.cells_after);
        EXPECT_EQ(car.eeprom().busy_nacks(), 0u) << "addressed during a write cycle";
    }
}

// ---- round trips through the commands ----

TEST_P(Loader, SaveThenReloadRestoresTheAngles) {
    Car car = booted(GetParam());
    car.write_bytes("Angle", {5, 15, 25, 35, 45, 55, 65, 75});
    decode(car, 0x32, 0, 0);
    decode(car, 0x40, 7, 0);
    car.write_bytes("Angle", {1, 1, 1, 1, 1, 1, 1, 1});
    car.write_u8("adjust", 1);
    car.eeprom().preset(9, {25, 75});
    decode(car, 0x33, 0, 0);
    EXPECT_EQ(car.read_bytes("Angle", 8), (std::vector<std::uint8_t>{5, 15, 25, 35, 45, 55, 65, 75}));
    EXPECT_EQ(car.read_u8("adjust"), 7);
    EXPECT_EQ(car.read_u16("speed_left"), 400);
    EXPECT_EQ(car.read_u16("speed_right"), 800);
    EXPECT_EQ(car.eeprom().cell(16), 7);
    EXPECT_EQ(car.eeprom().busy_nacks(), 0u);
}

// A reload while the EEPROM does not answer keeps what is in force.
TEST_P(Loader, ReloadWithoutAnAnswerKeepsTheValues) {
    for (auto fault : {Eeprom24::Fault::Absent, Eeprom24::Fault::SdaHeldLow}) {
        Car car = booted(GetParam());
        car.write_bytes("Angle", {9, 19, 29, 39, 49, 59, 69, 79});
        car.write_u8("adjust", 6);
        car.write_u16("speed_left", 520);
        car.write_u16("speed_right", 760);
        car.set_eeprom_fault(fault);
        decode(car, 0x33, 0, 0);
        EXPECT_EQ(car.read_bytes("Angle", 8), (std::vector<std::uint8_t>{9, 19, 29, 39, 49, 59, 69, 79}));
        EXPECT_EQ(car.read_u8("adjust"), 6);
        EXPECT_EQ(car.read_u16("speed_left"), 520);
        EXPECT_EQ(car.read_u16("speed_right"), 760);
    }
}

INSTANTIATE_TEST_SUITE_P(Car, Loader, kBothBuilds, build_name);

// The same over the link, where the direct build runs it inside the receive interrupt.
TEST(LoaderDirect, SaveAndReloadOverTheLink) {
    Car car = booted(Build::Direct);
    car.send_frame(0x01, 1, 120);
    car.send_frame(0x32, 0, 0);
    ASSERT_TRUE(car.flush());
    car.run_for(150_ms);
    EXPECT_EQ(car.eeprom().cell(0), 120);
    car.write_u8("Angle", 3, 0);
    car.send_frame(0x33, 0, 0);
    ASSERT_TRUE(car.flush());
    car.run_for(50_ms);
    EXPECT_EQ(car.read_u8("Angle", 0), 120);
    EXPECT_EQ(car.eeprom().busy_nacks(), 0u);
}

// ---- the bus, decoded from the pins ----

// A two-wire bus analyser on PB6 (SCL) and PB7 (SDA): start and stop conditions, and each
// byte with the acknowledge bit of its ninth clock, sampled on the rising clock edge.
class BusAnalyser {
public:
    explicit BusAnalyser(Car& car) : car_(car), probe_(car, {"PB6", "PB7"}) {
        scl0_ = car.pin("PB6");
        sda0_ = car.pin("PB7");
    }
    // "S A0+ 10+ S A1+ 3C- P": S start, P stop, bytes in hex, + acknowledged, - not.
    std::string text() const {
        std::ostringstream os;
        for (const auto& t : tokens()) os << (os.tellp() > 0 ? " " : "") << t.text;
        return os.str();
    }
    struct Token {
        std::string text;
        sim::Cycles when;
    };
    std::vector<Token> tokens() const {
        std::vector<Token> out;
        bool scl = scl0_, sda = sda0_;
        int bits = 0;
        unsigned value = 0;
        // A device answers a clock edge in the same cycle (its data change follows the edge
        // that caused it): at equal times the clock edge comes first.
        auto edges = probe_.edges();
        std::stable_sort(edges.begin(), edges.end(), [](const PinProbe::Edge& a, const PinProbe::Edge& b) {
            if (a.when != b.when) return a.when < b.when;
            return a.net == sim::net_id('B', 6) && b.net != sim::net_id('B', 6);
        });
        for (const auto& e : edges) {
            const bool is_scl = e.net == sim::net_id('B', 6);
            if (is_scl) {
                if (e.level && !scl) {
                    if (bits < 8) {
                        value = value << 1 | (sda ? 1u : 0u);
                        ++bits;
                    } else {
                        char buf[8];
                        std::snprintf(buf, sizeof buf, "%02X%c", value, sda ? '-' : '+');
                        out.push_back({buf, e.when});
                        bits = 0;
                        value = 0;
                    }
                }
                scl = e.level;
            } else {
                if (scl && sda && !e.level) {
                    out.push_back({"S", e.when});
                    bits = 0;
                    value = 0;
                } else if (scl && !sda && e.level) {
                    out.push_back({"P", e.when});
                }
                sda = e.level;
            }
        }
        return out;
    }
    // The shortest clock low and high phases, in microseconds.
    std::pair<double, double> min_clock_phases() const {
        double low = 1e9, high = 1e9;
        const auto edges = probe_.edges("PB6");
        for (std::size_t k = 1; k < edges.size(); ++k) {
            const double d = (car_.time_at(edges[k].when).seconds() - car_.time_at(edges[k - 1].when).seconds()) * 1e6;
            (edges[k - 1].level ? high : low) = std::min(edges[k - 1].level ? high : low, d);
        }
        return {low, high};
    }
    std::size_t edge_count() const { return probe_.edges().size(); }

private:
    Car& car_;
    PinProbe probe_;
    bool scl0_ = true, sda0_ = true;
};

class Driver : public testing::TestWithParam<Build> {};

TEST_P(Driver, TransactionsOnTheWire) {
    struct Row {
        const char* fn;
        std::vector<std::uint32_t> args;  // a pointer argument is kScratch
        std::uint32_t result;
        const char* wire;
    };
    const Row rows[] = {
        {"I2C_EEPROM_ReadByte", {16}, 0x3C, "S A0+ 10+ S A1+ 3C- P"},
        {"I2C_EEPROM_WriteByte", {0x5A, 0x21}, 3, "S A0+ 21+ 5A+ P"},
        {"I2C_EEPROM_BufferRead", {kScratch, 14, 3}, 0, "S A0+ 0E+ S A1+ 0E+ 0F+ 3C- P"},
        // One byte: answered with no acknowledge, and no acknowledge sent before it.
        {"I2C_EEPROM_BufferRead", {kScratch, 9, 1}, 0, "S A0+ 09+ S A1+ 09- P"},
        // Each byte its own transaction; the address wraps from 255 to 0.
        {"I2C_EEPROM_BufferWrite", {kScratch, 254, 3}, 0, "S A0+ FE+ 01+ P S A0+ FF+ 02+ P S A0+ 00+ 03+ P"},
        // Nothing at all for no bytes.
        {"I2C_EEPROM_BufferWrite", {kScratch, 5, 0}, 0, ""},
        {"I2C_EEPROM_BufferRead", {kScratch, 5, 0}, 0, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.fn + std::string(" ") + std::to_string(r.args.size() > 1 ? r.args[1] : r.args[0]));
        Car car = booted(GetParam());
        std::vector<std::uint8_t> cells(256);
        for (unsigned k = 0; k < 256; ++k) cells[k] = std::uint8_t(k);
        cells[16] = 0x3C;
        car.eeprom().preset(0, cells);
        for (std::uint8_t k = 0; k < 8; ++k) car.write8(kScratch + k, std::uint8_t(k + 1));
        car.run_for(1_ms);
        BusAnalyser bus(car);
        EXPECT_EQ(call_main(car, r.fn, r.args), r.result);
        EXPECT_EQ(bus.text(), r.wire);
        EXPECT_EQ(car.eeprom().busy_nacks(), 0u);
        if (std::string(r.fn) == "I2C_EEPROM_BufferRead") {
            const unsigned n = r.args[2];
            for (unsigned k = 0; k < 8; ++k)
                EXPECT_EQ(car.read8(kScratch + k), k < n ? cells[r.args[1] + k] : std::uint8_t(k + 1))
                    << "byte " << k;
        }
        if (bus.edge_count() > 0) {
            // Within what the part needs (400 kHz timing: low 1.3 us, high 0.6 us).
            const auto [low, high] = bus.min_clock_phases();
            EXPECT_GE(low, 1.3);
            EXPECT_GE(high, 0.6);
            RecordProperty(std::string(r.fn) + "_scl_low_min_us", std::to_string(low));
            RecordProperty(std::string(r.fn) + "_scl_high_min_us", std::to_string(high));
        }
    }
}

// The waits after each written byte cover the part's write cycle: the next start comes at
// least 12 ms (in a run) or 20 ms (a single byte write) after the stop.
TEST_P(Driver, WaitsAfterWrites) {
    Car car = booted(GetParam());
    BusAnalyser bus(car);
    const double t0 = car.time().seconds();
    call_main(car, "I2C_EEPROM_BufferWrite", {kScratch, 0, 8});
    const double after_run = car.time().seconds();
    call_main(car, "I2C_EEPROM_WriteByte", {1, 16});
    const double after_byte = car.time().seconds();
    call_main(car, "I2C_EEPROM_ReadByte", {16});
    std::vector<sim::Cycles> starts, stops;
    for (const auto& t : bus.tokens()) {
        if (t.text == "S") starts.push_back(t.when);
        if (t.text == "P") stops.push_back(t.when);
    }
    ASSERT_EQ(stops.size(), 10u);
    for (std::size_t k = 0; k + 1 < stops.size(); ++k) {
        const double gap_ms = (car.time_at(starts[k + 1]).seconds() - car.time_at(stops[k]).seconds()) * 1e3;
        EXPECT_GE(gap_ms, k < 8 ? 12.0 : 20.0) << "after stop " << k;
    }
    EXPECT_GE(after_run - t0, 8 * 12e-3);
    EXPECT_GE(after_byte - after_run, 20e-3);
    EXPECT_EQ(car.eeprom().busy_nacks(), 0u);
    EXPECT_EQ(car.eeprom().cell(16), 1);
}

// Results with the device missing or the bus stuck: no acknowledge of 0xA0 gives 0 with a
// stop placed; a data line held low gives 1 from the start, with nothing clocked.
TEST_P(Driver, ResultsWhenTheDeviceDoesNotAnswer) {
    struct Row {
        Eeprom24::Fault fault;
        const char* fn;
        std::vector<std::uint32_t> args;
        std::uint32_t result;
        const char* wire;
    };
    const Row rows[] = {
        {Eeprom24::Fault::Absent, "I2C_EEPROM_ReadByte", {16}, 0, "S A0- P"},
        {Eeprom24::Fault::Absent, "I2C_EEPROM_WriteByte", {1, 16}, 0, "S A0- P"},
        {Eeprom24::Fault::Absent, "I2C_EEPROM_BufferWrite", {kScratch, 0, 8}, 0, "S A0- P"},
        {Eeprom24::Fault::Absent, "I2C_EEPROM_BufferRead", {kScratch, 0, 8}, 0, "S A0- P"},
        {Eeprom24::Fault::SdaHeldLow, "I2C_EEPROM_ReadByte", {16}, 1, ""},
        {Eeprom24::Fault::SdaHeldLow, "I2C_EEPROM_WriteByte", {1, 16}, 1, ""},
        {Eeprom24::Fault::SdaHeldLow, "I2C_EEPROM_BufferRead", {kScratch, 0, 8}, 1, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.fn) + (r.fault == Eeprom24::Fault::Absent ? " absent" : " SDA low"));
        Car car = booted(GetParam());
        for (std::uint8_t k = 0; k < 8; ++k) car.write8(kScratch + k, 0xA5);
        car.set_eeprom_fault(r.fault);
        car.run_for(1_ms);
        BusAnalyser bus(car);
        EXPECT_EQ(call_main(car, r.fn, r.args), r.result);
        EXPECT_EQ(bus.text(), r.wire);
        for (unsigned k = 0; k < 8; ++k) EXPECT_EQ(car.read8(kScratch + k), 0xA5) << "buffer written";
    }
}

INSTANTIATE_TEST_SUITE_P(Car, Driver, kBothBuilds, build_name);

}  // namespace
