// The 24Cxx driver (Wendrel) over the IIC master, on the modules board's 24C16. The
// harness calls the driver by name; the tests decode the transactions off the two lines
// and look at where the device put the bytes.
#include "test_mod_board.hpp"

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

using namespace sim::time_literals;

namespace {

using namespace modtest;
using sim::board::Eeprom24;

// Every test builds its own board, so the cells, the write cycle count and the faults don't carry
// over. ICC_Config must run before a driver call, because it sets up the bus.
Car eeprom_car() {
    Car car = booted("iic_test", modules_board());
    car.call("ICC_Config");
    return car;
}

std::uint32_t buf(Car& car) { return car.symbol("fixture_buf"); }

// Steps of 7, wrapping at 256: from 0x10 come 0x10, 0x17, 0x1E and so on. As 7 is odd, no value
// repeats within 256 bytes, so a lost or shifted byte shows up in a comparison.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t first) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(first + 7 * i);
    return v;
}

struct AddressCase {
    std::uint16_t address;
    // The device code is 0xA0 plus the address bits above the low byte, shifted left by one and
    // cut to 8 bits; word is the low byte. 0x0123 gives 0xA0 + (1 << 1) = 0xA2 and 0x23. 0x0800
    // gives 0xA0 + (8 << 1) = 0xB0, which is outside the device's range.
    std::uint8_t device, word;
    bool answered;  // the 24C16 answers device codes 0xA0..0xAE only
};

// GoogleTest finds this by argument lookup, so it has to stay in the namespace of AddressCase.
// Without it a failure would print the struct as raw bytes.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << "address " << c.address; }

class WendrelAddress : public ::testing::TestWithParam<AddressCase> {};

TEST_P(WendrelAddress, WriteOneByteSendsDeviceWordAndData) {
    const AddressCase& c = GetParam();
    Car car = eeprom_car();
    Analyser la(car, {kScl, kSda});
    const std::uint32_t r = car.call("I2C_24CXX_WriteOneByte", {c.address, 0x5A});
    const I2cTrace tr = decode_i2c(la);
    ASSERT_EQ(tr.transactions.size(), 1u);
    const I2cTransaction& t = tr.transactions[0];
    EXPECT_TRUE(t.stopped);
    if (c.answered) {
        EXPECT_EQ(r, 1u);
        EXPECT_EQ(tr.all_bytes(), (std::vector<std::uint8_t>{c.device, c.word, 0x5A}));
        for (const auto& b : t.bytes) EXPECT_TRUE(b.ack);
        // The wait outlasts the device's 5 ms write cycle, so the cell is looked at once the write
        // is complete.
        car.run_for(6_ms);
        EXPECT_EQ(car.eeprom().cell(c.address), 0x5A);
    } else {
        // A refused device code ends the call at once: one byte on the bus, a stop, result 0 and
        // no write cycle begun.
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(tr.all_bytes(), (std::vector<std::uint8_t>{c.device}));
        EXPECT_FALSE(t.bytes[0].ack);
        EXPECT_EQ(car.eeprom().write_cycles(), 0u);
    }
}

