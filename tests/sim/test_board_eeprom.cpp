// The 24C02 and 24C16 models against a scripted two-wire bus master driving the pins.
#include <gtest/gtest.h>

#include <vector>

#include "board/bench.hpp"
#include "board/eeprom.hpp"

using namespace sim;
using namespace sim::board;

namespace {

constexpr int kScl = net_id('B', 6);
constexpr int kSda = net_id('B', 7);

// An open-drain bus master at about 100 kHz, bit by bit as a software master does it.
struct Master {
    Bench& b;
    int scl, sda;
    double half_us = 5.0;
    Master(Bench& bench, int scl_slot, int sda_slot) : b(bench), scl(scl_slot), sda(sda_slot) {}

    void set(int slot, int net, bool high) { b.drive(net, slot, high ? Drive::None : Drive::OpenDrainLow); }
    void scl_h() { set(scl, kScl, true); }
    void scl_l() { set(scl, kScl, false); }
    void sda_h() { set(sda, kSda, true); }
    void sda_l() { set(sda, kSda, false); }
    void wait() { b.wait_us(half_us); }
    bool sda_level() const { return b.nets.level(kSda); }

    void start() {  // also a repeated start when the clock is low
        sda_h(); wait();
        scl_h(); wait();
        sda_l(); wait();
        scl_l(); wait();
    }
    void stop() {
        sda_l(); wait();
        scl_h(); wait();
        sda_h(); wait();
    }
    bool write(std::uint8_t v) {
        for (int i = 7; i >= 0; --i) {
            ((v >> i) & 1) ? sda_h() : sda_l();
            wait();
            scl_h(); wait();
            scl_l();
        }
        sda_h(); wait();
        scl_h(); wait();
        bool ack = !sda_level();
        scl_l(); wait();
        return ack;
    }
    std::uint8_t read(bool ack) {
        sda_h();
        std::uint8_t v = 0;
        for (int i = 0; i < 8; ++i) {
            wait();
            scl_h(); wait();
            v = std::uint8_t(v << 1 | (sda_level() ? 1 : 0));
            scl_l();
        }
        ack ? sda_l() : sda_h();
        wait();
        scl_h(); wait();
        scl_l(); wait();
        sda_h();
        return v;
    }

    // Whole transactions. Each returns false when an address byte was not acknowledged.
    bool write_bytes(std::uint8_t dev, std::uint8_t word, const std::vector<std::uint8_t>& data) {
        start();
        bool ok = write(dev) && write(word);
        if (ok)
            for (auto v : data) ok = write(v) && ok;
        stop();
        return ok;
    }
    bool read_bytes(std::uint8_t dev, std::uint8_t word, std::size_t n, std::vector<std::uint8_t>& out) {
        start();
        if (!write(dev) || !write(word)) {
            stop();
            return false;
        }
        start();
        if (!write(std::uint8_t(dev | 1))) {
            stop();
            return false;
        }
        out.clear();
        for (std::size_t i = 0; i < n; ++i) out.push_back(read(i + 1 < n));
        stop();
        return true;
    }
    std::vector<std::uint8_t> current_read(std::uint8_t dev, std::size_t n) {
        start();
        std::vector<std::uint8_t> out;
        if (write(std::uint8_t(dev | 1)))
            for (std::size_t i = 0; i < n; ++i) out.push_back(read(i + 1 < n));
        stop();
        return out;
    }
};

struct Rig {
    Bench b;
    Eeprom24 e;
    int scl_slot, sda_slot;  // the master's drivers
    explicit Rig(Eeprom24::Part part = Eeprom24::Part::C02) : e("eeprom", part, kScl, kSda) {
        e.attach(b.wiring(), 0);
        scl_slot = b.slot(kScl);
        sda_slot = b.slot(kSda);
    }
    Master master() { return Master(b, scl_slot, sda_slot); }
    Rig(const Rig& o) : b(o.b), e(o.e), scl_slot(o.scl_slot), sda_slot(o.sda_slot) {
        b.adopt({{&o.e, &e}});
    }
    void settle() { b.wait_us(6000); }  // past the write cycle
};

}  // namespace

