/*
 * Turns typed command lines into calls on the simulated car and answers each with an outcome and a
 * message. The line is split into words, the first word picks the branch, and the car is changed
 * only once the board, the word count and the values have passed, so a refused line leaves it as
 * it was. Quit, help and status are merely reported, for the caller to carry out. Lines that begin
 * with `at` are not known to the dispatcher: they have to go through the separate parser first,
 * and a queue ordered by time gives back the commands that have come due.
 */
#include "car_commands.hpp"

#include "base/number.hpp"

#include <cstdio>
#include <sstream>
#include <vector>

namespace carsim {

using sim::board::DigitalSensor;
using sim::board::Dht11;
using sim::board::Eeprom24;
using sim::board::Ultrasonic;

// This text is kept in step by hand with the branches of apply_command and with parse_at. Some
// accepted synonyms are not listed, such as "exit" for "quit" or "high" for 1.
const char kCommandHelp[] =
    "  distance MM          object ahead of the ultrasonic module at MM millimetres\n"
    "                       (\"distance 35cm\" also works); \"distance none\": nothing in range\n"
    "  ultrasonic ok|no-echo|stuck-high   ranging module fault\n"
    "  ir clear|blocked|nc  infrared obstacle sensor on PC1 (blocked reads 0; nc: not connected)\n"
    "  line A B             line sensors on PC2, PC3: each 0, 1 or nc\n"
    "  track A B            track sensors on PC10, PC11: each 0, 1 or nc\n"
    "  dht H T [bad]        humidity H %, temperature T C (bad: wrong checksum)\n"
    "  dht ok|silent|stops  temperature and humidity sensor fault\n"
    "  dht delay US         the sensor begins its answer US microseconds after the line\n"
    "                       rises at the end of the start signal (default 30;\n"
    "                       its datasheet allows 20 to 40)\n"
    "  eeprom ok|absent|sda-low   settings EEPROM fault\n"
    "  frame T C V          send the link frame FF T C V FF to the car\n"
    "  send B...            send raw bytes to the car (decimal or 0x hexadecimal)\n"
    "  at SECONDS COMMAND   carry out COMMAND when the car's clock reaches SECONDS\n"
    "  world [distance|ir|line|track]   in a world (--world): hand the sensor set by hand\n"
    "                       back to the world (all of them without a name)\n"
    "  status               print the state of the car now\n"
    "  help                 this list\n"
    "  quit                 stop carsim\n";

namespace {

// Splits on whitespace alone, with no quoting. A blank line gives an empty list, and no word in
// the list is ever empty.
std::vector<std::string> words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    return w;
}

// Writes `v` even when the text is refused, so callers must look at the result before using it.
// parse_byte_value, by contrast, leaves its output alone on failure.
bool parse_byte(const std::string& s, int& v) {
    const auto r = sim::parse_integer(s, 0, 255);
    v = int(r.value);
    return bool(r);
}

// An unknown word returns false and leaves `o` unset, which matters because callers pass in
// uninitialised variables.
bool parse_output(const std::string& s, DigitalSensor::Output& o) {
    if (s == "1" || s == "high") o = DigitalSensor::Output::High;
    else if (s == "0" || s == "low") o = DigitalSensor::Output::Low;
    else if (s == "nc" || s == "none" || s == "open") o = DigitalSensor::Output::NotConnected;
    else return false;
    return true;
}

const char* output_word(DigitalSensor::Output o) {
    return o == DigitalSensor::Output::High ? "1" : o == DigitalSensor::Output::Low ? "0" : "nc";
}

constexpr const char* kNoDht =
    "dht: no temperature and humidity sensor on this car (it is fitted for an image that "
    "reads one, or with --dht11)";

CommandResult error(const std::string& m) { return {CommandResult::Error, m}; }

// Carriage return counts as blank, so a line that ends in CR LF leaves no stray character on the
// command. Text that is all blank returns early, since there is no first character to cut from.
std::string trim(const std::string& s) {
    const auto b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return "";
    const auto e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}
CommandResult done(const std::string& m) { return {CommandResult::Done, m}; }

}  // namespace

