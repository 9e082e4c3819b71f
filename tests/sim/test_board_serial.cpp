// The devices on the chip's serial lines against UART bit streams on the pins: the link
// peer, the RS-485 transceiver with its far end, and the display module.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "board/bench.hpp"
#include "board/serial_peer.hpp"
#include "test_board_fixture.hpp"

using namespace sim::time_literals;

using namespace sim;
using namespace sim::board;
using boardtest::Log;
using boardtest::Probe;

namespace {

constexpr int kPA9 = net_id('A', 9), kPA10 = net_id('A', 10);
constexpr std::uint32_t kHz = Bench::kHz;

using Bytes = std::vector<std::uint8_t>;

// The chip's transmitter, scripted: one character on `net`, from the bench's current time,
// each bit boundary where an exact divider puts it. `stop` is the level sent as stop bit.
void uart_put(Bench& b, int net, int slot, std::uint8_t v, std::uint32_t baud, bool stop = true) {
    const Cycles t0 = b.now;
    for (unsigned bit = 0; bit < 10; ++bit) {
        b.run_until(t0 + uart_offset(kHz, baud, 2 * bit));
        bool level = bit == 0 ? false : bit == 9 ? stop : bool((v >> (bit - 1)) & 1);
        b.drive(net, slot, level ? Drive::High : Drive::Low);
    }
    b.run_until(t0 + uart_offset(kHz, baud, 20));
    b.drive(net, slot, Drive::High);
}

// A receiver reading a probe's record: each character sampled in the middle of its bits.
struct Decoded {
    std::uint8_t v;
    Cycles start;
    bool stop;
};
bool level_at(const Probe& p, Cycles t, bool initial) {
    bool l = initial;
    for (auto& e : p.edges) {
        if (e.when > t) break;
        l = e.level;
    }
    return l;
}
std::vector<Decoded> uart_decode(const Probe& p, std::uint32_t baud, bool initial = true) {
    std::vector<Decoded> out;
    Cycles busy_until = 0;
    for (std::size_t i = 0; i < p.edges.size(); ++i) {
        const auto& e = p.edges[i];
        if (e.level || e.when < busy_until) continue;
        Decoded d{0, e.when, false};
        for (unsigned bit = 0; bit < 8; ++bit)
            if (level_at(p, e.when + uart_offset(kHz, baud, 2 * bit + 3), initial)) d.v |= std::uint8_t(1u << bit);
        d.stop = level_at(p, e.when + uart_offset(kHz, baud, 19), initial);
        busy_until = e.when + uart_offset(kHz, baud, 19);
        out.push_back(d);
    }
    return out;
}
Bytes values(const std::vector<Decoded>& v) {
    Bytes b;
    for (auto& d : v) b.push_back(d.v);
    return b;
}

struct LinkRig {
    Bench b;
    Log log;
    SerialPeer& peer = b.add<SerialPeer>("link", kPA10, kPA9, 9600);
    int chip_tx;
    Probe rx{b, kPA10};  // what the chip receives
    LinkRig() {
        chip_tx = b.slot(kPA9);
        b.drive(kPA9, chip_tx, Drive::High);
        b.circuit.listener = &log;
        peer.attach(0);
        b.wait(1_ms);
    }
    LinkRig(const LinkRig& o) : b(o.b), peer(b.part(o.peer)), chip_tx(o.chip_tx), rx(o.rx, b) {
        b.circuit.listener = &log;
    }
    void chip_sends(const Bytes& bytes, sim::Duration gap = {}, std::uint32_t baud = 9600) {
        for (auto v : bytes) {
            uart_put(b, kPA9, chip_tx, v, baud);
            b.wait(gap);
        }
    }
};

}  // namespace

