// The serial display port (Quorrel) on the modules board: USART1 on PA9/PA10 to the
// serial display module at 115200 baud, which decodes the frames it is sent.
#include "test_mod_board.hpp"

#include <string>
#include <vector>

using namespace sim::time_literals;

namespace {

using namespace modtest;

constexpr std::uint32_t kBaud = 115200;

// USART1_MODE_Config takes no rate, unlike its USART2 counterpart, so the display module is built
// at kBaud and the two must agree for frames to decode.
Car port_car() {
    Car car = booted("quorrel_test", modules_board("PC12", true, kBaud));
    car.call("USART1_GPIO_Config");
    car.call("USART1_MODE_Config");
    car.run_for(200_us);
    return car;
}

TEST(QuorrelConfig, UsesUsart1sOwnPins) {
    Car car = booted("quorrel_test", modules_board("PC12", true, kBaud));
    car.call("USART1_GPIO_Config");
    using K = sim::harness::PinMode::Kind;
    EXPECT_EQ(car.pin_mode("PA9").kind, K::AltPushPull);
    EXPECT_EQ(car.pin_mode("PA9").speed_mhz, 50u);
    EXPECT_EQ(car.pin_mode("PA10").kind, K::Floating);
    // Both ports can be on the same board, so setting up this one must leave PA2 and PA3 in their
    // reset state.
    EXPECT_EQ(car.pin_mode("PA2").kind, K::Floating) << "USART2's pins are not touched";
    EXPECT_EQ(car.pin_mode("PA3").kind, K::Floating);
}

struct FrameCase {
    const char* symbol;
    std::uint8_t length;
    std::vector<std::uint8_t> bytes;
};

TEST(QuorrelDisplayFrames, ReachTheDisplayOnPA9) {
    const std::vector<FrameCase> frames{
        {"LCM_PageCnotrolCmd", 7, {0x5A, 0xA5, 0x04, 0x80, 0x03, 0x00, 0x00}},
        {"LCM_ButtonClearCmd", 8, {0x5A, 0xA5, 0x05, 0x82, 0x00, 0x10, 0x00, 0x00}},
        {"LCM_ButtonReadStatusCmd", 7, {0x5A, 0xA5, 0x04, 0x83, 0x00, 0x10, 0x01}},
    };
    // One board serves all the frames, so the display must find each header again straight after
    // the previous frame; the skipped count at the end covers the whole sequence.
    Car car = port_car();
    // Keeps the third frame, a read request, from drawing a reply: only the sending direction is
    // under test.
    car.display().answer_reads = false;
    for (const FrameCase& f : frames) {
        SCOPED_TRACE(f.symbol);
        const std::size_t before = car.display().display_frames().size();
        Analyser la(car, {kPA9});
        car.call("USART1_SEND_NBYTE", {car.symbol(f.symbol), f.length});
        // A little over two bit times (17.4 us), so that the last stop bit can end before the line
        // is decoded.
        car.run_for(20_us);
        EXPECT_EQ(values(decode_uart(la, kPA9, bit_cycles(car, kBaud))), f.bytes);
        const auto& got = car.display().display_frames();
        ASSERT_EQ(got.size(), before + 1);
        // The fourth byte is the command and the rest is data, so the read request must arrive as
        // 0x83 with 0x00 0x10 0x01.
        EXPECT_EQ(got.back().command, f.bytes[3]);
        EXPECT_EQ(got.back().data, std::vector<std::uint8_t>(f.bytes.begin() + 4, f.bytes.end()));
    }
    EXPECT_EQ(car.display().skipped(), 0u);
    EXPECT_EQ(car.display().variable(0x0010), 0u) << "the button clear wrote 0 to 0x0010";
}

TEST(QuorrelSend, CountsAndTheReceiveInterruptLeftAlone) {
    for (std::size_t n : {std::size_t(0), std::size_t(2), std::size_t(255)}) {
        // Both starting states are needed: a send that forced the interrupt on or off would look
        // right in one of them.
        for (bool rx_irq : {false, true}) {
            SCOPED_TRACE("count " + std::to_string(n) + (rx_irq ? ", receiving" : ""));
            Car car = port_car();
            if (rx_irq) car.call("fixture_start_rx");
            check_usart1_send(car, byte_run(n, 0x11));
        }
    }
}

// Read after configuration but before any traffic, so these are the values the first send or
// receive starts from.
TEST(QuorrelBuffers, StartAsTheDisplayExpects) {
    Car car = port_car();
    auto send = std::vector<std::uint8_t>(255, 0);
    send[0] = 0x5A;
    send[1] = 0xA5;
    EXPECT_EQ(car.read_bytes("USART1_SendBuf", 255), send);
    EXPECT_EQ(car.read_bytes("USART1_ReceBuf", 20), std::vector<std::uint8_t>(20, 0));
    for (const char* v : {"USART1_ReceBuf_Index", "USART1_ReceiveTimeCounter", "USART1_ReceBuf_OK_Flag"})
        EXPECT_EQ(car.read_u8(v), 0) << v;
    // The send buffer goes out as it is: a frame header the display recognises.
    car.call("USART1_SEND_NBYTE", {car.symbol("USART1_SendBuf"), 2});
    car.run_for(20_us);
    // Looks at the raw bytes on the link, because a header alone is not a complete frame and would
    // not appear among the decoded ones. The size check guards the two element reads.
    ASSERT_GE(car.link().received().size(), 2u);
    EXPECT_EQ(car.link().received()[0].value, 0x5A);
    EXPECT_EQ(car.link().received()[1].value, 0xA5);
}

TEST(QuorrelTiming, BitsAt115200FromTheEdges) {
    Car car = port_car();
    // With its start and stop bits 0x55 alternates on every bit, so each bit boundary has an edge
    // to time.
    car.write_bytes("fixture_buf", {0x55});
    Analyser la(car, {kPA9});
    car.call("USART1_SEND_NBYTE", {car.symbol("fixture_buf"), 1});
    check_bit_timing(la, kPA9, bit_cycles(car, kBaud));
}

}  // namespace
