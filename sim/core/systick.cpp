/*
 * Derives the counter from a segment, the cycle it began and the value held then, instead of
 * stepping it each clock. Reads compute the value and the flag from the cycle passed in; register
 * writes start a new segment and then recompute the next wrap. That wrap and the earliest periodic
 * line rise merge into the single cycle that deliver() compares, with wrap() and raise_lines()
 * moving each on.
 */
#include "core/systick.hpp"

#include <algorithm>

#include "core/nvic.hpp"

namespace sim {

void SysTick::reset(Cycles now) {
    due_ = kNever;
    // The periodic lines outlive a reset of the counter, so their earliest rise is still due.
    next_ = lines_due_;
    csr_ = 0;
    reload_ = 0;
    epoch_ = now;
    start_ = 0;
    flag_ = false;
    flag_cleared_ = now;
}

std::uint64_t SysTick::ticks(Cycles now) const {
    unsigned d = divider();
    // Dividing before subtracting keeps ticks on multiples of the divider: with 8, an epoch of 7
    // sees its first tick at cycle 8.
    return now / d - epoch_ / d;
}

Cycles SysTick::next_zero(Cycles after) const {
    if (!enabled()) return kNever;
    if (after < epoch_) after = epoch_;
    std::uint64_t kt = ticks(after);
    std::uint64_t zero;
    if (start_ > 0 && start_ > kt) {
        zero = start_;
    } else if (reload_ == 0) {
        return kNever;
    } else {
        std::uint64_t period = std::uint64_t(reload_) + 1;
        // Reloading takes a tick of its own: from 0 with a reload of 9, zeros fall on ticks 10, 20
        // and so on.
        std::uint64_t base = std::uint64_t(start_) + 1 + reload_;
        if (kt < base) zero = base;
        else zero = base + ((kt - base) / period + 1) * period;
    }
    unsigned d = divider();
    return (epoch_ / d + zero) * d;
}

std::uint32_t SysTick::read_cvr(Cycles now) const {
    if (!enabled()) return start_;
    std::uint64_t k = ticks(now);
    if (k <= start_) return std::uint32_t(start_ - k);
    if (reload_ == 0) return 0;
    std::uint64_t kp = k - start_ - 1;
    return std::uint32_t(reload_ - kp % (std::uint64_t(reload_) + 1));
}

bool SysTick::countflag(Cycles now) const {
    if (flag_) return true;
    return next_zero(flag_cleared_) <= now;
}

void SysTick::restart(Cycles now, std::uint32_t value) {
    // Latched first, because zeros of the old segment can't be derived once the epoch moves.
    if (countflag(now)) flag_ = true;
    flag_cleared_ = std::max(flag_cleared_, now);
    epoch_ = now;
    start_ = value;
}

std::uint32_t SysTick::read_csr(Cycles now) {
    std::uint32_t v = csr_ | (countflag(now) ? (1u << 16) : 0);
    flag_ = false;
    flag_cleared_ = now;
    return v;
}

void SysTick::write_csr(std::uint32_t v, Cycles now) {
    // Value and flag are taken before csr_ changes, since both depend on its enable and clock
    // bits.
    std::uint32_t cur = read_cvr(now);
    bool had = countflag(now);
    csr_ = v & 7;
    // The flag is kept over a control write (it is cleared only by reading CSR or writing CVR).
    epoch_ = now;
    start_ = cur;
    flag_ = had;
    flag_cleared_ = now;
    reschedule(now);
}

void SysTick::write_rvr(std::uint32_t v, Cycles now) {
    // Carries the current count over, so the new reload takes effect only after the next zero.
    restart(now, read_cvr(now));
    reload_ = v & 0x00FFFFFF;
    reschedule(now);
}

void SysTick::write_cvr(std::uint32_t, Cycles now) {
    epoch_ = now;
    start_ = 0;
    flag_ = false;
    flag_cleared_ = now;
    reschedule(now);
}

void SysTick::reschedule(Cycles now) {
    due_ = kNever;
    if (enabled() && (csr_ & 2)) due_ = next_zero(now);
    next_ = std::min(due_, lines_due_);
    if (due_ != kNever && listener) listener->tick_due(due_);
}

void SysTick::wrap(Cycles now) {
    while (due_ <= now) {
        const Cycles at = due_;
        if (nvic) nvic->set_pending_quietly(kExcSysTick);
        // `at` is the cycle of this count to zero: the next one is a reload period later.
        if (enabled() && reload_) due_ = at + (Cycles(reload_) + 1) * divider();
        else reschedule(at);
    }
}

bool SysTick::set_line(int irq, Cycles at, Cycles period) {
    std::size_t i = 0;
    while (i < lines_used_ && lines_[i].irq != irq) ++i;
    if (at == kNever) {
        if (i == lines_used_) return true;
        lines_[i] = lines_[--lines_used_];  // kept packed at the front
        lines_[lines_used_] = Line{};
    } else {
        if (i == lines_used_) {
            if (lines_used_ == kLines) return false;
            ++lines_used_;
        }
        lines_[i] = Line{std::int32_t(irq), at, period};
    }
    settle_lines();
    if (at != kNever && listener) listener->tick_due(at);
    return true;
}

void SysTick::settle_lines() {
    // Packed at the front (a loaded state is packed again).
    std::size_t n = 0;
    // Compacting in place is sound because n never passes the entry being read.
    for (const Line& l : lines_)
        if (l.irq >= 0) lines_[n++] = l;
    for (std::size_t i = n; i < kLines; ++i) lines_[i] = Line{};
    lines_used_ = n;
    lines_due_ = kNever;
    for (std::size_t i = 0; i < n; ++i) lines_due_ = std::min(lines_due_, lines_[i].at);
    next_ = std::min(due_, lines_due_);
}

void SysTick::raise_lines(Cycles now) {
    Cycles earliest = kNever;
    for (std::size_t i = 0; i < lines_used_; ++i) {
        Line& l = lines_[i];
        if (l.at <= now) {
            // The line stays high until its source lowers it: rises after the first change nothing.
            if (nvic) nvic->raise_line_quietly(l.irq);
            l.at += l.period;
            // Skips missed rises in one step, so period must not be 0: at 110, period 10, now 135
            // gives 140.
            if (l.at <= now) l.at += ((now - l.at) / l.period + 1) * l.period;
        }
        earliest = std::min(earliest, l.at);
    }
    // next_ is left stale here; deliver() recomputes it afterwards.
    lines_due_ = earliest;
}

}  // namespace sim
