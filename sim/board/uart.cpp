/*
 * Turns bytes into timed line levels and timed edges back into bytes. On the sending side queue()
 * starts a chain when the sender is idle, and each step() returns the level to apply and the time
 * of the next call. On the receiving side feed() only records edges once a character has begun,
 * and finish(), called at the returned time or later, reads the bits back out of that record.
 */
#include "board/uart.hpp"

namespace sim::board {

Cycles UartTx::queue(std::uint8_t b, Cycles gap, Cycles now) {
    queue_.push_back({b, gap});
    // A running or armed chain reaches the new byte by itself; a second start would call step() in
    // the middle of a character.
    if (bit_ >= 0 || armed_) return kNever;
    armed_ = true;
    return now + gap;
}

UartTx::Step UartTx::step(Cycles now, std::uint32_t hz, std::uint32_t baud) {
    if (bit_ < 0) {
        armed_ = false;
        if (queue_.empty()) return {true, kNever};
        cur_ = queue_.front().b;
        queue_.pop_front();
        start_ = now;
        bit_ = 0;
        return {false, start_ + uart_offset(hz, baud, 2)};
    }
    ++bit_;
    // Measured from start_, not from now: at 72 MHz and 9600 baud, bit 1 ends at 15000 cycles and
    // the stop bit at 75000.
    if (bit_ <= 8) return {bool((cur_ >> (bit_ - 1)) & 1), start_ + uart_offset(hz, baud, 2 * (bit_ + 1))};
    if (bit_ == 9) return {true, start_ + uart_offset(hz, baud, 20)};
    // End of the stop bit: the line is free for the next character after its gap.
    bit_ = -1;
    ++sent_;
    if (queue_.empty()) return {true, kNever};
    armed_ = true;
    return {true, now + queue_.front().gap};
}

Cycles UartRx::feed(bool level, Cycles when, std::uint32_t hz, std::uint32_t baud) {
    if (active_) {
        edges_.push_back({when, level});
        return kNever;
    }
    if (level) return kNever;  // idle line rising: nothing to do
    active_ = true;
    start_ = when;
    edges_.assign(1, {when, false});
    due_ = start_ + uart_offset(hz, baud, 19);
    return due_;
}

bool UartRx::level_at(Cycles t) const {
    bool l = false;  // the start bit's falling edge
    for (auto& [when, lv] : edges_) {
        // An edge exactly at t already counts.
        if (when > t) break;
        l = lv;
    }
    return l;
}

void UartRx::restart_after(Cycles t, std::uint32_t hz, std::uint32_t baud) {
    active_ = false;
    for (std::size_t i = 0; i < edges_.size(); ++i) {
        // Only a falling edge after t opens a character; dropping the older ones keeps the start
        // bit's edge first in edges_.
        if (edges_[i].first <= t || edges_[i].second) continue;
        edges_.erase(edges_.begin(), edges_.begin() + std::ptrdiff_t(i));
        active_ = true;
        start_ = edges_.front().first;
        due_ = start_ + uart_offset(hz, baud, 19);
        return;
    }
}

std::optional<RxByte> UartRx::finish(Cycles now, std::uint32_t hz, std::uint32_t baud) {
    // Loops because a false start may be followed by a character that is also due.
    while (active_ && due_ <= now) {
        if (level_at(start_ + uart_offset(hz, baud, 1))) {  // noise, not a start bit
            ++false_starts_;
            restart_after(start_ + uart_offset(hz, baud, 1), hz, baud);
            continue;
        }
        RxByte r;
        r.start = start_;
        r.end = due_;
        for (unsigned bit = 0; bit < 8; ++bit)
            if (level_at(start_ + uart_offset(hz, baud, 2 * bit + 3))) r.value |= std::uint8_t(1u << bit);
        r.framing_error = !level_at(due_);
        restart_after(due_, hz, baud);
        return r;
    }
    return std::nullopt;
}

}  // namespace sim::board