TEST(SerialPeer, SendsUartCharactersBitByBitAt9600) {
    LinkRig r;
    r.rx.edges.clear();  // the peer's line going idle when it was attached
    const Cycles t = r.b.now;
    r.peer.send({0x55, 0xA3}, t);
    r.b.wait(5_ms);
    // 0x55 is 0, 1,0,1,0,1,0,1,0, 1 on the line (start, LSB first, stop): an edge at every bit
    // boundary; 0xA3 back to back after it.
    ASSERT_GE(r.rx.edges.size(), 10u);
    for (unsigned k = 0; k < 10; ++k) {
        EXPECT_EQ(r.rx.edges[k].when, t + uart_offset(kHz, 9600, 2 * k)) << "boundary " << k;
        EXPECT_EQ(r.rx.edges[k].level, k % 2 == 1);
    }
    auto got = uart_decode(r.rx, 9600);
    ASSERT_EQ(values(got), (Bytes{0x55, 0xA3}));
    EXPECT_EQ(got[1].start, t + uart_offset(kHz, 9600, 20)) << "no gap asked, none left";
    EXPECT_TRUE(got[0].stop && got[1].stop);
    EXPECT_EQ(r.peer.sent_count(), 2u);
    EXPECT_FALSE(r.peer.sending());
    EXPECT_TRUE(r.b.nets.level(kPA10)) << "idle high";
}

TEST(SerialPeer, LeavesTheGapsItIsAskedFor) {
    LinkRig r;
    const Cycles t = r.b.now;
    const Cycles frame = uart_offset(kHz, 9600, 20);
    r.peer.send({0xFF, 0x01, 0x02}, t, 500_us);
    r.b.wait(200_us);
    r.peer.send({0x03}, r.b.now, 0_s);  // queued behind: follows the last one without a gap
    r.peer.send({0xFF}, r.b.now, 2_ms);
    r.b.wait(20_ms);
    auto got = uart_decode(r.rx, 9600);
    ASSERT_EQ(values(got), (Bytes{0xFF, 0x01, 0x02, 0x03, 0xFF}));
    const Cycles gap = Bench::cycles(500_us);
    EXPECT_EQ(got[0].start, t + gap) << "the first gap counts from the call";
    EXPECT_EQ(got[1].start, got[0].start + frame + gap);
    EXPECT_EQ(got[2].start, got[1].start + frame + gap);
    EXPECT_EQ(got[3].start, got[2].start + frame);
    EXPECT_EQ(got[4].start, got[3].start + frame + Bench::cycles(2_ms));
}

TEST(SerialPeer, DecodesTheChipsCharactersWithTheirTimes) {
    LinkRig r;
    const Cycles t = r.b.now;
    r.chip_sends({0x00, 0xFF, 0x5A, 0x81}, 300_us);
    ASSERT_EQ(r.peer.received().size(), 4u);
    const Cycles frame = uart_offset(kHz, 9600, 20), gap = Bench::cycles(300_us);
    Bytes got;
    for (std::size_t i = 0; i < 4; ++i) {
        const RxByte& b = r.peer.received()[i];
        got.push_back(b.value);
        EXPECT_EQ(b.start, t + i * (frame + gap)) << i;
        EXPECT_EQ(b.end, b.start + uart_offset(kHz, 9600, 19)) << "complete in the middle of the stop bit";
        EXPECT_FALSE(b.framing_error);
    }
    EXPECT_EQ(got, (Bytes{0x00, 0xFF, 0x5A, 0x81}));
    EXPECT_EQ(r.peer.framing_errors(), 0u);
}

TEST(SerialPeer, ToleratesACommonBaudErrorAndFlagsALowStopBit) {
    struct Case {
        std::uint32_t chip_baud;
        bool stop;
        bool framing_error;
    };
    // A 9600-baud receiver samples the middle of each bit: a sender 3 % off still lands
    // every sample in the right bit.
    const Case cases[] = {{9600, true, false}, {9312, true, false}, {9888, true, false}, {9600, false, true}};
    for (const Case& c : cases) {
        LinkRig r;
        uart_put(r.b, kPA9, r.chip_tx, 0xC6, c.chip_baud, c.stop);
        r.b.wait(2_ms);
        ASSERT_EQ(r.peer.received().size(), 1u) << c.chip_baud;
        EXPECT_EQ(r.peer.received()[0].value, 0xC6) << c.chip_baud;
        EXPECT_EQ(r.peer.received()[0].framing_error, c.framing_error);
        EXPECT_EQ(r.peer.framing_errors(), c.framing_error ? 1u : 0u);
        EXPECT_EQ(r.log.count("framing error"), c.framing_error ? 1u : 0u);
    }
    // A low glitch shorter than half a bit is no start bit, and the receiver is ready for
    // the real one that follows it within the same character time.
    LinkRig r;
    r.b.drive(kPA9, r.chip_tx, Drive::Low);
    r.b.wait(30_us);
    r.b.drive(kPA9, r.chip_tx, Drive::High);
    r.b.wait(3_ms);
    EXPECT_TRUE(r.peer.received().empty());
    EXPECT_EQ(r.peer.false_starts(), 1u);
    r.b.drive(kPA9, r.chip_tx, Drive::Low);
    r.b.wait(30_us);
    r.b.drive(kPA9, r.chip_tx, Drive::High);
    r.b.wait(60_us);
    const Cycles t = r.b.now;
    uart_put(r.b, kPA9, r.chip_tx, 0x3C, 9600);
    r.b.wait(3_ms);
    ASSERT_EQ(r.peer.received().size(), 1u);
    EXPECT_EQ(r.peer.received()[0].value, 0x3C);
    EXPECT_EQ(r.peer.received()[0].start, t);
    EXPECT_FALSE(r.peer.received()[0].framing_error);
    EXPECT_EQ(r.peer.false_starts(), 2u);
    EXPECT_EQ(r.log.count("noise"), 1u) << "reported the first time only";
}

