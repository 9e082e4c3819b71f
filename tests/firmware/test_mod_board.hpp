#pragma once
// What the driver-module tests share: the modules board with a module's test image booted
// on it once and copied per test, and a logic analyser on a few pins that records every
// edge with its cycle, with the decoders a bench analyser has (two-wire bus, UART).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "../support/chip_registers.hpp"
#include "harness/boot_cache.hpp"
#include "harness/car.hpp"
#include "core/machine.hpp"
#include "base/net.hpp"
#include "trace/edge_recorder.hpp"

namespace modtest {

using namespace sim::time_literals;

using sim::Cycles;
using sim::harness::BoardOptions;
using sim::harness::BoardKind;
using sim::harness::Car;

inline constexpr int kScl = sim::net_id('B', 6);
inline constexpr int kSda = sim::net_id('B', 7);
inline constexpr int kPA2 = sim::net_id('A', 2);
inline constexpr int kPA3 = sim::net_id('A', 3);
inline constexpr int kPA9 = sim::net_id('A', 9);
inline constexpr int kPA10 = sim::net_id('A', 10);
inline constexpr int kPC2 = sim::net_id('C', 2);
inline constexpr int kPC12 = sim::net_id('C', 12);

inline BoardOptions modules_board(const std::string& direction_pin = "PC12", bool display = false,
                                  std::uint32_t baud = 115200) {
    BoardOptions o;
    o.kind = BoardKind::Modules;
    o.rs485_direction_pin = direction_pin;
    o.rs485_baud = baud;
    o.usart1_display = display;
    o.usart1_baud = baud;
    return o;
}

// The image booted once per board set-up (up to fixture_ready), through the boot cache the
// test programs share; each test copies it.
inline Car booted(const std::string& image, const BoardOptions& o) {
    static std::map<std::string, std::unique_ptr<Car>> cache;
    const std::string key = image + "/" + o.rs485_direction_pin + "/" + std::to_string(o.usart1_display) + "/" +
                            std::to_string(o.rs485_baud);
    auto& slot = cache[key];
    if (!slot) {
        slot = std::make_unique<Car>(sim::harness::image_path(image), o);
        static sim::harness::BootCache boot_cache(ROBOCAR_BOOT_CACHE);
        boot_cache.through(*slot, "boot within 5 s", [](Car& c) { c.boot(5_s); });
    }
    return Car(*slot);
}

using Edge = sim::trace::Edge;

// Records the resolved level of each watched pin from its construction to its end. Put it
// on a car of the test's own (a copy), declared after the car, so it stops watching first.
class Analyser {
public:
    Analyser(Car& car, std::vector<int> nets) : car_(car), nets_(nets), rec_(car.machine().nets(), std::move(nets)) {
        for (int n : nets_) start_level_[n] = car.machine().nets().level(n);
        start_ = car.cycles();
    }

