// The ranging module, the digital sensors, the light and the DHT11 against what their
// datasheets put on the wire, driven by scripted triggers and a scripted host.
#include <gtest/gtest.h>

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "board/bench.hpp"
#include "board/sensors.hpp"
#include "test_board_fixture.hpp"

using namespace sim;
using namespace sim::time_literals;
using namespace sim::board;
using boardtest::Log;
using boardtest::Probe;

namespace {

constexpr int kTrig = net_id('C', 4), kEcho = net_id('C', 5);

struct RangingRig {
    Bench b;
    Log log;
    Ultrasonic& u = b.add<Ultrasonic>("ultrasonic", kTrig, kEcho);
    int trig;
    Probe echo{b, kEcho};
    RangingRig() {
        trig = b.slot(kTrig);
        b.drive(kTrig, trig, Drive::Low);
        b.circuit.listener = &log;
        u.attach(0);
    }
    RangingRig(const RangingRig& o) : b(o.b), u(b.part(o.u)), trig(o.trig), echo(o.echo, b) {
        b.circuit.listener = &log;
    }
    // A trigger pulse; returns the cycle of its falling edge.
    Cycles trigger(sim::Duration width = 12_us) {
        b.drive(kTrig, trig, Drive::High);
        b.wait(width);
        b.drive(kTrig, trig, Drive::Low);
        return b.now;
    }
};

}  // namespace

TEST(Ultrasonic, EchoLastsTheRoundTripAtTheSpeedOfSoundAfterTheStartDelay) {
    struct Case {
        double mm, echo_us;
    };
    const Case cases[] = {{1000, 5830.90}, {100, 583.09}, {20, 116.62}, {4000, 23323.62}};
    for (const Case& c : cases) {
        RangingRig r;
        r.u.set_distance_mm(c.mm);
        Cycles fell = r.trigger();
        r.b.wait(60_ms);
        ASSERT_EQ(r.echo.edges.size(), 2u) << c.mm;
        EXPECT_TRUE(r.echo.edges[0].level);
        EXPECT_NEAR(Bench::to_us(r.echo.edges[0].when - fell), r.u.start_delay.seconds() * 1e6, 0.02);
        EXPECT_NEAR(Bench::to_us(r.echo.edges[1].when - r.echo.edges[0].when), c.echo_us, 0.02) << c.mm;
        EXPECT_FALSE(r.b.nets.level(kEcho));
    }
}

TEST(Ultrasonic, TriggersTooShortOrDuringAMeasurementAreIgnored) {
    RangingRig r;
    r.u.set_distance_mm(500);
    r.trigger(9900_ns);
    r.b.wait(10_ms);
    EXPECT_TRUE(r.echo.edges.empty()) << "under 10 us is no trigger";
    EXPECT_EQ(r.u.short_triggers(), 1u);

    r.trigger(10_us);
    r.b.wait(1_ms);  // echo under way (2915 us)
    r.trigger(12_us);
    r.b.wait(10_ms);
    EXPECT_EQ(r.echo.edges.size(), 2u) << "one echo for the two triggers";
    EXPECT_EQ(r.u.triggers(), 1u);
    EXPECT_EQ(r.u.busy_triggers(), 1u);

    r.trigger();  // after the echo ended: measured again
    r.b.wait(10_ms);
    EXPECT_EQ(r.echo.edges.size(), 4u);
}

TEST(Ultrasonic, WithNoObjectTheEchoLasts38ms) {
    RangingRig r;
    r.u.set_no_object();
    r.trigger();
    r.b.wait(50_ms);
    ASSERT_EQ(r.echo.edges.size(), 2u);
    EXPECT_NEAR(Bench::to_us(r.echo.edges[1].when - r.echo.edges[0].when), 38000, 0.02);
}