TEST_P(WendrelAddress, ReadSendsTheAddressThenARepeatedStartAndTheReadCode) {
    const AddressCase& c = GetParam();
    Car car = eeprom_car();
    // The mask folds the address into the 2048 cells, as the device does: 0x8123 becomes 0x0123.
    car.eeprom().preset(c.address & 0x7FF, {0xC3});
    // The second 0xEE is a guard: reading one byte must leave it as it is.
    car.write_bytes("fixture_buf", {0xEE, 0xEE});
    Analyser la(car, {kScl, kSda});
    const std::uint32_t r = car.call("I2C_24CXX_ReadNByte", {c.address, buf(car), 1});
    const I2cTrace tr = decode_i2c(la);
    if (!c.answered) {
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(tr.all_bytes(), (std::vector<std::uint8_t>{c.device}));
        EXPECT_EQ(car.read_bytes("fixture_buf", 2), (std::vector<std::uint8_t>{0xEE, 0xEE}));
        return;
    }
    EXPECT_EQ(r, 1u);
    ASSERT_EQ(tr.transactions.size(), 2u);
    // The address phase must not end with a stop: the read phase follows by a repeated start,
    // which keeps the bus between the two.
    EXPECT_FALSE(tr.transactions[0].stopped);
    EXPECT_TRUE(tr.transactions[1].repeated);
    EXPECT_TRUE(tr.transactions[1].stopped);
    EXPECT_EQ(tr.all_bytes(), (std::vector<std::uint8_t>{c.device, c.word, std::uint8_t(c.device | 1), 0xC3}));
    ASSERT_EQ(tr.transactions[1].bytes.size(), 2u);
    EXPECT_FALSE(tr.transactions[1].bytes[1].ack) << "the last byte read gets no acknowledge";
    EXPECT_EQ(car.read_bytes("fixture_buf", 2), (std::vector<std::uint8_t>{0xC3, 0xEE}));
}

INSTANTIATE_TEST_SUITE_P(Table, WendrelAddress,
                         ::testing::Values(AddressCase{0x0000, 0xA0, 0x00, true},
                                           AddressCase{0x0123, 0xA2, 0x23, true},
                                           AddressCase{0x07FF, 0xAE, 0xFF, true},
                                           AddressCase{0x0800, 0xB0, 0x00, false},
                                           AddressCase{0x8123, 0xA2, 0x23, true}),  // bit 15 is dropped
                         [](const auto& info) {
                             // GoogleTest allows only letters, digits and underscores in a
                             // parameter name, and each name must be unique in the suite. The hex
                             // address meets both, as in At0123.
                             char name[16];
                             std::snprintf(name, sizeof name, "At%04X", info.param.address);
                             return std::string(name);
                         });

TEST(WendrelWrite, TwentyBytesGoOutAsOneTransactionAndWrapInTheirPage) {
    Car car = eeprom_car();
    const auto data = pattern(20, 0x10);
    car.write_bytes("fixture_buf", data);
    Analyser la(car, {kScl, kSda});
    EXPECT_EQ(car.call("I2C_24CXX_WriteNByte", {0x000E, buf(car), 20}), 1u);
    const I2cTrace tr = decode_i2c(la);
    ASSERT_EQ(tr.transactions.size(), 1u);
    EXPECT_EQ(tr.starts, 1);
    EXPECT_EQ(tr.stops, 1);
    // The device code, the word address and 20 data bytes make 22.
    ASSERT_EQ(tr.transactions[0].bytes.size(), 22u);
    std::vector<std::uint8_t> expect{0xA0, 0x0E};
    expect.insert(expect.end(), data.begin(), data.end());
    EXPECT_EQ(tr.all_bytes(), expect);

    // The 24C16's rule for a run past the end of its 16-byte page: the address wraps to
    // the page's start, and later bytes replace earlier ones at the same cell.
    car.run_for(6_ms);
    EXPECT_EQ(car.eeprom().write_cycles(), 1u);
    std::vector<std::uint8_t> page(16);
    // data[0] and data[1] go to cells 14 and 15, data[2] to cell 0. data[16] to data[19] then come
    // round to cells 14, 15, 0 and 1 and replace data[0] to data[3].
    for (std::size_t i = 0; i < 20; ++i) page[(0x0E + i) % 16] = data[i];
    for (unsigned a = 0; a < 16; ++a) EXPECT_EQ(car.eeprom().cell(a), page[a]) << "cell " << a;
    for (unsigned a = 16; a < 32; ++a) EXPECT_EQ(car.eeprom().cell(a), 0xFF) << "cell " << a << " is outside the page";
}

