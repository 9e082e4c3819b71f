#pragma once
// Bit-level UART sending and receiving, 8 data bits, no parity, 1 stop bit, as a line
// carries it. The helpers hold the state; the device that owns one posts the events it
// asks for and applies the levels it returns, so they copy with their device.
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "base/types.hpp"

namespace sim::board {

// Cycles from the start of a character to bit boundary `halves`/2 (halves = 2 is the end
// of the start bit, 19 the middle of the stop bit), without accumulated rounding.
inline Cycles uart_offset(std::uint32_t hz, std::uint32_t baud, unsigned halves) {
    return (Cycles(halves) * hz + baud) / (Cycles(2) * baud);
}

class UartTx {
public:
    struct Step {
        bool level;  // the line level from now on
        Cycles next; // when to call `step` again; kNever when the queue is done
    };

    // Queues a byte with an idle gap before its start bit. Returns when the owner must
    // call `step` first, or kNever when a character is already under way (the chain goes on).
    Cycles queue(std::uint8_t b, Cycles gap, Cycles now);
    Step step(Cycles now, std::uint32_t hz, std::uint32_t baud);
    bool busy() const { return bit_ >= 0 || !queue_.empty(); }
    std::size_t queued() const { return queue_.size(); }
    std::uint64_t sent() const { return sent_; }  // characters completed

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(queue_, bit_, armed_, cur_, start_, sent_);
    }

private:
    struct Item {
        std::uint8_t b;
        Cycles gap;
        template <class Io>
        void io_state(Io& io) {
            io(b, gap);
        }
    };
    std::deque<Item> queue_;
    int bit_ = -1;  // -1 idle; 0 start bit; 1..8 data bits; 9 stop bit
    bool armed_ = false;  // an event for the next character is pending
    std::uint8_t cur_ = 0;
    Cycles start_ = 0;
    std::uint64_t sent_ = 0;
};

struct RxByte {
    std::uint8_t value = 0;
    Cycles start = 0;  // falling edge of the start bit
    Cycles end = 0;    // middle of the stop bit, when the byte is complete
    bool framing_error = false;  // stop bit read low
    template <class Io>
    void io_state(Io& io) {
        io(value, start, end, framing_error);
    }
};

// A receiver as a UART has one: a falling edge on the idle line starts a character, the
// middle of the start bit must still read low (else it was noise: a false start), each bit is
// sampled in its middle, and from the middle of the stop bit on the next falling edge starts
// the next character, even one that began before the owner called `finish`.
class UartRx {
public:
    // Feeds a level change. Returns when the owner must call `finish` (a character began),
    // else kNever.
    Cycles feed(bool level, Cycles when, std::uint32_t hz, std::uint32_t baud);
    // Samples the character begun at the last start bit, each bit in its middle. Afterwards
    // `due()` tells when to call again if the line already carries the start of another.
    std::optional<RxByte> finish(Cycles now, std::uint32_t hz, std::uint32_t baud);
    bool active() const { return active_; }
    Cycles due() const { return active_ ? due_ : kNever; }
    std::uint64_t false_starts() const { return false_starts_; }

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(active_, start_, due_, edges_, false_starts_);
    }

private:
    bool level_at(Cycles t) const;
    // Looks for a falling edge after `t` among the recorded edges and starts a character there.
    void restart_after(Cycles t, std::uint32_t hz, std::uint32_t baud);

    bool active_ = false;
    Cycles start_ = 0, due_ = 0;
    std::vector<std::pair<Cycles, bool>> edges_;  // from the start bit's falling edge on
    std::uint64_t false_starts_ = 0;
};

}  // namespace sim::board
