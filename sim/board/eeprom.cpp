/*
 * Plays the memory's side of the bus as a state machine that on_level advances one edge at a time.
 * Rising clocks shift bits in and falling clocks change what the part drives, while SDA moving
 * with SCL high is a start or a stop. Each full byte goes to byte_received, which acknowledges it
 * and picks the next mode. Written bytes wait in pending_ and reach mem_ only when a stop calls
 * commit. attach has to come first, as it obtains the driver slot and observes both lines.
 */
#include "board/eeprom.hpp"

#include <cstdio>
#include <iterator>
#include <numeric>

namespace sim::board {

Eeprom24::Eeprom24(std::string name, Part part, int scl_net, int sda_net, std::uint8_t pins)
    : Device(std::move(name)), part_(part), scl_(scl_net), sda_(sda_net), pins_(pins & 7),
      mem_(part == Part::C02 ? 256 : 2048, 0xFF) {}

void Eeprom24::attach(Cycles now, bool pullups) {
    if (pullups) {
        attach_pull(nets(), scl_, true, now);
        attach_pull(nets(), sda_, true, now);
    }
    slot_ = nets().attach(sda_);
    observe(scl_);
    observe(sda_);
    scl_level_ = nets().level(scl_);
    sda_level_ = nets().level(sda_);
}

void Eeprom24::preset(unsigned addr, const std::vector<std::uint8_t>& bytes) {
    for (std::size_t i = 0; i < bytes.size(); ++i) mem_[(addr + i) % mem_.size()] = bytes[i];
}

// The mode goes to Idle before SDA can be released, so a rise taken for a stop commits nothing;
// the part then waits for a new start.
void Eeprom24::set_fault(Fault f, Cycles now) {
    fault_ = f;
    mode_ = Mode::Idle;
    ack_clock_ = false;
    set_sda(f == Fault::SdaHeldLow, now);
    note(now, f == Fault::None ? "fault cleared" : f == Fault::Absent ? "fault: absent" : "fault: SDA held low");
}

void Eeprom24::set_sda(bool low, Cycles now) {
    if (low == driving_low_) return;
    driving_low_ = low;
    nets().drive(sda_, slot_, low ? Drive::OpenDrainLow : Drive::None, now);
}

// Needs a non-empty pending_, because the note reads its first entry; on_level checks this. The
// counter ends after the last byte, within the page: on a C02, three bytes from 0E land in 0E, 0F
// and 08, leaving 09.
void Eeprom24::commit(Cycles now) {
    for (auto& [a, v] : pending_) mem_[a] = v;
    char buf[64];
    std::snprintf(buf, sizeof buf, "write %zu byte(s) at %03X", pending_.size(), pending_.front().first);
    pending_.clear();
    counter_ = page_base_ | ((page_off_ + page_count_) % page_size());
    busy_until_ = now + cycles(write_cycle);
    ++write_cycles_;
    ++generation_;
    note(now, buf);
}

// The counter moves on as soon as the byte is fetched and wraps at the end of the memory, not of
// the page. The top bit goes on the line at once.
void Eeprom24::start_read_byte(Cycles now) {
    tx_byte_ = mem_[counter_];
    counter_ = (counter_ + 1) % mem_.size();
    ++bytes_read_;
    tx_bit_ = 0;
    set_sda(!(tx_byte_ & 0x80), now);
}

void Eeprom24::byte_received(Cycles now) {
    const std::uint8_t b = shift_;
    bool ack = true;
    switch (mode_) {
    case Mode::DevAddr: {
        // A C16 answers to every address from A0 to AF, since those three bits select a block
        // instead of being compared with the pins.
        bool match = (b & 0xF0) == 0xA0 && (part_ == Part::C16 || ((b >> 1) & 7) == pins_);
        if (!match) {
            ack = false;
            break;
        }
        if (busy(now)) {  // inputs are off during the internal write cycle
            ++busy_nacks_;
            ack = false;
            break;
        }
        // A6 carries block 3, so the counter becomes 3xx with its low byte kept.
        if (part_ == Part::C16) counter_ = unsigned((b >> 1) & 7) << 8 | (counter_ & 0xFF);
        read_after_ack_ = b & 1;
        mode_ = read_after_ack_ ? Mode::ReadData : Mode::WordAddr;
        break;
    }
    case Mode::WordAddr:
        // The size mask keeps the block bits 700 on a C16 and nothing on a C02, where the word
        // address is the whole counter.
        counter_ = (counter_ & ~0xFFu & (mem_.size() - 1)) | b;
        page_base_ = counter_ & ~(page_size() - 1);
        page_off_ = counter_ & (page_size() - 1);
        page_count_ = 0;
        pending_.clear();
        mode_ = Mode::WriteData;
        break;
    case Mode::WriteData: {
        // Within the page the address rolls over: bytes past its end overwrite its start.
        unsigned a = page_base_ | ((page_off_ + page_count_) % page_size());
        bool replaced = false;
        // A rolled-over address replaces its earlier entry, so the buffer never holds more than
        // one page.
        for (auto& p : pending_)
            if (p.first == a) p.second = b, replaced = true;
        if (!replaced) pending_.push_back({a, b});
        ++page_count_;
        break;
    }
    default:
        ack = false;
        break;
    }
    if (ack) {
        ack_clock_ = true;
        set_sda(true, now);
    } else {
        mode_ = Mode::Ignore;
    }
}

const char* Eeprom24::violation_name(Violation v) {
    switch (v) {
    case Violation::High: return "SCL high";
    case Violation::Low: return "SCL low";
    case Violation::StartSetup: return "start setup";
    case Violation::StartHold: return "start hold";
    case Violation::StopSetup: return "stop setup";
    case Violation::BusFree: return "bus free";
    case Violation::Count: break;
    }
    return "?";
}

std::uint64_t Eeprom24::violations() const {
    return std::accumulate(std::begin(violations_), std::end(violations_), std::uint64_t{0});
}

// kNever means there is no earlier edge to measure from. The small tolerance keeps floating-point
// rounding from failing a phase of exactly the minimum.
void Eeprom24::check(Violation v, Cycles since, Cycles when, Duration min) {
    if (since == kNever || when < since) return;
    const double got = us(when - since), min_us = double(min.ps()) / 1e6;
    if (got >= min_us - 1e-9) return;
    if (violations_[unsigned(v)]++ == 0) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "timing: %s %.2f us, needs %.2f us", violation_name(v), got, min_us);
        note(when, buf);
    }
}