TEST(WendrelCountZero, WriteSendsOnlyTheAddress) {
    Car car = eeprom_car();
    Analyser la(car, {kScl, kSda});
    EXPECT_EQ(car.call("I2C_24CXX_WriteNByte", {0x0040, buf(car), 0}), 1u);
    const I2cTrace tr = decode_i2c(la);
    ASSERT_EQ(tr.transactions.size(), 1u);
    EXPECT_TRUE(tr.transactions[0].stopped);
    EXPECT_EQ(tr.all_bytes(), (std::vector<std::uint8_t>{0xA0, 0x40}));
    // No data, no write cycle: the device answers at once.
    EXPECT_EQ(car.eeprom().write_cycles(), 0u);
    // This call follows with no wait, so it succeeds only if the device is not busy with a write
    // cycle.
    EXPECT_EQ(car.call("I2C_24CXX_WriteOneByte", {0x0040, 0x11}), 1u);
}

TEST(WendrelCountZero, ReadStoresNothingAndLeavesTheBusFree) {
    // A cell whose first bit is 0: the device drives SDA low for it as soon as its read
    // code is acknowledged, so a stop made at that point would not be seen.
    Car car = eeprom_car();
    car.eeprom().preset(0x0040, {0x12, 0x34});
    car.write_bytes("fixture_buf", {0xEE});
    Analyser la(car, {kScl, kSda});
    EXPECT_EQ(car.call("I2C_24CXX_ReadNByte", {0x0040, buf(car), 0}), 1u);
    EXPECT_EQ(car.read_u8("fixture_buf"), 0xEE);
    const I2cTrace tr = decode_i2c(la);
    ASSERT_EQ(tr.transactions.size(), 2u);
    EXPECT_TRUE(tr.transactions[1].repeated);
    EXPECT_TRUE(tr.transactions[1].stopped) << "the read must end with a stop the device sees";
    ASSERT_GE(tr.all_bytes().size(), 3u);
    // Bytes 0 and 1 are the device code and the word address; byte 2 is the read code, 0xA0 with
    // the read bit set.
    EXPECT_EQ(tr.all_bytes()[2], 0xA1);
    // The driver may clock a byte it doesn't store in order to get SDA back, so the count of bytes
    // after the read code is left open. An acknowledge would make the device go on sending.
    for (std::size_t i = 1; i < tr.transactions[1].bytes.size(); ++i)
        EXPECT_FALSE(tr.transactions[1].bytes[i].ack) << "nothing read is acknowledged";
    EXPECT_TRUE(car.pin("PB7")) << "SDA released";

    // A normal read straight afterwards shows that the device really left read mode.
    car.write_bytes("fixture_buf", {0, 0});
    EXPECT_EQ(car.call("I2C_24CXX_ReadNByte", {0x0040, buf(car), 2}), 1u);
    EXPECT_EQ(car.read_bytes("fixture_buf", 2), (std::vector<std::uint8_t>{0x12, 0x34}));
}

TEST(WendrelRead, NBytesStoreExactlyNAndAcknowledgeAllButTheLast) {
    // One byte has nothing to acknowledge. From 0x01F8, 40 bytes reach 0x021F, past 0x0200 where
    // the device code itself would change, yet the run stays one transaction.
    for (std::uint16_t n : {1, 2, 5, 40}) {
        SCOPED_TRACE("n = " + std::to_string(n));
        Car car = eeprom_car();
        const auto data = pattern(n, 0x21);
        car.eeprom().preset(0x01F8, data);  // a run that crosses page boundaries
        // Four guard bytes follow the n expected ones and catch a store past the end.
        car.write_bytes("fixture_buf", std::vector<std::uint8_t>(n + 4, 0xEE));
        Analyser la(car, {kScl, kSda});
        EXPECT_EQ(car.call("I2C_24CXX_ReadNByte", {0x01F8, buf(car), n}), 1u);
        EXPECT_EQ(car.read_bytes("fixture_buf", n), data);
        EXPECT_EQ(car.read_bytes("fixture_buf", 4, n), (std::vector<std::uint8_t>(4, 0xEE)));
        const I2cTrace tr = decode_i2c(la);
        ASSERT_EQ(tr.transactions.size(), 2u);
        const auto& rd = tr.transactions[1].bytes;
        ASSERT_EQ(rd.size(), std::size_t(n) + 1);
        EXPECT_EQ(rd[0].value, 0xA3);
        // The count starts after the read code, whose acknowledge comes from the device. For n = 5
        // the driver acknowledges 4 bytes and leaves the fifth without.
        int acks = 0;
        for (std::size_t i = 1; i < rd.size(); ++i) acks += rd[i].ack;
        EXPECT_EQ(acks, n - 1);
        EXPECT_FALSE(rd.back().ack);
        EXPECT_TRUE(tr.transactions[1].stopped);
    }
}

