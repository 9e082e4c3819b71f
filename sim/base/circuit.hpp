#pragma once
// A circuit: the pin nets, the scheduler of timed events, the clock rate and the parts that
// sit on them. The circuit owns its parts and calls them by id: events and net observers
// name their part by its index in the circuit's table, never by its address. So a copy of
// a circuit is a copy of its members: each part is copied (`clone`), and the copies' ids
// mean the same parts of the copy.
//
//   sim::Circuit c;
//   auto& d = c.add<MyDevice>(args...);   // owned by c, d.id() its index
//   sim::Circuit fork = c;                 // fork.part<MyDevice>(d.id()) is fork's own
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "base/scheduler.hpp"
#include "base/types.hpp"

namespace sim {

class Circuit;
class Mmio;

// Told of every change a part reports ("motorA", "forward duty 0.60").
class PartListener {
public:
    virtual ~PartListener() = default;
    virtual void on_change(Cycles when, const std::string& part, const std::string& what) = 0;
};

class Part {
public:
    virtual ~Part() = default;
    // A copy of this part, for the copy of its circuit.
    virtual std::unique_ptr<Part> clone() const = 0;
    // A timed event the part posted (Scheduler::post_part) has come due.
    virtual void on_event(Cycles /*now*/, std::uint32_t /*tag*/) {}
    // A net the part observes (Nets::observe_part) changed its resolved level.
    virtual void on_level(int /*net*/, bool /*level*/, Cycles /*when*/) {}
    // Register access to the part's block `block` that the bus maps by part id (size 1, 2
    // or 4; false is a bus error).
    virtual bool read_block(int /*block*/, Addr /*offset*/, unsigned /*size*/, std::uint32_t& /*v*/) { return false; }
    virtual bool write_block(int /*block*/, Addr /*offset*/, unsigned /*size*/, std::uint32_t /*v*/) { return false; }
    // The object behind block `block`, when reads, writes and peeks of it are exactly its
    // own (the bus then calls it without going through the part; it asks again of a copy).
    virtual Mmio* block_device(int /*block*/) { return nullptr; }
    // A debugger's read of the block: the value a read gives, without its side effects.
    virtual bool peek_block(int block, Addr offset, unsigned size, std::uint32_t& v) {
        return read_block(block, offset, size, v);
    }
    // The program requested a system reset; the core and its system control have been reset.
    virtual void on_system_reset() {}
    // Its state for state files (SIM_PART_STATE below writes these from its io_state).
    virtual void save_state(StateOut&) { throw StateError("a part of the circuit cannot be saved"); }
    virtual void load_state(StateIn&) { throw StateError("a part of the circuit cannot be loaded"); }

    int id() const { return id_; }

protected:
    Part() = default;
    Part(const Part&) = default;
    Part& operator=(const Part&) = default;
    // The circuit the part sits in (set when it is added, and for a copy, to the copy).
    Circuit& circuit() const { return *circuit_; }

private:
    friend class Circuit;
    int id_ = -1;
    Circuit* circuit_ = nullptr;
};

class Circuit {
public:
    // What the circuit's owner (the machine) offers its parts beyond the nets and events.
    class Host {
    public:
        virtual Cycles now() const = 0;
        virtual void set_irq(int irq, bool level) = 0;
        // The core clock changed to `hz` at now().
        virtual void set_core_clock_hz(std::uint32_t hz) = 0;
        // Line `irq` raised at `p.at` and every `p.period` after it (p.at kNever: no longer);
        // false when the host cannot (its part posts events instead). `periodic_irq` is what
        // stands, moved on past the rises made.
        virtual bool set_periodic_irq(int /*irq*/, PeriodicIrq /*p*/) { return false; }
        // Raises line `irq` unless it is high already (the host raised it at a rise).
        virtual void raise_irq(int irq) { set_irq(irq, true); }
        virtual PeriodicIrq periodic_irq(int /*irq*/) const { return {}; }

    protected:
        ~Host() = default;
    };

    explicit Circuit(std::uint32_t sysclk_hz = SystemClock::kResetHz);
    // Copies the nets, the pending events and every part; the copies sit in this circuit.
    Circuit(const Circuit& o);
    Circuit& operator=(const Circuit&) = delete;

    Nets nets;
    Scheduler sched;
    // The system clock the parts time themselves by, with its history (the owner keeps it
    // current).
    SystemClock clock;
    std::uint32_t sysclk_hz() const { return clock.hz(); }
    // Told of the parts' changes; not owned. A copy has none until its owner sets one.
    PartListener* listener = nullptr;
    // The owner; null on a circuit without one (device benches). Set by the owner, which
    // sets it again on its copy.
    Host* host = nullptr;

    // Adds a part; the circuit owns it, its id is its index.
    template <class P, class... Args>
    P& add(Args&&... args) {
        auto p = std::make_unique<P>(std::forward<Args>(args)...);
        P& ref = *p;
        adopt(std::move(p));
        return ref;
    }
    Part& part(int id) { return *parts_[std::size_t(id)]; }
    const Part& part(int id) const { return *parts_[std::size_t(id)]; }
    template <class P>
    P& part(int id) { return dynamic_cast<P&>(part(id)); }
    template <class P>
    const P& part(int id) const { return dynamic_cast<const P&>(part(id)); }
    std::size_t part_count() const { return parts_.size(); }

    void note(Cycles when, const std::string& part, const std::string& what) {
        if (listener) listener->on_change(when, part, what);
    }
    // Its state for state files: the nets, the pending events, the clock and each part in
    // id order. Loaded into a circuit with the same parts (the same board).
    void save_state(StateOut& out);
    void load_state(StateIn& in);

    // Tells every part of a system reset, in the order they were added.
    void system_reset() {
        for (auto& p : parts_) p->on_system_reset();
    }

private:
    void adopt(std::unique_ptr<Part> p);
    void link();

    std::vector<std::unique_ptr<Part>> parts_;
};

// For a part whose members are listed in io_state: its save_state and load_state.
#define SIM_PART_STATE                                                    \
    void save_state(::sim::StateOut& o) override { io_state(o); }         \
    void load_state(::sim::StateIn& i) override { io_state(i); }

}  // namespace sim
