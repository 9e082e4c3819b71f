/*
 * Works out a timer's count, flags and compare outputs from elapsed core cycles instead of
 * stepping them. The state holds for the instant synced_, and sync() carries it from one update or
 * compare match to the next, using the times that refresh_points() caches. A change to the
 * counting set-up syncs under the old settings first, then drops the cached times and ends in
 * reschedule(). That posts one event for the next moment that must show outside, or has the core
 * raise the interrupt line periodically. The event returns through on_event(), which syncs and
 * schedules again.
 */
#include "chip/tim.hpp"

#include <algorithm>


namespace sim {

namespace {
constexpr std::uint32_t kCen = 1u << 0, kUdis = 1u << 1, kUrs = 1u << 2, kOpm = 1u << 3, kDir = 1u << 4,
                        kCms = 3u << 5;
constexpr std::uint32_t kUif = 1u << 0;
constexpr std::uint32_t kSrMask = 0x1E5Fu;
constexpr std::uint32_t kIrqFlags = 0x5Fu;  // UIF, CC1IF-CC4IF, TIF
}  // namespace

// Leaves kernel_cycles_ alone, since that rate comes from the clock tree. out_state_ and
// irq_level_ are not zeroed either: they record what the pins and the interrupt line were last
// told, and the closing drive_output() and update_irq() calls compare with them to release what is
// still driven.
void Timer::reset() {
    points_valid_ = false;
    channels_valid_ = false;
    cancel(event_);
    event_at_ = kNever;
    // The line may stand higher than irq_level_ says: bring it up to date before it drops.
    if (line_armed_) sync(now());
    disarm_line();
    cr1_ = cr2_ = smcr_ = dier_ = sr_ = ccer_ = dcr_ = dmar_ = 0;
    ccmr_ = {};
    psc_ = psc_act_ = 0;
    arr_ = arr_act_ = 0;
    ccr_ = {};
    ccr_act_ = {};
    ocref_ = {};
    cnt_ = 0;
    sub_ = 0;
    synced_ = now();
    const Cycles when = synced_;
    for (int ch = 0; ch < 4; ++ch) drive_output(ch, when);
    update_irq();
}

// The prescaler divides by its value plus one: a shadow of 7 with kernel_cycles_ 2 gives 16 cycles
// per count. The shadow is used, not psc_, because a new prescaler takes effect at an update.
Cycles Timer::tick() const { return kernel_cycles_ * (psc_act_ + 1); }

std::uint32_t Timer::counter() {
    sync(now());
    return cnt_;
}

void Timer::refresh_channels() {
    chan_ = {};
    for (int ch = 0; ch < 4; ++ch) {
        const unsigned bit = 1u << ch, m = oc_mode(ch);
        const bool acts = m == 1 || m == 2 || m == 3 || m == 6 || m == 7;
        if (is_output(ch)) chan_.out |= bit;
        if (m >= 4) chan_.levels |= bit;
        if (acts) chan_.acts |= bit;
        if (acts && output_enabled(ch)) {
            chan_.edges |= bit;
            if (m >= 6) chan_.pwm_edges |= bit;
        }
    }
    channels_valid_ = true;
}

void Timer::refresh_points() {
    const unsigned outputs = channels().out;
    points_valid_ = true;
    if (!running()) {
        next_update_ = next_point_ = kNever;
        next_match_.fill(kNever);
        return;
    }
    const Cycles tp = tick();
    // With a tick of 1, synced_ 100, sub_ 0, count 3 and reload 9, the first increment falls at
    // 101 and the update at 101 + 6 = 107. A channel comparing with 5 matches at 101 + 1 = 102.
    const Cycles first = synced_ + (tp - sub_);  // next increment
    const std::uint32_t t = top();
    const Cycles update = first + Cycles(t - cnt_) * tp;
    Cycles point = update;
    for (int ch = 0; ch < 4; ++ch) {
        Cycles match = kNever;
        if ((outputs >> ch) & 1) {
            const std::uint32_t v = ccr_act_[ch];
            // At the wrap (CCR 0), or after it: look again then.
            match = v > cnt_ && v <= t ? first + Cycles(v - cnt_ - 1) * tp : update;
            point = std::min(point, match);
        }
        next_match_[std::size_t(ch)] = match;
    }
    next_update_ = update;
    next_point_ = point;
    const Channels& c = channels();
    // Preloads equal to their shadows mean an update loads nothing new. That no match is left
    // before this update is not enough: the loop below also rejects a compare value inside the
    // period, whose match has passed this time but comes back in the next one.
    plain_periods_ = point == update && !c.levels && !c.acts && ccr_ == ccr_act_ && psc_ == psc_act_ &&
                     arr_ == arr_act_ && !(cr1_ & (kUdis | kOpm));
    if (plain_periods_) {
        update_flags_ = kUif;
        for (int ch = 0; ch < 4; ++ch) {
            if (!((outputs >> ch) & 1)) continue;
            const std::uint32_t v = ccr_act_[ch];
            if (v == 0) update_flags_ |= 1u << (ch + 1);  // matched at the wrap
            else if (v <= arr_act_) plain_periods_ = false;  // a match inside each period
        }
    }
}

// What sync's loop makes of whole periods with nothing but their flags: the flags, and
// the count from the last update passed.
void Timer::pass_plain_periods(Cycles to) {
    const Cycles tp = tick();
    const Cycles period = Cycles(arr_act_ + 1) * tp;
    const Cycles past = to - next_update_;
    // With a period of 10, next_update_ 110 and `to` 137, past is 27, so the last update passed
    // was at 130; at a tick of 1 the count is 7 and the next update is at 140. The comparison
    // spares the division when a single update was passed.
    const Cycles last = next_update_ + (past < period ? 0 : past / period * period);
    sr_ |= update_flags_;
    const Cycles since = to - last;
    if (tp == 1) {
        cnt_ = std::uint32_t(since);
        sub_ = 0;
    } else {
        cnt_ = std::uint32_t(since / tp);
        sub_ = since % tp;
    }
    synced_ = to;
    const Cycles next = last + period;
    // In plain periods an output channel's entry is the update time itself, so it moves along with
    // the update; the others keep kNever. The cached points therefore stay valid.
    for (Cycles& m : next_match_)
        if (m != kNever) m = next;
    next_update_ = next_point_ = next;
}

void Timer::sync(Cycles to) {
    if (!running()) {
        // A stopped timer still moves synced_ on, so that the time it stood still is not counted
        // after a restart.
        synced_ = std::max(synced_, to);
        points_valid_ = false;
        return;
    }
    if (points_valid_ && plain_periods_ && to >= next_update_) {
        pass_plain_periods(to);
        update_irq();
        return;
    }
    while (to > synced_ && running()) {
        if (!points_valid_) refresh_points();
        const Cycles tn = next_point_;
        const Cycles tp = tick();
        if (tn > to) {
            // No point is reached, so only the count and the prescaler's phase move. With a tick
            // of 8, sub_ 5 and 20 cycles to go, total is 25: three increments and a phase of 1.
            // The cached points are absolute times and stay true.
            const Cycles total = sub_ + (to - synced_);
            if (tp == 1) {  // no prescaler: spare the division
                cnt_ += std::uint32_t(total);
                sub_ = 0;
            } else {
                cnt_ += std::uint32_t(total / tp);
                sub_ = total % tp;
            }
            synced_ = to;
            break;
        }
        const Cycles tu = next_update_;
        points_valid_ = false;
        if (tn == tu) {
            // The count must be 0 before do_update(), whose refresh_pwm() compares it with the new
            // compare values.
            cnt_ = 0;
            sub_ = 0;
            synced_ = tn;
            do_update(tn, false);
            // Channels compared with 0 match at the wrap.
            unsigned zero = 0;
            for (int ch = 0; ch < 4; ++ch) zero |= unsigned(ccr_act_[ch] == 0) << ch;
            zero &= channels().out;
            sr_ |= zero << 1;
            for (int ch = 0; ch < 4; ++ch)
                if (((zero & chan_.acts) >> ch) & 1) match_action(ch, tn);
            // Whole periods with nothing to show on a pin are skipped arithmetically.
            const bool quiet = running() && psc_ == psc_act_ && arr_ == arr_act_ && !(cr1_ & kOpm) &&
                               ccr_ == ccr_act_ && !channels().edges;
            const Cycles period = Cycles(arr_act_ + 1) * tick();
            if (quiet && to - synced_ >= 2 * period) {
                // One whole period fewer than fits is skipped, and the loop walks the rest: 35
                // cycles with a period of 10 give k = 2, so synced_ moves by 20 and 15 cycles
                // remain.
                const Cycles k = (to - synced_) / period - 1;
                synced_ += k * period;
                if (!(cr1_ & kUdis)) sr_ |= kUif;
                for (int ch = 0; ch < 4; ++ch) {
                    if (!is_output(ch) || ccr_act_[ch] > arr_act_) continue;
                    sr_ |= 1u << (ch + 1);
                    // What k matches leave in the reference: modes 1 and 2 settle at the first,
                    // and a toggle shows only for an odd k. No pin has to be told, since quiet
                    // requires that no enabled output reacts to a match.
                    const unsigned m = oc_mode(ch);
                    if (m == 1) ocref_[ch] = true;
                    else if (m == 2) ocref_[ch] = false;
                    else if (m == 3 && (k & 1)) ocref_[ch] = !ocref_[ch];
                }
            }
        } else {
            const Cycles first = synced_ + (tp - sub_);
            // Counts the first increment and those after it up to the point. From count 3 at
            // synced_ 100 with a tick of 1, a point at 102 gives (102 - 101) / 1 + 1 = 2, hence 5.
            // Several channels may share that value, so each one is compared.
            cnt_ += std::uint32_t((tn - first) / tp) + 1;
            sub_ = 0;
            synced_ = tn;
            const unsigned out = channels().out;
            for (int ch = 0; ch < 4; ++ch)
                if (((out >> ch) & 1) && ccr_act_[ch] == cnt_) do_match(ch, tn);
        }
    }
    // The timer may have stopped inside the loop, by one-pulse mode or by a reload of 0 loaded at
    // an update. The remaining time then passes without counting.
    if (!running()) {
        synced_ = std::max(synced_, to);
        points_valid_ = false;
    }
    update_irq();
}

// Loads all shadows together, then works out the PWM references from them. from_ug tells an update
// made by software from an overflow: with URS set the former raises no flag, and one-pulse mode
// stops the counter only on the latter.
void Timer::do_update(Cycles when, bool from_ug) {
    if (cr1_ & kUdis) return;  // no update event: shadows keep their values
    psc_act_ = psc_;
    arr_act_ = arr_;
    ccr_act_ = ccr_;
    if (!from_ug || !(cr1_ & kUrs)) sr_ |= kUif;
    if (!from_ug && (cr1_ & kOpm)) cr1_ &= ~kCen;
    refresh_pwm(when);
}

void Timer::do_match(int ch, Cycles when) {
    sr_ |= 1u << (ch + 1);
    match_action(ch, when);
}

void Timer::match_action(int ch, Cycles when) {
    switch (oc_mode(ch)) {
    case 1: set_ref(ch, true, when); break;
    case 2: set_ref(ch, false, when); break;
    case 3: set_ref(ch, !ocref_[ch], when); break;
    case 6:
    case 7: refresh_pwm(when); break;
    default: break;
    }
}

void Timer::refresh_pwm(Cycles when) {
    const unsigned levels = channels().levels;
    if (!levels) return;
    for (int ch = 0; ch < 4; ++ch) {
        if (!((levels >> ch) & 1)) continue;
        // Modes 4 and 5 force the reference low and high whatever the count. Mode 6 is high while
        // the count is below the compare value and mode 7 is its inverse: with 3, mode 6 is high
        // for counts 0 to 2.
        const unsigned m = oc_mode(ch);
        if (m == 4 || m == 5) set_ref(ch, m == 5, when);
        else if (m == 6 || m == 7) set_ref(ch, (cnt_ < ccr_act_[ch]) != (m == 7), when);
    }
}

void Timer::set_ref(int ch, bool level, Cycles when) {
    if (ocref_[ch] == level) return;
    ocref_[ch] = level;
    drive_output(ch, when);
}

void Timer::drive_output(int ch, Cycles when) {
    // -1 leaves the pin undriven; otherwise the polarity bit inverts the reference, so a high
    // reference with the bit set gives 0. Only a change from out_state_ is passed on.
    std::int8_t state = -1;
    if (clock_ && output_enabled(ch)) state = std::int8_t(ocref_[ch] != bool((ccer_ >> (4 * ch + 1)) & 1));
    if (state == out_state_[ch]) return;
    out_state_[ch] = state;
    const int pin = wiring_.channel_pins[std::size_t(ch)];
    if (pin >= 0) link_->af_output(pin, wiring_.af_source, state >= 0, state == 1, when);
}

void Timer::drive_outputs(Cycles when) {
    for (int ch = 0; ch < 4; ++ch) drive_output(ch, when);
}

void Timer::update_irq() {
    // The enable bits in DIER sit at the positions of their flags in SR, so one AND pairs them.
    const bool level = (sr_ & dier_ & kIrqFlags) != 0;
    if (level == irq_level_) return;
    irq_level_ = level;
    // With the line armed, the core may have raised it first at the update.
    if (level && line_armed_) link_->raise_irq(wiring_.irq);
    else link_->set_irq(wiring_.irq, level);
}

void Timer::disarm_line() {
    if (!line_armed_) return;
    line_armed_ = false;
    link_->set_periodic_irq(wiring_.irq, {});
}

void Timer::reschedule() {
    Cycles at = kNever;
    bool by_line = false;
    if (running()) {
        if (!points_valid_) refresh_points();
        // Bit 1 of DIER and of SR belongs to channel 0, hence the shifts by one below. A flag that
        // is already set needs no event, as setting it again changes nothing.
        const Channels& c = channels();
        // Pin edges, and compare interrupts enabled with their flag clear.
        const unsigned want_match = c.edges | ((dier_ >> 1) & ~(sr_ >> 1) & 0xFu);
        // The core can take over only if all coming periods are alike: equal shadows keep their
        // length fixed, while UDIS would suppress the updates and one-pulse mode would end them.
        if ((dier_ & 1u) && !want_match && !c.pwm_edges && !(cr1_ & (kUdis | kOpm)) && psc_ == psc_act_ &&
            arr_ == arr_act_) {
            // The update interrupt alone, every period from the next update on: the core
            // raises the line. What it holds has moved on past the rises it made; it differs
            // from the next update only when the count was brought past a rise it has not
            // made yet (this access came first), which the flags already show.
            const PeriodicIrq want{next_update_, Cycles(arr_act_ + 1) * tick()};
            if (line_armed_ && link_->periodic_irq(wiring_.irq) == want) by_line = true;
            else by_line = line_armed_ = link_->set_periodic_irq(wiring_.irq, want);
        }
        if (!by_line) {
            // PWM levels also change at the update.
            const bool want_update = ((dier_ & 1u) && !(sr_ & kUif) && !(cr1_ & kUdis)) || c.pwm_edges;
            for (int ch = 0; ch < 4; ++ch)
                if ((want_match >> ch) & 1) at = std::min(at, next_match_[ch]);
            if (want_update) at = std::min(at, next_update_);
        }
    }
    if (!by_line) disarm_line();
    // An event already posted for this time is kept, which spares a cancel and a post on many
    // register accesses.
    if (at == event_at_) return;
    cancel(event_);
    event_at_ = at;
    if (at != kNever) event_ = post(at, 0);
}

void Timer::on_event(Cycles when, std::uint32_t /*tag*/) {
    // The event is spent. Its id and time are forgotten before reschedule(), which compares the
    // new time with event_at_ and stores the next id.
    event_ = 0;
    event_at_ = kNever;
    sync(when);
    reschedule();
}

void Timer::clock_changing(bool /*on*/) { sync(now()); }

void Timer::clock_changed() {
    // Moving synced_ to the present keeps cycles without a clock out of the count. The pins follow
    // here because drive_output() depends on clock_.
    synced_ = std::max(synced_, now());
    points_valid_ = false;
    drive_outputs(synced_);
    reschedule();
}

void Timer::kernel_clock_changing() { sync(now()); }

void Timer::kernel_clock_changed(Cycles cycles_per_tick) {
    kernel_cycles_ = cycles_per_tick;
    // The phase must stay below the new tick, or the next increment would fall at or before
    // synced_. A phase of 7 under a tick of 8 becomes 3 when the tick drops to 4.
    sub_ = std::min(sub_, tick() - 1);
    points_valid_ = false;
    reschedule();
}

// Returns stored state without syncing, so CNT and SR are as of synced_ unless the caller syncs
// first. PSC, ARR and the CCRs give the preload values, not the shadows in use.
std::uint32_t Timer::peek_reg(Addr offset) {
    switch (offset) {
    case CR1: return cr1_;
    case CR2: return cr2_;
    case SMCR: return smcr_;
    case DIER: return dier_;
    case SR: return sr_;
    case CCMR1: return ccmr_[0];
    case CCMR2: return ccmr_[1];
    case CCER: return ccer_;
    case CNT: return cnt_;
    case PSC: return psc_;
    case ARR: return arr_;
    case CCR1: case CCR2: case CCR3: case CCR4: return ccr_[(offset - CCR1) / 4];
    case DCR: return dcr_;
    case DMAR: return dmar_;
    default: return 0;  // EGR is write-only
    }
}

std::uint32_t Timer::read_reg(Addr offset) {
    if (offset == CNT) sync(now());
    else if (offset == SR && !nothing_due(now())) sync(now());
    return peek_reg(offset);
}

std::uint32_t Timer::debug_reg(Addr offset) {
    // The counter and the flags are kept lazily: bring them to the present, as a read
    // would, so that a debugger sees them as they are at the moment.
    if (offset == CNT || offset == SR) sync(now());
    return peek_reg(offset);
}

void Timer::write_reg(Addr offset, std::uint32_t value) {
    const Cycles t = now();
    // The flags and their enables act on no count: with no point passed the count need not
    // be brought forward for them.
    if (!((offset == SR || offset == DIER) && nothing_due(t))) sync(t);
    switch (offset) {
    case CR1:
        if (value & (kDir | kCms)) link_->note("timer: down and centre-aligned counting are not modelled", "model");
        cr1_ = value & 0x3FFu;
        break;
    case CR2: cr2_ = value & 0xF8u; break;
    case SMCR: smcr_ = value & 0xFFF7u; break;
    case DIER: dier_ = value & 0x5F5Fu; break;
    // A 0 clears a flag and a 1 keeps it, so software cannot set one here: writing 0xFFFE clears
    // UIF alone.
    case SR: sr_ &= (value | ~kSrMask) & kSrMask; break;
    case EGR:
        if (value & 1u) {
            cnt_ = 0;  // counter and prescaler restart
            sub_ = 0;
            if (!(cr1_ & kUdis)) do_update(t, true);
            // With UDIS set do_update() is not run, yet the count has restarted, so the PWM
            // references are worked out here as well.
            refresh_pwm(t);
        }
        for (int ch = 0; ch < 4; ++ch)
            if (value & (1u << (ch + 1))) sr_ |= 1u << (ch + 1);
        if (value & (1u << 6)) sr_ |= 1u << 6;
        break;
    case CCMR1:
    case CCMR2:
        ccmr_[(offset - CCMR1) / 4] = value & 0xFFFFu;
        channels_valid_ = false;
        // A new mode can move the reference, and a new channel selection can take or release the
        // pin without moving it; the two calls cover one case each.
        refresh_pwm(t);
        drive_outputs(t);
        break;
    case CCER:
        ccer_ = value & 0x3333u;
        channels_valid_ = false;
        drive_outputs(t);
        break;
    case CNT:
        // The prescaler's phase is kept, so the next increment comes when it would have come
        // anyway.
        cnt_ = value & 0xFFFFu;
        refresh_pwm(t);
        break;
    case PSC: psc_ = value & 0xFFFFu; break;
    case ARR:
        arr_ = value & 0xFFFFu;
        // Without ARPE the reload acts at once. If the count is already above it, top() lets it
        // run on: count 50 with a new reload of 20 wraps only after 65535.
        if (!(cr1_ & (1u << 7))) arr_act_ = arr_;
        break;
    case CCR1: case CCR2: case CCR3: case CCR4: {
        const int ch = int(offset - CCR1) / 4;
        ccr_[ch] = value & 0xFFFFu;
        if (!oc_preload(ch)) ccr_act_[ch] = ccr_[ch];
        refresh_pwm(t);
        break;
    }
    case DCR: dcr_ = value & 0x1F1Fu; break;
    case DMAR: dmar_ = value & 0xFFFFu; break;
    default: break;
    }
    // Flags, interrupt enables and output enables move no counting point.
    if (offset != SR && offset != DIER && offset != CCER) points_valid_ = false;
    if (!running()) {
        synced_ = std::max(synced_, t);
        points_valid_ = false;
    }
    update_irq();
    reschedule();
}

}  // namespace sim
