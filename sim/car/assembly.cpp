/*
 * Builds one of two boards by adding devices to the chip's circuit and keeping their ids, then
 * attaches them to the pins in a second pass. An id left at -1 means the board lacks that device,
 * and the accessors turn it into a null pointer. The later calls depend on this: put_in_world()
 * recognises the car by its motor driver, and link() picks whichever device sits on USART1.
 */
#include "car/assembly.hpp"

#include <stdexcept>

namespace sim::car {

Assembly::Assembly(const BoardOptions& o) {
    if (o.kind == BoardKind::Car) {
        motors_ = add<board::MotorDriver>("motors", board::MotorDriver::Pins{net_id('C', 6), net_id('C', 7), net_id('A', 0)},
                                          board::MotorDriver::Pins{net_id('C', 8), net_id('C', 9), net_id('A', 1)});
        // The index in servos_ follows kServos, not the servo's number: index 4 is "servo7" on
        // PA2.
        for (const ServoSlot& s : kServos)
            servos_.push_back(add<board::Servo>("servo" + std::to_string(s.number), parse_net(s.pin)));
        ultrasonic_ = add<board::Ultrasonic>("ultrasonic", net_id('C', 4), net_id('C', 5));
        infrared_ = add<board::DigitalSensor>("infrared", net_id('C', 1));
        const int line_nets[4] = {net_id('C', 2), net_id('C', 3), net_id('C', 10), net_id('C', 11)};
        for (int i = 0; i < 4; ++i) lines_.push_back(add<board::DigitalSensor>("line" + std::to_string(i), line_nets[i]));
        if (o.dht11.value_or(true)) dht_ = add<board::Dht11>("dht11", net_id('C', 0));
        // The light shares PC0 with the DHT11, so both devices may sit on one net.
        light_ = add<board::Light>("light", net_id('C', 0));
        eeprom_ = add<board::Eeprom24>("eeprom", board::Eeprom24::Part::C02, net_id('B', 6), net_id('B', 7));
        peer_ = add<board::SerialPeer>("link", net_id('A', 10), net_id('A', 9), o.link_baud);
    } else {
        eeprom_ = add<board::Eeprom24>("eeprom", board::Eeprom24::Part::C16, net_id('B', 6), net_id('B', 7));
        int de = parse_net(o.rs485_direction_pin);
        // A negative net means the text did not parse; stopping here keeps the transceiver from
        // being wired to a net that does not exist.
        if (de < 0) throw std::invalid_argument("not a pin name: '" + o.rs485_direction_pin + "'");
        rs485_ = add<board::Rs485Transceiver>("rs485", net_id('A', 2), net_id('A', 3), de, o.rs485_baud);
        // Exactly one of display_ and peer_ is set on this board, which is why link() can serve
        // both cases.
        if (o.usart1_display) display_ = add<board::DisplayPeer>("display", net_id('A', 10), net_id('A', 9), o.usart1_baud);
        else peer_ = add<board::SerialPeer>("link", net_id('A', 10), net_id('A', 9), o.usart1_baud);
    }
    attach_all(o);
}

// Onto the pins, in the order the board has always attached them (the order in which the
// devices are told of a net's changes).
void Assembly::attach_all(const BoardOptions& o) {
    // One time for all, so the devices start at the same cycle.
    const Cycles t = chip.machine().now();
    if (o.kind == BoardKind::Car) {
        motors()->attach(t);
        for (std::size_t i = 0; i < servos_.size(); ++i) servo(int(i))->attach(t);
        ultrasonic()->attach(t);
        infrared()->attach(t);
        for (std::size_t i = 0; i < lines_.size(); ++i) line(int(i))->attach(t);
        if (dht()) dht()->attach(t, true);
        light()->attach(t);
        eeprom()->attach(t, true);
        link().attach(t);
    } else {
        eeprom()->attach(t, true);
        rs485()->attach(t);
        link().attach(t);
    }
}

void Assembly::put_in_world(std::shared_ptr<const world::World> w, std::optional<world::Pose> pose, Time now) {
    // Only the car branch of the constructor sets motors_, so a negative id means the modules
    // board.
    if (motors_ < 0) throw std::logic_error("only the car board goes in a world");
    if (vehicle_ >= 0) throw std::logic_error("the car is in a world already");
    if (!w) throw std::invalid_argument("put_in_world: no world");
    // The vehicle gets ids rather than pointers, which stay valid in a copied circuit because the
    // copies keep the same ids.
    world::Vehicle::Parts p;
    p.motors = motors_;
    p.ultrasonic = ultrasonic_;
    p.infrared = infrared_;
    for (std::size_t i = 0; i < 4; ++i) p.lines[i] = lines_[i];
    // The world pointer is moved away here, so the null check has to come first.
    vehicle_ = add<world::Vehicle>(std::move(w), world::Body{}, pose);
    // The world steps its physics in floating seconds.
    vehicle()->attach(chip.machine().now(), now.seconds(), p);
}

board::SerialPeer& Assembly::link() {
    // The display is itself a SerialPeer, so callers can send and listen without knowing which one
    // is fitted.
    if (auto* d = display()) return *d;
    if (peer_ >= 0) return chip.machine().circuit().part<board::SerialPeer>(peer_);
    throw std::logic_error("this board has no peer on USART1");
}

// ---- state ----

std::string Assembly::describe(const BoardOptions& o) {
    std::string s;
    if (o.kind == BoardKind::Car) {
        s = "car; DHT11 ";
        s += o.dht11.value_or(false) ? "fitted" : "not fitted";
        s += "; link " + std::to_string(o.link_baud) + " baud";
    } else {
        s = "modules board; RS-485 direction " + o.rs485_direction_pin + ", " + std::to_string(o.rs485_baud) +
            " baud; USART1 " + (o.usart1_display ? "display" : "peer") + " " + std::to_string(o.usart1_baud) + " baud";
    }
    return s;
}

}  // namespace sim::car
