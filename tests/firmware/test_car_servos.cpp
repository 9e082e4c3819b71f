// The servo pulses that the 180 kHz tick interrupt makes on PA7, PB0, PB1, PA6, PA2 and PA3,
// measured on the pins: widths for the angles, the common rise 2.78 ms into each 20 ms
// frame, entries 4 and 5, and an angle changed while its pulse is high.
#include <gtest/gtest.h>

#include <cmath>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using namespace cartest;

namespace {

// Servo pin of each Angle entry (4 and 5 have none).
const std::vector<std::pair<int, std::string>> kServoPins = {{0, "PA7"}, {1, "PB0"}, {2, "PB1"},
                                                             {3, "PA6"}, {6, "PA2"}, {7, "PA3"}};
const std::vector<std::string> kAllServoPins = {"PA7", "PB0", "PB1", "PA6", "PA2", "PA3"};

constexpr double kTickUs = 400.0 / 72.0;  // one TIM2 update: 50/9 us

std::string tick_counter(Car& car) { return car.has_symbol("pwmcount") ? "pwmcount" : "_ZL8pwmcount"; }

class Servos : public testing::TestWithParam<Build> {};

TEST_P(Servos, PulseWidthsForTheAngles) {
    Car car = booted(GetParam());
    car.write_bytes("Angle", {0, 90, 180, 255, 10, 20, 45, 135});
    car.run_for(25_ms);  // one whole frame with the new angles
    PinProbe probe(car, kAllServoPins);
    car.run_for(61_ms);
    const std::vector<std::uint8_t> angles = car.read_bytes("Angle", 8);
    for (const auto& [entry, pin] : kServoPins) {
        SCOPED_TRACE(pin);
        const double nominal = (2.0 * angles[std::size_t(entry)] + 90.0) * kTickUs;  // 500 us at 0, 2500 at 180
        const auto widths = probe.high_widths_us(pin);
        ASSERT_GE(widths.size(), 2u);
        for (double w : widths) EXPECT_NEAR(w, nominal, 1.5);
        const auto rises = probe.rises(pin);
        for (std::size_t k = 1; k < rises.size(); ++k)
            EXPECT_NEAR((car.time_at(rises[k]).seconds() - car.time_at(rises[k - 1]).seconds()) * 1e6, 20000.0, 1.0);
    }
    // The servo models read the same.
    EXPECT_NEAR(car.servo(0).width_us(), 500.0, 1.5);
    EXPECT_NEAR(car.servo(1).width_us(), 1500.0, 1.5);
    EXPECT_NEAR(car.servo(2).width_us(), 2500.0, 1.5);
    EXPECT_NEAR(car.servo(3).width_us(), 3333.3, 1.5);
    EXPECT_NEAR(car.servo(2).angle().value_or(-1), 180.0, 0.2);
}

// All six rise together when the tick count becomes 500, and the first rise comes 500
// ticks (2.78 ms) after the timer starts.
TEST_P(Servos, AllRiseTogetherAtTick500) {
    Car car = at_loader(GetParam());
    car.watch("TIM2_PWM_Init");
    std::vector<std::uint32_t> count_at_rise;
    const std::string counter = tick_counter(car);
    car.on_symbol("GPIO_SetBits", [&count_at_rise, counter](Car& c, const sim::harness::Hit& h) {
        if (h.r[0] == reg::GPIOA && h.r[1] == (1u << 6)) count_at_rise.push_back(c.read_u16(counter));
        return false;
    });
    PinProbe probe(car, kAllServoPins);
    car.boot();
    car.run_for(45_ms);
    ASSERT_EQ(car.hit_count("TIM2_PWM_Init"), 1u);
    const double started = car.hits("TIM2_PWM_Init")[0].time.seconds();
    const auto first = probe.rises("PA6");
    ASSERT_GE(first.size(), 3u);
    EXPECT_NEAR((car.time_at(first[0]).seconds() - started) * 1e6, 500 * kTickUs, 20.0);
    for (std::size_t k = 0; k < first.size(); ++k) {
        for (const auto& pin : kAllServoPins) {
            const auto rises = probe.rises(pin);
            ASSERT_EQ(rises.size(), first.size()) << pin;
            const double lag_us = (car.time_at(rises[k]).seconds() - car.time_at(first[k]).seconds()) * 1e6;
            EXPECT_GE(lag_us, 0.0) << pin;  // PA6 is set first
            EXPECT_LT(lag_us, 2.0) << pin;
        }
    }
    EXPECT_EQ(count_at_rise, std::vector<std::uint32_t>(first.size(), 500u));
    car.clear_hooks();
}

// Entries 4 and 5 are stored but drive nothing: one frame has exactly the six rises and
// the six falls of the servo pins, whatever those two hold.
TEST_P(Servos, EntriesFourAndFiveDriveNothing) {
    Car car = booted(GetParam());
    car.write_bytes("Angle", {30, 40, 50, 60, 5, 15, 70, 80});  // 4 and 5 end at ticks 600 and 620
    car.run_for(25_ms);
    watch_pin_calls(car);
    car.run_for(20_ms);
    std::vector<PinCall> sets, resets;
    for (const auto& c : pin_calls(car)) {
        if (c.port != 'A' && c.port != 'B') continue;
        (c.set ? sets : resets).push_back(c);
    }
    const std::vector<PinCall> rise = {set_pin('A', 6), set_pin('A', 7), set_pin('B', 0),
                                       set_pin('B', 1), set_pin('A', 2), set_pin('A', 3)};
    // Falls in the order of their end ticks: 650, 670, 690, 710, 730, 750.
    const std::vector<PinCall> fall = {reset_pin('A', 7), reset_pin('B', 0), reset_pin('B', 1),
                                       reset_pin('A', 6), reset_pin('A', 2), reset_pin('A', 3)};
    EXPECT_EQ(sets, rise);
    EXPECT_EQ(resets, fall);
    car.clear_hooks();
}

// An angle changed while its pulse is high: an end tick still ahead ends this pulse there;
// one already passed leaves the pin high until it comes round in the next frame.
TEST_P(Servos, AngleChangedDuringItsPulse) {
    struct Row {
        const char* what;
        std::uint8_t from, to;
        unsigned at_count;    // write when the tick count is here (pulse high since 500)
        double width_us;      // of the pulse in progress
    };
    const Row rows[] = {
        {"raised, end ahead", 0, 90, 560, (770 - 500) * kTickUs},
        {"lowered, end ahead", 90, 45, 600, (680 - 500) * kTickUs},
        {"lowered past the end", 90, 0, 700, (3600 - 500 + 590) * kTickUs},  // 20 ms + 500 us
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Car car = booted(GetParam());
        car.write_u8("Angle", r.from, 0);
        car.run_for(25_ms);
        const std::string counter = tick_counter(car);
        auto at_count = [&counter](unsigned from) {
            return [&counter, from](Car& c) {
                const unsigned n = c.read_u16(counter);
                return n >= from && n < from + 10;
            };
        };
        ASSERT_TRUE(car.run_until(at_count(100), 30_ms, 5_us));  // before this frame's rise
        PinProbe probe(car, {"PA7"});
        ASSERT_TRUE(car.run_until(at_count(r.at_count), 30_ms, 5_us));
        ASSERT_TRUE(car.pin("PA7"));
        car.write_u8("Angle", r.to, 0);
        car.run_for(45_ms);
        const auto edges = probe.edges("PA7");
        ASSERT_GE(edges.size(), 4u);
        ASSERT_TRUE(edges[0].level);
        auto us = [&car](const PinProbe::Edge& a, const PinProbe::Edge& b) {
            return (car.time_at(b.when).seconds() - car.time_at(a.when).seconds()) * 1e6;
        };
        EXPECT_NEAR(us(edges[0], edges[1]), r.width_us, 2.0) << "the pulse in progress";
        EXPECT_NEAR(us(edges[2], edges[3]), (2.0 * r.to + 90.0) * kTickUs, 1.5) << "the next pulse";
    }
}

INSTANTIATE_TEST_SUITE_P(Car, Servos, kBothBuilds, build_name);

// A save of the angles lasts over 96 ms. The buffered build runs it in the main loop and the
// pulses go on; the direct build runs it inside the receive interrupt, which holds the
// tick interrupt off: every servo pin keeps its level for the whole save.
TEST(ServosAndEeprom, SaveInTheMainLoopKeepsThePulsesGoing) {
    Car car = booted(Build::Buffered);
    car.run_for(25_ms);
    PinProbe probe(car, kAllServoPins);
    PinProbe bus(car, {"PB6"});
    decode(car, 0x32, 0, 0);
    ASSERT_GE(bus.edges().size(), 100u);
    const double save_ms = (car.time_at(bus.edges().back().when).seconds() - car.time_at(bus.edges().front().when).seconds()) * 1e3;
    EXPECT_GT(save_ms, 80.0);
    for (const auto& pin : kAllServoPins) {
        const auto rises = probe.rises(pin);
        ASSERT_GE(rises.size(), 4u) << pin;
        for (std::size_t k = 1; k < rises.size(); ++k)
            EXPECT_NEAR((car.time_at(rises[k]).seconds() - car.time_at(rises[k - 1]).seconds()) * 1e3, 20.0, 0.01) << pin;
    }
}

TEST(ServosAndEeprom, SaveInTheReceiveInterruptHoldsThePulses) {
    Car car = booted(Build::Direct);
    car.run_for(25_ms);
    PinProbe probe(car, kAllServoPins);
    PinProbe bus(car, {"PB6"});
    car.send_frame(0x32, 0, 0);
    ASSERT_TRUE(car.flush());
    car.run_for(200_ms);
    ASSERT_GE(bus.edges().size(), 100u);
    const sim::Cycles first = bus.edges().front().when, last = bus.edges().back().when;
    // The twelve-millisecond pause after the last byte is still inside the interrupt.
    const sim::Cycles held_until = last + car.machine().cycles_for(sim::Duration::ns(12'000'000));
    EXPECT_GT((car.time_at(last).seconds() - car.time_at(first).seconds()) * 1e3, 80.0);
    for (const auto& e : probe.edges())
        EXPECT_FALSE(e.when > first && e.when < held_until)
            << sim::net_name(e.net) << " changed at " << car.time_at(e.when).seconds() << " s during the save";
    // The frames resume afterwards.
    for (const auto& pin : kAllServoPins) EXPECT_GE(probe.rises(pin).size(), 2u) << pin;
}

}  // namespace
