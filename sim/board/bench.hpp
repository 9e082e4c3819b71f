#pragma once
// A board without a chip: nets, scheduler and a fixed clock, with time advanced by hand.
// Device tests drive the pins from here as the chip (or a scripted bus master) would.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <utility>

#include "board/device.hpp"

namespace sim::board {

struct Bench {
    static constexpr std::uint32_t kHz = 72'000'000;
    Nets nets;
    Scheduler sched;
    FixedClock clock{kHz};
    Cycles now = 0;

    Wiring wiring(Listener* l = nullptr) { return {&nets, &sched, &clock, l}; }
    static Cycles us(double us) { return Cycles(std::llround(us * kHz / 1e6)); }
    static double to_us(Cycles c) { return double(c) * 1e6 / kHz; }

    // Delivers every event up to `t` and moves the clock there. Time never runs back: an
    // event posted for a cycle already past is delivered now.
    void run_until(Cycles t) {
        while (sched.next_due() <= t) {
            now = std::max(now, sched.next_due());
            sched.run_due(now);
        }
        now = std::max(now, t);
    }
    void wait_us(double d) { run_until(now + us(d)); }

    // A driver slot for the test itself on `net`.
    int slot(int net) { return nets.attach(net); }
    void drive(int net, int slot, Drive d) { nets.drive(net, slot, d, now); }

    // After this bench was copied from another, points each copied device (second) at this
    // bench in place of its original (first), as a copied machine does with its own.
    void adopt(std::initializer_list<std::pair<const Device*, Device*>> devices) {
        for (auto& [from, to] : devices) to->rebind({&nets, &sched, &clock, to->wiring().listener});
        nets.remap([&](NetObserver* o) -> NetObserver* {
            for (auto& [from, to] : devices)
                if (o == static_cast<const NetObserver*>(from)) return to;
            return o;
        });
        sched.remap([&](EventSink* s) -> EventSink* {
            for (auto& [from, to] : devices)
                if (s == static_cast<const EventSink*>(from)) return to;
            return s;
        });
    }
};

}  // namespace sim::board