    // Edges in time order; at one cycle, clock edges come before the data changes that
    // devices make in answer to them.
    std::vector<Edge> edges() const {
        std::vector<Edge> e = rec_.edges;
        std::stable_sort(e.begin(), e.end(), [](const Edge& a, const Edge& b) {
            if (a.when != b.when) return a.when < b.when;
            return a.net == kScl && b.net != kScl;
        });
        return e;
    }
    std::vector<Edge> edges_of(int net) const {
        std::vector<Edge> out;
        for (const Edge& e : edges())
            if (e.net == net) out.push_back(e);
        return out;
    }
    bool start_level(int net) const { return start_level_.at(net); }
    Cycles start() const { return start_; }
    // The level of `net` just after cycle `t`.
    bool level_at(int net, Cycles t) const {
        bool l = start_level(net);
        for (const Edge& e : edges())
            if (e.net == net && e.when <= t) l = e.level;
        return l;
    }
    void clear() {
        rec_.edges.clear();
        for (int n : nets_) start_level_[n] = car_.machine().nets().level(n);
        start_ = car_.cycles();
    }
    double us(Cycles from, Cycles to) const { return (car_.time_at(to).seconds() - car_.time_at(from).seconds()) * 1e6; }

private:
    Car& car_;
    std::vector<int> nets_;
    sim::trace::EdgeRecorder rec_;
    std::map<int, bool> start_level_;
    Cycles start_ = 0;
};

// ---- two-wire bus, as a protocol decoder reads it off SCL and SDA ----

struct I2cByte {
    std::uint8_t value = 0;
    bool ack = false;         // SDA low at the ninth clock's rising edge
    Cycles first_rise = 0;    // first clock of the byte
    Cycles ack_rise = 0;      // ninth clock
};

struct I2cTransaction {
    Cycles start = 0;             // SDA falling with SCL high
    std::vector<I2cByte> bytes;
    bool repeated = false;        // began with a start and no stop before it
    bool stopped = false;         // ended with a stop (SDA rising with SCL high)
    Cycles stop = 0;
};

struct I2cClock {
    Cycles rise = 0, fall = 0;  // one high phase of SCL
};

struct I2cTrace {
    std::vector<I2cTransaction> transactions;
    std::vector<I2cClock> clocks;  // every SCL high phase with both of its edges recorded
    int starts = 0, stops = 0;
    std::vector<std::uint8_t> all_bytes() const {
        std::vector<std::uint8_t> v;
        for (const auto& t : transactions)
            for (const auto& b : t.bytes) v.push_back(b.value);
        return v;
    }
};

inline I2cTrace decode_i2c(const Analyser& a) {
    I2cTrace tr;
    bool scl = a.start_level(kScl), sda = a.start_level(kSda);
    bool inside = false;
    int bit = 0;
    std::uint8_t shift = 0;
    Cycles rise = 0, first_rise = 0;
    bool rose = false;  // a rising clock edge was seen (the first high phase may predate the record)
    I2cTransaction cur;
    for (const Edge& e : a.edges()) {
        if (e.net == kScl) {
            if (e.level && !scl) {
                rise = e.when;
                rose = true;
                if (inside) {
                    if (bit == 0) first_rise = e.when;
                    if (bit < 8) {
                        shift = std::uint8_t(shift << 1 | (sda ? 1 : 0));
                        ++bit;
                    } else {
                        cur.bytes.push_back({shift, !sda, first_rise, e.when});
                        bit = 0;
                        shift = 0;
                    }
                }
            } else if (!e.level && scl && rose) {
                tr.clocks.push_back({rise, e.when});
            }
            scl = e.level;
        } else if (e.net == kSda) {
            if (scl && sda && !e.level) {  // start
                ++tr.starts;
                if (inside) tr.transactions.push_back(cur);
                cur = I2cTransaction{};
                cur.start = e.when;
                cur.repeated = inside;
                inside = true;
                bit = 0;
                shift = 0;
            } else if (scl && !sda && e.level) {  // stop
                ++tr.stops;
                if (inside) {
                    cur.stopped = true;
                    cur.stop = e.when;
                    tr.transactions.push_back(cur);
                    cur = I2cTransaction{};
                }
                inside = false;
            }
            sda = e.level;
        }
    }
    if (inside) tr.transactions.push_back(cur);
    return tr;
}

// ---- UART frames (8N1, idle high) read off one pin at a given rate ----

struct UartChar {
    std::uint8_t value = 0;
    Cycles start = 0;     // falling edge of the start bit
    bool stop_ok = false;
};

// Samples each bit in its middle, one bit being `bit` cycles.
inline std::vector<UartChar> decode_uart(const Analyser& a, int net, double bit) {
    std::vector<UartChar> out;
    const auto edges = a.edges_of(net);
    Cycles busy_until = 0;
    bool have_busy = false;
    for (const Edge& e : edges) {
        if (e.level || (have_busy && e.when < busy_until)) continue;
        UartChar c;
        c.start = e.when;
        for (int i = 0; i < 8; ++i)
            if (a.level_at(net, e.when + Cycles(bit * (1.5 + i)))) c.value |= std::uint8_t(1u << i);
        c.stop_ok = a.level_at(net, e.when + Cycles(bit * 9.5));
        out.push_back(c);
        busy_until = e.when + Cycles(bit * 9.5);
        have_busy = true;
    }
    return out;
}

inline std::vector<std::uint8_t> values(const std::vector<UartChar>& cs) {
    std::vector<std::uint8_t> v;
    for (const auto& c : cs) v.push_back(c.value);
    return v;
}

// Chip drive of a pin: true when the chip's own port pulls it low.
inline bool chip_drives_low(Car& car, int net) {
    const sim::Drive d = car.machine().nets().driver(net, sim::Nets::kChip);
    return d == sim::Drive::Low || d == sim::Drive::OpenDrainLow;
}

}  // namespace modtest

