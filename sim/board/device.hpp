#pragma once
// What every device model of the car's board shares: the pin nets it is wired to, the
// scheduler it posts its own timed changes on, the clock that turns nanoseconds into
// cycles, and an optional listener told of every change of the device's state.
//
// Copying. Devices are plain copyable values. A copy still points at the original's nets,
// scheduler, clock and listener; its owner calls `rebind` with the copy's, and remaps the
// device's address in the nets (NetObserver*) and the scheduler (EventSink*), as for the
// machine's own objects.
#include <cstdint>
#include <string>

#include "base/net.hpp"
#include "base/scheduler.hpp"
#include "base/types.hpp"

namespace sim::board {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::uint32_t sysclk_hz() const = 0;
};

// A clock that never changes, for boards run without a chip (device tests).
class FixedClock : public Clock {
public:
    explicit FixedClock(std::uint32_t hz) : hz_(hz) {}
    std::uint32_t sysclk_hz() const override { return hz_; }

private:
    std::uint32_t hz_;
};

class Listener {
public:
    virtual ~Listener() = default;
    // `device` names the model ("servo1", "eeprom"), `what` the change ("angle 90").
    virtual void on_change(Cycles when, const std::string& device, const std::string& what) = 0;
};

struct Wiring {
    Nets* nets = nullptr;
    Scheduler* sched = nullptr;
    const Clock* clock = nullptr;
    Listener* listener = nullptr;
};

class Device : public EventSink, public NetObserver {
public:
    explicit Device(std::string name) : name_(std::move(name)) {}
    const std::string& name() const { return name_; }

    // Points a copied device at its own machine's objects.
    void rebind(const Wiring& w) { w_ = w; }
    void set_listener(Listener* l) { w_.listener = l; }
    const Wiring& wiring() const { return w_; }

    void on_event(Cycles, std::uint32_t) override {}
    void on_level(int, bool, Cycles) override {}

protected:
    // Cycles that make `ns` nanoseconds at the current clock, rounded to nearest.
    Cycles cycles(double ns) const;
    double ns(Cycles c) const;
    double us(Cycles c) const { return ns(c) / 1000.0; }
    Scheduler::Id post(Cycles when, std::uint32_t tag) { return w_.sched->post(when, this, tag); }
    void note(Cycles when, const std::string& what) const {
        if (w_.listener) w_.listener->on_change(when, name_, what);
    }
    Nets& nets() const { return *w_.nets; }

    Wiring w_;
    std::string name_;
};

// A resistor from a net to the supply or to ground: a board part with no behaviour.
int attach_pull(Nets& nets, int net, bool up, Cycles now = 0);

}  // namespace sim::board