// A bare number is in seconds, and a suffix scales it: "250ms" gives 0.25. Negative times are
// refused, and `seconds` is written only on success.
bool parse_seconds(const std::string& s, double& seconds) {
    const auto r = sim::parse_number(s, {.min = 0, .max = sim::kMaxDurationSeconds, .unit = "s",
                                         .suffixes = {{"s", 1}, {"ms", 1e-3}, {"us", 1e-6}, {"ns", 1e-9}}});
    if (!r) return false;
    seconds = r.value;
    return true;
}

bool parse_byte_value(const std::string& s, std::uint8_t& v) {
    const auto r = sim::parse_integer(s, 0, 255);
    if (!r) return false;
    v = std::uint8_t(r.value);
    return true;
}

// Sets no range, unit or suffixes of its own, so a caller that needs limits must check them
// itself.
bool parse_real(const std::string& s, double& v) {
    const auto r = sim::parse_number(s);
    if (!r) return false;
    v = r.value;
    return true;
}

// There are three outcomes: `is_at` false for an ordinary line, `is_at` with an error text, or
// `is_at` with a time and a command. "at 2.5 ir blocked" gives the command "ir blocked" at 2.5 s
// after reset. The command itself is not checked here, so a mistake in it shows only when it is
// applied.
AtLine parse_at(const std::string& line) {
    AtLine a;
    const std::string t = trim(line);
    // A blank must follow the word, so a longer word that merely starts with "at" is left to the
    // dispatcher. A lone "at" is still accepted here so that it earns the usage message.
    if (!(t.starts_with("at ") || t.starts_with("at\t") || t == "at")) return a;
    a.is_at = true;
    const std::string rest = trim(t.substr(2));
    const auto sp = rest.find_first_of(" \t");
    const std::string when = rest.substr(0, sp);
    // Without a blank there is no command part, and calling substr with npos would throw.
    a.command = sp == std::string::npos ? "" : trim(rest.substr(sp));
    // Holds a value only after parse_seconds succeeds, which is the one case where the last branch
    // below reads it.
    double s;
    if (when.empty() || a.command.empty()) a.error = "usage: at SECONDS COMMAND";
    else if (!parse_seconds(when, s)) a.error = "at: '" + when + "' is not a car time in seconds";
    else a.at = sim::Time::reset() + sim::Duration::from_seconds(s);
    return a;
}

// Takes entries from the front while their time is not after `now`, so one due exactly now is
// included. With entries at 1, 2 and 3 s and `now` at 2 s, the first two are returned, earliest
// first, and the third stays queued.
std::vector<std::string> CommandQueue::take_due(sim::Time now) {
    std::vector<std::string> due;
    while (!q_.empty() && q_.begin()->first <= now) {
        due.push_back(std::move(q_.begin()->second));
        q_.erase(q_.begin());
    }
    return due;
}

