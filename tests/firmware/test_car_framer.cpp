// The frame state machine of both images, fed over the serial link: which byte streams
// reach the decoder, with what in `buffer`, and where the framer is left.
#include <gtest/gtest.h>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using namespace cartest;

namespace {

struct Payload {
    std::uint8_t type, command, value;
    bool operator==(const Payload& o) const { return type == o.type && command == o.command && value == o.value; }
};
std::ostream& operator<<(std::ostream& os, const Payload& p) {
    return os << "{" << int(p.type) << "," << int(p.command) << "," << int(p.value) << "}";
}

// A car that records the contents of `buffer` at every call of the decoder.
struct Recorder {
    Car car;
    std::vector<Payload> decoded;
    explicit Recorder(Build b) : car(booted(b)) {
        car.on_symbol("Communication_Decode", [this](Car& c, const sim::harness::Hit&) {
            const auto p = c.read_bytes("buffer", 3);
            decoded.push_back({p[0], p[1], p[2]});
            return false;
        });
    }
    Recorder(const Recorder&) = delete;

    // Sends the bytes back to back and runs until the firmware has framed all of them.
    void feed(const std::vector<std::uint8_t>& bytes, Build b) {
        car.send(bytes);
        ASSERT_TRUE(car.flush(1_s + 2_ms * std::int64_t(bytes.size())));
        car.run_for(2_ms);
        if (b == Build::Buffered) {
            // One byte per main-loop pass, and a pass lasts over a second.
            ASSERT_TRUE(car.run_until([](Car& c) { return c.read_u16("ringBuff", 2) == 0; },
                                      2_s + 1200_ms * std::int64_t(bytes.size()), 1_ms));
            car.run_for(2_ms);
        }
    }
};

class Framer : public testing::TestWithParam<Build> {};

const Payload kA{0x00, 0x01, 0x00}, kB{0x01, 0x05, 0x5A}, kC{0x07, 0x02, 0x03}, kD{0x02, 0x03, 0x64};

std::vector<std::uint8_t> frame(const Payload& p) { return {0xFF, p.type, p.command, p.value, 0xFF}; }
std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
std::vector<std::uint8_t> without_close(const Payload& p) { return {0xFF, p.type, p.command, p.value}; }

TEST_P(Framer, StreamsToFrames) {
    struct Row {
        const char* what;
        std::vector<std::uint8_t> stream;
        std::vector<Payload> decoded;
        std::uint8_t rec_flag_after;  // 0 idle, 1 inside a frame
    };
    const Row rows[] = {
        {"one frame", frame(kA), {kA}, 0},
        {"empty frame", {0xFF, 0xFF}, {}, 0},
        {"two payload bytes", {0xFF, 0x01, 0x02, 0xFF}, {}, 0},
        {"four payload bytes", {0xFF, 0x01, 0x02, 0x03, 0x04, 0xFF}, {}, 0},
        {"noise between frames", cat({{0x11, 0x22}, frame(kA), {0x33, 0x00}}), {kA}, 0},
        {"two frames back to back", cat({frame(kA), frame(kB)}), {kA, kB}, 0},
        // A lone 0xFF puts the framer out of step: every following frame is dropped until
        // another lone 0xFF restores it.
        {"lone extra 0xFF", cat({frame(kA), {0xFF}, frame(kB), frame(kC), {0xFF}, frame(kD)}), {kA, kD}, 0},
        // A lost closing 0xFF: its frame is still decoded when the next opening 0xFF comes,
        // and the frames after it are dropped (the framer is out of step) ...
        {"lost closing 0xFF", cat({without_close(kA), frame(kB), frame(kC)}), {kA}, 1},
        // ... until a missing 0xFF (here another lost close) puts it back in step.
        {"lost closing 0xFF twice", cat({without_close(kA), frame(kB), without_close(kC), frame(kD)}), {kA, kD}, 0},
        // A payload byte 0xFF closes the frame early and leaves the framer out of step.
        {"payload byte 0xFF", cat({{0xFF, 0x01, 0xFF, 0x05, 0xFF}, frame(kA)}), {}, 1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Recorder rec(GetParam());
        rec.feed(r.stream, GetParam());
        EXPECT_EQ(rec.decoded, r.decoded);
        EXPECT_EQ(rec.car.read_u8("rec_flag"), r.rec_flag_after);
    }
}

// Bytes past the third are not stored: `buffer` keeps the first three and the frame stays
// dropped however long it grows.
TEST_P(Framer, OverlongFrameKeepsItsFirstThreeBytes) {
    Recorder rec(GetParam());
    rec.feed({0xFF, 0x21, 0x22, 0x23, 0x24, 0x25, 0xFF}, GetParam());
    EXPECT_TRUE(rec.decoded.empty());
    EXPECT_EQ(rec.car.read_bytes("buffer", 3), (std::vector<std::uint8_t>{0x21, 0x22, 0x23}));
    rec.feed(frame(kB), GetParam());
    EXPECT_EQ(rec.decoded, std::vector<Payload>{kB});
}

INSTANTIATE_TEST_SUITE_P(Car, Framer, kBothBuilds, build_name);

// Hundreds of payload bytes before the closing 0xFF. In the direct build each byte is framed
// as it arrives; the buffered build would take one main-loop pass (over a second) per byte,
// and its framer is the same code, so the long run is shown on the direct build.
TEST(FramerDirect, LongPayloadRunIsDropped) {
    Recorder rec(Build::Direct);
    std::vector<std::uint8_t> run = {0xFF};
    for (int k = 0; k < 600; ++k) run.push_back(std::uint8_t(k % 255));  // never 0xFF
    run.push_back(0xFF);
    rec.feed(cat({run, frame(kC)}), Build::Direct);
    EXPECT_EQ(rec.decoded, std::vector<Payload>{kC});
    EXPECT_EQ(rec.car.read_u8("rec_flag"), 0u);
}

// A complete frame is decoded inside the receive interrupt, as soon as its closing 0xFF
// has arrived, with no main-loop pass in between.
TEST(FramerDirect, DecodesInsideTheReceiveInterrupt) {
    Car car = booted(Build::Direct);
    std::vector<std::pair<double, unsigned>> calls;  // time, active exception
    car.on_symbol("Communication_Decode", [&calls](Car& c, const sim::harness::Hit&) {
        calls.push_back({c.time().seconds(), c.machine().cpu().ipsr()});
        return false;
    });
    car.send(frame(kA));
    ASSERT_TRUE(car.flush());
    const double line_done = car.time().seconds();
    car.run_for(1_ms);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].second, 16u + reg::IRQ_USART1);
    // The closing byte's stop bit ends the frame on the line; RXNE rises at that stop bit.
    EXPECT_LT(calls[0].first - line_done, 50e-6);
    EXPECT_EQ(direction_pins(car), "1010");
    car.clear_hooks();
}

