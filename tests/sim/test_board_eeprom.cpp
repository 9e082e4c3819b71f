// The 24C02 and 24C16 models against a scripted two-wire bus master driving the pins.
#include <gtest/gtest.h>

#include <vector>

#include "board/bench.hpp"
#include "board/eeprom.hpp"

using namespace sim::time_literals;

using namespace sim;
using namespace sim::board;

namespace {

constexpr int kScl = net_id('B', 6);
constexpr int kSda = net_id('B', 7);

// An open-drain bus master at about 100 kHz, bit by bit as a software master does it.
struct Master {
    Bench& b;
    int scl, sda;
    sim::Duration half = 5_us;  // of a clock period
    Master(Bench& bench, int scl_slot, int sda_slot) : b(bench), scl(scl_slot), sda(sda_slot) {}

    void set(int slot, int net, bool high) { b.drive(net, slot, high ? Drive::None : Drive::OpenDrainLow); }
    void scl_h() { set(scl, kScl, true); }
    void scl_l() { set(scl, kScl, false); }
    void sda_h() { set(sda, kSda, true); }
    void sda_l() { set(sda, kSda, false); }
    void wait() { b.wait(half); }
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
    Eeprom24& e;
    int scl_slot, sda_slot;  // the master's drivers
    explicit Rig(Eeprom24::Part part = Eeprom24::Part::C02) : e(b.add<Eeprom24>("eeprom", part, kScl, kSda)) {
        e.attach(0);
        scl_slot = b.slot(kScl);
        sda_slot = b.slot(kSda);
    }
    Master master() { return Master(b, scl_slot, sda_slot); }
    Rig(const Rig& o) : b(o.b), e(b.part(o.e)), scl_slot(o.scl_slot), sda_slot(o.sda_slot) {}
    void settle() { b.wait(6_ms); }  // past the write cycle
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

// ---------------------------------------------------------------- the car's own bus sequences

namespace {

// The car's settings driver, line action for line action: open-drain writes of the port's
// set and reset registers, one `wait` between the steps that have one, and SDA sampled
// where the driver samples it. Its lines start pulled low (the latches hold 0 after reset).
struct CarMaster {
    Bench& b;
    int scl, sda;
    sim::Duration delay;
    CarMaster(Bench& bench, int scl_slot, int sda_slot, sim::Duration d = 1_us) : b(bench), scl(scl_slot), sda(sda_slot), delay(d) {
        SCLL();
        SDAL();
    }
    void SCLH() { b.drive(kScl, scl, Drive::None); }
    void SCLL() { b.drive(kScl, scl, Drive::OpenDrainLow); }
    void SDAH() { b.drive(kSda, sda, Drive::None); }
    void SDAL() { b.drive(kSda, sda, Drive::OpenDrainLow); }
    bool SDAread() const { return b.nets.level(kSda); }
    void wait() { b.wait(delay); }

    int start() {
        SDAH(); SCLH(); wait();
        if (!SDAread()) return 1;
        SDAL(); wait();
        if (SDAread()) return 2;
        SCLL(); wait();
        return 0;
    }
    void stop() { SDAL(); SCLL(); wait(); SCLH(); wait(); SDAH(); wait(); }
    void ack() { SCLL(); wait(); SDAL(); wait(); SCLH(); wait(); SCLL(); wait(); }
    void no_ack() { SCLL(); wait(); SDAH(); wait(); SCLH(); wait(); SCLL(); wait(); }
    bool wait_ack() {
        SCLL(); wait(); SDAH(); wait(); SCLH(); wait();
        bool low = !SDAread();
        SCLL();
        return low;
    }
    void send(std::uint8_t v) {
        for (int i = 7; i >= 0; --i) {
            SCLL(); wait();
            ((v >> i) & 1) ? SDAH() : SDAL();
            wait();
            SCLH(); wait();
        }
        SCLL();
    }
    std::uint8_t receive() {
        std::uint8_t v = 0;
        SDAH();
        for (int i = 0; i < 8; ++i) {
            v = std::uint8_t(v << 1);
            SCLL(); wait();
            SCLH(); wait();
            if (SDAread()) v |= 1;
        }
        SCLL();
        return v;
    }

