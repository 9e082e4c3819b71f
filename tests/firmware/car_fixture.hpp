#pragma once
// What the car firmware tests share: each image is started once per test program and every
// test works on its own copy, plus the probes the tests look through (pin edges, the pin
// library calls, the chip's registers).
//
//     TEST_P(Drive, Forward) {
//         Car car = cartest::booted(GetParam());   // an independent copy
//         ...
//     }
//     INSTANTIATE_TEST_SUITE_P(Car, Drive, cartest::kBothBuilds, cartest::build_name);
//
// Two stages of the start-up are kept per image:
//   at_loader(b)  stopped at the entry of Init_Steer: the 38 s wait is over and the pins
//                 are configured; nothing is loaded from the EEPROM yet, timers and the link
//                 are not started. Copy it, preset or break the EEPROM, then boot() it to
//                 see a start-up with that EEPROM.
//   booted(b)     in the main loop after a start-up with an erased EEPROM.
// Both come from the boot cache the test programs share (the first program to need one
// runs it and stores it).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "../support/booted_car.hpp"
#include "../support/chip_registers.hpp"
#include "harness/car.hpp"
#include "core/machine.hpp"
#include "base/net.hpp"
#include "trace/edge_recorder.hpp"

namespace cartest {

using sim::harness::Car;

inline std::string build_name(const testing::TestParamInfo<Build>& info) {
    return info.param == Build::Buffered ? "Buffered" : "Direct";
}
inline const auto kBothBuilds = testing::Values(Build::Buffered, Build::Direct);

// ---- chip addresses (reference manual memory map) ----

namespace reg = chipreg;

// A register read through the debug port: no side effects on RAM, flash or GPIO/TIM state
// registers that the tests read (never use it on a USART DR or SR).
inline std::uint32_t peek(Car& car, sim::Addr a) { return car.read32(a); }

// ---- running the firmware's own functions ----

// Brings the core out of any exception handler it stopped in, and out of any stretch of
// main-loop code that masks interrupts, so that a function called from the test runs as
// main-loop code that interrupts of every priority can pre-empt.
inline void leave_handlers(Car& car) {
    sim::Machine& m = car.machine();
    for (int n = 0; (m.cpu().handler_mode() || m.cpu().primask() != 0) && n < 1'000'000; ++n) m.step();
}

// Calls a firmware function as if the main loop called it.
inline std::uint32_t call_main(Car& car, const std::string& fn, const std::vector<std::uint32_t>& args = {},
                               sim::Duration max = sim::Duration::s(1)) {
    leave_handlers(car);
    return car.call(fn, args, max);
}

// Puts a payload in the framer's `buffer` and runs the decoder on it, as the framer does
// for a complete frame.
inline void decode(Car& car, std::uint8_t type, std::uint8_t command, std::uint8_t value,
                   sim::Duration max = sim::Duration::s(1)) {
    car.write_bytes("buffer", {type, command, value});
    call_main(car, "Communication_Decode", {}, max);
}

// ---- the image file ----

// Size in bytes of a symbol of the car's image (a function's size includes its literal
// pool), from the ELF symbol table. Throws when the file or the symbol is missing.
inline std::uint32_t symbol_size(const Car& car, const std::string& name) {
    std::ifstream in(car.image(), std::ios::binary);
    const std::vector<char> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto u32 = [&](std::size_t o) {
        std::uint32_t v = 0;
        if (o + 4 > f.size()) throw std::runtime_error("truncated ELF: " + car.image());
        std::memcpy(&v, f.data() + o, 4);
        return v;
    };
    auto u16 = [&](std::size_t o) { return std::uint16_t(u32(o) & 0xFFFF); };
    if (f.size() < 52 || std::memcmp(f.data(), "\x7f" "ELF", 4) != 0) throw std::runtime_error("not an ELF: " + car.image());
    const std::uint32_t shoff = u32(32);
    const unsigned shentsize = u16(46), shnum = u16(48);
    for (unsigned i = 0; i < shnum; ++i) {
        const std::size_t sh = shoff + std::size_t(i) * shentsize;
        if (u32(sh + 4) != 2) continue;  // SHT_SYMTAB
        const std::uint32_t off = u32(sh + 16), size = u32(sh + 20), link = u32(sh + 24), entsize = u32(sh + 36);
        const std::size_t strtab = u32(shoff + std::size_t(link) * shentsize + 16);
        for (std::uint32_t e = 0; e + entsize <= size; e += entsize) {
            const char* sym = f.data() + strtab + u32(off + e);
            if (name == sym) return u32(off + e + 8);
        }
    }
    throw std::runtime_error("no symbol " + name + " in " + car.image());
}

// The addresses of the instructions of a Thumb function, decoded from its first
// instruction on (literal words at its end come out as instructions too; they are never
// reached).
inline std::vector<sim::Addr> instruction_addresses(Car& car, const std::string& fn) {
    const sim::Addr start = car.symbol(fn) & ~1u, end = start + symbol_size(car, fn);
    std::vector<sim::Addr> out;
    for (sim::Addr a = start; a < end;) {
        out.push_back(a);
        const std::uint16_t hw = car.read16(a);
        a += (hw >> 11) >= 0x1D ? 4 : 2;
    }
    return out;
}

// ---- probes ----

// Records every level change of the chosen pins. Declare it after the car it watches (it
// must go before the car does) and do not copy that car while it is attached.
class PinProbe {
public:
    using Edge = sim::trace::Edge;
    PinProbe(Car& car, const std::vector<std::string>& pins) : car_(car), rec_(car.machine().nets(), nets_of(pins)) {}