// An overrun in the direct build: the byte that was waiting in the data register is framed
// as the next byte, the ones that overran it are lost.
TEST(FramerDirect, OverrunKeepsTheWaitingByte) {
    Recorder rec(Build::Direct);
    Car& car = rec.car;
    const sim::Addr cr1 = reg::USART1 + reg::UCR1;
    car.send({0xFF, 0x00});
    ASSERT_TRUE(car.flush());
    car.run_for(1_ms);
    car.set_reg32(cr1, car.reg32(cr1) & ~reg::RXNEIE);  // the handler held off
    car.send({0x01, 0x77, 0x78});                              // 0x01 waits, the others overrun
    ASSERT_TRUE(car.flush());
    car.run_for(1_ms);
    car.set_reg32(cr1, car.reg32(cr1) | reg::RXNEIE);
    car.run_for(1_ms);
    rec.feed({0x00, 0xFF}, Build::Direct);
    EXPECT_EQ(rec.decoded, std::vector<Payload>{kA});
    EXPECT_EQ(direction_pins(car), "1010");
}

// The buffered build frames in the main loop: a frame that is already in the ring buffer
// is taken one byte per pass and decoded in the pass that takes its closing 0xFF.
TEST(FramerBuffered, DecodesInTheMainLoopOneBytePerPass) {
    Car car = booted(Build::Buffered);
    std::vector<unsigned> at_decode;  // exception active at each decode
    car.on_symbol("Communication_Decode", [&at_decode](Car& c, const sim::harness::Hit&) {
        at_decode.push_back(c.machine().cpu().ipsr());
        return false;
    });
    ASSERT_TRUE(car.run_until_symbol("Send_Distance", 3_s));  // just after this pass's take
    car.watch("Cruising");
    car.send(frame(kA));
    ASSERT_TRUE(car.flush());
    EXPECT_EQ(car.read_u16("ringBuff", 2), 5u);  // all five bytes wait in the buffer
    ASSERT_TRUE(car.run_until([&at_decode](Car&) { return !at_decode.empty(); }, 10_s, 1_ms));
    EXPECT_EQ(at_decode[0], 0u) << "decoded inside an exception handler";
    // Passes that ended (Cruising ran) before the decode: the one in progress when the
    // bytes came, and the four that took the opening 0xFF and the payload; the next one
    // takes the closing 0xFF and decodes.
    EXPECT_EQ(car.hit_count("Cruising"), 5u);
    EXPECT_EQ(direction_pins(car), "1010");
    car.clear_hooks();
}

}  // namespace
