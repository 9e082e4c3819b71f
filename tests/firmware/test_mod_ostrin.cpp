// The RS-485 port with receive buffer (Ostrin) on the modules board: USART2 on PA2/PA3
// through an RS-485 transceiver whose direction pin is PC2, with the far end of the bus
// sending and listening. The test image supplies the 1 ms tick and a consumer of frames.
#include "test_mod_board.hpp"

#include <string>
#include <vector>

#include "board/serial_peer.hpp"

using namespace sim::time_literals;

namespace {

using namespace modtest;

constexpr std::uint32_t kBaud = 115200;
// The character time again as a double, about 86.8 us, for sums with the simulated times that the
// frame-end test keeps in seconds.
constexpr double kCharS = 10.0 / kBaud;
// Because of the rounding, n of these fall slightly short of n characters on the line, so the
// tests wait at least one more than the bytes they send: 21 for 20 bytes, 3 for 2.
constexpr sim::Duration kChar = sim::Duration::s(10) / kBaud;  // one character: 10 bits, rounded down to the ps

// Leaves the receive interrupt off; the tests that need it off rely on this and start from here,
// not from receiving_car().
Car port_car() {
    Car car = booted("ostrin_test", modules_board("PC2"));
    car.call("USART2_GPIO_Config");
    car.call("USART2_MODE_Config", {kBaud});
    car.run_for(200_us);  // the idle frame that enabling the transmitter sends
    return car;
}

// The port with its receive interrupt on, as a project that receives before sending has it.
Car receiving_car() {
    Car car = port_car();
    car.call("fixture_start_rx");
    return car;
}

// Calls the pin configuration alone, so the direction pin must already be low before the USART is
// set up.
TEST(OstrinConfig, PinsAndDirection) {
    Car car = booted("ostrin_test", modules_board("PC2"));
    car.call("USART2_GPIO_Config");
    using K = sim::harness::PinMode::Kind;
    EXPECT_EQ(car.pin_mode("PA2").kind, K::AltPushPull);
    EXPECT_EQ(car.pin_mode("PA3").kind, K::Floating);
    EXPECT_EQ(car.pin_mode("PC2").kind, K::OutputPushPull);
    EXPECT_EQ(car.pin_mode("PC2").speed_mhz, 50u);
    EXPECT_FALSE(car.pin("PC2")) << "transceiver in receive";
    EXPECT_EQ(car.pin_mode("PC12").kind, K::Floating) << "the other port's direction pin is not touched";
}

TEST(OstrinSend, DirectionPinHighExactlyWhileBytesAreOnTheLine) {
    // Zero must not disturb the pin, and 255 is the largest count that fits in eight bits. Each
    // count gets a fresh board, so nothing carries over from the send before.
    for (std::size_t n : {std::size_t(0), std::size_t(1), std::size_t(5), std::size_t(255)}) {
        SCOPED_TRACE("count " + std::to_string(n));
        Car car = port_car();
        check_rs485_send(car, kPC2, byte_run(n, 0x31));
    }
}

TEST(OstrinSend, ReceiveInterruptIsOnAfterASendWhateverItWasBefore) {
    for (bool before : {false, true}) {
        SCOPED_TRACE(before ? "on before" : "off before");
        Car car = before ? receiving_car() : port_car();
        // Pins down the starting state. Without it, the "off before" case would prove nothing if
        // the port had come up with reception already on.
        ASSERT_EQ(rx_interrupt_enabled(car, kUsart2), before);
        check_rs485_send(car, kPC2, {0x01, 0x02});
    }
}

TEST(OstrinSend, AByteLeftInTheDataRegisterIsTakenWhenReceptionComesBackOn) {
    Car car = port_car();  // receive interrupt off
    car.rs485_send({0x3C});
    // Two character times, about 174 us, let the byte arrive completely. With the interrupt off it
    // stays in the data register.
    car.run_for(2 * kChar);
    EXPECT_EQ(car.read_u8("USART2_ReceBuf_Index"), 0) << "nothing taken while the interrupt is off";
    // A byte the far end sends while the chip drives the bus never reaches the chip.
    car.rs485_send({0x99}, 30_us);
    check_rs485_send(car, kPC2, {0x10, 0x20, 0x30});
    car.run_for(2 * kChar);
    // An index of 1 with element 1 still zero shows that 0x3C alone was stored, neither 0x99 nor
    // an echo of the three bytes sent.
    EXPECT_EQ(car.read_u8("USART2_ReceBuf_Index"), 1);
    EXPECT_EQ(car.read_u8("USART2_ReceBuf", 0), 0x3C);
    EXPECT_EQ(car.read_u8("USART2_ReceBuf", 1), 0x00);
    // Proves that 0x99 really overlapped the send; had it come earlier or later, its absence from
    // the buffer would have another cause.
    EXPECT_GE(car.rs485().collisions(), 1u);
}

TEST(OstrinReceive, TwentyBytesWrapTheIndexAndTheTwentyFirstLandsInElementZero) {
    Car car = receiving_car();
    // With the tick and the consumer stopped no frame is completed and taken. The consumer also
    // sets the index to 0, so an index of 0 below can come only from the wrap.
    car.write_u8("fixture_tick_enabled", 0);
    car.write_u8("fixture_consumer_enabled", 0);
    const auto first = byte_run(20, 0x41);
    car.rs485_send(first);
    car.run_for(21 * kChar);
    EXPECT_EQ(car.read_u8("USART2_ReceBuf_Index"), 0);
    EXPECT_EQ(car.read_bytes("USART2_ReceBuf", 20), first);

    car.rs485_send({0xE1, 0xE2});
    car.run_for(3 * kChar);
    EXPECT_EQ(car.read_u8("USART2_ReceBuf_Index"), 2);
    // The second run overwrites from the start: elements 0 and 1 become 0xE1 and 0xE2, while 2 to
    // 19 keep the first run.
    auto expect = first;
    expect[0] = 0xE1;
    expect[1] = 0xE2;
    EXPECT_EQ(car.read_bytes("USART2_ReceBuf", 20), expect);
}

TEST(OstrinReceive, EveryByteRestartsTheCounterAtTwoAndClearsTheFlag) {
    struct Preset {
        std::uint8_t counter, flag, index;
    };
    // The presets separate assignment from arithmetic: a handler that added to the counter would
    // not turn 0, 1, 2 and 200 all into 2. Index 19 is the last element, so its byte is stored
    // there and the index goes to (19 + 1) % 20 = 0.
    for (const Preset& p : {Preset{0, 1, 0}, Preset{1, 0, 5}, Preset{2, 1, 19}, Preset{200, 255, 7}}) {
        SCOPED_TRACE("counter " + std::to_string(p.counter) + ", flag " + std::to_string(p.flag) + ", index " +
                     std::to_string(p.index));
        Car car = receiving_car();
        // A tick between the byte and the reads could change the counter or the flag; stopped,
        // they keep what the handler left.
        car.write_u8("fixture_tick_enabled", 0);
        car.write_u8("fixture_consumer_enabled", 0);
        car.write_u8("USART2_ReceiveTimeCounter", p.counter);
        car.write_u8("USART2_ReceBuf_OK_Flag", p.flag);
        car.write_u8("USART2_ReceBuf_Index", p.index);
        car.rs485_send({0x5D});
        car.run_for(2 * kChar);
        EXPECT_EQ(car.read_u8("USART2_ReceiveTimeCounter"), 2);
        EXPECT_EQ(car.read_u8("USART2_ReceBuf_OK_Flag"), 0);
        EXPECT_EQ(car.read_u8("USART2_ReceBuf", p.index), 0x5D);
        EXPECT_EQ(car.read_u8("USART2_ReceBuf_Index"), (p.index + 1) % 20);
    }
}

// Enters the handler by a direct call with no byte waiting. The presets differ from what a
// received byte would leave (counter 2, flag 0, index 8), so a stray store would show.
TEST(OstrinReceive, AnEntryWithNothingReceivedChangesNothing) {
    Car car = receiving_car();
    car.write_u8("fixture_tick_enabled", 0);
    car.write_u8("fixture_consumer_enabled", 0);
    const auto buf = byte_run(20, 0x90);
    car.write_bytes("USART2_ReceBuf", buf);
    car.write_u8("USART2_ReceBuf_Index", 7);
    car.write_u8("USART2_ReceiveTimeCounter", 5);
    car.write_u8("USART2_ReceBuf_OK_Flag", 3);
    car.call("USART2_IRQHandler");
    EXPECT_EQ(car.read_bytes("USART2_ReceBuf", 20), buf);
    EXPECT_EQ(car.read_u8("USART2_ReceBuf_Index"), 7);
    EXPECT_EQ(car.read_u8("USART2_ReceiveTimeCounter"), 5);
    EXPECT_EQ(car.read_u8("USART2_ReceBuf_OK_Flag"), 3);
}

TEST(OstrinReceive, AnOverrunWithNoByteWaitingDoesNotHoldTheInterrupt) {
    // Bytes came in while the receive interrupt was off, so an overrun stands behind the
    // waiting byte; a project then clears the pending RXNE and enables reception. The
    // interrupt is raised for the overrun alone: the handler must end it, not return
    // to be entered again for good.
    Car car = port_car();
    car.write_u8("fixture_consumer_enabled", 0);
    car.rs485_send({0x01, 0x02, 0x03});
    car.run_for(4 * kChar);
    car.watch("USART2_IRQHandler");
    car.call("fixture_start_rx");
    // Far longer than one pass through the handler, so an interrupt that stayed pending would be
    // counted many times over.
    car.run_for(1_ms);
    EXPECT_LE(car.hit_count("USART2_IRQHandler"), 1u);
    EXPECT_EQ(car.read_u8("USART2_ReceBuf_Index"), 0) << "the overrun stores nothing";
    // Reception must still work after the overrun. The new byte landing in element 0 also shows
    // that none of the three earlier ones was stored.
    car.rs485_send({0x4D});
    car.run_for(2 * kChar);
    EXPECT_EQ(car.read_u8("USART2_ReceBuf_Index"), 1);
    EXPECT_EQ(car.read_u8("USART2_ReceBuf", 0), 0x4D);
}

TEST(OstrinReceive, WithAOneMillisecondTickAFrameEndsTwoTicksAfterItsLastByte) {
    struct Case {
        sim::Duration gap;     // idle line between the bytes
        std::size_t frames;    // frames the consumer takes
    };
    // Each byte restarts the two-tick count. Gaps of 0 and 600 us are too short for it to run out,
    // so the five bytes form one frame; 3 ms is longer than two ticks, so each byte becomes a
    // frame of its own.
    for (const Case& c : {Case{{}, 1}, Case{600_us, 1}, Case{3_ms, 5}}) {
        SCOPED_TRACE("gap " + std::to_string(c.gap.seconds() * 1e3) + " ms");
        Car car = receiving_car();
        Analyser la(car, {kPA3});
        const std::vector<std::uint8_t> bytes{0x5A, 0xA5, 0x03, 0x81, 0x07};
        car.rs485_send(bytes, c.gap);
        std::vector<double> completed;  // simulated time of each frame taken, seconds
        std::vector<std::vector<std::uint8_t>> taken;
        std::uint32_t seen = 0;
        ASSERT_TRUE(car.run_until(
            [&](Car& k) {
                const std::uint32_t n = k.read_u32("fixture_frames");
                if (n != seen) {
                    seen = n;
                    completed.push_back(k.time().seconds());
                    taken.push_back(k.read_bytes("fixture_frame", k.read_u8("fixture_frame_len")));
                }
                return n >= c.frames;
            },
            100_ms, 20_us));
        car.run_for(5_ms);
        EXPECT_EQ(car.read_u32("fixture_frames"), c.frames) << "no further frame";

        // The end of each byte's stop bit on the receive pin.
        const auto chars = decode_uart(la, kPA3, bit_cycles(car, kBaud));
        // Must hold before the end times are used: the index below counts on one entry for each
        // byte sent.
        ASSERT_EQ(values(chars), bytes);
        std::vector<double> ends;
        for (const auto& ch : chars) ends.push_back(car.time_at(ch.start).seconds() + kCharS);

        ASSERT_EQ(completed.size(), c.frames);
        const std::size_t per_frame = bytes.size() / c.frames;
        for (std::size_t f = 0; f < c.frames; ++f) {
            // Measured from the last byte of the frame: with one frame of five that is ends[4],
            // with five frames of one it is ends[f].
            const double after = completed[f] - ends[(f + 1) * per_frame - 1];
            EXPECT_GT(after, 1e-3) << "frame " << f << " ended before two ticks had passed";
            // The last byte falls anywhere between two ticks, so the second tick after it comes 1
            // to 2 ms later. The extra 100 us covers the handling and the wait for the next check.
            EXPECT_LE(after, 2e-3 + 100e-6) << "frame " << f;
            const std::vector<std::uint8_t> expect(bytes.begin() + long(f * per_frame),
                                                   bytes.begin() + long((f + 1) * per_frame));
            EXPECT_EQ(taken[f], expect) << "frame " << f;
        }
        EXPECT_EQ(car.read_u8("USART2_ReceBuf_Index"), 0) << "the consumer sets the index back";
    }
}

struct FrameCase {
    const char* symbol;
    const char* length_name;
    std::uint8_t length;
    std::vector<std::uint8_t> bytes;
    std::uint8_t command;
};

// The third byte counts those after it: 0x04 covers 0x80 0x03 0x00 0x00. The command repeats the
// fourth byte, to be compared with what the decoder reports.
const std::vector<FrameCase> kFrames{
    {"LCM_PageCnotrolCmd", "LCM_PageCtrlCmdNum", 7, {0x5A, 0xA5, 0x04, 0x80, 0x03, 0x00, 0x00}, 0x80},
    {"LCM_ButtonClearCmd", "LCM_ButtonCtrlCmdNum", 8, {0x5A, 0xA5, 0x05, 0x82, 0x00, 0x10, 0x00, 0x00}, 0x82},
    {"LCM_ButtonReadStatusCmd", "LCM_ButtonReadCmdNum", 7, {0x5A, 0xA5, 0x04, 0x83, 0x00, 0x10, 0x01}, 0x83},
};

TEST(OstrinDisplayFrames, GoOutOnTheBusByteForByte) {
    for (const FrameCase& f : kFrames) {
        SCOPED_TRACE(f.symbol);
        Car car = port_car();
        const std::size_t before = car.rs485().bus_bytes().size();
        car.call("USART2_SEND_NBYTE", {car.symbol(f.symbol), f.length});
        // Read with no further run, so the send must not return before its last byte is on the
        // bus.
        const auto& bus = car.rs485().bus_bytes();
        ASSERT_EQ(bus.size() - before, f.bytes.size());
        sim::board::DisplayFrameDecoder dec;
        std::vector<std::uint8_t> got;
        std::optional<sim::board::DisplayFrame> frame;
        for (std::size_t i = before; i < bus.size(); ++i) {
            got.push_back(bus[i].value);
            // The decoder yields a value only when a byte completes a frame, so the result is kept
            // while the loop goes on.
            if (auto fr = dec.push(bus[i])) frame = fr;
        }
        EXPECT_EQ(got, f.bytes);
        ASSERT_TRUE(frame) << "the display module's decoder takes it as one frame";
        EXPECT_EQ(frame->command, f.command);
        // The data starts after two header bytes, the length and the command: 0x03 0x00 0x00 for
        // the page command.
        EXPECT_EQ(frame->data, std::vector<std::uint8_t>(f.bytes.begin() + 4, f.bytes.end()));
    }
}

TEST(OstrinDisplayFrames, SendBufferStartsWithTheFrameHeader) {
    Car car = port_car();
    auto expect = std::vector<std::uint8_t>(255, 0);
    expect[0] = 0x5A;
    expect[1] = 0xA5;
    EXPECT_EQ(car.read_bytes("USART2_SendBuf", 255), expect);
    EXPECT_EQ(car.read_bytes("USART2_ReceBuf", 20), std::vector<std::uint8_t>(20, 0));
}

TEST(OstrinTiming, BitsAtTheCallersRateFromTheEdges) {
    for (std::uint32_t baud : {9600u, 115200u}) {
        SCOPED_TRACE(std::to_string(baud) + " baud");
        Car car = booted("ostrin_test", modules_board("PC2", false, baud));
        car.call("USART2_GPIO_Config");
        car.call("USART2_MODE_Config", {baud});
        // Twelve bit times outlast the ten-bit idle frame at either rate. At 9600 baud that is
        // 1.25 ms, so the fixed 200 us of port_car() would be too short.
        car.run_for(sim::Duration::s(12) / baud);  // rounded down to the ps
        // Sent lowest bit first between a low start bit and a high stop bit, 0x55 gives 0 1 0 1 0
        // 1 0 1 0 1: an edge at every bit boundary to measure.
        car.write_bytes("fixture_buf", {0x55});
        Analyser la(car, {kPA2});
        car.call("USART2_SEND_NBYTE", {car.symbol("fixture_buf"), 1});
        check_bit_timing(la, kPA2, bit_cycles(car, baud));
        ASSERT_FALSE(car.rs485().bus_bytes().empty());
        EXPECT_EQ(car.rs485().bus_bytes().back().value, 0x55) << "the far end at the same rate reads it";
    }
}

}  // namespace