TEST(Ultrasonic, Faults) {
    {
        RangingRig r;
        r.u.set_fault(Ultrasonic::Fault::NoEcho, r.b.now);
        r.trigger();
        r.b.wait(100_ms);
        EXPECT_TRUE(r.echo.edges.empty());
        EXPECT_EQ(r.u.triggers(), 1u) << "the trigger was seen, no echo came";
        r.u.set_fault(Ultrasonic::Fault::None, r.b.now);
        r.trigger();
        r.b.wait(10_ms);
        EXPECT_EQ(r.echo.edges.size(), 2u) << "measures again once the fault is cleared";
    }
    {
        RangingRig r;
        r.u.set_fault(Ultrasonic::Fault::StuckHigh, r.b.now);
        EXPECT_TRUE(r.b.nets.level(kEcho));
        r.trigger();
        r.b.wait(100_ms);
        EXPECT_TRUE(r.b.nets.level(kEcho));
        EXPECT_EQ(r.echo.edges.size(), 1u);
        r.u.set_fault(Ultrasonic::Fault::None, r.b.now);
        EXPECT_FALSE(r.b.nets.level(kEcho));
    }
    {
        // A fault that strikes in the middle of an echo: "no echo" ends it low at once, and
        // the pulse does not come back when the fault is cleared.
        RangingRig r;
        r.u.set_distance_mm(1000);
        r.trigger();
        r.b.wait(1_ms);
        ASSERT_TRUE(r.b.nets.level(kEcho));
        r.u.set_fault(Ultrasonic::Fault::NoEcho, r.b.now);
        EXPECT_FALSE(r.b.nets.level(kEcho));
        r.u.set_fault(Ultrasonic::Fault::None, r.b.now);
        r.b.wait(20_ms);
        EXPECT_EQ(r.echo.edges.size(), 2u);
        r.trigger();
        r.b.wait(20_ms);
        EXPECT_EQ(r.echo.edges.size(), 4u) << "the next trigger is not taken as one during a measurement";
    }
}

TEST(Ultrasonic, ACopyTakenBetweenTriggerAndEchoRunsOnItsOwn) {
    RangingRig a;
    a.u.set_distance_mm(100);
    a.trigger();
    a.b.wait(100_us);  // before the echo rises
    RangingRig c(a);
    c.u.set_fault(Ultrasonic::Fault::NoEcho, c.b.now);
    a.b.wait(5_ms);
    c.b.wait(5_ms);
    EXPECT_EQ(a.echo.edges.size(), 2u);
    EXPECT_TRUE(c.echo.edges.empty());
    c.u.set_fault(Ultrasonic::Fault::None, c.b.now);
    c.u.set_distance_mm(1000);
    c.trigger();
    c.b.wait(10_ms);
    ASSERT_EQ(c.echo.edges.size(), 2u);
    EXPECT_NEAR(Bench::to_us(c.echo.edges[1].when - c.echo.edges[0].when), 5830.90, 0.02);
    EXPECT_EQ(a.echo.edges.size(), 2u);
}

// ---------------------------------------------------------------- digital sensors, light

TEST(DigitalSensor, DrivenHighDrivenLowOrLeftToTheInputsPull) {
    struct Case {
        DigitalSensor::Output out;
        Drive chip_pull;
        bool level, floating;
    };
    const Case cases[] = {
        {DigitalSensor::Output::High, Drive::PullDown, true, false},
        {DigitalSensor::Output::Low, Drive::PullUp, false, false},
        {DigitalSensor::Output::High, Drive::None, true, false},
        {DigitalSensor::Output::NotConnected, Drive::PullUp, true, false},
        {DigitalSensor::Output::NotConnected, Drive::PullDown, false, false},
        {DigitalSensor::Output::NotConnected, Drive::None, false, true},
    };
    for (const Case& c : cases) {
        for (int net : {net_id('C', 1), net_id('C', 2), net_id('C', 3), net_id('C', 10), net_id('C', 11)}) {
            Bench b;
            int chip = b.slot(net);
            b.drive(net, chip, c.chip_pull);
            DigitalSensor& s = b.add<DigitalSensor>("infrared", net);
            s.attach(0);
            s.set(c.out, 0);
            EXPECT_EQ(b.nets.level(net), c.level) << output_name(c.out) << " on " << net_name(net);
            EXPECT_EQ(b.nets.floating(net), c.floating) << output_name(c.out) << " on " << net_name(net);
            EXPECT_TRUE(b.nets.fights().empty());
        }
    }
    // Switching between the outputs moves the pin with it.
    Bench b;
    int chip = b.slot(net_id('C', 1));
    b.drive(net_id('C', 1), chip, Drive::PullUp);
    DigitalSensor& s = b.add<DigitalSensor>("infrared", net_id('C', 1));
    s.attach(0);
    Probe p(b, net_id('C', 1));
    s.set(DigitalSensor::Output::Low, 10);
    s.set(DigitalSensor::Output::NotConnected, 20);
    s.set(DigitalSensor::Output::High, 30);
    ASSERT_EQ(p.edges.size(), 2u) << "not connected and high both read high here";
    EXPECT_EQ(p.edges[0].when, 10u);
    EXPECT_EQ(p.edges[1].when, 20u);
}

