#pragma once
// SysTick: the core's 24-bit down-counter. With CLKSOURCE set it counts core clocks, else
// the external reference (HCLK/8 on this chip). The counter is computed when read. The
// next wrap that pends the interrupt is a cycle number (`due`) the core compares its count
// against, so a fast tick costs no scheduler event.
#include <cstdint>

#include "base/scheduler.hpp"
#include "core/nvic.hpp"
#include "base/types.hpp"

namespace sim {

class SysTick {
public:
    // Told when `due` moves earlier (the core, so that a run towards a later cycle stops in time).
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void tick_due(Cycles when) = 0;
    };

    static constexpr std::uint32_t kCalib = 0x00002328;  // TENMS = 9000 (9 MHz reference)

    void reset(Cycles now);
    std::uint32_t read_csr(Cycles now);  // clears COUNTFLAG
    std::uint32_t read_rvr() const { return reload_; }
    std::uint32_t read_cvr(Cycles now) const;
    void write_csr(std::uint32_t v, Cycles now);
    void write_rvr(std::uint32_t v, Cycles now);
    void write_cvr(std::uint32_t v, Cycles now);
    // Peek at COUNTFLAG without clearing it.
    bool countflag(Cycles now) const;

    // The cycle of the next wrap that pends the interrupt; kNever when none will.
    Cycles due() const { return due_; }
    // Pends the interrupt for every wrap due at or before `now` and moves `due` on. The
    // caller looks at the exceptions next (the core's run loop, the machine).
    void deliver(Cycles now) {
        if (due_ > now) return;
        // The usual wrap, inline: one, with the counter reloading.
        if (nvic) nvic->set_pending_quietly(kExcSysTick);
        if (enabled() && reload_) {
            due_ += (Cycles(reload_) + 1) * divider();
            if (due_ > now) return;
        }
        wrap(now);
    }

    // Wired by the machine. The listener hears of a `due` moved earlier, so a core running
    // towards a later cycle stops in time.
    Nvic* nvic = nullptr;
    Listener* listener = nullptr;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(csr_, reload_, epoch_, start_, stopped_value_, flag_cleared_, flag_, due_);
    }

private:
    unsigned divider() const { return (csr_ & 4) ? 1 : 8; }
    bool enabled() const { return csr_ & 1; }
    // Ticks of the counting clock between the segment start and `now`.
    std::uint64_t ticks(Cycles now) const;
    // First cycle after `after` on which the counter reaches zero (kNever when it stops).
    Cycles next_zero(Cycles after) const;
    void restart(Cycles now, std::uint32_t value);
    void reschedule(Cycles now);

    std::uint32_t csr_ = 0;
    std::uint32_t reload_ = 0;
    // Counting segment: at cycle `epoch_` the counter held `start_`.
    Cycles epoch_ = 0;
    std::uint32_t start_ = 0;
    std::uint32_t stopped_value_ = 0;  // the value while disabled
    Cycles flag_cleared_ = 0;          // COUNTFLAG covers zeros after this cycle
    bool flag_ = false;
    Cycles due_ = kNever;
    void wrap(Cycles now);
};

}  // namespace sim
