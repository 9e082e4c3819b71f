// Bus figures of the driver modules, measured off the pins of the simulated modules
// board in simulated time: IIC clock rates and hold times, 24Cxx transaction lengths, the
// give-up time on a stuck bus, the RS-485 direction pin around the characters, and when
// a received frame completes. Prints one line per figure.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "harness/car.hpp"
#include "trace/edge_recorder.hpp"
#include "core/machine.hpp"
#include "base/net.hpp"

using namespace sim::time_literals;

namespace {

using sim::Cycles;
using sim::harness::BoardKind;
using sim::harness::BoardOptions;
using sim::harness::Car;

constexpr int kScl = sim::net_id('B', 6);
constexpr int kSda = sim::net_id('B', 7);
constexpr int kPA2 = sim::net_id('A', 2);
constexpr int kPA3 = sim::net_id('A', 3);
constexpr int kPC2 = sim::net_id('C', 2);

using sim::trace::Edge;

// Pin edges of the board, from construction on, with times between them in microseconds.
struct Recorder : sim::trace::EdgeRecorder {
    Recorder(Car& car, std::vector<int> nets) : EdgeRecorder(car.machine().nets(), std::move(nets)), car_(car) {}
    // Each cycle stamp goes through the car's own time_at before the subtraction, so the result is
    // simulated time, and it is negative when b comes before a.
    double us(Cycles a, Cycles b) const { return (car_.time_at(b).seconds() - car_.time_at(a).seconds()) * 1e6; }

private:
    // Held by reference, so the car must outlive the recorder; every block below declares the car
    // first.
    Car& car_;
};

// Both serial ports run at 115200 baud. rs485() works out its bit times from the same number
// written as a literal, so the two must change together.
BoardOptions board(const std::string& direction_pin) {
    BoardOptions o;
    o.kind = BoardKind::Modules;
    o.rs485_direction_pin = direction_pin;
    o.rs485_baud = 115200;
    o.usart1_baud = 115200;
    return o;
}

// Rising-to-rising periods and high phases of SCL over the record.
void clock_figures(const char* what, const Recorder& r) {
    // The minima start at 1e9 and the maxima at 0, so the first measured value replaces both.
    const auto rises = r.of(kScl, 1), falls = r.of(kScl, 0);
    double pmin = 1e9, pmax = 0, hmin = 1e9, hmax = 0;
    // Written as i + 1 < size() because size() - 1 would wrap round to a huge number on an empty
    // record.
    for (std::size_t i = 0; i + 1 < rises.size(); ++i) {
        const double p = r.us(rises[i].when, rises[i + 1].when);
        pmin = std::min(pmin, p);
        pmax = std::max(pmax, p);
    }
    for (const Edge& up : rises) {
        // Pairs a rise with the first fall strictly after it. A rise with no later fall, such as a
        // clock left high at the end of the record, has no high phase to measure and is skipped.
        auto down = std::find_if(falls.begin(), falls.end(), [&](const Edge& f) { return f.when > up.when; });
        if (down == falls.end()) continue;
        const double h = r.us(up.when, down->when);
        hmin = std::min(hmin, h);
        hmax = std::max(hmax, h);
    }
    // The shortest period gives the highest clock rate: 2.5 us would print as 1e3 / 2.5 = 400 kHz.
    std::printf("iic %-8s SCL period %.3f..%.3f us (%.1f kHz at most), high %.3f..%.3f us\n", what, pmin, pmax,
                1e3 / pmin, hmin, hmax);
}

void iic() {
    // Boot and bus set-up are done once here; each block then constructs its own car from this
    // one, so the blocks all start from the same configured state.
    Car base(sim::harness::image_path("iic_test"), board("PC12"));
    base.boot(5_s);
    base.call("ICC_Config");
    {
        Car car(base);
        car.call("IIC_Start");
        // Built after IIC_Start, so the edges of the start condition stay out of the clock
        // figures.
        Recorder r(car, {kScl, kSda});
        car.call("IIC_SendByte", {0xA1});
        clock_figures("sending", r);
        Recorder rx(car, {kScl, kSda});
        car.call("IIC_ReceiveByte");
        clock_figures("reading", rx);
    }
    {
        Car car(base);
        Recorder r(car, {kScl, kSda});
        car.call("IIC_Start");
        car.call("IIC_Stop");
        const auto sda_fall = r.of(kSda, 0), scl_fall = r.of(kScl, 0), scl_rise = r.of(kScl, 1), sda_rise = r.of(kSda, 1);
        // front() and back() need non-empty lists. The first falls of SDA and SCL belong to the
        // start, the last rises to the stop.
        if (!sda_fall.empty() && !scl_fall.empty() && !scl_rise.empty() && !sda_rise.empty())
            std::printf("iic start hold (SDA fall to SCL fall) %.3f us, stop set-up (SCL rise to SDA rise) %.3f us\n",
                        r.us(sda_fall.front().when, scl_fall.front().when),
                        r.us(scl_rise.back().when, sda_rise.back().when));
    }
    {
        Car car(base);
        double t = car.time().seconds();
        car.call("I2C_24CXX_WriteOneByte", {0x0123, 0x5A});
        std::printf("24cxx WriteOneByte %.1f us\n", (car.time().seconds() - t) * 1e6);
        // Gives the EEPROM time to finish its internal write, so that the read timed next does not
        // include waiting for it.
        car.run_for(6_ms);
        t = car.time().seconds();
        car.call("I2C_24CXX_ReadNByte", {0x0100, car.symbol("fixture_buf"), 16});
        std::printf("24cxx ReadNByte of 16 bytes %.1f us\n", (car.time().seconds() - t) * 1e6);
        // Set last, since the fault stays on this car until the block ends and would spoil the two
        // normal timings above.
        car.set_eeprom_fault(sim::board::Eeprom24::Fault::SdaHeldLow);
        t = car.time().seconds();
        const auto r = car.call("I2C_24CXX_WriteOneByte", {0x0123, 0x5A});
        std::printf("24cxx stuck bus: gives up after %.2f ms (result %u)\n", (car.time().seconds() - t) * 1e3, r);
    }
}

void rs485() {
    Car car(sim::harness::image_path("ostrin_test"), board("PC2"));
    car.boot(5_s);
    car.call("USART2_GPIO_Config");
    car.call("USART2_MODE_Config", {115200});
    car.run_for(200_us);
    std::vector<std::uint8_t> data(255);
    // The cast keeps the low byte, so i = 20 gives 260 - 256 = 4; as 13 is odd, the 255 bytes are
    // all different.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i * 13);
    car.write_bytes("fixture_buf", data);
    {
        Recorder r(car, {kPA2, kPC2});
        const double t = car.time().seconds();
        // At 10 bits a character the wire alone needs 255 * 10 / 115200 s, about 22.1 ms, which is
        // the floor for this figure.
        car.call("USART2_SEND_NBYTE", {car.symbol("fixture_buf"), 255}, 2_s);
        const double ms = (car.time().seconds() - t) * 1e3;
        const auto de = r.of(kPC2), tx_fall = r.of(kPA2, 0);
        const double bit_us = 1e6 / 115200;
        // Exactly two edges are expected on the direction pin, up then down; with another count no
        // line is printed.
        if (de.size() == 2 && !tx_fall.empty()) {
            // The last start bit: the last falling edge at least 9 bits before the end.
            Cycles last_start = 0;
            // Later matches overwrite earlier ones. The last byte is 254 * 13 modulo 256 = 0xE6,
            // whose only fall after the start bit comes 6 bits before the end of its stop bit, so
            // the 9.5 bit limit passes over it and keeps the start bit.
            for (const Edge& e : tx_fall)
                if (r.us(e.when, de[1].when) >= 9.5 * bit_us) last_start = e.when;
            std::printf("rs485 255 bytes in %.2f ms (%.0f bytes/s); direction pin up %.3f us before the first start "
                        "bit, down %.3f us after the last stop bit\n",
                        ms, 255 / (ms * 1e-3), r.us(de[0].when, tx_fall.front().when),
                        r.us(last_start, de[1].when) - 10 * bit_us);
        }
    }
    car.call("fixture_start_rx");
    double lo = 1e9, hi = 0;
    // The delays run from 0 to 15 * 61.3 = 919.5 us, spreading the 16 frames over nearly a whole 1
    // ms tick.
    for (int k = 0; k < 16; ++k) {
        Recorder r(car, {kPA3});
        // Lands at different phases of the tick; the last byte 0xFF has its start bit as
        // its only falling edge.
        car.rs485_send({0x5A, 0xA5, 0xFF}, 61300_ns * k);
        const std::uint32_t before = car.read_u32("fixture_frames");
        double done = 0;
        car.run_until(
            [&](Car& c) {
                if (c.read_u32("fixture_frames") == before) return false;
                done = c.time().seconds();
                return true;
            },
            100_ms, 2_us);
        const auto falls = r.of(kPA3, 0);
        // done stays 0 when the frame counter never changed; such a round is left out of the
        // range.
        if (falls.empty() || done == 0) continue;
        // Takes one character of 10 bits, about 0.087 ms, off the time since the last start bit,
        // which leaves the time since the end of the stop bit.
        const double after = (done - car.time_at(falls.back().when).seconds()) * 1e3 - 10.0 / 115200 * 1e3;
        lo = std::min(lo, after);
        hi = std::max(hi, after);
        car.run_for(3_ms);
    }
    std::printf("rs485 receive: frame taken %.3f..%.3f ms after its last stop bit (1 ms tick, time-out 2 ticks)\n",
                lo, hi);
}

}  // namespace

int main() {
    try {
        iic();
        rs485();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_mod_bus: %s\n", e.what());
        return 1;
    }
    return 0;
}
