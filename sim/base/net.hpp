#pragma once
// Pin nets. Every GPIO pin of ports A to E is a net; the chip's port drives one slot of it,
// devices attach further drivers. The level is resolved from all drivers.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/types.hpp"

namespace sim {

class Circuit;

enum class Drive : std::uint8_t {
    None,          // released / high impedance
    High,          // strong high (push-pull)
    Low,           // strong low (push-pull)
    OpenDrainLow,  // strong low that only sinks
    PullUp,        // resistor to supply
    PullDown,      // resistor to ground
};

inline constexpr int kPorts = 5;                 // A..E
inline constexpr int kNetCount = kPorts * 16;
constexpr int net_id(char port, int pin) { return (port - 'A') * 16 + pin; }
std::string net_name(int net);                   // "PA9"
int parse_net(const std::string& name);          // -1 when not a pin name

class NetObserver {
public:
    virtual ~NetObserver() = default;
    // Called on every change of the resolved level.
    virtual void on_level(int net, bool level, Cycles when) = 0;
};

struct NetFight {
    int net;
    Cycles when;
    template <class Io>
    void io_state(Io& io) {
        io(net, when);
    }
};

class Nets {
public:
    static constexpr int kChip = 0;  // driver slot of the chip's own port

    Nets();

    // A new driver slot on `net`, initially Drive::None.
    int attach(int net);
    void drive(int net, int slot, Drive d, Cycles now);
    Drive driver(int net, int slot) const { return nets_[net].drivers[slot]; }

    // Resolved level; a floating net reads `floating_level` and the read is counted.
    bool level(int net) const { return nets_[net].level; }
    bool floating(int net) const { return nets_[net].floating; }
    bool read_for_input(int net, Cycles now);
    // The levels of port `port`'s 16 nets (bit n: pin n), kept as they resolve, and the
    // same read as inputs: the pins in `pins`, floating ones counted as read_for_input does.
    std::uint32_t port_levels(int port) const { return port_level_[std::size_t(port)]; }
    std::uint32_t read_port(int port, std::uint32_t pins, Cycles now) {
        if (port_floating_[std::size_t(port)] & pins) count_floating_reads(port, pins, now);
        return port_level_[std::size_t(port)] & pins;
    }

    // Observers are told of every change in the order they came: an observer by address,
    // or a part of the circuit by id (copied with the circuit).
    void observe(int net, NetObserver* o) { nets_[net].observers.push_back({o, -1}); }
    void observe_part(int net, int part) { nets_[net].observers.push_back({nullptr, part}); }
    void unobserve(int net, NetObserver* o);
    // The circuit whose parts observe_part names (set by the circuit).
    Circuit* circuit = nullptr;

    const std::vector<NetFight>& fights() const { return fights_; }
    // Reads of floating inputs: how many, and the first of each net (busy loops poll a lot).
    std::uint64_t floating_read_count() const { return floating_read_count_; }
    const std::vector<NetFight>& first_floating_reads() const { return first_floating_reads_; }

    // A floating input reads this level (a CMOS input left open drifts; we make it defined).
    bool floating_level = false;

    // Observers by address: a copied machine maps each to its replacement.
    void remap(const std::function<NetObserver*(NetObserver*)>& map);

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    // Observers are wiring: the machine the state is read into has its own.
    template <class Io>
    void io_state(Io& io) {
        for (Net& n : nets_) io(n.drivers, n.level, n.floating);
        io(fights_, first_floating_reads_, floating_read_count_, floating_seen_, floating_level);
        port_words();
    }

private:
    struct Observer {
        NetObserver* object;  // null for a part
        int part;
    };
    struct Net {
        std::vector<Drive> drivers{Drive::None};
        std::vector<Observer> observers;
        bool level = false;
        bool floating = true;
    };
    void resolve(int net, Cycles now);
    void count_floating_reads(int port, std::uint32_t pins, Cycles now);
    void port_words();  // port_level_ and port_floating_ from the nets

    std::array<Net, kNetCount> nets_;
    std::vector<NetFight> fights_;
    std::vector<NetFight> first_floating_reads_;
    std::uint64_t floating_read_count_ = 0;
    std::array<bool, kNetCount> floating_seen_{};
    // Each port's levels and floating nets, a bit per pin, so that a port's input register
    // is one word to read.
    std::array<std::uint16_t, kPorts> port_level_{};
    std::array<std::uint16_t, kPorts> port_floating_{};
};

}  // namespace sim