TEST(SerialPeer, ASenderOnTheWrongClockShowsAsFramingErrors) {
    // A chip that sends at a ninth of the rate (its clock still 8 MHz where 72 MHz was
    // meant): each of its bits lasts nine of the peer's, so the peer reads a 0x00 in every
    // long low stretch, with a low stop bit where the stretch outlasts its character.
    LinkRig r;
    r.chip_sends({0x55, 0xA5, 0x0F}, {}, 9600 / 9);
    r.b.wait(5_ms);
    EXPECT_GT(r.peer.received().size(), 3u) << "more characters than were sent";
    for (const RxByte& b : r.peer.received()) EXPECT_EQ(b.value, 0x00);
    EXPECT_GE(r.peer.framing_errors(), 1u);
    EXPECT_TRUE(r.peer.frames().empty());
}

TEST(SerialPeer, SplitsTheStreamIntoLinkFrames) {
    // Each frame with the index in the stream of the byte that opened it (its `first` time is
    // that byte's start bit) and of its closing byte (`last`: that byte's end).
    struct Expected {
        std::array<std::uint8_t, 3> payload;
        std::size_t opening, closing;
    };
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<Expected> frames;
    };
    const Case cases[] = {
        {"one frame", {0xFF, 0x01, 0x02, 0x03, 0xFF}, {{{1, 2, 3}, 0, 4}}},
        {"two back to back", {0xFF, 1, 2, 3, 0xFF, 0xFF, 4, 5, 6, 0xFF}, {{{1, 2, 3}, 0, 4}, {{4, 5, 6}, 5, 9}}},
        {"report of value 255", {0xFF, 0x03, 0x00, 0xFF, 0xFF}, {{{3, 0, 255}, 0, 4}}},
        {"noise before", {0x00, 0x12, 0xFF, 1, 2, 3, 0xFF}, {{{1, 2, 3}, 2, 6}}},
        {"short frame: its closing 0xFF opens the next", {0xFF, 7, 0xFF, 1, 2, 3, 0xFF}, {{{1, 2, 3}, 2, 6}}},
        {"long frame dropped", {0xFF, 1, 2, 3, 4, 0xFF, 5, 6, 7, 0xFF}, {{{5, 6, 7}, 5, 9}}},
        // The 0xFF after two payload bytes is only known to open a frame at the next byte.
        {"two payload bytes then a new frame", {0xFF, 1, 2, 0xFF, 5, 6, 7, 0xFF}, {{{5, 6, 7}, 3, 7}}},
        {"frame after one of value 255", {0xFF, 3, 0, 0xFF, 0xFF, 0xFF, 4, 5, 6, 0xFF},
         {{{3, 0, 255}, 0, 4}, {{4, 5, 6}, 5, 9}}},
        {"doubled opening", {0xFF, 0xFF, 1, 2, 3, 0xFF}, {{{1, 2, 3}, 1, 5}}},
    };
    for (const Case& c : cases) {
        LinkRig r;
        r.chip_sends(c.stream);
        const auto& f = r.peer.frames();
        const auto& bytes = r.peer.received();
        ASSERT_EQ(bytes.size(), c.stream.size()) << c.what;
        ASSERT_EQ(f.size(), c.frames.size()) << c.what;
        for (std::size_t i = 0; i < f.size(); ++i) {
            const Expected& e = c.frames[i];
            EXPECT_EQ(f[i].type, e.payload[0]) << c.what;
            EXPECT_EQ(f[i].command, e.payload[1]) << c.what;
            EXPECT_EQ(f[i].value, e.payload[2]) << c.what;
            EXPECT_EQ(f[i].first, bytes[e.opening].start) << c.what << ": frame " << i << " opened by byte " << e.opening;
            EXPECT_EQ(f[i].last, bytes[e.closing].end) << c.what << ": frame " << i;
        }
    }
    // The frame's times: the opening 0xFF's start bit and the closing one's end.
    LinkRig r;
    r.chip_sends({0x42});
    const Cycles t = r.b.now;
    r.chip_sends({0xFF, 3, 0, 200, 0xFF}, 4_ms);
    ASSERT_EQ(r.peer.frames().size(), 1u);
    const Cycles step = uart_offset(kHz, 9600, 20) + Bench::cycles(4_ms);
    EXPECT_EQ(r.peer.frames()[0].first, t);
    EXPECT_EQ(r.peer.frames()[0].last, t + 4 * step + uart_offset(kHz, 9600, 19));
}

