// The serial command link on USART1: its settings, the report frames it carries out at
// 9600 baud 8N1 as the peer decodes them, and that nothing is taken in before the link is
// configured at the end of the start-up.
#include <gtest/gtest.h>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using namespace cartest;

namespace {

class Link : public testing::TestWithParam<Build> {};

TEST_P(Link, PortSettings) {
    Car car = booted(GetParam());
    // 72 MHz / 9600 = 7500: mantissa 468, fraction 12.
    EXPECT_EQ(car.read32(reg::USART1 + reg::UBRR), 7500u);
    // Enabled, transmitter and receiver on, receive interrupt on, 8 bits, no parity.
    EXPECT_EQ(car.read32(reg::USART1 + reg::UCR1), 0x202Cu);
    EXPECT_EQ(car.read32(reg::USART1 + 0x10) & 0x3000u, 0u) << "one stop bit";
    EXPECT_EQ(car.read32(reg::USART1 + 0x14), 0u) << "no flow control";
}

// The reports go out as UART characters the peer reads at 9600 baud: ten bits of 104.2 us,
// no framing error, in the report frame's shape.
TEST_P(Link, ReportsReachThePeer) {
    Car car = booted(GetParam());
    car.set_distance_mm(1000);
    if (GetParam() == Build::Direct) car.send_frame(0x13, 5, 0);  // the distance report mode
    car.clear_received();
    ASSERT_TRUE(car.wait_frames(2, 6_s));
    EXPECT_EQ(car.framing_errors(), 0u);
    for (const auto& f : car.frames()) {
        EXPECT_EQ(f.type, 0x03);
        EXPECT_EQ(f.command, 0x00);
    }
    const auto& bytes = car.received();
    ASSERT_GE(bytes.size(), 5u);
    for (const auto& b : bytes) {
        // Start bit to the middle of the stop bit: 9.5 bit times.
        EXPECT_NEAR((car.time_at(b.end).seconds() - car.time_at(b.start).seconds()) * 1e6, 9.5 * 1e6 / 9600, 2.0);
    }
}

// Bytes on the line before the link is set up (during the loader) are not taken in; the
// first frame after it is.
TEST_P(Link, NothingIsReceivedBeforeTheLinkIsUp) {
    Car car = at_loader(GetParam());
    car.watch("Communication_Decode");
    car.send_frame(0x00, 1, 0);
    car.boot();
    car.run_for(GetParam() == Build::Buffered ? 7_s : 100_ms);
    EXPECT_EQ(car.hit_count("Communication_Decode"), 0u);
    EXPECT_EQ(direction_pins(car), "0000");
    car.send_frame(0x00, 1, 0);
    ASSERT_TRUE(car.run_until([](Car& c) { return c.hit_count("Communication_Decode") == 1; },
                              GetParam() == Build::Buffered ? 8_s : 100_ms, 1_ms));
    EXPECT_EQ(direction_pins(car), "1010");
}

INSTANTIATE_TEST_SUITE_P(Car, Link, kBothBuilds, build_name);

}  // namespace
