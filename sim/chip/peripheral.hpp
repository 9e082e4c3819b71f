#pragma once
// Common ground of the on-chip peripheral models: register access by size, the bus clock
// gate and what the chip wires each of them to.
#include <cstdint>
#include <string>

#include "base/net.hpp"
#include "base/scheduler.hpp"
#include "base/types.hpp"
#include "core/mmio.hpp"

namespace sim {

// What the chip offers the peripherals it holds: time, timed events, interrupt lines and
// pins. A peripheral knows its own block number, interrupt line and pins from when it was
// built, and reaches nothing else of the chip. Until the chip is a part of a machine's
// circuit, time stands at 0 and events, interrupts and pin drives go nowhere.
class ChipLink {
public:
    virtual Cycles now() const = 0;
    // An event at `when` back to the peripheral of block `block`, with its own `tag`.
    virtual Scheduler::Id post(int block, Cycles when, std::uint32_t tag) = 0;
    virtual void cancel(Scheduler::Id id) = 0;
    virtual void set_irq(int irq, bool level) = 0;
    // A line the core raises at computed cycles (base/types.hpp); false when it cannot.
    virtual bool set_periodic_irq(int irq, PeriodicIrq p) = 0;
    virtual PeriodicIrq periodic_irq(int irq) const = 0;
    // Raises the line unless it is high already: a source whose line the core raises at
    // computed cycles finds it high when the core has been first.
    virtual void raise_irq(int irq) = 0;
    // The chip's own drive of a pin's net.
    virtual void drive_pin(int net, Drive d, Cycles when) = 0;
    // A net's resolved level, and the level an input samples at `when` (counting floating reads).
    virtual bool pin_level(int net) const = 0;
    virtual bool pin_input(int net, Cycles when) = 0;
    // The same for the pins `pins` (bit n: pin n) of port `port` at once.
    virtual std::uint32_t port_level(int port) const = 0;
    virtual std::uint32_t port_input(int port, std::uint32_t pins, Cycles when) = 0;
    // A peripheral's output towards a pin, through the port's alternate-function mux.
    virtual void af_output(int net, int source, bool active, bool level, Cycles when) = 0;
    // A remark for the model's user: a setting the model does not cover, a suspect setting.
    virtual void note(const std::string& text, const std::string& kind) = 0;

protected:
    ~ChipLink() = default;
};

class Peripheral : public Mmio {
public:
    // The registers are 32 bits wide. A byte or half-word read returns those bytes of the
    // register (with the register's read side effects); a byte or half-word write merges
    // into the register's present value and writes the whole register.
    bool read(Addr offset, unsigned size, std::uint32_t& value) final;
    bool write(Addr offset, unsigned size, std::uint32_t value) final;
    bool peek(Addr offset, unsigned size, std::uint32_t& value) final;

    // Bus clock from the RCC enable bit. Without its clock a peripheral reads as zero,
    // ignores writes and its counters stand still; its state is kept.
    void set_clock(bool on);
    bool clocked() const { return clock_; }

    // Back to the reset values (RCC reset bit, system reset).
    virtual void reset() = 0;

    // The chip the peripheral now sits in: a copied chip gives its copies of the
    // peripherals itself.
    void relink(ChipLink& link) { link_ = &link; }

protected:
    template <class Io>
    void peripheral_state(Io& io) {
        io(clock_);
    }
    // `block`: its register block's number in the chip, by which its events come back.
    Peripheral(ChipLink& link, int block) : link_(&link), block_(block) {}
    Peripheral(const Peripheral&) = default;
    Peripheral& operator=(const Peripheral&) = default;

    // Word access at a word-aligned offset inside the block.
    virtual std::uint32_t read_reg(Addr offset) = 0;
    virtual void write_reg(Addr offset, std::uint32_t value) = 0;
    // The register's value without read side effects (for merging partial writes).
    virtual std::uint32_t peek_reg(Addr offset) = 0;
    // What a debugger reads: peek_reg brought up to the present (a lazily counted timer).
    virtual std::uint32_t debug_reg(Addr offset) { return peek_reg(offset); }
    // Called before and after the clock changes.
    virtual void clock_changing(bool /*on*/) {}
    virtual void clock_changed() {}

    Cycles now() const { return link_->now(); }
    // An event at `when` with `tag`, back to this peripheral's on_event.
    Scheduler::Id post(Cycles when, std::uint32_t tag) { return link_->post(block_, when, tag); }
    // Cancels the pending event `id` names, if any, and clears `id`.
    void cancel(Scheduler::Id& id) {
        if (id) link_->cancel(id);
        id = 0;
    }

    ChipLink* link_;
    int block_;
    bool clock_ = false;
};

}  // namespace sim
