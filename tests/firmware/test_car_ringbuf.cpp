// The receive ring buffer of the buffered image: filling it past its 200 bytes, reading it
// empty, the receive overrun, and the length update racing the receive interrupt at every
// instruction of Read_RingBuff.
#include <gtest/gtest.h>

#include <cstdio>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using namespace cartest;

namespace {

constexpr unsigned kLen = 200;

// Offsets in RingBuff_t: Head, Tail, Lenght (u16 each), then the storage.
struct Ring {
    unsigned head, tail, length;
};
Ring ring(Car& car) {
    return {car.read_u16("ringBuff", 0), car.read_u16("ringBuff", 1), car.read_u16("ringBuff", 2)};
}
std::uint8_t slot(Car& car, unsigned k) { return car.read_bytes("ringBuff", 1, 6 + k)[0]; }

// The main loop takes one byte per pass and then spends over a second in the distance
// report: a car stopped just after a pass's take has that long before the next one.
Car after_take() {
    Car car = booted(Build::Buffered);
    if (!car.run_until_symbol("Send_Distance", 3_s)) throw std::runtime_error("no main-loop pass");
    return car;
}

// Read_RingBuff called as the main loop calls it, into a scratch byte of the image
// (the frame image of the alternative decoder, which nothing else uses).
struct Read {
    std::uint32_t result;
    std::uint8_t byte;
};
Read read_ring(Car& car) {
    const std::uint32_t dest = car.symbol("chNpagUsrBuf");
    const std::uint32_t r = call_main(car, "Read_RingBuff", {dest});
    return {r, car.read_u8("chNpagUsrBuf")};
}

void hold_receive_interrupt(Car& car, bool hold) {
    const sim::Addr cr1 = reg::USART1 + reg::UCR1;
    const std::uint32_t v = car.reg32(cr1);
    car.set_reg32(cr1, hold ? v & ~reg::RXNEIE : v | reg::RXNEIE);
}

TEST(RingBuffer, FullBufferDropsTheNewestAndKeepsOrder) {
    Car car = after_take();
    std::vector<std::uint8_t> bytes;
    for (unsigned k = 0; k <= kLen; ++k) bytes.push_back(std::uint8_t(k));  // 201 bytes, 0..200
    car.send(bytes);
    ASSERT_TRUE(car.flush());
    car.run_for(1_ms);
    const Ring r = ring(car);
    EXPECT_EQ(r.length, kLen);
    EXPECT_EQ(r.tail, r.head) << "tail wraps round to the head";
    // Out in arrival order: 0..199; the 201st byte (200) was dropped.
    car.write_u8("chNpagUsrBuf", 0xA5);
    for (unsigned k = 0; k < kLen; ++k) {
        const Read got = read_ring(car);
        ASSERT_EQ(got.result, 0u) << k;  // TRUE
        ASSERT_EQ(got.byte, k) << k;
    }
    car.write_u8("chNpagUsrBuf", 0xA5);
    const Read empty = read_ring(car);
    EXPECT_EQ(empty.result, 1u);  // FLASE
    EXPECT_EQ(empty.byte, 0xA5) << "an empty read wrote its destination";
    EXPECT_EQ(ring(car).length, 0u);
}

TEST(RingBuffer, ReadingWrapsRoundTheEnd) {
    Car car = after_take();
    // Start near the end of the storage, as after 198 bytes in and out.
    car.write_u16("ringBuff", 198, 0);
    car.write_u16("ringBuff", 198, 1);
    car.send({0x31, 0x32, 0x33, 0x34});
    ASSERT_TRUE(car.flush());
    car.run_for(1_ms);
    EXPECT_EQ(ring(car).tail, 2u);
    EXPECT_EQ(slot(car, 199), 0x32);
    EXPECT_EQ(slot(car, 0), 0x33);
    for (std::uint8_t b : {0x31, 0x32, 0x33, 0x34}) EXPECT_EQ(read_ring(car).byte, b);
    EXPECT_EQ(ring(car).head, 2u);
    EXPECT_EQ(ring(car).length, 0u);
}

// An overrun: a byte waits in the data register while more arrive. The handler reads and
// discards the waiting byte; the ones that overran are lost on the chip already.
TEST(RingBuffer, OverrunDiscardsTheWaitingByte) {
    Car car = after_take();
    const Ring before = ring(car);
    hold_receive_interrupt(car, true);
    car.send({0x41, 0x42, 0x43});
    ASSERT_TRUE(car.flush());
    car.run_for(1_ms);
    hold_receive_interrupt(car, false);  // the pending overrun interrupt is taken now
    car.run_for(1_ms);
    EXPECT_EQ(ring(car).length, before.length) << "a byte of the overrun reached the buffer";
    car.send({0x44});  // the port works on
    ASSERT_TRUE(car.flush());
    car.run_for(1_ms);
    EXPECT_EQ(ring(car).length, before.length + 1);
    EXPECT_EQ(slot(car, before.tail), 0x44);
}

// The receive interrupt taken at each instruction of Read_RingBuff, with a byte waiting for
// it: whatever the point, the read takes the oldest byte, the new one is stored behind the
// others, and the length stays the number of bytes held.
TEST(RingBuffer, ReceiveInterruptAtEveryInstructionOfTheRead) {
    Car base = after_take();
    base.send({0x10, 0x11, 0x12});
    ASSERT_TRUE(base.flush());
    base.run_for(1_ms);
    ASSERT_EQ(ring(base).length, 3u);

    struct Start {
        const char* what;
        unsigned held;  // bytes in the buffer when the read starts
    };
    const Start starts[] = {{"three bytes held", 3}, {"empty buffer", 0}};
    const std::vector<sim::Addr> addrs = instruction_addresses(base, "Read_RingBuff");
    ASSERT_GT(addrs.size(), 10u);
    for (const auto& s : starts) {
        unsigned reached = 0;
        for (sim::Addr a : addrs) {
            SCOPED_TRACE(std::string(s.what) + ", interrupt at 0x" + [&] {
                char buf[16];
                std::snprintf(buf, sizeof buf, "%08x", unsigned(a));
                return std::string(buf);
            }());
            Car car = base;
            if (s.held == 0) {
                for (int k = 0; k < 3; ++k) read_ring(car);
            }
            const Ring before = ring(car);
            ASSERT_EQ(before.length, s.held);
            hold_receive_interrupt(car, true);
            car.send({0x13});
            ASSERT_TRUE(car.flush());
            car.run_for(200_us);  // the byte waits in the data register, no interrupt yet
            bool hit = false;
            car.on_address(a, [&hit](Car&, const sim::harness::Hit&) {
                hit = true;
                return false;
            });
            car.watch("USART1_IRQHandler");
            car.pend_irq_at(a, reg::IRQ_USART1);
            const Read got = read_ring(car);
            hold_receive_interrupt(car, false);
            car.run_for(50_us);
            if (!hit) continue;  // not on this path (the other branch, or literal data)
            ++reached;
            ASSERT_EQ(car.hit_count("USART1_IRQHandler"), 1u);
            const Ring after = ring(car);
            // The new byte went in behind the others.
            EXPECT_EQ(after.tail, (before.tail + 1) % kLen);
            EXPECT_EQ(slot(car, before.tail), 0x13);
            if (s.held == 3) {
                EXPECT_EQ(got.result, 0u);
                EXPECT_EQ(got.byte, 0x10);
                EXPECT_EQ(after.length, 3u) << "three held, one taken, one added";
                for (std::uint8_t b : {0x11, 0x12, 0x13}) EXPECT_EQ(read_ring(car).byte, b);
            } else {
                // Whether the read saw the byte depends on where it came; nothing is lost.
                const unsigned taken = got.result == 0 ? 1 : 0;
                EXPECT_EQ(after.length, 1u - taken);
                EXPECT_EQ(taken ? got.byte : read_ring(car).byte, 0x13);
            }
            EXPECT_EQ(ring(car).length, 0u);
        }
        RecordProperty(std::string(s.held ? "held" : "empty") + "_instructions_reached", int(reached));
        EXPECT_GE(reached, s.held ? 20u : 4u) << "the interrupt came at too few points";
    }
}

}  // namespace
