/*
 * Plays the far ends of serial lines: a plain peer, an RS-485 transceiver and a display. A level
 * change is fed to a receiver, which gives the time of the event that finishes the character;
 * on_event() then collects the byte and, in the peer, passes it to the link framer and to
 * on_byte(), where the display decodes commands and answers reads. Sending runs the other way:
 * queued bytes start a chain of kTx events that set the line and post the next step while there is
 * one. attach() comes before send(), as a peer without a slot sends nothing.
 */
#include "board/serial_peer.hpp"

#include <algorithm>
#include <cstdio>

namespace sim::board {
namespace {
enum Tag : std::uint32_t { kTx = 1, kRx = 2, kDiRx = 3 };
}

// ---------------------------------------------------------------- link frames

std::optional<LinkFrame> LinkFramer::push(const RxByte& b) {
    const std::optional<FramePayload> f = splitter_.push(b.value);
    // A frame's start time is that of its first byte. When the splitter finds that the frame
    // opened one byte earlier, the time kept in previous_start_ is used, which is why that is
    // updated only afterwards.
    if (splitter_.opened()) first_ = b.start;
    else if (splitter_.opened_before()) first_ = previous_start_;
    previous_start_ = b.start;
    if (!f) return std::nullopt;
    return LinkFrame{f->type, f->command, f->value, first_, b.end};
}

// ---------------------------------------------------------------- serial peer

SerialPeer::SerialPeer(std::string name, int tx_net, int rx_net, std::uint32_t baud)
    : Device(std::move(name)), tx_net_(tx_net), rx_net_(rx_net), baud_(baud) {}

void SerialPeer::attach(Cycles now) {
    if (tx_net_ >= 0) {
        slot_ = nets().attach(tx_net_);
        // High is the idle level of a UART line; a low here would look like a start bit.
        nets().drive(tx_net_, slot_, Drive::High, now);
    }
    if (rx_net_ >= 0) observe(rx_net_);
}

void SerialPeer::disconnect(Cycles now) {
    if (slot_ >= 0) nets().drive(tx_net_, slot_, Drive::None, now);
}

void SerialPeer::send(const std::vector<std::uint8_t>& bytes, Cycles now, Duration gap) {
    if (slot_ < 0) return;
    for (std::uint8_t b : bytes) {
        Cycles first = tx_.queue(b, cycles(gap), now);
        if (first != kNever) post(first, kTx);
    }
}

void SerialPeer::on_event(Cycles now, std::uint32_t tag) {
    if (tag == kTx) {
        auto s = tx_.step(now, sysclk_hz(), baud_);
        nets().drive(tx_net_, slot_, s.level ? Drive::High : Drive::Low, now);
        if (s.next != kNever) post(s.next, kTx);
        sent_ = tx_.sent();
        return;
    }
    if (tag == kRx) {
        // The count is read before finish() can raise it, so the first false start is noted and
        // later ones are not.
        const std::uint64_t noise = rx_.false_starts();
        auto b = rx_.finish(now, sysclk_hz(), baud_);
        // This comes before the return for a missing byte, so a character already under way is
        // still finished when this one gives nothing. Its due time may have passed, and max()
        // keeps the event out of the past.
        if (rx_.active()) post(std::max(now, rx_.due()), kRx);  // the next one has begun
        if (rx_.false_starts() != noise && noise == 0) note(now, "noise: a start bit that did not last");
        if (!b) return;
        if (b->framing_error) {
            ++framing_errors_;
            char buf[64];
            std::snprintf(buf, sizeof buf, "framing error (byte %02X)", b->value);
            note(now, buf);
        }
        // A byte with a framing error is kept and passed on like the others.
        rx_bytes_.push_back(*b);
        if (auto f = framer_.push(*b)) frames_.push_back(*f);
        on_byte(*b);
    }
}

void SerialPeer::on_level(int net, bool level, Cycles when) {
    if (net != rx_net_) return;
    Cycles t = rx_.feed(level, when, sysclk_hz(), baud_);
    if (t != kNever) post(t, kRx);
}

// ---------------------------------------------------------------- RS-485

Rs485Transceiver::Rs485Transceiver(std::string name, int di_net, int ro_net, int de_net, std::uint32_t baud)
    : Device(std::move(name)), di_net_(di_net), ro_net_(ro_net), de_net_(de_net), baud_(baud) {}

void Rs485Transceiver::attach(Cycles now) {
    attach_pull(nets(), ro_net_, true, now);  // the module's resistor on its receiver output
    ro_slot_ = nets().attach(ro_net_);
    observe(di_net_);
    observe(de_net_);
    de_ = nets().level(de_net_);
    di_ = nets().level(di_net_);
    // The bus level passed is the present one, so this sets the receiver output without feeding an
    // edge to the bus receiver.
    update(now, bus_level());
}

void Rs485Transceiver::send(const std::vector<std::uint8_t>& bytes, Cycles now, Duration gap) {
    for (std::uint8_t b : bytes) {
        Cycles first = remote_tx_.queue(b, cycles(gap), now);
        if (first != kNever) post(first, kTx);
    }
}

void Rs485Transceiver::update(Cycles now, bool was_bus) {
    // The receiver output follows the bus while enabled (enable low), else floats.
    Drive ro = de_ ? Drive::None : (remote_ ? Drive::High : Drive::Low);
    nets().drive(ro_net_, ro_slot_, ro, now);
    bool bus = bus_level();
    if (bus != was_bus) {
        Cycles t = bus_rx_.feed(bus, now, sysclk_hz(), baud_);
        if (t != kNever) post(t, kRx);
    }
}

void Rs485Transceiver::on_level(int net, bool level, Cycles when) {
    // The old bus level must be read before de_ or di_ changes; update() compares it with the new
    // one to see whether the bus moved.
    bool was_bus = bus_level();
    if (net == de_net_) {
        de_ = level;
        note(when, level ? "driver enabled" : "driver disabled");
    } else if (net == di_net_) {
        di_ = level;
        Cycles t = di_rx_.feed(level, when, sysclk_hz(), baud_);
        if (t != kNever) {
            // The driver's state at this moment decides whether the character is lost; enabling
            // the driver before it ends does not save it.
            di_char_lost_ = !de_;
            post(t, kDiRx);
        }
    }
    update(when, was_bus);
}

void Rs485Transceiver::on_event(Cycles now, std::uint32_t tag) {
    const std::uint32_t hz = sysclk_hz();
    if (tag == kTx) {
        bool was_bus = bus_level();
        auto s = remote_tx_.step(now, hz, baud_);
        // Counted at each step in which the remote end pulls low while the local driver is
        // enabled, not once per byte.
        if (de_ && !s.level) ++collisions_;
        remote_ = s.level;
        update(now, was_bus);
        if (s.next != kNever) post(s.next, kTx);
    } else if (tag == kRx) {
        if (auto b = bus_rx_.finish(now, hz, baud_)) {
            bus_bytes_.push_back(*b);
            char buf[48];
            std::snprintf(buf, sizeof buf, "bus byte %02X%s", b->value, b->framing_error ? " (framing error)" : "");
            note(now, buf);
        }
        if (bus_rx_.active()) post(std::max(now, bus_rx_.due()), kRx);
    } else if (tag == kDiRx) {
        auto b = di_rx_.finish(now, hz, baud_);
        // Copied first, because a character that has already begun sets the flag anew below.
        const bool lost = di_char_lost_;
        if (di_rx_.active()) {  // the next character began before this one was done
            di_char_lost_ = !de_;
            post(std::max(now, di_rx_.due()), kDiRx);
        }
        if (b && lost) {
            lost_.push_back(*b);
            char buf[64];
            std::snprintf(buf, sizeof buf, "byte %02X lost: driver disabled", b->value);
            note(now, buf);
        }
    }
}

// ---------------------------------------------------------------- display

std::string DisplayFrame::describe() const {
    char buf[96];
    // Words come high byte first: 12 and 34 in hex make 1234. The cases below check the data size
    // before reading, and data that is too short gets the general text at the end.
    auto word = [&](std::size_t i) { return unsigned(data[i] << 8 | data[i + 1]); };
    switch (command) {
    case 0x80:
        if (!data.empty()) {
            std::snprintf(buf, sizeof buf, "write control register %02X, %zu byte(s)", data[0], data.size() - 1);
            return buf;
        }
        break;
    case 0x81:
        if (data.size() >= 2) {
            std::snprintf(buf, sizeof buf, "read control register %02X, %u byte(s)", data[0], data[1]);
            return buf;
        }
        break;
    case 0x82:
        if (data.size() >= 2) {
            std::snprintf(buf, sizeof buf, "write variable %04X, %zu word(s)", word(0), (data.size() - 2) / 2);
            return buf;
        }
        break;
    case 0x83:
        if (data.size() >= 3) {
            std::snprintf(buf, sizeof buf, "read variable %04X, %u word(s)", word(0), data[2]);
            return buf;
        }
        break;
    default:
        break;
    }
    std::snprintf(buf, sizeof buf, "command %02X with %zu data byte(s)", command, data.size());
    return buf;
}

std::optional<DisplayFrame> DisplayFrameDecoder::push(const RxByte& b) {
    const std::uint8_t v = b.value;
    switch (state_) {
    case 0:  // header, first byte
        if (v == 0x5A) {
            state_ = 1;
            cur_ = DisplayFrame{};
            cur_.first = b.start;
        } else {
            ++skipped_;
        }
        return std::nullopt;
    case 1:  // header, second byte
        if (v == 0xA5) {
            state_ = 2;
        } else if (v == 0x5A) {
            // In 5A 5A A5 the second 5A may open the real header, so only the first is skipped and
            // the state stays.
            ++skipped_;
            cur_.first = b.start;
        } else {
            skipped_ += 2;
            state_ = 0;
        }
        return std::nullopt;
    case 2:  // length of what follows
        // A frame needs at least its command byte, so a zero length drops the three bytes read so
        // far.
        if (v == 0) {
            skipped_ += 3;
            state_ = 0;
            return std::nullopt;
        }
        len_ = v;
        state_ = 3;
        return std::nullopt;
    case 3:  // command
        cur_.command = v;
        state_ = 4;
        break;
    default:  // data
        cur_.data.push_back(v);
        break;
    }
    // The length counts the command and its data: 3 means the command and two data bytes, and 1
    // completes the frame at the command.
    if (1 + cur_.data.size() < len_) return std::nullopt;
    state_ = 0;
    cur_.last = b.end;
    return cur_;
}

std::uint16_t DisplayPeer::variable(std::uint16_t addr) const {
    // Looking up with find() lets an unwritten address read as 0 without adding an entry.
    auto it = vars_.find(addr);
    return it == vars_.end() ? 0 : it->second;
}

void DisplayPeer::set_variable(std::uint16_t addr, std::uint16_t v) { vars_[addr] = v; }

void DisplayPeer::on_byte(const RxByte& b) {
    auto f = dec_.push(b);
    if (!f) return;
    dframes_.push_back(*f);
    note(f->last, f->describe());
    const auto& d = f->data;
    if (f->command == 0x82 && d.size() >= 2) {
        std::uint16_t addr = std::uint16_t(d[0] << 8 | d[1]);
        // Data 00 10 12 34 56 78 stores 1234 at 0010 and 5678 at 0011. An odd byte at the end is
        // dropped, and the address wraps from FFFF to 0000.
        for (std::size_t i = 2; i + 1 < d.size(); i += 2, ++addr) vars_[addr] = std::uint16_t(d[i] << 8 | d[i + 1]);
    } else if (f->command == 0x83 && d.size() >= 3 && answer_reads && tx_net_ >= 0) {
        std::uint16_t addr = std::uint16_t(d[0] << 8 | d[1]);
        std::uint8_t n = d[2];
        std::vector<std::uint8_t> reply = {0x5A, 0xA5, std::uint8_t(4 + 2 * n), 0x83, d[0], d[1], n};
        for (unsigned i = 0; i < n; ++i) {
            std::uint16_t v = variable(std::uint16_t(addr + i));
            reply.push_back(std::uint8_t(v >> 8));
            reply.push_back(std::uint8_t(v));
        }
        // The reply is timed from the end of the request's last byte.
        send(reply, f->last);
    }
}

}  // namespace sim::board