TEST(WendrelRead, AFailedRepeatedStartIsNotRetried) {
    Car car = eeprom_car();
    car.write_bytes("fixture_buf", {0xEE});
    // The bus turns busy just before the repeated start (the second start of the call).
    int starts = 0;
    car.on_symbol("IIC_Start", [&starts](Car& c, const sim::harness::Hit&) {
        // The fault waits for the second start, so the address phase goes through normally and
        // only the repeated start meets a busy bus.
        if (++starts == 2) c.set_eeprom_fault(Eeprom24::Fault::SdaHeldLow);
        return false;
    });
    car.watch("IIC_Stop");
    car.watch("IIC_ReceiveByte");
    EXPECT_EQ(car.call("I2C_24CXX_ReadNByte", {0x0010, buf(car), 1}), 0u);
    // Unlike the first start of a call, which is retried many times on a busy bus, this one gets a
    // single attempt, then one stop and result 0.
    EXPECT_EQ(starts, 2) << "the repeated start is tried once";
    EXPECT_EQ(car.hit_count("IIC_Stop"), 1u);
    EXPECT_EQ(car.hit_count("IIC_ReceiveByte"), 0u);
    EXPECT_EQ(car.read_u8("fixture_buf"), 0xEE);
}

TEST(WendrelWrite, ARefusedByteEndsTheRunWithAStop) {
    Car car = eeprom_car();
    car.write_bytes("fixture_buf", pattern(8, 0x40));
    // The device stops answering as the third data byte (the fifth byte sent) begins.
    int sends = 0;
    car.on_symbol("IIC_SendByte", [&sends](Car& c, const sim::harness::Hit&) {
        // The sends are the device code, the word address and then data, so the fifth is the third
        // data byte. The hook runs as the send begins, so the device is gone before it could
        // acknowledge.
        if (++sends == 5) c.set_eeprom_fault(Eeprom24::Fault::Absent);
        return false;
    });
    Analyser la(car, {kScl, kSda});
    EXPECT_EQ(car.call("I2C_24CXX_WriteNByte", {0x0100, buf(car), 8}), 0u);
    EXPECT_EQ(sends, 5) << "no byte after the refused one";
    const I2cTrace tr = decode_i2c(la);
    ASSERT_EQ(tr.transactions.size(), 1u);
    const auto& t = tr.transactions[0];
    ASSERT_EQ(t.bytes.size(), 5u);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(t.bytes[i].ack) << i;
    EXPECT_FALSE(t.bytes[4].ack);
    EXPECT_TRUE(t.stopped);
    // After the failure the chip must hold neither line low, or later transactions could not
    // start.
    EXPECT_FALSE(chip_drives_low(car, kScl));
    EXPECT_FALSE(chip_drives_low(car, kSda));
}