TEST(Light, OnWhileItsPinIsHighAndReportedOnceSettled) {
    Bench b;
    Log log;
    const int pc0 = net_id('C', 0);
    int chip = b.slot(pc0);
    b.drive(pc0, chip, Drive::Low);
    Light& l = b.add<Light>("light", pc0);
    b.circuit.listener = &log;
    l.attach(0);
    EXPECT_FALSE(l.on());
    b.wait(5_ms);
    b.drive(pc0, chip, Drive::High);
    EXPECT_TRUE(l.on());
    EXPECT_EQ(log.lines, (std::vector<std::string>{"light: on"}));
    // Flicker every 20 us for a while (a sensor answering on the same line): the lamp follows
    // the pin; the first change out of a steady state is reported at once, the rest once the
    // pin has settled, with its final state.
    b.wait(5_ms);
    for (int i = 0; i < 20; ++i) {
        b.drive(pc0, chip, i % 2 ? Drive::High : Drive::Low);
        EXPECT_EQ(l.on(), i % 2 == 1);
        b.wait(20_us);
    }
    EXPECT_EQ(log.lines, (std::vector<std::string>{"light: on", "light: off"}));
    b.wait(2_ms);
    EXPECT_EQ(log.lines, (std::vector<std::string>{"light: on", "light: off", "light: on"}));
    EXPECT_EQ(l.switches(), 21u);
    // A flicker that ends low is reported low, once.
    for (int i = 0; i < 6; ++i) {
        b.drive(pc0, chip, i % 2 ? Drive::High : Drive::Low);
        b.wait(10_us);
    }
    b.drive(pc0, chip, Drive::Low);
    b.wait(5_ms);
    EXPECT_EQ(log.lines.size(), 4u);
    EXPECT_EQ(log.lines.back(), "light: off");
    EXPECT_FALSE(l.on());
}

// ---------------------------------------------------------------- DHT11

namespace {

constexpr int kDht = net_id('C', 0);

struct DhtRig {
    Bench b;
    Log log;
    Dht11& d = b.add<Dht11>("dht11", kDht);
    int host;
    Probe line{b, kDht};
    DhtRig() {
        b.circuit.listener = &log;
        d.attach(0, true);
        host = b.slot(kDht);
        b.wait(1_ms);
    }
    DhtRig(const DhtRig& o) : b(o.b), d(b.part(o.d)), host(o.host), line(o.line, b) {
        b.circuit.listener = &log;
    }
    // The datasheet's start signal: the host pulls the line low, then lets the pull-up take
    // it high and waits for the answer. Returns the index of the host's rising edge.
    std::size_t start(sim::Duration low = 20_ms) {
        b.drive(kDht, host, Drive::OpenDrainLow);
        b.wait(low);
        b.drive(kDht, host, Drive::None);
        return line.edges.size() - 1;
    }
    // Decodes the 40 bits of an answer from the edges, by the length of each high phase.
    // Empty when the answer is not complete.
    std::vector<std::uint8_t> decode(std::size_t rise) const {
        std::vector<double> ph = line.phases_us(rise);
        // ph[0] response delay (high), ph[1] 80 low, ph[2] 80 high, then low/high per bit,
        // then the closing 50 us low.
        if (ph.size() < 3 + 80 + 1) return {};
        std::vector<std::uint8_t> bytes(5);
        for (int bit = 0; bit < 40; ++bit)
            if (ph[4 + 2 * bit] > 50) bytes[bit / 8] |= std::uint8_t(0x80 >> (bit % 8));
        return bytes;
    }
};

}  // namespace

