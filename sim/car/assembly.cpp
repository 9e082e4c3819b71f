#include "car/assembly.hpp"

#include <stdexcept>

namespace sim::car {

Assembly::Assembly(const BoardOptions& o) {
    build(o);
    const board::Wiring w = wiring();
    const Cycles t = chip.machine().now();
    if (o.kind == BoardKind::Car) {
        motors->attach(w, t);
        for (auto& s : servos) s.attach(w, t);
        ultrasonic->attach(w, t);
        infrared->attach(w, t);
        for (auto& l : lines) l.attach(w, t);
        if (dht) dht->attach(w, t, true);
        light->attach(w, t);
        eeprom->attach(w, t, true);
        peer->attach(w, t);
    } else {
        eeprom->attach(w, t, true);
        rs485->attach(w, t);
        if (display) display->attach(w, t);
        else peer->attach(w, t);
    }
}

Assembly::Assembly(const Assembly& o)
    : board::Clock(o), board::Listener(o), chip(o.chip), motors(o.motors), servos(o.servos),
      ultrasonic(o.ultrasonic), infrared(o.infrared), lines(o.lines), dht(o.dht), light(o.light),
      eeprom(o.eeprom), peer(o.peer), display(o.display), rs485(o.rs485), listener(o.listener) {
    const board::Wiring w = wiring();
    std::vector<board::Device*> mine = devices();
    std::vector<const board::Device*> theirs = o.devices_const();
    for (auto* d : mine) d->rebind(w);
    auto sink = [&](EventSink* s) -> EventSink* {
        for (std::size_t i = 0; i < theirs.size(); ++i)
            if (s == static_cast<const EventSink*>(theirs[i])) return mine[i];
        return s;
    };
    auto obs = [&](NetObserver* s) -> NetObserver* {
        for (std::size_t i = 0; i < theirs.size(); ++i)
            if (s == static_cast<const NetObserver*>(theirs[i])) return mine[i];
        return s;
    };
    chip.machine().scheduler().remap(sink);
    chip.machine().nets().remap(obs);
}

void Assembly::build(const BoardOptions& o) {
    if (o.kind == BoardKind::Car) {
        motors.emplace("motors", board::MotorDriver::Pins{net_id('C', 6), net_id('C', 7), net_id('A', 0)},
                       board::MotorDriver::Pins{net_id('C', 8), net_id('C', 9), net_id('A', 1)});
        const int servo_nets[6] = {net_id('A', 7), net_id('B', 0), net_id('B', 1),
                                   net_id('A', 6), net_id('A', 2), net_id('A', 3)};
        for (int i = 0; i < 6; ++i) servos.emplace_back("servo" + std::to_string(i + 1), servo_nets[i]);
        ultrasonic.emplace("ultrasonic", net_id('C', 4), net_id('C', 5));
        infrared.emplace("infrared", net_id('C', 1));
        const int line_nets[4] = {net_id('C', 2), net_id('C', 3), net_id('C', 10), net_id('C', 11)};
        for (int i = 0; i < 4; ++i) lines.emplace_back("line" + std::to_string(i), line_nets[i]);
        if (o.dht11.value_or(true)) dht.emplace("dht11", net_id('C', 0));
        light.emplace("light", net_id('C', 0));
        eeprom.emplace("eeprom", board::Eeprom24::Part::C02, net_id('B', 6), net_id('B', 7));
        peer.emplace("link", net_id('A', 10), net_id('A', 9), o.link_baud);
    } else {
        eeprom.emplace("eeprom", board::Eeprom24::Part::C16, net_id('B', 6), net_id('B', 7));
        int de = parse_net(o.rs485_direction_pin);
        if (de < 0) throw std::invalid_argument("not a pin name: '" + o.rs485_direction_pin + "'");
        rs485.emplace("rs485", net_id('A', 2), net_id('A', 3), de, o.rs485_baud);
        if (o.usart1_display) display.emplace("display", net_id('A', 10), net_id('A', 9), o.usart1_baud);
        else peer.emplace("link", net_id('A', 10), net_id('A', 9), o.usart1_baud);
    }
}

board::Wiring Assembly::wiring() {
    Machine& m = chip.machine();
    return board::Wiring{&m.nets(), &m.scheduler(), this, this};
}

// Every device present, in a fixed order (the copy constructor pairs them by it).
template <class Self, class D>
std::vector<D*> Assembly::collect(Self& s) {
    std::vector<D*> v;
    if (s.motors) v.push_back(&*s.motors);
    for (auto& x : s.servos) v.push_back(&x);
    if (s.ultrasonic) v.push_back(&*s.ultrasonic);
    if (s.infrared) v.push_back(&*s.infrared);
    for (auto& x : s.lines) v.push_back(&x);
    if (s.dht) v.push_back(&*s.dht);
    if (s.light) v.push_back(&*s.light);
    if (s.eeprom) v.push_back(&*s.eeprom);
    if (s.peer) v.push_back(&*s.peer);
    if (s.display) v.push_back(&*s.display);
    if (s.rs485) v.push_back(&*s.rs485);
    return v;
}

board::SerialPeer& Assembly::link() {
    if (display) return *display;
    if (peer) return *peer;
    throw std::logic_error("this board has no peer on USART1");
}

// ---- state ----

template <class Io>
void Assembly::devices_state(Io& io) {
    // Each optional device is fitted or not by the options, which the file's header matches.
    auto one = [&](auto& opt) {
        if (opt) io(*opt);
    };
    one(motors);
    io(servos);
    one(ultrasonic);
    one(infrared);
    io(lines);
    one(dht);
    one(light);
    one(eeprom);
    one(peer);
    one(display);
    one(rs485);
}

void Assembly::save_state(StateOut& out) {
    std::vector<EventSink*> sinks = chip.soc().event_sinks();
    for (board::Device* d : devices()) sinks.push_back(d);
    chip.machine().save_state(out, sinks);
    out(chip.soc());
    devices_state(out);
}

void Assembly::load_state(StateIn& in) {
    std::vector<EventSink*> sinks = chip.soc().event_sinks();
    for (board::Device* d : devices()) sinks.push_back(d);
    chip.machine().load_state(in, sinks);
    in(chip.soc());
    devices_state(in);
}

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