TEST(SerialPeer, ACopyTakenMidCharacterFinishesOnItsOwn) {
    LinkRig a;
    a.peer.send({0x31, 0x32}, a.b.now);
    uart_put(a.b, kPA9, a.chip_tx, 0xFF, 9600);
    // Half-way through the chip's next character and the peer's second.
    const Cycles t0 = a.b.now;
    a.b.drive(kPA9, a.chip_tx, Drive::Low);
    a.b.run_until(t0 + uart_offset(kHz, 9600, 4));
    LinkRig c(a);
    auto finish = [](LinkRig& r, Cycles t0, std::uint8_t v) {
        for (unsigned bit = 2; bit < 10; ++bit) {
            r.b.run_until(t0 + uart_offset(kHz, 9600, 2 * bit));
            bool level = bit == 9 || ((v >> (bit - 1)) & 1);
            r.b.drive(kPA9, r.chip_tx, level ? Drive::High : Drive::Low);
        }
        r.b.wait(3_ms);
    };
    finish(a, t0, 0x10);  // 0x10 and 0x12 share bit 0, sent before the copy
    finish(c, t0, 0x12);
    ASSERT_EQ(a.peer.received().size(), 2u);
    ASSERT_EQ(c.peer.received().size(), 2u);
    EXPECT_EQ(a.peer.received()[1].value, 0x10);
    EXPECT_EQ(c.peer.received()[1].value, 0x12);
    EXPECT_EQ(values(uart_decode(a.rx, 9600)), (Bytes{0x31, 0x32}));
    EXPECT_EQ(values(uart_decode(c.rx, 9600)), (Bytes{0x31, 0x32}));
    c.peer.send({0x77}, c.b.now);
    c.b.wait(2_ms);
    a.b.wait(2_ms);
    EXPECT_EQ(values(uart_decode(c.rx, 9600)), (Bytes{0x31, 0x32, 0x77}));
    EXPECT_EQ(values(uart_decode(a.rx, 9600)), (Bytes{0x31, 0x32}));
}

// ---------------------------------------------------------------- RS-485

namespace {

constexpr int kPA2 = net_id('A', 2), kPA3 = net_id('A', 3), kPC2 = net_id('C', 2);
constexpr std::uint32_t kFast = 115200;

struct Rs485Rig {
    Bench b;
    Log log;
    Rs485Transceiver& t = b.add<Rs485Transceiver>("rs485", kPA2, kPA3, kPC2, kFast);
    int tx, de;
    Probe ro{b, kPA3};  // the chip's receive pin
    Rs485Rig() {
        tx = b.slot(kPA2);
        de = b.slot(kPC2);
        b.drive(kPA2, tx, Drive::High);
        b.drive(kPC2, de, Drive::Low);
        b.circuit.listener = &log;
        t.attach(0);
        b.wait(100_us);
    }
    Rs485Rig(const Rs485Rig& o) : b(o.b), t(b.part(o.t)), tx(o.tx), de(o.de), ro(o.ro, b) {
        b.circuit.listener = &log;
    }
    void enable(bool on) { b.drive(kPC2, de, on ? Drive::High : Drive::Low); }
    void chip_sends(const Bytes& bytes) {
        for (auto v : bytes) uart_put(b, kPA2, tx, v, kFast);
    }
};

Bytes values(const std::vector<RxByte>& v) {
    Bytes b;
    for (auto& x : v) b.push_back(x.value);
    return b;
}

}  // namespace

