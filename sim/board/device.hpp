#pragma once
// What every device model of the car's board shares: it is a part of a circuit (the
// machine's), which owns it and calls it by id for its timed events and the nets it
// observes; it drives and reads the circuit's nets, posts its own timed changes on the
// circuit's scheduler, times itself by the circuit's clock and reports its changes to the
// circuit's listener.
//
// Copying. Devices are plain values; the circuit copies them with itself, and the copies
// belong to the copy (see base/circuit.hpp).
#include <cstdint>
#include <memory>
#include <string>

#include "base/circuit.hpp"
#include "base/net.hpp"
#include "base/scheduler.hpp"
#include "base/time.hpp"
#include "base/types.hpp"

namespace sim::board {

using Listener = PartListener;

class Device : public Part {
public:
    explicit Device(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

protected:
    // Cycles that make `d` at the current clock, rounded to nearest; none for a duration
    // that is not positive. The double form takes nanoseconds computed from a physical
    // model (an echo's length from a distance).
    Cycles cycles(Duration d) const;
    Cycles cycles(double ns) const;
    double ns(Cycles c) const;
    double us(Cycles c) const { return ns(c) / 1000.0; }
    std::uint32_t sysclk_hz() const { return circuit().sysclk_hz(); }
    Scheduler::Id post(Cycles when, std::uint32_t tag) { return circuit().sched.post_part(when, id(), tag); }
    void cancel_all(std::uint32_t tag) { circuit().sched.cancel_all_part(id(), tag); }
    void observe(int net) { circuit().nets.observe_part(net, id()); }
    void note(Cycles when, const std::string& what) const { circuit().note(when, name_, what); }
    Nets& nets() const { return circuit().nets; }

    std::string name_;
};

// A resistor from a net to the supply or to ground: a board part with no behaviour.
int attach_pull(Nets& nets, int net, bool up, Cycles now = 0);

}  // namespace sim::board