TEST(Dht11, AnswersTheStartSignalWithItsDatasheetTiming) {
    DhtRig r;
    r.d.set_reading(0x2D, 0x17);
    std::size_t rise = r.start();
    r.b.wait(6_ms);
    std::vector<double> ph = r.line.phases_us(rise);
    ASSERT_EQ(ph.size(), 3u + 80u + 1u);
    EXPECT_NEAR(ph[0], r.d.response_delay.seconds() * 1e6, 0.01);
    EXPECT_GE(ph[0], 20.0);
    EXPECT_LE(ph[0], 40.0);
    EXPECT_NEAR(ph[1], 80, 0.01) << "response low";
    EXPECT_NEAR(ph[2], 80, 0.01) << "response high";
    const std::array<std::uint8_t, 5> want = {0x2D, 0x00, 0x17, 0x00, 0x44};
    for (int bit = 0; bit < 40; ++bit) {
        const bool one = (want[bit / 8] >> (7 - bit % 8)) & 1;
        EXPECT_NEAR(ph[3 + 2 * bit], 50, 0.01) << "low lead-in of bit " << bit;
        const double high = ph[4 + 2 * bit];
        if (one) EXPECT_NEAR(high, 70, 0.01) << "bit " << bit;
        else EXPECT_TRUE(high >= 26 && high <= 28) << "bit " << bit << ": " << high;
    }
    EXPECT_NEAR(ph.back(), 50, 0.01) << "closing low";
    EXPECT_TRUE(r.b.nets.level(kDht)) << "released to the pull-up";
    EXPECT_FALSE(r.d.answering());
    EXPECT_EQ(r.d.answers(), 1u);
}

TEST(Dht11, SendsTheReadingWithItsChecksum) {
    struct Case {
        std::uint8_t hum, temp, hum_frac, temp_frac;
        bool checksum_ok;
        std::array<std::uint8_t, 5> frame;
    };
    const Case cases[] = {
        {0x2D, 0x17, 0, 0, true, {0x2D, 0x00, 0x17, 0x00, 0x44}},
        {0x2D, 0x18, 0, 0, false, {0x2D, 0x00, 0x18, 0x00, 0x46}},
        {0, 0, 0, 0, true, {0, 0, 0, 0, 0}},
        {0xFF, 0xFF, 0xFF, 0xFF, true, {0xFF, 0xFF, 0xFF, 0xFF, 0xFC}},  // the sum keeps 8 bits
        {90, 50, 3, 7, true, {90, 3, 50, 7, 150}},
    };
    for (const Case& c : cases) {
        DhtRig r;
        r.d.set_reading(c.hum, c.temp, c.hum_frac, c.temp_frac);
        r.d.set_checksum_correct(c.checksum_ok);
        std::size_t rise = r.start();
        r.b.wait(6_ms);
        std::vector<std::uint8_t> got = r.decode(rise);
        EXPECT_EQ(got, std::vector<std::uint8_t>(c.frame.begin(), c.frame.end())) << int(c.hum) << "/" << int(c.temp);
    }
}

TEST(Dht11, StartSignalsUnder18msAndTheHostDuringAnAnswerAreIgnored) {
    DhtRig r;
    const std::size_t before = r.line.edges.size();
    r.start(17900_us);
    r.b.wait(6_ms);
    EXPECT_EQ(r.line.edges.size(), before + 2) << "only the host's own low";
    EXPECT_EQ(r.d.short_starts(), 1u);
    EXPECT_EQ(r.d.answers(), 0u);

    r.d.set_reading(11, 22);
    std::size_t rise = r.start(18_ms);
    r.b.wait(500_us);
    // The host pulses the line low during the answer: not a new start signal, and the
    // reading taken at the start is what the rest of the answer carries.
    r.d.set_reading(99, 99);
    r.b.drive(kDht, r.host, Drive::OpenDrainLow);
    r.b.wait(20_us);
    r.b.drive(kDht, r.host, Drive::None);
    r.b.wait(6_ms);
    EXPECT_EQ(r.d.answers(), 1u);
    EXPECT_FALSE(r.d.answering());
    EXPECT_TRUE(r.b.nets.level(kDht));
    (void)rise;
    // And it answers the next start with the new reading.
    std::size_t rise2 = r.start();
    r.b.wait(6_ms);
    EXPECT_EQ(r.decode(rise2), (std::vector<std::uint8_t>{99, 0, 99, 0, 198}));
}

TEST(Dht11, Faults) {
    {
        DhtRig r;
        r.d.set_fault(Dht11::Fault::Silent);
        std::size_t rise = r.start();
        r.b.wait(10_ms);
        EXPECT_EQ(r.line.edges.size(), rise + 1) << "nothing after the start signal";
        EXPECT_TRUE(r.b.nets.level(kDht));
        EXPECT_EQ(r.log.count("silent"), 1u);
    }
    for (int stop_after : {0, 1, 20, 39}) {
        DhtRig r;
        r.d.set_fault(Dht11::Fault::StopsMidAnswer, stop_after);
        std::size_t rise = r.start();
        r.b.wait(10_ms);
        // The response delay and the 80 us low, then the 80 us high and a low and a high per
        // complete bit; the line is then let go and stays high.
        EXPECT_EQ(r.line.phases_us(rise).size(), 2u + 2u * unsigned(stop_after)) << stop_after;
        EXPECT_TRUE(r.b.nets.level(kDht));
        EXPECT_FALSE(r.d.answering());
        // The sensor answers the next start in full once the fault is gone.
        r.d.set_fault(Dht11::Fault::None);
        std::size_t rise2 = r.start();
        r.b.wait(6_ms);
        EXPECT_EQ(r.decode(rise2).size(), 5u);
    }
}