TEST(Rs485Transceiver, TheChipReachesTheBusOnlyWithTheDriverEnabled) {
    Rs485Rig r;
    r.chip_sends({0x11, 0x22});  // driver disabled: lost
    r.enable(true);
    r.chip_sends({0x5A, 0xA5, 0x00});
    r.enable(false);  // at once after the last stop bit
    r.chip_sends({0x33});
    r.b.wait(200_us);
    EXPECT_EQ(values(r.t.bus_bytes()), (Bytes{0x5A, 0xA5, 0x00}));
    EXPECT_EQ(values(r.t.lost()), (Bytes{0x11, 0x22, 0x33}));
    EXPECT_EQ(r.log.count("lost"), 3u);
    EXPECT_TRUE(uart_decode(r.ro, kFast).empty()) << "the chip never hears itself";
}

TEST(Rs485Transceiver, ADriverDisabledMidCharacterCutsItOnTheBus) {
    Rs485Rig r;
    r.enable(true);
    // 0x00 with the driver switched off after four data bits: the idle bus reads the last
    // four as ones.
    const Cycles t0 = r.b.now;
    r.b.drive(kPA2, r.tx, Drive::Low);
    r.b.run_until(t0 + uart_offset(kHz, kFast, 10));
    r.enable(false);
    r.b.run_until(t0 + uart_offset(kHz, kFast, 20));
    r.b.drive(kPA2, r.tx, Drive::High);
    r.b.wait(100_us);
    EXPECT_EQ(values(r.t.bus_bytes()), (Bytes{0xF0}));
    EXPECT_TRUE(r.t.lost().empty()) << "it began with the driver enabled";
}

TEST(Rs485Transceiver, TheFarEndIsHeardOnlyWithTheReceiverEnabled) {
    Rs485Rig r;
    r.t.send({0x01, 0x02, 0x03}, r.b.now);
    r.b.wait(500_us);
    EXPECT_EQ(values(uart_decode(r.ro, kFast)), (Bytes{0x01, 0x02, 0x03}));
    EXPECT_EQ(r.t.collisions(), 0u);
    // With the driver enabled the receiver is off: its output lets go, the pull-up holds the
    // chip's pin high, and what the far end sends meets the chip's driver on the bus.
    r.enable(true);
    const std::size_t edges = r.ro.edges.size();
    r.t.send({0x00}, r.b.now);
    r.b.wait(200_us);
    EXPECT_EQ(r.ro.edges.size(), edges);
    EXPECT_TRUE(r.b.nets.level(kPA3));
    EXPECT_GT(r.t.collisions(), 0u);
    EXPECT_TRUE(r.b.nets.fights().empty());
}

// ---------------------------------------------------------------- display

namespace {

struct DisplayRig {
    Bench b;
    Log log;
    DisplayPeer& d = b.add<DisplayPeer>("display", kPA10, kPA9, kFast);
    int chip_tx;
    Probe rx{b, kPA10};
    DisplayRig() {
        chip_tx = b.slot(kPA9);
        b.drive(kPA9, chip_tx, Drive::High);
        b.circuit.listener = &log;
        d.attach(0);
        b.wait(100_us);
    }
    void chip_sends(const Bytes& bytes) {
        for (auto v : bytes) uart_put(b, kPA9, chip_tx, v, kFast);
        b.wait(100_us);
    }
};

}  // namespace