TEST(WendrelWrite, TheDeviceRefusesCallsDuringItsWriteCycle) {
    Car car = eeprom_car();
    // No time is run after this write, so the calls below fall inside its write cycle.
    ASSERT_EQ(car.call("I2C_24CXX_WriteOneByte", {0x0010, 0x77}), 1u);
    {
        Analyser la(car, {kScl, kSda});
        EXPECT_EQ(car.call("I2C_24CXX_WriteOneByte", {0x0011, 0x78}), 0u);
        EXPECT_EQ(car.call("I2C_24CXX_ReadNByte", {0x0010, buf(car), 1}), 0u);
        const I2cTrace tr = decode_i2c(la);
        // Each call makes one transaction. The read fails while still sending the write form of
        // the device code, so it never gets to its repeated start.
        ASSERT_EQ(tr.transactions.size(), 2u);
        for (const auto& t : tr.transactions) {
            ASSERT_EQ(t.bytes.size(), 1u) << "refused at the address byte";
            EXPECT_FALSE(t.bytes[0].ack);
            EXPECT_TRUE(t.stopped);
        }
    }
    car.run_for(6_ms);  // the 24C16's write cycle is 5 ms
    EXPECT_EQ(car.call("I2C_24CXX_WriteOneByte", {0x0011, 0x78}), 1u);
    car.run_for(6_ms);
    EXPECT_EQ(car.eeprom().cell(0x10), 0x77);
    EXPECT_EQ(car.eeprom().cell(0x11), 0x78);
    car.write_bytes("fixture_buf", {0, 0});
    EXPECT_EQ(car.call("I2C_24CXX_ReadNByte", {0x0010, buf(car), 2}), 1u);
    EXPECT_EQ(car.read_bytes("fixture_buf", 2), (std::vector<std::uint8_t>{0x77, 0x78}));
}

TEST(WendrelStart, AStuckBusIsGivenUpAfterTheBoundedRetries) {
    Car car = eeprom_car();
    // With SDA held low the bus never looks free, so every start attempt fails.
    car.set_eeprom_fault(Eeprom24::Fault::SdaHeldLow);
    car.watch("IIC_Start");
    Analyser la(car, {kScl, kSda});
    const double t0 = car.time().seconds();
    for (const char* fn : {"I2C_24CXX_WriteOneByte", "I2C_24CXX_ReadNByte", "I2C_24CXX_WriteNByte"}) {
        SCOPED_TRACE(fn);
        // The hit count runs on over all three calls, so each is measured by the difference.
        const std::size_t before = car.hit_count("IIC_Start");
        const double t = car.time().seconds();
        // WriteOneByte takes the data value as its second argument; the other two take a buffer
        // address and a count.
        const std::uint32_t r = std::string(fn) == "I2C_24CXX_WriteOneByte"
                                    ? car.call(fn, {0x0010, 0x55})
                                    : car.call(fn, {0x0010, buf(car), 4});
        EXPECT_EQ(r, 0u);
        EXPECT_EQ(car.hit_count("IIC_Start") - before, 10000u);
        // 10000 attempts in at least 10 ms means 1 us or more per attempt. Shortening the pause
        // between attempts would break this bound even with the count unchanged.
        EXPECT_GE((car.time().seconds() - t) * 1e3, 10.0) << "rides out a bus held for a few milliseconds";
    }
    EXPECT_TRUE(la.edges_of(kScl).empty()) << "no clock on a busy bus";
    // The upper bound covers all three calls, 30000 attempts together, so each may take under 7 us
    // on average.
    EXPECT_LT(car.time().seconds() - t0, 0.2);
}

TEST(WendrelStart, ADeviceHoldingTheBusForThreeMillisecondsIsWaitedFor) {
    Car car = eeprom_car();
    car.set_eeprom_fault(Eeprom24::Fault::SdaHeldLow);
    const double release = car.time().seconds() + 3e-3;
    car.on_symbol("IIC_Start", [release](Car& c, const sim::harness::Hit&) {
        // The line is let go at the first attempt made 3 ms or more after the setup, well within
        // the 10 ms or more that the retries last. The fault check makes this happen once.
        if (c.time().seconds() >= release && c.eeprom().fault() != Eeprom24::Fault::None)
            c.set_eeprom_fault(Eeprom24::Fault::None);
        return false;
    });
    EXPECT_EQ(car.call("I2C_24CXX_WriteOneByte", {0x0033, 0x99}), 1u);
    // Success before the release time would mean that the driver had started on a busy bus.
    EXPECT_GE(car.time().seconds(), release);
    car.run_for(6_ms);
    EXPECT_EQ(car.eeprom().cell(0x33), 0x99);
}

}  // namespace
