/*
 * Plays sensors and a lamp on the board's nets, reacting to edges and to events it posts for
 * itself. The ranging module measures its trigger pulse and posts the echo's rise, whose event
 * posts the fall; the humidity sensor measures the host's low and then walks phase_ through its
 * answer, one event per phase. The digital sensor holds the level it is set to, and the light
 * reports pin changes once they are steady enough. attach() comes first, because it obtains the
 * slot that the driving devices use.
 */
#include "board/sensors.hpp"

#include <cstdio>

namespace sim::board {
namespace {
enum : std::uint32_t { kEchoRise = 1, kEchoFall = 2 };
}

// ---------------------------------------------------------------- ultrasonic

void Ultrasonic::attach(Cycles now) {
    slot_ = nets().attach(echo_);
    nets().drive(echo_, slot_, Drive::Low, now);
    observe(trig_);
}

void Ultrasonic::set_fault(Fault f, Cycles now) {
    if (f == fault_) return;
    fault_ = f;
    // A fault ends whatever measurement was under way; the echo line then shows the fault.
    cancel_all(kEchoRise);
    // Left posted, the fall of an interrupted echo would pull a stuck-high line low again.
    cancel_all(kEchoFall);
    // The event that would have cleared this has just been cancelled; without the reset, later
    // triggers would count as busy.
    busy_ = false;
    nets().drive(echo_, slot_, f == Fault::StuckHigh ? Drive::High : Drive::Low, now);
    note(now, f == Fault::None ? "fault cleared" : f == Fault::NoEcho ? "fault: no echo" : "fault: echo stuck high");
}

void Ultrasonic::on_level(int, bool level, Cycles when) {
    if (level) {
        trig_rise_ = when;
        return;
    }
    if (trig_rise_ == kNever) return;
    double width = us(when - trig_rise_);
    trig_rise_ = kNever;
    if (width < 10.0) {
        ++short_;
        return;
    }
    if (busy_) {
        ++busy_ignored_;
        return;
    }
    ++triggers_;
    // With a fault set the trigger still counts as accepted, but no measurement starts and the
    // module stays ready for the next.
    if (fault_ != Fault::None) return;
    busy_ = true;
    // The source is asked once, at the trigger's fall, and its answer replaces the distance set by
    // hand. An id of a part that is not a RangeSource makes the cast throw.
    if (source_ >= 0) distance_mm_ = dynamic_cast<RangeSource&>(circuit().part(source_)).range_mm(when);
    // An object at 1000 mm with sound at 343 m/s gives 2 * 1000 / 0.343, about 5831 us.
    last_echo_us_ = distance_mm_ ? echo_us_for(*distance_mm_, sound_speed_m_s) : double(no_object_echo.ps()) / 1e6;
    echo_len_ = cycles(last_echo_us_ * 1000.0);
    post(when + cycles(start_delay), kEchoRise);
}

void Ultrasonic::on_event(Cycles now, std::uint32_t tag) {
    if (tag == kEchoRise) {
        nets().drive(echo_, slot_, Drive::High, now);
        post(now + echo_len_, kEchoFall);
    } else {
        nets().drive(echo_, slot_, Drive::Low, now);
        busy_ = false;
    }
}

// ---------------------------------------------------------------- digital sensors, light

const char* output_name(DigitalSensor::Output o) {
    switch (o) {
    case DigitalSensor::Output::High: return "high";
    case DigitalSensor::Output::Low: return "low";
    case DigitalSensor::Output::NotConnected: return "not connected";
    }
    return "?";
}

void DigitalSensor::attach(Cycles now) {
    slot_ = nets().attach(net_);
    set(out_, now);
}

void DigitalSensor::set(Output o, Cycles now) {
    bool changed = o != out_;
    out_ = o;
    // The net is driven even when nothing changes, which lets attach() put out the initial output
    // without a note.
    nets().drive(net_, slot_, o == Output::High ? Drive::High : o == Output::Low ? Drive::Low : Drive::None, now);
    if (changed) note(now, output_name(o));
}

void Light::attach(Cycles now) {
    observe(net_);
    on_ = shown_ = nets().level(net_);
    last_change_ = now;
}

void Light::on_level(int, bool level, Cycles when) {
    if (level == on_) return;
    // This must be worked out before last_change_ is overwritten below.
    const bool settled = when - last_change_ >= cycles(settle);
    on_ = level;
    ++switches_;
    last_change_ = when;
    if (settled) {
        shown_ = level;
        note(when, level ? "on" : "off");
    } else {
        post(when + cycles(settle), 0);
    }
}

void Light::on_event(Cycles now, std::uint32_t) {
    // Each quick change posts a check, and a check followed too soon by another change gives up
    // here. A flicker that ends in the state last shown makes no note either.
    if (now - last_change_ < cycles(settle) || on_ == shown_) return;
    shown_ = on_;
    note(now, on_ ? "on" : "off");
}

// ---------------------------------------------------------------- DHT11

// Answer phases: 0 low 80, 1 high 80, then per bit 2 + 2i low 50 and 3 + 2i high 27/70,
// 82 low 50, then released.
namespace {
constexpr int kBits = 40;
constexpr int kLastLow = 2 + 2 * kBits;
}

void Dht11::attach(Cycles now, bool pullup) {
    if (pullup) attach_pull(nets(), net_, true, now);
    slot_ = nets().attach(net_);
    observe(net_);
}

void Dht11::set_reading(std::uint8_t humidity, std::uint8_t temperature, std::uint8_t humidity_frac,
                        std::uint8_t temperature_frac) {
    data_[0] = humidity;
    data_[1] = humidity_frac;
    data_[2] = temperature;
    data_[3] = temperature_frac;
}

std::array<std::uint8_t, 5> Dht11::frame() const {
    std::uint8_t sum = std::uint8_t(data_[0] + data_[1] + data_[2] + data_[3]);
    // The sum wraps at 8 bits. The starting reading 45, 0, 23, 0 gives 68, sent as 69 when the
    // checksum is to be wrong.
    return {data_[0], data_[1], data_[2], data_[3], std::uint8_t(checksum_ok_ ? sum : sum + 1)};
}

void Dht11::drive_low(bool low, Cycles now) { nets().drive(net_, slot_, low ? Drive::OpenDrainLow : Drive::None, now); }

void Dht11::on_level(int, bool level, Cycles when) {
    if (phase_ >= 0) return;  // our own answer, or the host meddling with it
    if (!level) {
        low_since_ = when;
        return;
    }
    if (low_since_ == kNever) return;
    double low_us = us(when - low_since_);
    low_since_ = kNever;
    if (low_us < 18000.0) {
        ++short_starts_;
        return;
    }
    if (fault_ == Fault::Silent) {
        note(when, "start signal ignored (silent)");
        return;
    }
    ++answers_;
    sending_ = frame();  // the reading is taken when the answer begins
    // From here on_level() ignores the line, so edges during the response delay cannot start a
    // second answer.
    phase_ = 0;
    post(when + cycles(response_delay), 0);
}

void Dht11::on_event(Cycles now, std::uint32_t) {
    if (phase_ < 0) return;
    const int phase = phase_;
    // With a stop after 20 bits, the answer ends at phase 42, the low that would open bit 20; bits
    // 0 to 19 have gone out whole.
    if (fault_ == Fault::StopsMidAnswer && phase >= 2 && (phase - 2) / 2 >= stop_after_bits_) {
        drive_low(false, now);
        phase_ = -1;
        note(now, "answer broken off after " + std::to_string(stop_after_bits_) + " bits");
        return;
    }
    Duration dur;
    bool low;
    if (phase == 0) {
        low = true, dur = Duration::us(80);
    } else if (phase == 1) {
        low = false, dur = Duration::us(80);
    } else if (phase < kLastLow) {
        int bit = (phase - 2) / 2;
        low = (phase - 2) % 2 == 0;
        if (low) {
            dur = Duration::us(50);
        } else {
            // Bits go out most significant first: phase 23 is the high part of bit 10, found in
            // byte 1 with a shift of 5.
            bool one = (sending_[bit / 8] >> (7 - bit % 8)) & 1;
            dur = Duration::us(one ? 70 : 27);
        }
    } else if (phase == kLastLow) {
        low = true, dur = Duration::us(50);
    } else {
        drive_low(false, now);
        phase_ = -1;
        const auto& f = sending_;
        char buf[64];
        std::snprintf(buf, sizeof buf, "answered %02X %02X %02X %02X %02X", f[0], f[1], f[2], f[3], f[4]);
        note(now, buf);
        return;
    }
    phase_ = phase + 1;  // before driving: our own edge must find us answering
    drive_low(low, now);
    post(now + cycles(dur), 0);
}

}  // namespace sim::board
