/*
 * Turns level changes on input nets into motor directions, effective PWM duty and servo angles. An
 * enable edge first waits as pending; the next edge or the channel's watch event calls settle(),
 * which hands an edge that has stood long enough to take_edge(), where periods are measured from
 * rise to rise. A channel keeps at most one watch event posted, tagged with its index, to notice
 * when the edges stop. The servo needs no events, as edges alone give its period and width.
 * attach() must run first to observe the nets.
 */
#include "board/motion.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim::board {

const char* motor_state_name(MotorState s) {
    switch (s) {
    case MotorState::Stopped: return "stopped";
    case MotorState::Forward: return "forward";
    case MotorState::Backward: return "backward";
    case MotorState::Braking: return "braking";
    }
    return "?";
}

MotorDriver::MotorDriver(std::string name, Pins a, Pins b) : Device(std::move(name)) {
    ch_[0].pins = a;
    ch_[1].pins = b;
}

void MotorDriver::attach(Cycles now) {
    for (auto& c : ch_) {
        for (int n : {c.pins.in1, c.pins.in2, c.pins.enable}) observe(n);
        c.in1 = nets().level(c.pins.in1);
        c.in2 = nets().level(c.pins.in2);
        c.en = c.level = nets().level(c.pins.enable);
        c.last_edge = now;
    }
    update_state(0, now);
    update_state(1, now);
}

void MotorDriver::update_state(int m, Cycles when) {
    Channel& c = ch_[m];
    MotorState s = c.in1 == c.in2 ? (c.in1 ? MotorState::Braking : MotorState::Stopped)
                                  : (c.in1 ? MotorState::Forward : MotorState::Backward);
    if (s == c.state) return;
    c.state = s;
    note(when, std::string(m == 0 ? "A " : "B ") + motor_state_name(s));
}

Cycles MotorDriver::steady_after(const Channel& c) const {
    // Before a period is known this is 2 ms; a 20 ms period gives 40 ms, so a slow PWM is not
    // mistaken for a held input between its edges.
    const Cycles two_ms = cycles(Duration::ms(2));
    return std::max(two_ms, 2 * c.period);
}

double MotorDriver::duty(int motor) const {
    const Channel& c = ch_[motor];
    if (c.steady || c.period == 0) return c.level ? 1.0 : 0.0;
    return double(c.high) / double(c.period);
}

double MotorDriver::duty_at(int motor, Cycles now) const {
    const Channel& c = ch_[motor];
    if (c.pending && now - c.pending_when >= cycles(kResponse) && c.pending_level != c.level &&
        (c.steady || c.period == 0))
        return c.pending_level ? 1.0 : 0.0;  // a held input that has changed
    return duty(motor);
}

double MotorDriver::drive(int motor) const {
    switch (ch_[motor].state) {
    case MotorState::Forward: return duty(motor);
    case MotorState::Backward: return -duty(motor);
    default: return 0.0;
    }
}

// An edge of the enable input that the bridge follows.
void MotorDriver::take_edge(int m, bool level, Cycles when, Cycles now) {
    Channel& c = ch_[m];
    if (level == c.level) return;
    c.level = level;
    c.last_edge = when;
    if (level) {
        // A period counts only if a fall lies between the two rises. Rises at 0 and 1000 us with a
        // fall at 300 us give a period of 1000 us, a high time of 300 us and a duty of 30 %.
        if (c.prev_rise != kNever && c.last_fall != kNever && c.last_fall > c.prev_rise) {
            c.period = when - c.prev_rise;
            c.high = c.last_fall - c.prev_rise;
            c.steady = false;
            double d = duty(m);
            if (std::fabs(d - c.reported_duty) >= 0.001) {
                c.reported_duty = d;
                char buf[48];
                std::snprintf(buf, sizeof buf, "%s duty %.1f%%", m == 0 ? "A" : "B", d * 100);
                note(now, buf);  // known once the edge has stood, a little after it
            }
        }
        c.prev_rise = when;
    } else {
        c.last_fall = when;
    }
    // Edges that come while a watch is posted add no event; on_event() finds the later edge in
    // last_edge and posts again for the new due time.
    if (!c.watch_pending) {
        c.watch_pending = true;
        post(when + steady_after(c), std::uint32_t(m));
    }
}