TEST(Eeprom24C02, ErasedCellsReadFFAndWritesReadBack) {
    Rig r;
    Master m = r.master();
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(m.read_bytes(0xA0, 0x00, 4, got));
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));

    ASSERT_TRUE(m.write_bytes(0xA0, 0x10, {0x5A}));
    r.settle();
    ASSERT_TRUE(m.read_bytes(0xA0, 0x10, 1, got));
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x5A}));
    EXPECT_EQ(r.e.cell(0x10), 0x5A);
    EXPECT_EQ(r.e.write_cycles(), 1u);
}

TEST(Eeprom24C02, DoesNotAcknowledgeDuringItsWriteCycle) {
    Rig r;
    Master m = r.master();
    ASSERT_TRUE(m.write_bytes(0xA0, 0x00, {1}));
    Cycles stop_at = r.b.now;
    // Acknowledge polling, as a master that waits for the write to finish does it.
    int polls = 0;
    for (;;) {
        m.start();
        bool ack = m.write(0xA0);
        m.stop();
        if (ack) break;
        ++polls;
        ASSERT_LT(polls, 1000);
    }
    double waited_us = double(r.b.now - stop_at) * 1e6 / Bench::kHz;
    EXPECT_GT(polls, 0);
    EXPECT_GE(waited_us, 5000.0);
    EXPECT_LT(waited_us, 5200.0);  // answers again as soon as the 5 ms are over
    EXPECT_EQ(r.e.busy_nacks(), std::uint64_t(polls));
}

