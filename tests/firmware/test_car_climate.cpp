// Temperature and humidity in the buffered build: the DHT11 model on PC0 answers the
// firmware's start signal bit by bit; the reports go to the peer on the serial link.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using sim::harness::Car;
using sim::harness::Hit;
using sim::harness::PinMode;
using DhtFault = sim::board::Dht11::Fault;

namespace {

constexpr std::uint32_t kTim2 = cartest::reg::TIM2;
const std::vector<std::string> kServoPins = {"PA7", "PB0", "PB1", "PA6", "PA2", "PA3"};

Car buffered() { return Car(cartest::booted(cartest::Build::Buffered)); }

double seconds_between(Car& car, sim::Cycles a, sim::Cycles b) { return car.time_at(b).seconds() - car.time_at(a).seconds(); }

std::size_t fights_on(const Car& car, const std::string& pin) {
    std::size_t n = 0;
    for (const auto& f : car.pin_fights())
        if (f.first == pin) ++n;
    return n;
}

}  // namespace

// Each report comes from its own reading: the humidity from the first, the temperature
// from the second, about 1.1 s later. The checksum is not looked at.
TEST(Climate, TwoReportsFromTwoReadings) {
    for (bool checksum_ok : {true, false}) {
        SCOPED_TRACE(checksum_ok ? "checksum right" : "checksum wrong");
        Car car = buffered();
        car.set_dht(0x2D, 0x17, checksum_ok);
        const std::array<std::uint8_t, 5> answer = {0x2D, 0x00, 0x17, 0x00, std::uint8_t(checksum_ok ? 0x44 : 0x45)};
        ASSERT_EQ(car.dht().frame(), answer);
        // Between the two readings the temperature rises to 0x18.
        car.on_symbol("Get_TempRH", [checksum_ok](Car& c, const Hit& h) {
            if (h.r[0] != 0) c.set_dht(0x2D, 0x18, checksum_ok);
            return false;
        });
        car.watch("USART_SendData");
        const double t0 = car.time().seconds();
        cartest::call_main(car, "Display_Dht11", {}, 4_s);
        const double took = car.time().seconds() - t0;

        ASSERT_EQ(car.frames().size(), 2u);
        EXPECT_EQ(car.frames()[0].type, 0x3D);
        EXPECT_EQ(car.frames()[0].command, 0x00);
        EXPECT_EQ(car.frames()[0].value, 0x2D);
        EXPECT_EQ(car.frames()[1].type, 0x3F);
        EXPECT_EQ(car.frames()[1].command, 0x00);
        EXPECT_EQ(car.frames()[1].value, 0x18);
        EXPECT_EQ(car.framing_errors(), 0u);
        EXPECT_EQ(car.dht().answers(), 2u);

        // Bytes written 5 ms apart (with the servo interrupt stopped no tick is lost), the
        // second report over a second after the first.
        const auto& w = car.hits("USART_SendData");
        ASSERT_EQ(w.size(), 10u);
        for (int f = 0; f < 2; ++f)
            for (int k = 0; k < 4; ++k) {
                const double gap = seconds_between(car, w[5 * f + k].when, w[5 * f + k + 1].when);
                EXPECT_GE(gap, 5e-3 - 1e-6);  // the first tick may come at once
                EXPECT_LT(gap, 5.01e-3);
            }
        const double between = seconds_between(car, w[4].when, w[5].when);
        EXPECT_GT(between, 1.0 + 0.120);
        EXPECT_LT(between, 1.2);
        // Two readings of about 125 ms, 50 ms of byte pauses and two 1 s waits.
        EXPECT_GT(took, 2.29);
        EXPECT_LT(took, 2.5);
    }
}