// ---- the serial ports ----
namespace modtest {

inline constexpr sim::Addr kUsart1 = chipreg::USART1;
inline constexpr sim::Addr kUsart2 = chipreg::USART2;
inline constexpr sim::Addr kCr1 = chipreg::UCR1;
inline constexpr std::uint32_t kRxneie = chipreg::RXNEIE;

inline bool rx_interrupt_enabled(Car& car, sim::Addr usart) { return car.reg32(usart + kCr1) & kRxneie; }

// Cycles of one bit at `baud`, from the core clock (the bus clock of USART1, twice that of USART2).
inline double bit_cycles(Car& car, std::uint32_t baud) { return double(car.core_clock_hz()) / baud; }

inline std::vector<std::uint8_t> byte_run(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = std::uint8_t(first + 13 * i);
    return v;
}

// Sends `data` from fixture_buf with USART2_SEND_NBYTE and checks what the bus saw: the
// bytes in order, the direction pin raised before the first start bit and dropped right
// after the last stop bit (never in between), the receive interrupt off for every data
// write and on after the call.
inline void check_rs485_send(Car& car, int de_net, const std::vector<std::uint8_t>& data,
                             std::uint32_t baud = 115200) {
    const double bit = bit_cycles(car, baud);
    car.write_bytes("fixture_buf", data);
    const std::size_t bus_before = car.rs485().bus_bytes().size();
    std::vector<bool> rx_irq_at_write;
    car.on_symbol("USART_SendData", [&rx_irq_at_write](Car& c, const sim::harness::Hit& h) {
        if (h.r[0] == kUsart2) rx_irq_at_write.push_back(rx_interrupt_enabled(c, kUsart2));
        return false;
    });
    Analyser la(car, {kPA2, de_net});
    car.call("USART2_SEND_NBYTE", {car.symbol("fixture_buf"), std::uint32_t(data.size())}, 2_s);
    car.clear_hooks();

    const auto de = la.edges_of(de_net);
    ASSERT_EQ(de.size(), 2u) << "the direction pin rises once and falls once";
    EXPECT_TRUE(de[0].level);
    EXPECT_FALSE(de[1].level);
    EXPECT_FALSE(car.pin(de_net));

    const auto chars = decode_uart(la, kPA2, bit);
    EXPECT_EQ(values(chars), data);
    for (const auto& c : chars) EXPECT_TRUE(c.stop_ok);
    const auto& bus = car.rs485().bus_bytes();
    ASSERT_EQ(bus.size() - bus_before, data.size());
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(bus[bus_before + i].value, data[i]) << "byte " << i;
    EXPECT_TRUE(car.rs485().lost().empty());

    if (!chars.empty()) {
        EXPECT_LE(de[0].when, chars.front().start);
        EXPECT_LT(la.us(de[0].when, chars.front().start), 1e6 / baud);
        const Cycles last_stop_end = chars.back().start + Cycles(10 * bit);
        EXPECT_GE(de[1].when, last_stop_end) << "direction dropped during the last stop bit";
        EXPECT_LT(la.us(last_stop_end, de[1].when), 2.0) << "direction held after the last stop bit";
        // Each byte is written only after the one before has fully left the line.
        for (std::size_t i = 1; i < chars.size(); ++i)
            EXPECT_GE(chars[i].start, chars[i - 1].start + Cycles(10 * bit)) << "byte " << i;
    }
    EXPECT_EQ(rx_irq_at_write.size(), data.size());
    for (std::size_t i = 0; i < rx_irq_at_write.size(); ++i)
        EXPECT_FALSE(rx_irq_at_write[i]) << "receive interrupt on at data write " << i;
    EXPECT_TRUE(rx_interrupt_enabled(car, kUsart2)) << "receive interrupt back on after the send";
}

// The edges of a character sent on `net` fall on its bit boundaries at `baud`, to within
// a twentieth of a bit over the whole character: a rate within 0.5 % of the nominal one
// (the fractional baud divider leaves 0.16 % at 115200 from a 36 MHz bus).
inline void check_bit_timing(const Analyser& la, int net, double bit) {
    const auto chars = decode_uart(la, net, bit);
    ASSERT_FALSE(chars.empty());
    const Cycles s = chars.front().start;
    int checked = 0;
    for (const Edge& e : la.edges_of(net)) {
        if (e.when < s || e.when > s + Cycles(10 * bit)) continue;
        const double bits = double(e.when - s) / bit;
        EXPECT_NEAR(bits, std::round(bits), 0.05) << "edge " << checked << " at " << bits << " bit times";
        ++checked;
    }
    EXPECT_GE(checked, 9);  // 0x55: every bit boundary but the stop bit's start is an edge
}

}  // namespace modtest

namespace modtest {

// Sends `data` from fixture_buf with USART1_SEND_NBYTE and checks PA9 and the peer: the
// bytes in order, each written after the one before has left the line, the call back
// only after the last stop bit, and the receive interrupt as it was.
inline void check_usart1_send(Car& car, const std::vector<std::uint8_t>& data, std::uint32_t baud = 115200) {
    const double bit = bit_cycles(car, baud);
    const bool rx_irq = rx_interrupt_enabled(car, kUsart1);
    car.write_bytes("fixture_buf", data);
    const std::size_t before = car.link().received().size();
    Analyser la(car, {kPA9});
    car.call("USART1_SEND_NBYTE", {car.symbol("fixture_buf"), std::uint32_t(data.size())}, 2_s);
    const Cycles returned = car.cycles();
    car.run_for(sim::Duration::s(2) / baud);  // the peer takes a byte in the middle of its stop bit

    const auto chars = decode_uart(la, kPA9, bit);
    EXPECT_EQ(values(chars), data);
    for (const auto& c : chars) EXPECT_TRUE(c.stop_ok);
    const auto& rx = car.link().received();
    ASSERT_EQ(rx.size() - before, data.size());
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_EQ(rx[before + i].value, data[i]) << "byte " << i;
    for (std::size_t i = 1; i < chars.size(); ++i)
        EXPECT_GE(chars[i].start, chars[i - 1].start + Cycles(10 * bit)) << "byte " << i;
    if (!chars.empty()) {
        EXPECT_GE(returned, chars.back().start + Cycles(10 * bit)) << "returned before the last stop bit";
    }
    EXPECT_EQ(rx_interrupt_enabled(car, kUsart1), rx_irq) << "the receive interrupt is left as it was";
}

}  // namespace modtest