TEST(Eeprom24C02, PageWriteRollsOverWithinItsEightBytePage) {
    Rig r;
    Master m = r.master();
    // Ten bytes from page offset 4: six fit up to the page end and wrap to its start; the
    // last two overwrite the first two.
    ASSERT_TRUE(m.write_bytes(0xA0, 0x14, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
    r.settle();
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(m.read_bytes(0xA0, 0x10, 8, got));
    EXPECT_EQ(got, (std::vector<std::uint8_t>{4, 5, 6, 7, 8, 9, 2, 3}));
    EXPECT_EQ(r.e.cell(0x18), 0xFF);  // the next page is untouched
    EXPECT_EQ(r.e.cell(0x0F), 0xFF);
    EXPECT_EQ(r.e.write_cycles(), 1u);
}

TEST(Eeprom24C02, SequentialAndCurrentAddressReads) {
    Rig r;
    std::vector<std::uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[i] = std::uint8_t(i ^ 0x5C);
    r.e.preset(0, all);
    Master m = r.master();
    std::vector<std::uint8_t> got;
    // A sequential read rolls over from the last cell to the first.
    ASSERT_TRUE(m.read_bytes(0xA0, 0xFE, 4, got));
    EXPECT_EQ(got, (std::vector<std::uint8_t>{all[0xFE], all[0xFF], all[0], all[1]}));
    // The address counter then points past the last byte read.
    EXPECT_EQ(m.current_read(0xA0, 2), (std::vector<std::uint8_t>{all[2], all[3]}));
    // A write sets it too: past the last byte written.
    ASSERT_TRUE(m.write_bytes(0xA0, 0x40, {0x11, 0x22}));
    r.settle();
    EXPECT_EQ(m.current_read(0xA0, 1), (std::vector<std::uint8_t>{all[0x42]}));
}

TEST(Eeprom24C02, AbandonsAWriteWithoutStopAndIgnoresOtherAddresses) {
    Rig r;
    Master m = r.master();
    m.start();
    EXPECT_TRUE(m.write(0xA0));
    EXPECT_TRUE(m.write(0x05));
    EXPECT_TRUE(m.write(0x77));
    m.start();  // a repeated start instead of the stop: nothing is written
    EXPECT_FALSE(m.write(0xA2)) << "address pins are all low: A2 is another device";
    m.stop();
    r.settle();
    EXPECT_EQ(r.e.cell(0x05), 0xFF);
    EXPECT_EQ(r.e.write_cycles(), 0u);
    // An address byte only with its word address sets the counter and writes nothing.
    ASSERT_TRUE(m.write_bytes(0xA0, 0x33, {}));
    EXPECT_EQ(r.e.write_cycles(), 0u);
    EXPECT_EQ(r.e.address_counter(), 0x33u);
    // After the master declines a byte the part lets go of the data line.
    std::vector<std::uint8_t> got;
    r.e.preset(0, {0x00});
    ASSERT_TRUE(m.read_bytes(0xA0, 0x00, 1, got));
    EXPECT_TRUE(m.sda_level());
}

TEST(Eeprom24C02, Faults) {
    {
        Rig r;
        r.e.set_fault(Eeprom24::Fault::Absent, r.b.now);
        Master m = r.master();
        std::vector<std::uint8_t> got;
        EXPECT_FALSE(m.write_bytes(0xA0, 0, {1}));
        EXPECT_FALSE(m.read_bytes(0xA0, 0, 1, got));
        r.settle();
        EXPECT_EQ(r.e.cell(0), 0xFF);
    }
    {
        Rig r;
        Master m = r.master();
        r.e.set_fault(Eeprom24::Fault::SdaHeldLow, r.b.now);
        m.sda_h();
        m.scl_h();
        m.wait();
        EXPECT_FALSE(m.sda_level()) << "a master finds the bus busy";
        r.e.set_fault(Eeprom24::Fault::None, r.b.now);
        EXPECT_TRUE(m.sda_level());
        EXPECT_TRUE(m.write_bytes(0xA0, 0, {1}));
    }
}

TEST(Eeprom24C16, BlockBitsAddressTwoKilobytesInSixteenBytePages) {
    Rig r(Eeprom24::Part::C16);
    Master m = r.master();
    ASSERT_EQ(r.e.size(), 2048u);
    // Address 0x123: block 1 in the device address (0xA2), word 0x23.
    ASSERT_TRUE(m.write_bytes(0xA2, 0x23, {0x5A}));
    r.settle();
    EXPECT_EQ(r.e.cell(0x123), 0x5A);
    EXPECT_EQ(r.e.cell(0x023), 0xFF);
    // Twenty bytes from 0x7FE in one transaction: they roll over inside the page 0x7F0..0x7FF.
    std::vector<std::uint8_t> run(20);
    for (int i = 0; i < 20; ++i) run[i] = std::uint8_t(0x80 + i);
    ASSERT_TRUE(m.write_bytes(0xAE, 0xFE, run));
    r.settle();
    // Byte i lands at offset (0xE + i) % 16: bytes 16 to 19 come round to offsets E, F, 0, 1
    // again and replace bytes 0 to 3; bytes 4 to 15 keep offsets 2 to D.
    EXPECT_EQ(r.e.cell(0x7FE), 0x80 + 16);
    EXPECT_EQ(r.e.cell(0x7FF), 0x80 + 17);
    EXPECT_EQ(r.e.cell(0x7F0), 0x80 + 18);
    EXPECT_EQ(r.e.cell(0x7F1), 0x80 + 19);
    EXPECT_EQ(r.e.cell(0x7F2), 0x80 + 4);
    EXPECT_EQ(r.e.cell(0x7FD), 0x80 + 15);
    EXPECT_EQ(r.e.cell(0x7EF), 0xFF);  // the page before is untouched
    EXPECT_EQ(r.e.cell(0x000), 0xFF);
    // Sequential reads cross block boundaries and roll over at the end of the part.
    r.e.preset(0x0FF, {0x01, 0x02});
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(m.read_bytes(0xA0, 0xFF, 2, got));
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x01, 0x02}));
    r.e.preset(0, {0x33});
    ASSERT_TRUE(m.read_bytes(0xAE, 0xFF, 2, got));
    EXPECT_EQ(got, (std::vector<std::uint8_t>{0x80 + 17, 0x33}));
    // Every block answers: the part has no address pins.
    for (std::uint8_t dev = 0xA0; dev <= 0xAE; dev += 2) EXPECT_TRUE(m.read_bytes(dev, 0, 1, got)) << int(dev);
    EXPECT_FALSE(m.read_bytes(0xB0, 0, 1, got));
}

TEST(Eeprom24C02, ACopyTakenMidTransactionRunsOnItsOwn) {
    Rig a;
    Master ma = a.master();
    ma.start();
    ASSERT_TRUE(ma.write(0xA0));
    ASSERT_TRUE(ma.write(0x20));
    Rig b(a);  // snapshot with the part waiting for data
    Master mb = b.master();
    EXPECT_TRUE(ma.write(0x11));
    EXPECT_TRUE(mb.write(0x22));
    ma.stop();
    mb.stop();
    a.settle();
    b.settle();
    EXPECT_EQ(a.e.cell(0x20), 0x11);
    EXPECT_EQ(b.e.cell(0x20), 0x22);
}