CommandResult apply_command(sim::harness::Car& car, const std::string& line) {
    const auto w = words(line);
    // Blank lines and comments succeed with an empty message. This check also makes w[0] and the
    // subtraction below valid.
    if (w.empty() || w[0][0] == '#') return {CommandResult::Done, ""};
    const std::string& cmd = w[0];
    const std::size_t n = w.size() - 1;
    // The distance, ultrasonic, ir, line, track, dht and world commands need the car board. frame,
    // send and eeprom do not test for it.
    const bool car_board = car.options().kind == sim::harness::BoardKind::Car;
    auto need_car = [&]() -> bool { return car_board; };

    if (cmd == "quit" || cmd == "exit") return {CommandResult::Quit, ""};
    if (cmd == "help" || cmd == "?") return {CommandResult::Help, ""};
    if (cmd == "status") return {CommandResult::Status, ""};

    if (cmd == "distance") {
        if (!need_car()) return error("this board has no ultrasonic module");
        if (n != 1) return error("usage: distance MM | distance none");
        if (w[1] == "none") {
            car.set_no_object();
            return done("distance: nothing in range");
        }
        // A bare number is in millimetres, and "35cm" is scaled by 10 to 350.
        const auto d = sim::parse_number(w[1], {.min = 0, .max = 10000, .unit = "mm", .suffixes = {{"cm", 10}, {"mm", 1}}});
        if (!d) return error("distance: " + d.error);
        car.set_distance_mm(d.value);
        std::ostringstream o;
        o << "distance " << d.value << " mm";
        return done(o.str());
    }
    if (cmd == "ultrasonic") {
        if (!need_car()) return error("this board has no ultrasonic module");
        if (n != 1) return error("usage: ultrasonic ok|no-echo|stuck-high");
        Ultrasonic::Fault f;
        if (w[1] == "ok" || w[1] == "none") f = Ultrasonic::Fault::None;
        else if (w[1] == "no-echo") f = Ultrasonic::Fault::NoEcho;
        else if (w[1] == "stuck-high") f = Ultrasonic::Fault::StuckHigh;
        else return error("ultrasonic: unknown state '" + w[1] + "' (ok, no-echo, stuck-high)");
        car.set_ultrasonic_fault(f);
        return done("ultrasonic " + w[1]);
    }
    if (cmd == "ir") {
        if (!need_car()) return error("this board has no infrared sensor");
        if (n != 1) return error("usage: ir clear|blocked|nc");
        DigitalSensor::Output o;
        // The sensor reads low when something is in front of it, so "blocked" is Low. The plain
        // levels 0, 1 and nc are also taken, through parse_output.
        if (w[1] == "clear") o = DigitalSensor::Output::High;
        else if (w[1] == "blocked") o = DigitalSensor::Output::Low;
        else if (!parse_output(w[1], o)) return error("ir: unknown state '" + w[1] + "' (clear, blocked, nc)");
        car.set_infrared(o);
        return done(std::string("ir ") + output_word(o));
    }
    if (cmd == "line" || cmd == "track") {
        if (!need_car()) return error("this board has no line sensors");
        if (n != 2) return error("usage: " + cmd + " A B (each 0, 1 or nc)");
        // Both words are parsed before either sensor is set, so a bad second word cannot leave the
        // pair half changed.
        DigitalSensor::Output a, b;
        if (!parse_output(w[1], a) || !parse_output(w[2], b))
            return error(cmd + ": each sensor is 0, 1 or nc");
        // The two pairs share one index range: line is 0 and 1, track is 2 and 3.
        const int first = cmd == "line" ? 0 : 2;
        car.set_line(first, a);
        car.set_line(first + 1, b);
        return done(cmd + " " + output_word(a) + " " + output_word(b));
    }
    if (cmd == "dht") {
        if (!need_car()) return error("this board has no temperature and humidity sensor");
        // Tested before the single-word case below; otherwise "dht delay" without a number would
        // be reported as an unknown fault state.
        if (n >= 1 && w[1] == "delay") {
            if (n != 2) return error("usage: dht delay US");
            const auto d = sim::parse_number(w[2], {.min = 0, .max = 1000, .unit = "us", .suffixes = {{"us", 1}}});
            if (!d) return error("dht delay: " + d.error);
            if (!car.has_dht()) return error(kNoDht);
            car.dht().response_delay = sim::Duration::from_seconds(d.value * 1e-6);
            std::ostringstream o;
            o << "dht delay " << d.value << " us";
            return done(o.str());
        }
        // One word that is not a number names a fault. A lone number such as "dht 50" skips this
        // branch and gets the usage message.
        if (n == 1 && !sim::parse_number(w[1])) {
            Dht11::Fault f;
            if (w[1] == "ok" || w[1] == "none") f = Dht11::Fault::None;
            else if (w[1] == "silent") f = Dht11::Fault::Silent;
            else if (w[1] == "stops") f = Dht11::Fault::StopsMidAnswer;
            else return error("dht: unknown state '" + w[1] + "' (ok, silent, stops)");
            if (!car.has_dht()) return error(kNoDht);
            car.set_dht_fault(f);
            return done("dht " + w[1]);
        }
        if (n != 2 && !(n == 3 && w[3] == "bad")) return error("usage: dht H T [bad] | dht ok|silent|stops | dht delay US");
        int h, t;
        if (!parse_byte(w[1], h) || !parse_byte(w[2], t)) return error("dht: humidity and temperature are whole numbers 0 to 255");
        if (!car.has_dht()) return error(kNoDht);
        // The last argument is true for a good checksum, which is the case when the optional third
        // word "bad" is absent.
        car.set_dht(std::uint8_t(h), std::uint8_t(t), n == 2);
        return done("dht " + w[1] + " % " + w[2] + " C" + (n == 3 ? " (wrong checksum)" : ""));
    }
    if (cmd == "world") {
        if (!car_board || !car.has_world()) return error("world: the car is in no world (start carsim with --world)");
        using sim::world::Sensor;
        // Filled completely before anything is handed back, so an unknown name changes no sensor.
        std::vector<Sensor> which;
        if (n == 0) {
            which = {Sensor::Distance, Sensor::Infrared, Sensor::Line, Sensor::Track};
        } else if (n == 1) {
            bool found = false;
            for (Sensor s : {Sensor::Distance, Sensor::Infrared, Sensor::Line, Sensor::Track})
                if (w[1] == sim::world::sensor_name(s)) which = {s}, found = true;
            if (!found) return error("world: unknown sensor '" + w[1] + "' (distance, ir, line, track)");
        } else {
            return error("usage: world [distance|ir|line|track]");
        }
        for (Sensor s : which) car.hand_back(s);
        return done(n == 0 ? "the world drives every sensor" : "the world drives " + w[1]);
    }
    if (cmd == "frame" || cmd == "send") {
        // On the link, as a peer on the terminal would send them (with `at`, at an exact time).
        std::vector<std::uint8_t> bytes;
        for (std::size_t i = 1; i < w.size(); ++i) {
            std::uint8_t b;
            if (!parse_byte_value(w[i], b)) return error(cmd + ": '" + w[i] + "' is not a byte from 0 to 255 (or 0x00 to 0xFF)");
            bytes.push_back(b);
        }
        if (cmd == "frame") {
            if (bytes.size() != 3) return error("usage: frame TYPE COMMAND VALUE");
            for (std::uint8_t b : bytes)
                if (b == 0xFF) return error("frame: no payload byte can be 0xFF (the delimiter)");
            car.send_frame(bytes[0], bytes[1], bytes[2]);
        } else {
            // Unlike frame, send accepts 0xFF and any number of bytes from one up, so it can also
            // put malformed frames on the link.
            if (bytes.empty()) return error("usage: send BYTE...");
            car.send(bytes);
        }
        char b[24];
        std::string text = cmd == "frame" ? "frame FF" : "send";
        // Each byte is echoed as two hexadecimal digits: "frame 1 2 10" is answered with "frame FF
        // 01 02 0A FF".
        for (std::uint8_t x : bytes) std::snprintf(b, sizeof b, " %02X", x), text += b;
        if (cmd == "frame") text += " FF";
        return done(text);
    }
    if (cmd == "eeprom") {
        if (n != 1) return error("usage: eeprom ok|absent|sda-low");
        Eeprom24::Fault f;
        if (w[1] == "ok" || w[1] == "none" || w[1] == "present") f = Eeprom24::Fault::None;
        else if (w[1] == "absent") f = Eeprom24::Fault::Absent;
        else if (w[1] == "sda-low") f = Eeprom24::Fault::SdaHeldLow;
        else return error("eeprom: unknown state '" + w[1] + "' (ok, absent, sda-low)");
        car.set_eeprom_fault(f);
        return done("eeprom " + w[1]);
    }
    return error("unknown command '" + cmd + "' (try 'help')");
}

}  // namespace carsim