    int write_byte(std::uint8_t data, std::uint8_t addr, sim::Duration settle = 20_ms) {
        if (int s = start()) return s;
        send(0xA0);
        if (!wait_ack()) {
            stop();
            return 0;
        }
        send(addr);
        wait_ack();
        send(data);
        wait_ack();
        stop();
        b.wait(settle);
        return 3;
    }
    int read_byte(std::uint8_t addr) {
        if (int s = start()) return s;
        send(0xA0);
        if (!wait_ack()) {
            stop();
            return 0;
        }
        send(addr);
        wait_ack();
        start();
        send(0xA1);
        wait_ack();
        std::uint8_t v = receive();
        no_ack();
        stop();
        return v;
    }
    int buffer_write(const std::vector<std::uint8_t>& data, std::uint8_t addr) {
        for (auto v : data) {
            int r = write_byte(v, addr++, 12_ms);
            if (r != 3) return r;
        }
        return 0;
    }
    int buffer_read(std::vector<std::uint8_t>& out, std::uint8_t addr, std::size_t n) {
        if (int s = start()) return s;
        send(0xA0);
        if (!wait_ack()) {
            stop();
            return 0;
        }
        send(addr);
        wait_ack();
        start();
        send(0xA1);
        wait_ack();
        out.clear();
        for (std::size_t i = 0; i + 1 < n; ++i) {
            out.push_back(receive());
            ack();
        }
        out.push_back(receive());
        no_ack();
        stop();
        return 0;
    }
};

}  // namespace

TEST(Eeprom24C02, ServesTheCarsSettingsDriverLineForLine) {
    Rig r;
    CarMaster m(r.b, r.scl_slot, r.sda_slot, 1300_ns);
    r.b.wait(100_us);
    std::vector<std::uint8_t> got;
    ASSERT_EQ(m.buffer_read(got, 0, 8), 0);
    EXPECT_EQ(got, std::vector<std::uint8_t>(8, 0xFF)) << "erased";
    const std::vector<std::uint8_t> angles = {60, 61, 62, 63, 64, 65, 66, 67};
    EXPECT_EQ(m.buffer_write(angles, 0), 0);
    EXPECT_EQ(r.e.write_cycles(), 8u) << "one write cycle per byte";
    EXPECT_EQ(m.write_byte(5, 16), 3);
    EXPECT_EQ(m.read_byte(16), 5);
    EXPECT_EQ(m.read_byte(9), 0xFF);
    ASSERT_EQ(m.buffer_read(got, 0, 8), 0);
    EXPECT_EQ(got, angles);
    ASSERT_EQ(m.buffer_read(got, 7, 1), 0);
    EXPECT_EQ(got, (std::vector<std::uint8_t>{67}));
    // A run across the end of the part wraps to cell 0, one transaction per byte.
    EXPECT_EQ(m.buffer_write({0xA, 0xB, 0xC}, 254), 0);
    EXPECT_EQ(r.e.cell(254), 0xA);
    EXPECT_EQ(r.e.cell(255), 0xB);
    EXPECT_EQ(r.e.cell(0), 0xC);
    EXPECT_EQ(r.e.busy_nacks(), 0u) << "the 12 and 20 ms waits cover the 5 ms write cycle";
    // With 1.3 us waits every phase is long enough but one: the clock that opens each
    // repeated start rises right after the acknowledge clock fell (five reads here).
    EXPECT_EQ(r.e.violations(Eeprom24::Violation::Low), 5u);
    EXPECT_EQ(r.e.violations(), 5u);
}

TEST(Eeprom24C02, TheSettingsDriverSeesItsFailureCases) {
    {
        Rig r;  // no part: the address byte is not acknowledged
        r.e.set_fault(Eeprom24::Fault::Absent, 0);
        CarMaster m(r.b, r.scl_slot, r.sda_slot);
        std::vector<std::uint8_t> got = {1, 2};
        EXPECT_EQ(m.write_byte(1, 0), 0);
        EXPECT_EQ(m.read_byte(0), 0);
        EXPECT_EQ(m.buffer_read(got, 0, 2), 0);
        EXPECT_EQ(got, (std::vector<std::uint8_t>{1, 2})) << "left untouched";
    }
    {
        Rig r;  // SDA held low: the bus is busy
        r.e.set_fault(Eeprom24::Fault::SdaHeldLow, 0);
        CarMaster m(r.b, r.scl_slot, r.sda_slot);
        EXPECT_EQ(m.write_byte(1, 0), 1);
        EXPECT_EQ(m.read_byte(0), 1);
    }
    {
        Rig r;  // a byte write with no wait after it: the next address falls in the write cycle
        CarMaster m(r.b, r.scl_slot, r.sda_slot, 1300_ns);
        EXPECT_EQ(m.write_byte(0x42, 3, sim::Duration{}), 3);
        EXPECT_EQ(m.read_byte(3), 0) << "not acknowledged";
        EXPECT_EQ(r.e.busy_nacks(), 1u);
        r.settle();
        EXPECT_EQ(m.read_byte(3), 0x42);
    }
}

TEST(Eeprom24C02, CountsBusPhasesTooShortForThePart) {
    // A random read by the settings driver: the clock before the repeated start is low for
    // no wait at all, and each received bit's clock is low for one wait, under the part's
    // 1.2 us when a wait is 1 us. The transfer still works in the model; the count shows it.
    struct Case {
        sim::Duration wait;
        std::uint64_t low;  // clock low phases that were too short
    };
    for (Case c : {Case{1_us, 1 + 8}, Case{1250_ns, 1}, Case{1300_ns, 1}}) {
        Rig r;
        r.e.preset(0x20, {0x99});
        CarMaster m(r.b, r.scl_slot, r.sda_slot, c.wait);
        r.b.wait(100_us);
        EXPECT_EQ(m.read_byte(0x20), 0x99) << c.wait;
        EXPECT_EQ(r.e.violations(Eeprom24::Violation::Low), c.low) << c.wait;
        EXPECT_EQ(r.e.violations(), c.low) << c.wait;
    }
    // A master that makes every phase 0.3 us breaks every rule there is.
    Rig r;
    Master m = r.master();
    m.half = 300_ns;
    std::vector<std::uint8_t> got;
    m.read_bytes(0xA0, 0, 1, got);
    m.start();
    m.stop();
    m.start();
    for (auto v : {Eeprom24::Violation::High, Eeprom24::Violation::Low, Eeprom24::Violation::StartSetup,
                   Eeprom24::Violation::StartHold, Eeprom24::Violation::StopSetup, Eeprom24::Violation::BusFree})
        EXPECT_GT(r.e.violations(v), 0u) << Eeprom24::violation_name(v);
}

TEST(Eeprom24C02, AddressPinsChooseItsDeviceAddress) {
    struct Case {
        std::uint8_t pins, dev;
        bool ack;
    };
    const Case cases[] = {{0, 0xA0, true}, {0, 0xA2, false}, {3, 0xA6, true}, {3, 0xA0, false},
                          {7, 0xAE, true}, {0, 0xB0, false}, {0, 0x50, false}};
    for (const Case& c : cases) {
        Bench b;
        Eeprom24& e = b.add<Eeprom24>("eeprom", Eeprom24::Part::C02, kScl, kSda, c.pins);
        e.attach(0);
        Master m(b, b.slot(kScl), b.slot(kSda));
        m.start();
        EXPECT_EQ(m.write(c.dev), c.ack) << int(c.pins) << " " << int(c.dev);
        m.stop();
    }
}

TEST(Eeprom24C16, EveryBlockWaitsOutTheWriteCycleAndPagesHoldSixteenBytes) {
    Rig r(Eeprom24::Part::C16);
    Master m = r.master();
    std::vector<std::uint8_t> page(16);
    for (int i = 0; i < 16; ++i) page[i] = std::uint8_t(i + 1);
    ASSERT_TRUE(m.write_bytes(0xA6, 0x40, page));  // 0x340..0x34F in one write
    EXPECT_EQ(r.e.write_cycles(), 1u);
    // The part is busy as a whole: no block answers until the cycle is over.
    for (std::uint8_t dev = 0xA0; dev <= 0xAE; dev += 2) {
        m.start();
        EXPECT_FALSE(m.write(dev)) << int(dev);
        m.stop();
    }
    r.settle();
    std::vector<std::uint8_t> got;
    ASSERT_TRUE(m.read_bytes(0xA6, 0x40, 16, got));
    EXPECT_EQ(got, page);
    EXPECT_EQ(r.e.cell(0x33F), 0xFF);
    EXPECT_EQ(r.e.cell(0x350), 0xFF);
    // The counter keeps all eleven bits: a current-address read continues from 0x350.
    r.e.preset(0x350, {0x77});
    EXPECT_EQ(m.current_read(0xA6, 1), (std::vector<std::uint8_t>{0x77}));
}
