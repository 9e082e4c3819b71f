/*
 * Works out the level of a net from its drivers and tells observers when it changes. drive()
 * stores one slot and calls resolve(), which decides the level and whether the net floats, updates
 * the port words, then walks the observers. The net fields and the port words hold the same facts
 * twice, so code that changes one must change the other.
 */
#include "base/net.hpp"

#include <algorithm>

#include "base/circuit.hpp"

namespace sim {

std::string net_name(int net) {
    return std::string("P") + char('A' + net / 16) + std::to_string(net % 16);
}

int parse_net(const std::string& name) {
    if (name.size() < 3 || name.size() > 4 || (name[0] != 'P' && name[0] != 'p')) return -1;
    // Clearing bit 0x20 turns lower case into upper: 'b' (0x62) becomes 'B' (0x42), so "pb3" and
    // "PB3" both give 16 + 3 = 19.
    char port = char(name[1] & ~0x20);
    if (port < 'A' || port >= 'A' + kPorts) return -1;
    int pin = 0;
    for (std::size_t i = 2; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        pin = pin * 10 + (name[i] - '0');
    }
    // At most two digits get this far, so pin cannot overflow; "PA16" is refused here.
    return pin < 16 ? net_id(port, pin) : -1;
}

Nets::Nets() { port_words(); }

// Rebuilds both words from nothing: for the constructor, where the nets start out floating, and
// for io_state, which may have replaced their fields.
void Nets::port_words() {
    port_level_ = {};
    port_floating_ = {};
    for (int net = 0; net < kNetCount; ++net) {
        const auto bit = std::uint16_t(1u << (net % 16));
        if (nets_[net].level) port_level_[net / 16] |= bit;
        if (nets_[net].floating) port_floating_[net / 16] |= bit;
    }
}

int Nets::attach(int net) {
    nets_[net].drivers.push_back(Drive::None);
    return int(nets_[net].drivers.size() - 1);
}

void Nets::drive(int net, int slot, Drive d, Cycles now) {
    Net& n = nets_[net];
    // An unchanged drive stops here, so repeating it neither records a fight again nor wakes an
    // observer.
    if (n.drivers[slot] == d) return;
    n.drivers[slot] = d;
    resolve(net, now);
}

void Nets::resolve(int net, Cycles now) {
    Net& n = nets_[net];
    bool strong_high = false, strong_low = false, pull_up = false, pull_down = false;
    for (Drive d : n.drivers) {
        switch (d) {
        case Drive::High: strong_high = true; break;
        case Drive::Low:
        case Drive::OpenDrainLow: strong_low = true; break;
        case Drive::PullUp: pull_up = true; break;
        case Drive::PullDown: pull_down = true; break;
        case Drive::None: break;
        }
    }
    bool level;
    bool floating = false;
    if (strong_high && strong_low) {
        fights_.push_back({net, now});
        level = false;  // the low side wins on most CMOS pairs; the fight is what matters
    } else if (strong_low) {
        level = false;
    } else if (strong_high) {
        level = true;
    } else if (pull_up != pull_down) {
        level = pull_up;
    } else {
        floating = true;  // nothing, or two pulls against each other: an undefined voltage
        level = floating_level;
    }
    n.floating = floating;
    const auto bit = std::uint16_t(1u << (net % 16));
    std::uint16_t& floating_word = port_floating_[std::size_t(net / 16)];
    floating_word = floating ? (floating_word | bit) : (floating_word & ~bit);
    // Only a change of level is told: a net going from driven low to floating, with floating_level
    // false, tells no one. The net and its port word are updated before the calls, so a read from
    // on_level sees the new level.
    if (level != n.level) {
        n.level = level;
        std::uint16_t& level_word = port_level_[std::size_t(net / 16)];
        level_word = level ? (level_word | bit) : (level_word & ~bit);
        // By index, so an observer that adds one while it is told leaves the walk valid.
        for (std::size_t i = 0; i < n.observers.size(); ++i) {
            // A copy, since an observer added during the call may reallocate the vector.
            const Observer o = n.observers[i];
            if (o.object) o.object->on_level(net, level, now);
            else circuit->part(o.part).on_level(net, level, now);
        }
    }
}

bool Nets::read_for_input(int net, Cycles now) {
    if (nets_[net].floating) {
        ++floating_read_count_;
        if (!floating_seen_[net]) {
            floating_seen_[net] = true;
            first_floating_reads_.push_back({net, now});
        }
    }
    return nets_[net].level;
}

void Nets::count_floating_reads(int port, std::uint32_t pins, Cycles now) {
    const std::uint32_t floating = port_floating_[std::size_t(port)] & pins;
    for (int pin = 0; pin < 16; ++pin)
        if ((floating >> pin) & 1) read_for_input(port * 16 + pin, now);
}

void Nets::unobserve(int net, NetObserver* o) {
    auto& v = nets_[net].observers;
    v.erase(std::remove_if(v.begin(), v.end(), [o](const Observer& x) { return x.object == o; }), v.end());
}

void Nets::remap(const std::function<NetObserver*(NetObserver*)>& map) {
    for (auto& n : nets_)
        for (auto& o : n.observers)
            if (o.object) o.object = map(o.object);
}

}  // namespace sim