TEST(Dht11, ACopyTakenMidAnswerFinishesOnItsOwn) {
    DhtRig a;
    a.d.set_reading(0x2D, 0x17);
    std::size_t rise = a.start();
    a.b.wait(1500_us);  // about 16 bits in
    ASSERT_TRUE(a.d.answering());
    DhtRig c(a);
    a.b.wait(5_ms);
    c.b.wait(5_ms);
    const std::vector<std::uint8_t> want = {0x2D, 0x00, 0x17, 0x00, 0x44};
    EXPECT_EQ(a.decode(rise), want);
    EXPECT_EQ(c.decode(rise), want);
    EXPECT_EQ(a.line.edges.size(), c.line.edges.size());
    // Afterwards each answers its own reading.
    c.d.set_reading(50, 30);
    std::size_t ra = a.start(), rc = c.start();
    a.b.wait(6_ms);
    c.b.wait(6_ms);
    EXPECT_EQ(a.decode(ra), want);
    EXPECT_EQ(c.decode(rc), (std::vector<std::uint8_t>{50, 0, 30, 0, 80}));
}

// A host that ends its start signal by driving the line high for 35 us, then releases it
// and samples it once, then samples each bit 35 us after its rise.
namespace {

struct CarHost {
    DhtRig& r;
    sim::Duration step = 250_ns;  // how finely the busy waits poll the pin
    bool read() const { return r.b.nets.level(kDht); }
    void wait_while(bool level) {
        for (int i = 0; i < 4000 && read() == level; ++i) r.b.wait(step);
    }
    // Returns the five bytes, or nothing when the single sample after the release read high.
    std::optional<std::array<std::uint8_t, 5>> reading() {
        r.b.drive(kDht, r.host, Drive::Low);
        r.b.wait(20_ms);
        r.b.drive(kDht, r.host, Drive::High);
        r.b.wait(35_us);
        r.b.drive(kDht, r.host, Drive::None);
        if (read()) return std::nullopt;
        wait_while(false);
        wait_while(true);
        std::array<std::uint8_t, 5> out{};
        for (auto& byte : out)
            for (int bit = 0; bit < 8; ++bit) {
                wait_while(false);
                r.b.wait(35_us);
                byte = std::uint8_t(byte << 1 | (read() ? 1 : 0));
                wait_while(true);
            }
        return out;
    }
};

}  // namespace

TEST(Dht11, AHostDrivingTheLineHighFindsTheAnswerOnlyWithinItsHighPhase) {
    struct Case {
        sim::Duration response;
        bool answered;
    };
    // The datasheet lets the sensor answer 20 to 40 us after the rise. One that begins inside
    // the host's 35 us of driving high pulls against it for the rest of them (the net reports
    // the fight) and is found low at the single sample; one that begins later is not seen.
    for (Case c : {Case{20_us, true}, Case{30_us, true}, Case{34_us, true}, Case{40_us, false}}) {
        DhtRig r;
        r.d.response_delay = c.response;
        r.d.set_reading(0x2D, 0x17);
        CarHost host{r};
        auto got = host.reading();
        EXPECT_EQ(got.has_value(), c.answered) << c.response;
        if (got) {
            EXPECT_EQ(*got, (std::array<std::uint8_t, 5>{0x2D, 0x00, 0x17, 0x00, 0x44})) << c.response;
            ASSERT_EQ(r.b.nets.fights().size(), 1u) << c.response;
            EXPECT_NEAR(Bench::to_us(r.b.nets.fights()[0].when) - 21000, c.response.seconds() * 1e6, 0.01) << "at the answer's first low";
        } else {
            EXPECT_TRUE(r.b.nets.fights().empty());
        }
        r.b.wait(6_ms);
        EXPECT_FALSE(r.d.answering());
    }
}

