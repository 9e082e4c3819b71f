// The RS-485 port with one-call initialiser (Kolvane) on the modules board: USART2 on
// PA2/PA3 through the RS-485 transceiver, direction pin PC12. The module has no receive
// handler; the test image's USART2_IRQHandler logs each byte in fixture_rx.
#include "test_mod_board.hpp"

#include <string>
#include <vector>

using namespace sim::time_literals;

namespace {

using namespace modtest;

constexpr std::uint32_t kBaud = 115200;
constexpr sim::Duration kChar = sim::Duration::s(10) / kBaud;  // one character: 10 bits, rounded down to the ps

Car init_car() {
    Car car = booted("kolvane_test", modules_board("PC12"));
    car.call("Kolvane_Init");
    car.run_for(200_us);
    return car;
}

TEST(KolvaneInit, PortAt115200WithReceptionOnAndNoStaleByte) {
    // Bytes from an earlier configuration: one waits in the data register, more leave an
    // overrun. Neither may reach the handler.
    for (std::size_t stale : {std::size_t(1), std::size_t(3)}) {
        SCOPED_TRACE(std::to_string(stale) + " byte(s) waiting");
        Car car = booted("kolvane_test", modules_board("PC12"));
        car.call("USART2_GPIO_Config");
        car.call("USART2_MODE_Config", {kBaud});
        car.rs485_send(byte_run(stale, 0x77));
        car.run_for((stale + 1) * kChar);
        car.watch("USART2_IRQHandler");
        car.call("Kolvane_Init");
        car.run_for(kChar);
        EXPECT_EQ(car.hit_count("USART2_IRQHandler"), 0u) << "nothing left to raise the receive interrupt";
        EXPECT_EQ(car.read_u32("fixture_rx_count"), 0u);
        EXPECT_TRUE(rx_interrupt_enabled(car, kUsart2));

        using K = sim::harness::PinMode::Kind;
        EXPECT_EQ(car.pin_mode("PA2").kind, K::AltPushPull);
        EXPECT_EQ(car.pin_mode("PA3").kind, K::Floating);
        EXPECT_EQ(car.pin_mode("PC12").kind, K::OutputPushPull);
        EXPECT_FALSE(car.pin("PC12"));
        EXPECT_EQ(car.pin_mode("PC2").kind, K::Floating) << "the other port's direction pin is not touched";

        car.rs485_send({0x12, 0x34});
        car.run_for(3 * kChar);
        ASSERT_EQ(car.read_u32("fixture_rx_count"), 2u);
        EXPECT_EQ(car.read_bytes("fixture_rx", 2), (std::vector<std::uint8_t>{0x12, 0x34}));
    }
}

TEST(KolvaneSend, DirectionPinHighExactlyWhileBytesAreOnTheLine) {
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(3), std::size_t(255)}) {
        SCOPED_TRACE("count " + std::to_string(n));
        Car car = init_car();
        check_rs485_send(car, kPC12, byte_run(n, 0xC0));
    }
}

TEST(KolvaneSend, BytesArrivingDuringASendAreNotCollectedButAWaitingOneIsTakenAfter) {
    Car car = booted("kolvane_test", modules_board("PC12"));
    car.call("USART2_GPIO_Config");
    car.call("USART2_MODE_Config", {kBaud});
    car.run_for(200_us);
    car.rs485_send({0x3C});  // waits in the data register: the receive interrupt is off
    car.run_for(2 * kChar);
    EXPECT_EQ(car.read_u32("fixture_rx_count"), 0u);
    car.rs485_send({0x99}, 30_us);  // while the chip drives the bus
    check_rs485_send(car, kPC12, {0x01, 0x02, 0x03});
    car.run_for(2 * kChar);
    ASSERT_EQ(car.read_u32("fixture_rx_count"), 1u);
    EXPECT_EQ(car.read_u8("fixture_rx"), 0x3C);
    EXPECT_GE(car.rs485().collisions(), 1u);
}

TEST(KolvaneTiming, BitsAt115200FromTheEdges) {
    Car car = init_car();
    car.write_bytes("fixture_buf", {0x55});
    Analyser la(car, {kPA2});
    car.call("USART2_SEND_NBYTE", {car.symbol("fixture_buf"), 1});
    check_bit_timing(la, kPA2, bit_cycles(car, kBaud));
}

}  // namespace
