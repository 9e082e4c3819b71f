#pragma once
// Common ground of the on-chip peripheral models: register access by size, the bus clock
// gate and the link to the chip they sit in.
#include <cstdint>

#include "base/scheduler.hpp"
#include "base/types.hpp"
#include "core/mmio.hpp"

namespace sim {

class Soc;

class Peripheral : public Mmio {
public:
    // The registers are 32 bits wide. A byte or half-word read returns those bytes of the
    // register (with the register's read side effects); a byte or half-word write merges
    // into the register's present value and writes the whole register.
    bool read(Addr offset, unsigned size, std::uint32_t& value) final;
    bool write(Addr offset, unsigned size, std::uint32_t value) final;

    // Bus clock from the RCC enable bit. Without its clock a peripheral reads as zero,
    // ignores writes and its counters stand still; its state is kept.
    void set_clock(bool on);
    bool clocked() const { return clock_; }

    // Back to the reset values (RCC reset bit, system reset).
    virtual void reset() = 0;

    // The chip the peripheral sits in and its block number there (set by the chip, and by
    // a copied chip for its own peripherals).
    void bind(Soc* soc, int block) {
        soc_ = soc;
        block_ = block;
    }

protected:
    Peripheral() = default;
    Peripheral(const Peripheral&) = default;
    Peripheral& operator=(const Peripheral&) = default;

    // Word access at a word-aligned offset inside the block.
    virtual std::uint32_t read_reg(Addr offset) = 0;
    virtual void write_reg(Addr offset, std::uint32_t value) = 0;
    // The register's value without read side effects (for merging partial writes).
    virtual std::uint32_t peek_reg(Addr offset) = 0;
    // Called before and after the clock changes.
    virtual void clock_changing(bool /*on*/) {}
    virtual void clock_changed() {}

    // An event at `when` with `tag`, back to this peripheral's on_event.
    Scheduler::Id post(Cycles when, std::uint32_t tag);

    Soc* soc_ = nullptr;
    int block_ = -1;
    bool clock_ = false;
};

}  // namespace sim
