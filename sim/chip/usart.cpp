/*
 * Sends and receives serial frames bit by bit on the simulated pins, driven by scheduler events.
 * On the sending side try_start_tx() chooses the next frame, start_frame() puts out its first bit
 * and tx_step() the others, until nothing is waiting. On the receiving side on_level() records
 * edges and recognises a start bit, and rx_sample() then reads each bit from the recorded edges.
 * Both sides meet in sr_, from which update_irq() derives the interrupt line, so it must run after
 * each change to flags or enables.
 */
#include "chip/usart.hpp"

#include <algorithm>
#include <bit>

namespace sim {

namespace {
constexpr std::uint32_t kUe = 1u << 13, kM = 1u << 12, kPce = 1u << 10, kPs = 1u << 9, kPeie = 1u << 8,
                        kTxeie = 1u << 7, kTcie = 1u << 6, kRxneie = 1u << 5, kIdleie = 1u << 4, kTe = 1u << 3,
                        kRe = 1u << 2, kSbk = 1u << 0;
constexpr std::uint32_t kSrWriteZeroClears = Usart::RXNE | Usart::TC | Usart::LBD | Usart::CTS;
constexpr std::uint32_t kSrReadDrClears = Usart::ORE | Usart::NE | Usart::FE | Usart::PE | Usart::IDLE;
}  // namespace

void Usart::reset() {
    cancel(tx_event_);
    cancel(rx_event_);
    cancel(idle_event_);
    sr_ = TXE | TC;
    cr1_ = cr2_ = cr3_ = brr_ = gtpr_ = 0;
    rdr_ = tdr_ = 0;
    sr_seen_ = 0;
    tx_phase_ = TxPhase::Idle;
    tx_idle_pending_ = tx_break_ = false;
    rx_active_ = false;
    idle_armed_ = false;
    // Comes after CR1 is cleared: with UE and TE off, this call releases the pin instead of
    // driving it high.
    set_tx_level(true, now());
    update_irq();
}

// BRR counts bus clocks per bit: 7500 at 72 MHz is 9600 baud. The floor of 16 keeps a sixteenth of
// a bit at one bus clock or more, so that rx_sample()'s three votes lie apart and a BRR of 0
// cannot stall time.
Cycles Usart::bit_cycles() const { return Cycles(std::max<std::uint32_t>(brr_, 16)) * pclk_cycles_; }

Cycles Usart::stop_cycles(Cycles bit) const {
    switch ((cr2_ >> 12) & 3) {
    case 1: return bit / 2;
    case 2: return 2 * bit;
    case 3: return bit + bit / 2;
    default: return bit;
    }
}

// The transmitter drives TX only while it is enabled (UE and TE); otherwise the pin is
// left to its port configuration.
void Usart::set_tx_level(bool level, Cycles when) {
    tx_level_ = level;
    link_->af_output(wiring_.tx_pin, wiring_.af_source, clock_ && (cr1_ & kUe) && (cr1_ & kTe), level, when);
}

void Usart::start_frame(std::uint32_t bits, unsigned count, Cycles when) {
    tx_bits_ = bits;
    tx_count_ = count;
    tx_index_ = 0;
    // The bit length is fixed for the whole frame; a BRR written meanwhile takes effect with the
    // next one.
    tx_bit_ = bit_cycles();
    tx_phase_ = TxPhase::Bits;
    set_tx_level(bits & 1, when);
    tx_event_ = post(when + tx_bit_, kTxTag);
}

void Usart::try_start_tx(Cycles when) {
    // A frame under way is left alone: tx_step() calls again when it ends. The order below ranks a
    // pending idle frame before a break, and a break before buffered data.
    if (tx_phase_ != TxPhase::Idle || !enabled() || !(cr1_ & kTe)) return;
    const unsigned n = data_bits();
    if (tx_idle_pending_) {
        tx_idle_pending_ = false;
        tx_break_ = false;
        start_frame((1u << (n + 1)) - 1, n + 1, when);  // all ones
    } else if (cr1_ & kSbk) {
        // A break: low for the start bit, the data bits and the stop bit's place, then one
        // stop bit high.
        tx_break_ = true;
        start_frame(0, n + 2, when);
    } else if (!(sr_ & TXE)) {
        std::uint32_t data = tdr_ & ((1u << n) - 1);
        if (cr1_ & kPce) {
            // Parity takes the place of the top data bit. With 8 data bits, 0x41 has two ones in
            // its lower seven, so even parity leaves 0x41 and odd parity makes it 0xC1.
            const std::uint32_t payload = data & ((1u << (n - 1)) - 1);
            bool p = std::popcount(payload) & 1;   // even parity: make the ones even
            if (cr1_ & kPs) p = !p;                // odd parity: make them odd
            data = payload | (std::uint32_t(p) << (n - 1));
        }
        sr_ |= TXE;  // the buffer moved into the shift register
        tx_break_ = false;
        // The shift puts a 0, the start bit, below the data, and bits go out lowest first: 0x41
        // becomes 0x82 and is sent as 0, 1, 0, 0, 0, 0, 0, 1, 0. The stop bit is added by
        // tx_step().
        start_frame(data << 1, n + 1, when);
    }
}

void Usart::tx_step(Cycles when) {
    if (tx_phase_ == TxPhase::Bits) {
        if (++tx_index_ < tx_count_) {
            set_tx_level((tx_bits_ >> tx_index_) & 1, when);
            tx_event_ = post(when + tx_bit_, kTxTag);
            return;
        }
        tx_phase_ = TxPhase::Stop;
        set_tx_level(true, when);
        if (tx_break_) {
            cr1_ &= ~kSbk;  // cleared during the stop bit of the break
            tx_event_ = post(when + tx_bit_, kTxTag);
        } else {
            tx_event_ = post(when + stop_cycles(tx_bit_), kTxTag);
        }
        return;
    }
    tx_phase_ = TxPhase::Idle;
    tx_break_ = false;
    // Starting the next frame at the very end of the stop bit sends waiting data without a gap. TC
    // is set only if nothing followed.
    try_start_tx(when);
    if (tx_phase_ == TxPhase::Idle) sr_ |= TC;
}

bool Usart::rx_level_at(Cycles t) const {
    if (edge_count_ == 0) return link_->pin_level(wiring_.rx_pin);
    for (unsigned i = 0; i < edge_count_; ++i) {
        // Walks back from the newest edge, which lies just before edge_head_, to the last one not
        // after t. If t precedes all kept edges, the line had the level opposite to the one the
        // oldest edge brought.
        const Edge& e = edges_[(edge_head_ + edges_.size() - 1 - i) % edges_.size()];
        if (e.when <= t) return e.level;
    }
    const Edge& oldest = edges_[(edge_head_ + edges_.size() - edge_count_) % edges_.size()];
    return !oldest.level;
}

void Usart::on_level(int /*net*/, bool level, Cycles when) {
    // Edges are recorded even while no reception is possible or one is running, because
    // rx_sample() looks up past levels in them.
    edges_[edge_head_] = {when, level};
    edge_head_ = (edge_head_ + 1) % edges_.size();
    edge_count_ = std::min<unsigned>(edge_count_ + 1, edges_.size());
    if (level || rx_active_ || !enabled() || !(cr1_ & kRe)) return;
    // Start bit.
    rx_active_ = true;
    rx_start_ = when;
    rx_bit_ = bit_cycles();
    rx_index_ = 0;
    rx_data_ = 0;
    rx_noise_ = false;
    cancel(idle_event_);
    // The event comes a sixteenth of a bit after the centre, when the last vote's moment has
    // arrived. With a bit of 160 cycles starting at 0 it falls at 90, and the votes are taken at
    // 70, 80 and 90.
    rx_event_ = post(when + rx_bit_ / 2 + rx_bit_ / 16, kRxTag);
}

void Usart::rx_sample(Cycles when) {
    if (!rx_active_) return;
    if (!enabled() || !(cr1_ & kRe)) {
        rx_active_ = false;
        return;
    }
    const unsigned n = data_bits();
    const Cycles d = rx_bit_ / 16;
    const Cycles centre = when - d;
    const int votes = int(rx_level_at(centre - d)) + int(rx_level_at(centre)) + int(rx_level_at(centre + d));
    const bool bit = votes >= 2;
    // Votes that disagree still yield the majority's bit but mark the whole frame as noisy.
    if (votes == 1 || votes == 2) rx_noise_ = true;
    if (rx_index_ == 0) {
        if (bit) {  // the line went back high: no start bit after all
            rx_active_ = false;
            return;
        }
    } else if (rx_index_ <= n) {
        rx_data_ |= std::uint32_t(bit) << (rx_index_ - 1);
    } else {
        // Stop bit: the frame is complete.
        rx_active_ = false;
        const bool framing = !bit;
        bool parity_error = false;
        if (cr1_ & kPce) {
            const bool odd_ones = std::popcount(rx_data_) & 1;
            parity_error = (cr1_ & kPs) ? !odd_ones : odd_ones;
        }
        // An unread byte keeps its place, and the new frame then reports the overrun alone, not
        // its own framing, parity or noise errors.
        if (sr_ & RXNE) {
            sr_ |= ORE;  // DR keeps the unread byte; this one is lost
        } else {
            rdr_ = rx_data_;
            sr_ |= RXNE | (framing ? FE : 0u) | (parity_error ? PE : 0u) | (rx_noise_ ? NE : 0u);
        }
        idle_armed_ = true;
        const Cycles frame = Cycles(n + 2) * rx_bit_;
        // The line counts as idle after one more frame time without a start bit: 10 bits with 8
        // data bits, counted from half a bit after the stop bit's sample.
        idle_event_ = post(centre + rx_bit_ / 2 + frame, kIdleTag);
        update_irq();
        return;
    }
    ++rx_index_;
    // Each sample time is reckoned from the start edge, so rounding does not add up. A half stop
    // bit is sampled at its own centre, a quarter of a bit in; longer ones at the centre of their
    // first bit.
    Cycles next = rx_start_ + rx_index_ * rx_bit_ + rx_bit_ / 2;
    if (rx_index_ == n + 1) next = rx_start_ + rx_index_ * rx_bit_ + std::min(rx_bit_, stop_cycles(rx_bit_)) / 2;
    rx_event_ = post(next + d, kRxTag);
}

void Usart::on_event(Cycles when, std::uint32_t tag) {
    switch (tag) {
    case kTxTag:
        // The id is cleared before the handler runs, since tx_step() may store the id of the next
        // event there; the receive case does the same.
        tx_event_ = 0;
        tx_step(when);
        break;
    case kRxTag:
        rx_event_ = 0;
        rx_sample(when);
        break;
    case kIdleTag:
        idle_event_ = 0;
        // idle_armed_ is set by a completed frame and used up here, so one silence raises IDLE
        // once, however long it lasts.
        if (idle_armed_ && !rx_active_ && enabled() && (cr1_ & kRe) && rx_level_at(when)) {
            sr_ |= IDLE;
            idle_armed_ = false;
        }
        break;
    default: break;
    }
    update_irq();
}

void Usart::update_irq() {
    const std::uint32_t s = sr_, c = cr1_;
    // An overrun also interrupts through RXNEIE. The error enable in CR3 counts only together with
    // DMA reception, bit 6.
    bool level = ((s & TXE) && (c & kTxeie)) || ((s & TC) && (c & kTcie)) || ((s & (RXNE | ORE)) && (c & kRxneie)) ||
                 ((s & IDLE) && (c & kIdleie)) || ((s & PE) && (c & kPeie)) || ((s & LBD) && (cr2_ & (1u << 6))) ||
                 ((s & CTS) && (cr3_ & (1u << 10))) || ((s & (FE | NE | ORE)) && (cr3_ & 1u) && (cr3_ & (1u << 6)));
    if (level == irq_level_) return;
    irq_level_ = level;
    link_->set_irq(wiring_.irq, level);
}

std::uint32_t Usart::peek_reg(Addr offset) {
    switch (offset) {
    case SR: return sr_;
    case DR: return rdr_;
    case BRR: return brr_;
    case CR1: return cr1_;
    case CR2: return cr2_;
    case CR3: return cr3_;
    case GTPR: return gtpr_;
    default: return 0;
    }
}

std::uint32_t Usart::read_reg(Addr offset) {
    if (offset == SR) {
        sr_seen_ = sr_;
        return sr_;
    }
    if (offset == DR) {
        const std::uint32_t v = rdr_;
        // Error flags and IDLE go only if the last SR read showed them. An overrun that arises
        // between the SR read and this DR read stays set for the next round.
        sr_ &= ~(RXNE | (sr_seen_ & kSrReadDrClears));
        sr_seen_ &= ~kSrReadDrClears;
        update_irq();
        return v;
    }
    return peek_reg(offset);
}

void Usart::write_reg(Addr offset, std::uint32_t value) {
    const Cycles t = now();
    switch (offset) {
    // Writing 0 clears only RXNE, TC, LBD and CTS; the other flags ignore the write.
    case SR: sr_ &= value | ~kSrWriteZeroClears; break;
    case DR:
        tdr_ = value & 0x1FFu;
        sr_ &= ~TXE;
        // TC is cleared by reading SR while it is set and then writing DR. Without that read it
        // stays set.
        if (sr_seen_ & TC) sr_ &= ~TC;
        sr_seen_ &= ~TC;
        // With the transmitter idle the byte moves on at once and TXE is set again before
        // update_irq() looks; otherwise it waits in tdr_ for the frame to end.
        try_start_tx(t);
        break;
    case BRR: brr_ = value & 0xFFFFu; break;
    case CR1: {
        const std::uint32_t old = cr1_;
        cr1_ = value & 0x3FFFu;
        if ((old & kUe) && !(cr1_ & kUe)) {
            // Disabled: transfers stop where they are, the line goes idle.
            cancel(tx_event_);
            cancel(rx_event_);
            cancel(idle_event_);
            tx_phase_ = TxPhase::Idle;
            rx_active_ = false;
            set_tx_level(true, t);
        }
        const bool te_now = (cr1_ & kUe) && (cr1_ & kTe);
        const bool te_before = (old & kUe) && (old & kTe);
        // Switching the transmitter on queues one idle frame, which goes out before any data.
        if (te_now && !te_before) tx_idle_pending_ = true;
        if (!te_now) tx_idle_pending_ = false;
        if (!(cr1_ & kRe) && rx_active_) {
            cancel(rx_event_);
            rx_active_ = false;
        }
        if (te_before && !te_now && tx_phase_ != TxPhase::Idle) {
            // Transmitter disabled in the middle of a frame: its baud counter stops and the
            // frame is lost; the pin goes back to its port configuration.
            cancel(tx_event_);
            tx_phase_ = TxPhase::Idle;
        }
        if (te_before != te_now) set_tx_level(true, t);
        try_start_tx(t);
        break;
    }
    case CR2: cr2_ = value & 0x7F6Fu; break;
    case CR3: cr3_ = value & 0x07FFu; break;
    case GTPR: gtpr_ = value & 0xFFFFu; break;
    default: break;
    }
    update_irq();
}

void Usart::clock_changed() {
    if (!clock_) {
        cancel(tx_event_);
        cancel(rx_event_);
        cancel(idle_event_);
        tx_phase_ = TxPhase::Idle;
        rx_active_ = false;
    }
    // Needed for both directions of the change: set_tx_level() looks at clock_, so this releases
    // the pin or takes it back at the idle level.
    set_tx_level(true, now());
}

}  // namespace sim
