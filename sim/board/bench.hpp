#pragma once
// A board without a chip: nets, scheduler and a fixed clock, with time advanced by hand.
// Device tests drive the pins from here as the chip (or a scripted bus master) would.
#include <cmath>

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

    // Delivers every event up to `t` and moves the clock there.
    void run_until(Cycles t) {
        while (sched.next_due() <= t) {
            now = sched.next_due();
            sched.run_due(now);
        }
        now = t;
    }
    void wait_us(double d) { run_until(now + us(d)); }

    // A driver slot for the test itself on `net`.
    int slot(int net) { return nets.attach(net); }
    void drive(int net, int slot, Drive d) { nets.drive(net, slot, d, now); }
};

}  // namespace sim::board
