#pragma once
// A board without a chip: a circuit (nets, scheduler, the devices it owns) at a fixed
// clock, with time advanced by hand. Device tests drive the pins from here as the chip (or
// a scripted bus master) would. A copied bench is a copy of its circuit: the copy's
// devices are its own, under the same ids.
#include <algorithm>
#include <cmath>
#include <utility>

#include "base/circuit.hpp"
#include "board/device.hpp"

namespace sim::board {

struct Bench {
    static constexpr std::uint32_t kHz = 72'000'000;
    Circuit circuit{kHz};
    Nets& nets = circuit.nets;
    Scheduler& sched = circuit.sched;
    Cycles now = 0;

    Bench() = default;
    Bench(const Bench& o) : circuit(o.circuit), now(o.now) {}
    Bench& operator=(const Bench&) = delete;

    // The cycles `d` takes at the bench's clock, rounded to nearest (none for a duration that
    // is not positive), and cycles as microseconds, for measurements.
    static Cycles cycles(Duration d) {
        if (d.ps() <= 0) return 0;
        return Cycles(((unsigned __int128)d.ps() * kHz + 500'000'000'000u) / 1'000'000'000'000u);
    }
    static double to_us(Cycles c) { return double(c) * 1e6 / kHz; }

    // A device on this bench, owned by its circuit (attach it to its pins next).
    template <class D, class... Args>
    D& add(Args&&... args) {
        return circuit.add<D>(std::forward<Args>(args)...);
    }
    // This bench's own device of the same id as `like` (a device of the bench it was copied from).
    template <class D>
    D& part(const D& like) {
        return circuit.part<D>(like.id());
    }

    // Delivers every event up to `t` and moves the clock there. Time never runs back: an
    // event posted for a cycle already past is delivered now.
    void run_until(Cycles t) {
        while (sched.next_due() <= t) {
            now = std::max(now, sched.next_due());
            sched.run_due(now);
        }
        now = std::max(now, t);
    }
    void wait(Duration d) { run_until(now + cycles(d)); }

    // A driver slot for the test itself on `net`.
    int slot(int net) { return nets.attach(net); }
    void drive(int net, int slot, Drive d) { nets.drive(net, slot, d, now); }
};

}  // namespace sim::board