TEST(DisplayPeer, DecodesFramesByTheirLength) {
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<std::pair<std::uint8_t, Bytes>> frames;  // command, data
        std::uint64_t skipped;
    };
    const Case cases[] = {
        {"page control", {0x5A, 0xA5, 0x04, 0x80, 0x03, 0x00, 0x00}, {{0x80, {0x03, 0x00, 0x00}}}, 0},
        {"button clear", {0x5A, 0xA5, 0x05, 0x82, 0x00, 0x10, 0x00, 0x00}, {{0x82, {0x00, 0x10, 0x00, 0x00}}}, 0},
        {"command only", {0x5A, 0xA5, 0x01, 0x81}, {{0x81, {}}}, 0},
        {"noise, a lone 5A, then a frame", {0x00, 0x5A, 0x00, 0x5A, 0xA5, 0x02, 0x83, 0x07}, {{0x83, {0x07}}}, 3},
        {"doubled first header byte", {0x5A, 0x5A, 0xA5, 0x02, 0x80, 0x01}, {{0x80, {0x01}}}, 1},
        {"zero length dropped", {0x5A, 0xA5, 0x00, 0x5A, 0xA5, 0x02, 0x80, 0x09}, {{0x80, {0x09}}}, 3},
        {"5A inside the data is data", {0x5A, 0xA5, 0x03, 0x82, 0x5A, 0xA5}, {{0x82, {0x5A, 0xA5}}}, 0},
    };
    for (const Case& c : cases) {
        DisplayRig r;
        r.d.answer_reads = false;
        r.chip_sends(c.stream);
        const auto& f = r.d.display_frames();
        ASSERT_EQ(f.size(), c.frames.size()) << c.what;
        for (std::size_t i = 0; i < f.size(); ++i) {
            EXPECT_EQ(f[i].command, c.frames[i].first) << c.what;
            EXPECT_EQ(f[i].data, c.frames[i].second) << c.what;
        }
        EXPECT_EQ(r.d.skipped(), c.skipped) << c.what;
    }
}

TEST(DisplayPeer, KeepsWrittenVariablesAndAnswersReads) {
    DisplayRig r;
    r.chip_sends({0x5A, 0xA5, 0x07, 0x82, 0x00, 0x10, 0x12, 0x34, 0xAB, 0xCD});
    EXPECT_EQ(r.d.variable(0x0010), 0x1234);
    EXPECT_EQ(r.d.variable(0x0011), 0xABCD);
    EXPECT_EQ(r.log.count("write variable 0010, 2 word(s)"), 1u);
    const Cycles asked = r.b.now;
    r.chip_sends({0x5A, 0xA5, 0x04, 0x83, 0x00, 0x10, 0x02});
    r.b.wait(2_ms);
    auto reply = uart_decode(r.rx, kFast);
    EXPECT_EQ(values(reply), (Bytes{0x5A, 0xA5, 0x08, 0x83, 0x00, 0x10, 0x02, 0x12, 0x34, 0xAB, 0xCD}));
    ASSERT_FALSE(reply.empty());
    EXPECT_GT(reply[0].start, asked) << "the answer follows the request";
    // An unwritten variable reads 0.
    r.rx.edges.clear();
    r.chip_sends({0x5A, 0xA5, 0x04, 0x83, 0x01, 0x00, 0x01});
    r.b.wait(2_ms);
    EXPECT_EQ(values(uart_decode(r.rx, kFast)), (Bytes{0x5A, 0xA5, 0x06, 0x83, 0x01, 0x00, 0x01, 0x00, 0x00}));
}

TEST(Rs485Transceiver, ACopyTakenMidCharacterRunsOnItsOwn) {
    Rs485Rig a;
    a.enable(true);
    a.t.send({0x5A}, a.b.now);  // the far end too, while the chip drives: a collision in both
    const Cycles t0 = a.b.now;
    a.b.drive(kPA2, a.tx, Drive::Low);  // 0x00 from the chip, copied after its start bit
    a.b.run_until(t0 + uart_offset(kHz, kFast, 2));
    Rs485Rig c(a);
    for (Rs485Rig* r : {&a, &c}) {
        if (r == &c) {
            r->b.run_until(t0 + uart_offset(kHz, kFast, 10));
            r->enable(false);  // the copy lets go of the bus after four data bits
        }
        r->b.run_until(t0 + uart_offset(kHz, kFast, 18));
        r->b.drive(kPA2, r->tx, Drive::High);
        r->b.wait(200_us);
    }
    EXPECT_EQ(values(a.t.bus_bytes()), (Bytes{0x00}));
    // Once the copy's driver lets go, the far end's own 0x5A shows on the bus: its last
    // four bits (0101) end the character.
    EXPECT_EQ(values(c.t.bus_bytes()), (Bytes{0x50}));
    EXPECT_GT(a.t.collisions(), 0u);
    EXPECT_TRUE(a.t.driver_enabled());
    EXPECT_FALSE(c.t.driver_enabled());
    EXPECT_EQ(c.log.count("driver disabled"), 1u);
    EXPECT_EQ(a.log.count("driver disabled"), 0u);
}
