/*
 * Turns one line of text from the page into a Control, or into the reason it is refused.
 * parse_control() checks length and characters, splits the line into words and lets the first word
 * choose a branch, each of which returns. Words for the car become carctl frames, words for the
 * board's inputs are passed on as a command line, and the rest become bare kinds such as Pause.
 * Nothing is carried out here and no state is kept between calls; Session::service() acts on the
 * result later, on its own thread.
 */
#include "control.hpp"

#include "base/number.hpp"

#include <sstream>

namespace carsim::web {

const char kControlHelp[] =
    "forward | back | left | right | stop\n"
    "speed left|right PERCENT        0 to 100\n"
    "servo N DEGREES                 N: 1, 2, 3, 4, 7 or 8; 0 to 180\n"
    "light on|off\n"
    "mode none|track|line|infrared|ultrasonic|distance|climate (or 0 to 6)\n"
    "save | reload | map CODE\n"
    "pause | resume\n"
    "save-state                      carsim writes a state file and names it\n"
    "distance MM|none, ultrasonic ok|no-echo|stuck-high, ir clear|blocked|nc,\n"
    "line A B, track A B, dht H T [bad], dht ok|silent|stops, dht delay US,\n"
    "eeprom ok|absent|sda-low       (as on carsim's standard input)\n";

namespace {

// What carsim's standard input takes that changes the board; not quit, help or at.
constexpr const char* kBoardCommands[] = {"distance", "ultrasonic", "ir", "line", "track", "dht", "eeprom"};

Parsed fail(std::string e) { return {std::nullopt, std::move(e)}; }
Parsed frame(const carctl::Frame& f) { return {Control{Control::Frame, f, {}}, ""}; }
// Takes the result of a carctl builder that may refuse its values: an empty optional becomes an
// error carrying the text the builder left in `why`.
Parsed frame(const std::optional<carctl::Frame>& f, const std::string& why) {
    if (!f) return fail(why);
    return frame(*f);
}

// The range is checked on the parsed value before it is narrowed to int. On failure `why` names
// the field first, as in "speed: " followed by the parser's own reason.
std::optional<int> integer(const std::string& s, long min, long max, std::string& why, const std::string& what) {
    const auto r = sim::parse_integer(s, min, max);
    if (!r) {
        why = what + ": " + r.error;
        return std::nullopt;
    }
    return int(r.value);
}

}  // namespace

Parsed parse_control(const std::string& text, std::optional<carctl::Build> build) {
    if (text.size() > 200) return fail("message too long");
    // Read as unsigned char, so bytes of 0x80 and above are not taken for negative values and
    // refused as control characters. A tab passes, since the split below treats it as a space.
    for (unsigned char c : text)
        if (c < 0x20 && c != '\t') return fail("a message is one line of text");
    std::istringstream in(text);
    std::vector<std::string> w;
    for (std::string s; in >> s;) w.push_back(s);
    if (w.empty()) return fail("empty message");
    const std::string& cmd = w[0];
    // Counts the arguments without the command word: "speed left 60" gives 2.
    const std::size_t n = w.size() - 1;
    using carctl::Motion;
    struct Move {
        const char* name;
        Motion m;
    };
    static constexpr Move moves[] = {{"forward", Motion::Forward}, {"back", Motion::Back}, {"left", Motion::Left},
                                     {"right", Motion::Right}, {"stop", Motion::Stop}};
    for (const Move& mv : moves)
        if (cmd == mv.name) {
            if (n != 0) return fail(cmd + " takes nothing more");
            return frame(carctl::motion(mv.m));
        }
    std::string why;
    if (cmd == "speed") {
        if (n != 2) return fail("usage: speed left|right PERCENT");
        carctl::Side side;
        if (w[1] == "left") side = carctl::Side::Left;
        else if (w[1] == "right") side = carctl::Side::Right;
        else return fail("speed: the side is left or right, not '" + w[1] + "'");
        const auto p = integer(w[2], 0, carctl::kSpeedMaxPercent, why, "speed");
        if (!p) return fail(why);
        return frame(carctl::speed(side, *p, &why), why);
    }
    if (cmd == "servo") {
        if (n != 2) return fail("usage: servo N DEGREES");
        // This only bounds the number to one byte; carctl::servo() gets the last word on it and
        // gives its reason through `why`.
        const auto num = integer(w[1], 0, 255, why, "servo number");
        if (!num) return fail(why);
        const auto deg = integer(w[2], 0, carctl::kServoMaxDegrees, why, "servo angle");
        if (!deg) return fail(why);
        return frame(carctl::servo(*num, *deg, &why), why);
    }
    if (cmd == "light") {
        if (n != 1 || (w[1] != "on" && w[1] != "off")) return fail("usage: light on|off");
        return frame(carctl::light(w[1] == "on"));
    }
    if (cmd == "mode") {
        if (n != 1) return fail("usage: mode NAME (none, track, line, infrared, ultrasonic, distance, climate)");
        std::optional<carctl::Mode> m = carctl::parse_mode(w[1]);
        // A name is tried first, then a number. The limits 0 to 6 are checked before the cast, so
        // "mode 7" ends as an unknown mode. The build is consulted afterwards, for names and
        // numbers alike.
        if (!m) {
            const auto k = sim::parse_integer(w[1], 0, 6);
            if (!k) return fail("mode: unknown mode '" + w[1] + "'");
            m = carctl::Mode(k.value);
        }
        return frame(carctl::mode(*m, build, &why), why);
    }
    if (cmd == "save" || cmd == "reload") {
        if (n != 0) return fail(cmd + " takes nothing more");
        return frame(cmd == "save" ? carctl::save_angles() : carctl::reload());
    }
    if (cmd == "map") {
        if (n != 1) return fail("usage: map CODE");
        const auto c = integer(w[1], carctl::kMappingMin, carctl::kMappingMax, why, "map");
        if (!c) return fail(why);
        return frame(carctl::mapping(*c, &why), why);
    }
    if (cmd == "pause" || cmd == "resume") {
        if (n != 0) return fail(cmd + " takes nothing more");
        return {Control{cmd == "pause" ? Control::Pause : Control::Resume, {}, {}}, ""};
    }
    if (cmd == "save-state") {
        // Where it goes is carsim's choice (its command line), never the page's.
        if (n != 0) return fail("save-state takes nothing more: carsim chooses the file");
        return {Control{Control::SaveState, {}, {}}, ""};
    }
    // Only the first word is matched here; the arguments go on as typed, and the command hook
    // answers for them. The line is rebuilt with single spaces, so "distance   350" is passed on
    // as "distance 350".
    for (const char* b : kBoardCommands)
        if (cmd == b) {
            std::string line = w[0];
            for (std::size_t i = 1; i < w.size(); ++i) line += " " + w[i];
            return {Control{Control::Command, {}, line}, ""};
        }
    return fail("unknown control '" + cmd + "'");
}

}  // namespace carsim::web