// PC0 as the car has it: the sensor with its pull-up and the light on one line. A reading
// switches the lamp off for the start signal and back on; the answer's flicker is not
// reported bit by bit.
TEST(Light, SharesItsPinWithTheSensorWithoutReportingEveryBit) {
    DhtRig r;
    Light& l = r.b.add<Light>("light", kDht);
    r.b.circuit.listener = &r.log;
    l.attach(r.b.now);
    EXPECT_TRUE(l.on()) << "the pull-up holds the line high while nobody drives it";
    r.b.wait(5_ms);
    CarHost host{r};
    ASSERT_TRUE(host.reading().has_value());
    r.b.drive(kDht, r.host, Drive::High);  // the host then drives the line high
    r.b.wait(5_ms);
    std::vector<std::string> lamp;
    for (auto& line : r.log.lines)
        if (line.rfind("light: ", 0) == 0) lamp.push_back(line);
    EXPECT_EQ(lamp, (std::vector<std::string>{"light: off", "light: on"}));
    EXPECT_GT(l.switches(), 80u) << "the pin itself went up and down with every bit";
    EXPECT_TRUE(l.on());
}

// A board of several devices copied in the middle of their work: the sensor answering, the
// lamp waiting to settle, an echo under way. Each board then runs on its own.
TEST(Board, ACopiedBenchRunsItsDevicesOnItsOwn) {
    struct Board {
        Bench b;
        Log log;
        Dht11& d = b.add<Dht11>("dht11", kDht);
        Light& l = b.add<Light>("light", kDht);
        Ultrasonic& u = b.add<Ultrasonic>("ultrasonic", kTrig, kEcho);
        int host, trig;
        Probe echo{b, kEcho};
        Board() {
            b.circuit.listener = &log;
            d.attach(0, true);
            l.attach(0);
            u.attach(0);
            host = b.slot(kDht);
            trig = b.slot(kTrig);
            b.wait(5_ms);
        }
        Board(const Board& o)
            : b(o.b), d(b.part(o.d)), l(b.part(o.l)), u(b.part(o.u)), host(o.host), trig(o.trig), echo(o.echo, b) {
            b.circuit.listener = &log;
        }
    };
    Board a;
    a.u.set_distance_mm(300);
    a.b.drive(kTrig, a.trig, Drive::High);
    a.b.wait(12_us);
    a.b.drive(kTrig, a.trig, Drive::Low);
    a.b.drive(kDht, a.host, Drive::OpenDrainLow);
    a.b.wait(20_ms);  // the echo (1749 us) is over; start the next one with the answer
    a.b.drive(kTrig, a.trig, Drive::High);
    a.b.wait(12_us);
    a.b.drive(kTrig, a.trig, Drive::Low);
    a.b.drive(kDht, a.host, Drive::None);
    a.b.wait(1_ms);
    ASSERT_TRUE(a.d.answering());
    ASSERT_TRUE(a.b.nets.level(kEcho));
    Board c(a);
    c.u.set_fault(Ultrasonic::Fault::StuckHigh, c.b.now);
    // The copy's host takes the line low right after the answer: the lamp's report of it
    // waits for the line to settle, on the copy's own schedule.
    for (int i = 0; i < 1000 && c.d.answering(); ++i) c.b.wait(5_us);
    c.b.wait(100_us);
    c.b.drive(kDht, c.host, Drive::OpenDrainLow);
    c.b.wait(10_ms);
    a.b.wait(10_ms);
    EXPECT_EQ(a.d.answers(), 1u);
    EXPECT_EQ(c.d.answers(), 1u);
    EXPECT_FALSE(a.d.answering());
    EXPECT_FALSE(c.d.answering());
    EXPECT_EQ(a.log.count("dht11: answered"), 1u);
    EXPECT_EQ(c.log.count("dht11: answered"), 1u);
    EXPECT_EQ(a.log.count("light: off"), 1u) << "the start signal only";
    EXPECT_EQ(a.log.count("light: on"), 1u) << "the answer's flicker is no switch";
    EXPECT_EQ(c.log.count("light: off"), 1u) << "the copy's own low, once settled";
    EXPECT_EQ(c.log.count("light: on"), 0u);
    EXPECT_FALSE(c.l.on());
    EXPECT_TRUE(a.l.on());
    EXPECT_FALSE(a.b.nets.level(kEcho));
    EXPECT_TRUE(c.b.nets.level(kEcho));
    EXPECT_EQ(a.echo.edges.size(), 4u);
    EXPECT_EQ(c.echo.edges.size(), 3u) << "the copy's echo stays up";
    EXPECT_EQ(a.log.count("stuck high"), 0u);
}