void Eeprom24::on_level(int net, bool level, Cycles when) {
    if (fault_ != Fault::None) return;
    if (net == sda_) {
        sda_level_ = level;
        if (!scl_level_) return;  // data changing while the clock is low: a bit being set up
        if (!level) {
            check(Violation::StartSetup, scl_rise_, when, timing.start_setup);
            check(Violation::BusFree, stop_at_, when, timing.bus_free);
            start_at_ = when;
            // Forgotten once used, so a repeated start is not measured against an old stop.
            stop_at_ = kNever;
            // Start (or repeated start): a write without its stop is abandoned.
            ++starts_;
            pending_.clear();
            mode_ = Mode::DevAddr;
            bits_ = 0;
            shift_ = 0;
            ack_clock_ = false;
            set_sda(false, when);
        } else {
            check(Violation::StopSetup, scl_rise_, when, timing.stop_setup);
            stop_at_ = when;
            ++stops_;
            // Read before the mode is reset. A write that only set the word address has nothing
            // pending and starts no write cycle, yet leaves the counter set for a following read.
            bool write = mode_ == Mode::WriteData && !pending_.empty();
            mode_ = Mode::Idle;
            ack_clock_ = false;
            set_sda(false, when);
            if (write) commit(when);
        }
        return;
    }
    scl_level_ = level;
    if (level) {
        check(Violation::Low, scl_fall_, when, timing.low);
        scl_rise_ = when;
    } else {
        check(Violation::High, scl_rise_, when, timing.high);
        check(Violation::StartHold, start_at_, when, timing.start_hold);
        // Cleared so that only the first fall after a start is checked for hold time.
        start_at_ = kNever;
        scl_fall_ = when;
    }
    if (level) {  // rising clock: the receiver samples
        if (mode_ == Mode::ReadData) {
            if (tx_bit_ == 8) master_ack_ = !sda_level_;
        } else if (!ack_clock_ && (mode_ == Mode::DevAddr || mode_ == Mode::WordAddr || mode_ == Mode::WriteData)) {
            shift_ = std::uint8_t(shift_ << 1 | (sda_level_ ? 1 : 0));
            ++bits_;
        }
        return;
    }
    // Falling clock: the transmitter sets up the next bit.
    if (ack_clock_) {
        ack_clock_ = false;
        bits_ = 0;
        shift_ = 0;
        // The first data bit replaces the acknowledge on this same edge.
        if (mode_ == Mode::ReadData) start_read_byte(when);
        else set_sda(false, when);
        return;
    }
    if (mode_ == Mode::ReadData) {
        if (tx_bit_ < 7) {
            ++tx_bit_;
            set_sda(!((tx_byte_ >> (7 - tx_bit_)) & 1), when);
        } else if (tx_bit_ == 7) {
            tx_bit_ = 8;  // release for the master's acknowledge
            set_sda(false, when);
        } else if (master_ack_) {
            start_read_byte(when);
        } else {
            mode_ = Mode::Ignore;  // no acknowledge: the read is over
            set_sda(false, when);
        }
        return;
    }
    // The fall right after a start finds bits_ at 0 and does nothing; the one ending the eighth
    // clock hands the byte over.
    if (bits_ == 8 && (mode_ == Mode::DevAddr || mode_ == Mode::WordAddr || mode_ == Mode::WriteData))
        byte_received(when);
}

}  // namespace sim::board