    const std::vector<Edge>& edges() const { return rec_.edges; }
    std::vector<Edge> edges(const std::string& pin) const { return rec_.of(sim::parse_net(pin)); }
    void clear() { rec_.edges.clear(); }
    // Widths in microseconds of the complete high pulses on `pin`.
    std::vector<double> high_widths_us(const std::string& pin) const {
        std::vector<double> out;
        sim::Cycles rise = 0;
        bool high = false;
        for (const auto& e : edges(pin)) {
            if (e.level && !high) rise = e.when;
            if (!e.level && high) out.push_back((car_.time_at(e.when).seconds() - car_.time_at(rise).seconds()) * 1e6);
            high = e.level;
        }
        return out;
    }
    std::vector<sim::Cycles> rises(const std::string& pin) const {
        std::vector<sim::Cycles> out;
        for (const auto& e : edges(pin))
            if (e.level) out.push_back(e.when);
        return out;
    }

private:
    static std::vector<int> nets_of(const std::vector<std::string>& pins) {
        std::vector<int> v;
        for (const auto& p : pins) {
            const int net = sim::parse_net(p);
            if (net < 0) throw std::invalid_argument("not a pin: " + p);
            v.push_back(net);
        }
        return v;
    }
    Car& car_;
    sim::trace::EdgeRecorder rec_;
};

// One call of GPIO_SetBits or GPIO_ResetBits as the library saw it.
struct PinCall {
    bool set;
    char port;
    std::uint16_t pins;
    sim::Cycles when;
    bool operator==(const PinCall& o) const { return set == o.set && port == o.port && pins == o.pins; }
};
inline std::ostream& operator<<(std::ostream& os, const PinCall& c) {
    return os << (c.set ? "set P" : "reset P") << c.port << " 0x" << std::hex << c.pins << std::dec;
}
inline PinCall set_pin(char port, int pin) { return {true, port, std::uint16_t(1u << pin), 0}; }
inline PinCall reset_pin(char port, int pin) { return {false, port, std::uint16_t(1u << pin), 0}; }

// Starts recording the pin library's set and reset calls.
inline void watch_pin_calls(Car& car) {
    car.watch("GPIO_SetBits");
    car.watch("GPIO_ResetBits");
}
// The calls recorded since watch_pin_calls, in the order they were made.
inline std::vector<PinCall> pin_calls(Car& car) {
    std::vector<PinCall> out;
    auto port_of = [](std::uint32_t base) {
        return base >= reg::GPIOA && base < reg::GPIOA + 5 * 0x400 ? char('A' + (base - reg::GPIOA) / 0x400)
                                                                     : '?';
    };
    for (const char* fn : {"GPIO_SetBits", "GPIO_ResetBits"}) {
        const bool set = fn[5] == 'S';
        for (const auto& h : car.hits(fn)) out.push_back({set, port_of(h.r[0]), std::uint16_t(h.r[1]), h.when});
    }
    std::sort(out.begin(), out.end(), [](const PinCall& a, const PinCall& b) { return a.when < b.when; });
    return out;
}

// Levels of the four motor direction pins as "PC6 PC7 PC8 PC9", e.g. "1010".
inline std::string direction_pins(Car& car) {
    std::string s;
    for (const char* p : {"PC6", "PC7", "PC8", "PC9"}) s += car.pin(p) ? '1' : '0';
    return s;
}

}  // namespace cartest
