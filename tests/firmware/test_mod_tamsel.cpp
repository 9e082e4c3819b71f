// The RS-232 port on USART1 (Tamsel) on the modules board: PA9/PA10 to a serial peer at
// 115200 baud. The test image's USART1_IRQHandler logs each byte in fixture_rx.
#include "test_mod_board.hpp"

#include <string>
#include <vector>

using namespace sim::time_literals;

namespace {

using namespace modtest;

constexpr std::uint32_t kBaud = 115200;
// At 115200 baud this is about 86.8 us. Waits below are whole multiples of it, usually with one
// character to spare, so that rounding down can't cut off the last stop bit.
constexpr sim::Duration kChar = sim::Duration::s(10) / kBaud;  // one character: 10 bits, rounded down to the ps

Car tamsel_car() { return booted("tamsel_test", modules_board("PC12", false, kBaud)); }

Car init_car() {
    Car car = tamsel_car();
    car.call("Tamsel_Init");
    car.run_for(200_us);
    return car;
}

TEST(TamselInit, ReceptionOnWithNoStaleFlag) {
    // Bytes that came in before: one waits in the data register, more leave an overrun.
    for (std::size_t stale : {std::size_t(1), std::size_t(3)}) {
        SCOPED_TRACE(std::to_string(stale) + " byte(s) waiting");
        Car car = tamsel_car();
        car.call("USART1_GPIO_Config");
        // The port is set up by hand first, so that the stale bytes are received before the init
        // under test runs.
        car.call("USART1_MODE_Config");
        car.link().send(byte_run(stale, 0x42), car.cycles());
        car.run_for((stale + 1) * kChar);
        // The watch is set before the init, so an interrupt raised inside Tamsel_Init counts too.
        car.watch("USART1_IRQHandler");
        car.call("Tamsel_Init");
        car.run_for(kChar);
        EXPECT_TRUE(rx_interrupt_enabled(car, kUsart1));
        EXPECT_EQ(car.hit_count("USART1_IRQHandler"), 0u) << "nothing left to raise the receive interrupt";
        EXPECT_EQ(car.read_u32("fixture_rx_count"), 0u) << "the waiting byte was dropped, not delivered";

        // New bytes must land at the start of fixture_rx. Two characters carry them and the third
        // is margin.
        car.link().send({0x43, 0x44}, car.cycles());
        car.run_for(3 * kChar);
        ASSERT_EQ(car.read_u32("fixture_rx_count"), 2u);
        EXPECT_EQ(car.read_bytes("fixture_rx", 2), (std::vector<std::uint8_t>{0x43, 0x44}));
    }
}

TEST(TamselConfig, TransmitAndReceivePinsOfUsart1) {
    Car car = tamsel_car();
    car.call("USART1_GPIO_Config");
    using K = sim::harness::PinMode::Kind;
    EXPECT_EQ(car.pin_mode("PA9").kind, K::AltPushPull);
    EXPECT_EQ(car.pin_mode("PA9").speed_mhz, 50u);
    EXPECT_EQ(car.pin_mode("PA10").kind, K::Floating);
    // PA2 and PA3 are the USART2 pins, which this setup must leave in their floating reset state.
    EXPECT_EQ(car.pin_mode("PA2").kind, K::Floating);
    EXPECT_EQ(car.pin_mode("PA3").kind, K::Floating);
}

TEST(TamselSend, BytesOneAfterTheOtherReceiveInterruptLeftAlone) {
    struct Case {
        std::size_t count;
        bool rx_irq;  // receive interrupt on before the send
    };
    for (const Case& c : {Case{0, true}, Case{1, true}, Case{4, false}, Case{255, true}}) {
        SCOPED_TRACE("count " + std::to_string(c.count) + (c.rx_irq ? ", receiving" : ", not receiving"));
        Car car = init_car();
        // Tamsel_Init left the receive interrupt on, so this case configures the port again and
        // clears RXNEIE by read-modify-write, which keeps the other CR1 bits. A send that switched
        // the interrupt on by itself would show here.
        if (!c.rx_irq) {
            car.call("USART1_GPIO_Config");
            car.call("USART1_MODE_Config");
            car.set_reg32(kUsart1 + kCr1, car.reg32(kUsart1 + kCr1) & ~kRxneie);
            car.run_for(200_us);
        }
        check_usart1_send(car, byte_run(c.count, 0x05));
    }
}

TEST(TamselSend, ReceptionGoesOnDuringASend) {
    Car car = init_car();
    car.link().send({0x61, 0x62}, car.cycles(), 20_ps);
    // Six characters go out while two come in, so both received bytes fall within the send.
    check_usart1_send(car, byte_run(6, 0x70));
    car.run_for(kChar);
    ASSERT_EQ(car.read_u32("fixture_rx_count"), 2u);
    EXPECT_EQ(car.read_bytes("fixture_rx", 2), (std::vector<std::uint8_t>{0x61, 0x62}));
}

TEST(TamselTiming, BitsAt115200FromTheEdges) {
    Car car = init_car();
    // Sent low bit first between a 0 start bit and a 1 stop bit, 0x55 changes the line at every
    // bit boundary, so each bit can be timed from its edges.
    car.write_bytes("fixture_buf", {0x55});
    Analyser la(car, {kPA9});
    car.call("USART1_SEND_NBYTE", {car.symbol("fixture_buf"), 1});
    check_bit_timing(la, kPA9, bit_cycles(car, kBaud));
}

}  // namespace
