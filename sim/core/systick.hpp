#pragma once
// SysTick: the core's 24-bit down-counter. With CLKSOURCE set it counts core clocks, else
// the external reference (HCLK/8 on this chip). The counter is computed when read. The
// next wrap that pends the interrupt is a cycle number (`due`) the core compares its count
// against, so a fast tick costs no scheduler event.
//
// The same compared cycle serves the chip's periodic interrupt lines: a peripheral whose
// interrupt comes at a fixed period with nothing else to do then (a timer's update) hands
// its next cycle and its period here instead of posting an event per period. At that cycle
// the line is raised (pending on its rising edge, as Nvic::set_irq) and the next one is a
// period later; the peripheral works its flags out from the time when they are read, and
// lowers the line itself.
#include <array>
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

    // The cycle the core next has something to pend at: the next wrap that pends the
    // interrupt or a periodic line's next rise; kNever when there is none.
    Cycles due() const { return next_; }
    // Pends the interrupt for every wrap due at or before `now`, raises the periodic lines
    // due by then and moves `due` on. The caller looks at the exceptions next (the core's
    // run loop, the machine).
    void deliver(Cycles now) {
        if (next_ > now) return;
        if (due_ <= now) {
            // The usual wrap, inline: one, with the counter reloading.
            if (nvic) nvic->set_pending_quietly(kExcSysTick);
            if (enabled() && reload_) due_ += (Cycles(reload_) + 1) * divider();
            if (due_ <= now) wrap(now);
        }
        if (lines_due_ <= now) raise_lines(now);
        next_ = due_ < lines_due_ ? due_ : lines_due_;
    }

    // External interrupt line `irq` rises at cycle `at` and every `period` cycles after
    // (period > 0); `at` kNever: no longer. A line not raised here costs nothing. False
    // when all the lines are taken (the caller then posts events).
    bool set_line(int irq, Cycles at, Cycles period);
    // The next rise of line `irq` and its period ({kNever, 0} when none).
    struct Line {
        std::int32_t irq = -1;
        Cycles at = kNever, period = 0;
        template <class Io>
        void io_state(Io& io) {
            io(irq, at, period);
        }
    };
    Line line(int irq) const {
        for (std::size_t i = 0; i < lines_used_; ++i)
            if (lines_[i].irq == irq) return lines_[i];
        return {};
    }

    // Wired by the machine. The listener hears of a `due` moved earlier, so a core running
    // towards a later cycle stops in time.
    Nvic* nvic = nullptr;
    Listener* listener = nullptr;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(csr_, reload_, epoch_, start_, stopped_value_, flag_cleared_, flag_, due_, lines_);
        settle_lines();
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
    Cycles due_ = kNever;  // the next wrap that pends the interrupt
    void wrap(Cycles now);

    // Periodic lines: as many as the chip has periodic sources (its four timers).
    static constexpr std::size_t kLines = 4;
    std::array<Line, kLines> lines_{};  // the lines in use first
    std::size_t lines_used_ = 0;
    Cycles lines_due_ = kNever;  // the earliest of their rises
    Cycles next_ = kNever;       // the earlier of due_ and lines_due_
    void raise_lines(Cycles now);
    void settle_lines();  // lines_due_ and next_ from lines_ and due_
};

}  // namespace sim