// The sensor begins its answer 20 to 40 us after the rising edge that ends the start
// signal. Every answer in that range is read, and the line is never driven against it; an
// answer plainly later than that, or none, is no answer: the reports carry 0 and PC0 is
// left an input. Either way the reports keep their shape and the servo pulses pause for
// both readings.
TEST(Climate, AnswerDelay) {
    struct Case {
        const char* name;
        sim::Duration delay;  // negative: the sensor never answers
        bool read;
    };
    const Case cases[] = {
        {"20 us", 20_us, true}, {"30 us", 30_us, true}, {"38 us", 38_us, true},
        {"40 us", 40_us, true}, {"60 us", 60_us, false}, {"never", -1_us, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Car car = buffered();
        car.set_dht(0x2D, 0x17);
        if (c.delay < sim::Duration{}) car.set_dht_fault(DhtFault::Silent);
        else car.dht().response_delay = c.delay;
        cartest::PinProbe probe(car, kServoPins);
        car.watch("TIM_Cmd");
        const std::size_t fights_before = fights_on(car, "PC0");

        cartest::call_main(car, "Display_Dht11", {}, 4_s);

        EXPECT_EQ(fights_on(car, "PC0"), fights_before);
        EXPECT_EQ(car.dht().answers(), c.delay < sim::Duration{} ? 0u : 2u);
        EXPECT_EQ(car.pin_mode("PC0").kind, c.read ? PinMode::Kind::OutputPushPull : PinMode::Kind::Floating);
        ASSERT_EQ(car.frames().size(), 2u);
        const std::uint8_t types[2] = {0x3D, 0x3F};
        const std::uint8_t values[2] = {std::uint8_t(c.read ? 0x2D : 0), std::uint8_t(c.read ? 0x17 : 0)};
        for (int k = 0; k < 2; ++k) {
            EXPECT_EQ(car.frames()[k].type, types[k]) << "report " << k;
            EXPECT_EQ(car.frames()[k].command, 0x00) << "report " << k;
            EXPECT_EQ(car.frames()[k].value, values[k]) << "report " << k;
        }
        EXPECT_EQ(car.framing_errors(), 0u);

        std::vector<Hit> tim2;
        for (const Hit& h : car.hits("TIM_Cmd"))
            if (h.r[0] == kTim2) tim2.push_back(h);
        ASSERT_EQ(tim2.size(), 2u);
        EXPECT_EQ(tim2[0].r[1], 0u);
        EXPECT_EQ(tim2[1].r[1], 1u);
        for (const auto& e : probe.edges())
            EXPECT_FALSE(e.when > tim2[0].when && e.when < tim2[1].when) << "servo pin moved during the pause";
    }
}

// A sensor that does not answer, or stops in the middle of its answer, costs a bounded
// wait; the reading yields 0 and leaves PC0 an input. The buffer starts each reading
// zeroed: a silent reading after an answered one does not report the bytes left over.
TEST(Climate, SilentOrBrokenAnswerReadsZero) {
    struct Case {
        DhtFault fault;
        int bits;  // answered before stopping
    };
    for (const Case& c : {Case{DhtFault::Silent, 0}, Case{DhtFault::StopsMidAnswer, 0}, Case{DhtFault::StopsMidAnswer, 7},
                          Case{DhtFault::StopsMidAnswer, 20}, Case{DhtFault::StopsMidAnswer, 39}}) {
        SCOPED_TRACE(testing::Message() << (c.fault == DhtFault::Silent ? "silent" : "stops after ") << c.bits);
        Car car = buffered();
        car.set_dht(0x2D, 0x17);
        ASSERT_EQ(cartest::call_main(car, "Get_TempRH", {0}), 0x2Du);
        ASSERT_EQ(car.pin_mode("PC0").kind, PinMode::Kind::OutputPushPull);

        car.set_dht_fault(c.fault, c.bits);
        for (std::uint32_t flag : {0u, 1u}) {
            const double t0 = car.time().seconds();
            EXPECT_EQ(cartest::call_main(car, "Get_TempRH", {flag}), 0u) << "flag " << flag;
            const double took = car.time().seconds() - t0;
            // 20 ms start signal, at most the 40 bits (about 4 ms) and a bounded wait;
            // no 100 ms rest after a failed reading.
            EXPECT_GT(took, 20e-3);
            EXPECT_LT(took, 26e-3);
            EXPECT_EQ(car.pin_mode("PC0").kind, PinMode::Kind::Floating);
        }
    }
}

// A data line held low (a shorted sensor) never rises when the start signal ends: the
// wait for the rise gives up after its bound, the reading yields 0 and PC0 is left an input.
TEST(Climate, LineHeldLowIsBounded) {
    Car car = buffered();
    car.set_dht_fault(DhtFault::Silent);
    car.drive_pin("PC0", sim::Drive::OpenDrainLow);
    car.watch("DHT11_IN_Init");
    EXPECT_EQ(cartest::call_main(car, "Get_TempRH", {1}), 0u);
    EXPECT_EQ(car.pin_mode("PC0").kind, PinMode::Kind::Floating);
    // From the release of the line: the 300 us bound, stretched a little by lost ticks.
    ASSERT_EQ(car.hit_count("DHT11_IN_Init"), 1u);
    const double waited = car.time().seconds() - car.hits("DHT11_IN_Init")[0].time.seconds();
    EXPECT_GT(waited, 300e-6);
    EXPECT_LT(waited, 400e-6);
}

// A line that stays low after the 40 bits (a sensor stuck in its closing low) is not driven
// high against it: the reading waits for the release, gives up after its bound and ends as
// a broken answer, yielding 0 with PC0 left an input.
TEST(Climate, LineHeldLowAfterTheAnswerIsNotDrivenAgainst) {
    Car car = buffered();
    car.set_dht(0x2D, 0x17);
    // From the return of the fifth byte's read, during the sensor's closing low, a probe
    // holds the line low.
    car.watch("DHT11_Read_Byte");
    car.on_symbol("DHT11_Read_Byte", [](Car& c, const Hit& h) {
        if (c.hit_count("DHT11_Read_Byte") == 5)
            c.on_address(h.lr & ~1u, [](Car& c2, const Hit&) {
                c2.drive_pin("PC0", sim::Drive::OpenDrainLow);
                return false;
            });
        return false;
    });
    const std::size_t fights_before = fights_on(car, "PC0");
    EXPECT_EQ(cartest::call_main(car, "Get_TempRH", {0}), 0u);
    EXPECT_EQ(fights_on(car, "PC0"), fights_before);
    EXPECT_EQ(car.pin_mode("PC0").kind, PinMode::Kind::Floating);
    EXPECT_EQ(car.dht().answers(), 1u);
}

// Command bytes that arrive during the readings are taken by the receive interrupt into
// the ring buffer, and the readings come out right all the same.
TEST(Climate, BytesArrivingDuringTheReadingsAreKept) {
    Car car = buffered();
    car.set_dht(0x2D, 0x17);
    std::vector<std::uint8_t> burst;
    for (int k = 0; k < 40; ++k) burst.push_back(std::uint8_t(k));
    // Spread over both readings: a byte every 60 ms from the start signal on.
    car.on_symbol("DHT11_Rst", [burst](Car& c, const Hit&) {
        if (!c.sending()) c.send(burst, 59_ms);
        return false;
    });
    cartest::call_main(car, "Display_Dht11", {}, 4_s);
    ASSERT_EQ(car.frames().size(), 2u);
    EXPECT_EQ(car.frames()[0].value, 0x2D);
    EXPECT_EQ(car.frames()[1].value, 0x17);
    EXPECT_EQ(car.dht().answers(), 2u);
    // Nothing popped them meanwhile: all that arrived is in the buffer, in order.
    const std::uint16_t length = car.read_u16("ringBuff", 2);
    EXPECT_GT(length, 30u);
    const auto stored = car.read_bytes("ringBuff", length, 6);
    for (std::size_t k = 0; k < stored.size(); ++k) EXPECT_EQ(stored[k], k) << "byte " << k;
}

// The reports of a silent sensor carry 0.
TEST(Climate, SilentSensorReportsZero) {
    Car car = buffered();
    car.set_dht_fault(DhtFault::Silent);
    cartest::call_main(car, "Display_Dht11", {}, 4_s);
    ASSERT_EQ(car.frames().size(), 2u);
    EXPECT_EQ(car.frames()[0].type, 0x3D);
    EXPECT_EQ(car.frames()[0].value, 0);
    EXPECT_EQ(car.frames()[1].type, 0x3F);
    EXPECT_EQ(car.frames()[1].value, 0);
}

// PC0 is also the light. After an answered reading it is an output driven high, and the
// light command switches it; after a silent reading it is an input held high by the
// sensor's pull-up, and the command changes the latch only.
TEST(Climate, LightCommandDrivesPc0OnlyAfterAnAnsweredReading) {
    struct Case {
        bool answered;
    };
    for (const Case& c : {Case{true}, Case{false}}) {
        SCOPED_TRACE(c.answered ? "answered" : "silent");
        Car car = buffered();
        if (!c.answered) car.set_dht_fault(DhtFault::Silent);
        cartest::call_main(car, "Get_TempRH", {0});
        EXPECT_TRUE(car.pin("PC0"));
        EXPECT_TRUE(car.light().on());
        cartest::decode(car, 0x04, 1, 0);  // light off
        EXPECT_EQ(car.pin("PC0"), !c.answered);
        EXPECT_EQ(car.light().on(), !c.answered);
        cartest::decode(car, 0x04, 0, 0);  // light on
        EXPECT_TRUE(car.pin("PC0"));
        EXPECT_EQ(car.pin_mode("PC0").kind, c.answered ? PinMode::Kind::OutputPushPull : PinMode::Kind::Floating);
    }
}

// The servo pulses stop from the first reading to the end of the temperature report (the
// servo outputs hold their levels) and start again after it.
TEST(Climate, ServoPulsesPauseDuringTheReadings) {
    Car car = buffered();
    cartest::PinProbe probe(car, kServoPins);
    cartest::call_main(car, "Delay_ms", {60});  // a few servo frames
    car.watch("TIM_Cmd");
    car.watch("USART_SendData");
    car.watch("Get_TempRH");
    cartest::call_main(car, "Display_Dht11", {}, 4_s);
    cartest::call_main(car, "Delay_ms", {100}, 1_s);

    std::vector<Hit> tim2;
    for (const Hit& h : car.hits("TIM_Cmd"))
        if (h.r[0] == kTim2) tim2.push_back(h);
    ASSERT_EQ(tim2.size(), 2u);
    EXPECT_EQ(tim2[0].r[1], 0u);  // stopped
    EXPECT_EQ(tim2[1].r[1], 1u);  // started
    const auto& readings = car.hits("Get_TempRH");
    const auto& writes = car.hits("USART_SendData");
    ASSERT_EQ(readings.size(), 2u);
    ASSERT_EQ(writes.size(), 10u);
    EXPECT_LT(tim2[0].when, readings[0].when);
    EXPECT_GT(tim2[1].when, writes[9].when);
    EXPECT_GT(seconds_between(car, tim2[0].when, tim2[1].when), 1.25);

    for (const auto& pin : kServoPins) {
        SCOPED_TRACE(pin);
        int before = 0, during = 0, after = 0;
        for (const auto& e : probe.edges(pin)) {
            if (e.when < tim2[0].when) ++before;
            else if (e.when < tim2[1].when) ++during;
            else ++after;
        }
        EXPECT_EQ(during, 0);
        // Two edges per 20 ms frame resume: at least four pulses in the 1 s + 100 ms after.
        EXPECT_GE(after, 8);
        EXPECT_GE(before, 2);
    }
}

// Mode 6, selected over the link: from the pass that takes the command on, each pass
// sends its distance report, then the humidity and the temperature report.
TEST(Climate, Mode6ReportsEveryPass) {
    Car car = buffered();
    car.set_dht(40, 21);
    car.watch("Communication_Decode");
    car.send_frame(0x13, 6, 0);
    ASSERT_TRUE(car.run_until([](Car& c) { return c.hit_count("Communication_Decode") > 0; }, 8_s, 1_ms));
    const sim::Cycles decoded = car.hits("Communication_Decode")[0].when;
    auto since = [decoded](Car& c) {
        std::vector<sim::board::LinkFrame> out;
        for (const auto& f : c.frames())
            if (f.first > decoded) out.push_back(f);
        return out;
    };
    ASSERT_TRUE(car.run_until([&](Car& c) { return since(c).size() >= 6; }, 8_s, 1_ms));
    const auto frames = since(car);
    const std::uint8_t types[6] = {0x03, 0x3D, 0x3F, 0x03, 0x3D, 0x3F};
    const std::uint8_t values[6] = {0, 40, 21, 0, 40, 21};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(frames[k].type, types[k]) << "frame " << k;
        if (types[k] != 0x03) {
            EXPECT_EQ(frames[k].value, values[k]) << "frame " << k;
        }
    }
    EXPECT_EQ(car.read_i32("Cruising_Flag"), 6);
}