// Takes the pending edge once it has stood for the response time.
void MotorDriver::settle(int m, Cycles now) {
    Channel& c = ch_[m];
    // take_edge() gets the time the edge happened as well as the time it is taken, so the wait
    // does not distort the measured period.
    if (c.pending && now - c.pending_when >= cycles(kResponse)) {
        c.pending = false;
        take_edge(m, c.pending_level, c.pending_when, now);
    }
}

void MotorDriver::on_level(int net, bool level, Cycles when) {
    for (int m = 0; m < 2; ++m) {
        Channel& c = ch_[m];
        if (net == c.pins.in1 || net == c.pins.in2) {
            (net == c.pins.in1 ? c.in1 : c.in2) = level;
            update_state(m, when);
        }
        if (net != c.pins.enable) continue;
        c.en = level;
        // The earlier edge is judged first. If it is still pending afterwards, this edge came
        // within the response time: a fall at 100 us and a rise at 100.5 us cancel each other, and
        // neither reaches the period measurement.
        settle(m, when);
        if (c.pending) {
            // Back within the response time: a pulse the bridge does not follow.
            c.pending = false;
            ++c.glitches;
            continue;
        }
        c.pending = true;
        c.pending_level = level;
        c.pending_when = when;
        if (!c.watch_pending) {
            c.watch_pending = true;
            post(when + steady_after(c), std::uint32_t(m));
        }
    }
}

void MotorDriver::on_event(Cycles now, std::uint32_t tag) {
    const int m = int(tag & 1);
    Channel& c = ch_[m];
    c.watch_pending = false;
    settle(m, now);
    // The hold is timed from the latest edge, taken or still pending. With a 1 ms period and the
    // last edge at 10 ms, an event at 11 ms is posted again for 12 ms.
    Cycles due = std::max(c.last_edge, c.pending ? c.pending_when : 0) + steady_after(c);
    if (now < due) {
        // An edge taken just now (settle) has posted its watch already, for this same due.
        if (!c.watch_pending) {
            c.watch_pending = true;
            post(due, tag);
        }
        return;
    }
    if (c.steady) return;
    // No edge for two periods: the enable input is held, the duty is 0 or 100 %.
    c.steady = true;
    // With both edges forgotten, the first rise after this hold has nothing to measure against, so
    // the hold is not counted as a PWM period.
    c.prev_rise = c.last_fall = kNever;
    double d = c.level ? 1.0 : 0.0;
    if (d != c.reported_duty) {
        c.reported_duty = d;
        note(now, std::string(tag == 0 ? "A" : "B") + (c.level ? " duty 100.0% (held high)" : " duty 0.0% (held low)"));
    }
}

// ---------------------------------------------------------------- servo

double Servo::angle_for(double width_us) { return std::clamp((width_us - 500.0) * 180.0 / 2000.0, 0.0, 180.0); }

void Servo::attach(Cycles) {
    observe(net_);
}

void Servo::on_level(int, bool level, Cycles when) {
    if (level) {
        if (rise_ != kNever) {
            period_us_ = us(when - rise_);
            bool bad = period_us_ < 18000.0 || period_us_ > 22000.0;
            if (bad) ++bad_periods_;
            if (bad != last_period_bad_) {
                char buf[64];
                std::snprintf(buf, sizeof buf, bad ? "period %.0f us out of range" : "period %.0f us back in range",
                              period_us_);
                note(when, buf);
            }
            last_period_bad_ = bad;
        }
        rise_ = when;
        return;
    }
    // A line already high at attach falls without a rise seen, and such a pulse has no width.
    if (rise_ == kNever) return;
    width_us_ = us(when - rise_);
    ++pulses_;
    bool bad = width_us_ < 400.0 || width_us_ > 2600.0;
    if (bad) ++bad_widths_;
    if (bad && !last_width_bad_) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "pulse %.1f us out of range", width_us_);
        note(when, buf);
    }
    last_width_bad_ = bad;
    // A pulse out of range still moves the servo: 1500 us gives 1000 * 180 / 2000 = 90 degrees,
    // while 2700 us is clamped to 180.
    double a = angle_for(width_us_);
    // The comparison is with the previous pulse, as angle_ is updated each time; a drift under
    // 0.05 degrees per pulse therefore makes no note.
    if (!angle_ || std::fabs(a - *angle_) >= 0.05) {
        char buf[48];
        std::snprintf(buf, sizeof buf, "angle %.1f", a);
        note(when, buf);
    }
    angle_ = a;
}

}  // namespace sim::board
