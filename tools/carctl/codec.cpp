/*
 * Turns requests into link frames, and frames back into words or reports. The builders take plain
 * integers, check them before narrowing them to bytes, and give a reason when they refuse. The
 * describing functions take frames as they are, so they also cover bytes that no builder would
 * produce. Received bytes pass through FrameReader, whose frames decode_report sorts by kind and
 * describe_report puts into words. Only FrameReader keeps state between calls.
 */
#include "carctl/codec.hpp"

#include <algorithm>
#include <cstdio>

namespace carctl {
namespace {

// A null why means that the caller wants no reason; the refusal itself is the empty optional.
void set(std::string* why, std::string text) {
    if (why) *why = std::move(text);
}

const char* motion_name(std::uint8_t command) {
    switch (command) {
    case 1: return "forward: PC6 high, PC7 low, PC8 high, PC9 low";
    case 2: return "back: PC6 low, PC7 high, PC8 low, PC9 high";
    case 3: return "left: PC6 high, PC7 low, PC8 low, PC9 high";
    case 4: return "right: PC6 low, PC7 high, PC8 high, PC9 low";
    default: return "stop: PC6, PC7, PC8, PC9 low";
    }
}

}  // namespace

Frame motion(Motion m) { return {type::kMotion, std::uint8_t(m), 0}; }

std::optional<Frame> servo(int number, int degrees, std::string* why) {
    // The list is searched because the numbers have a gap: 5 lies between 1 and 8 and is still
    // refused.
    if (std::find(kServoNumbers.begin(), kServoNumbers.end(), number) == kServoNumbers.end()) {
        set(why, "servo number " + std::to_string(number) + " does not exist (servos are 1, 2, 3, 4, 7 and 8)");
        return std::nullopt;
    }
    // The test must come before the cast below: 300 narrowed to a byte is 44, which would go out
    // as a valid angle.
    if (degrees < 0 || degrees > kServoMaxDegrees) {
        set(why, "servo angle " + std::to_string(degrees) + " is out of range (0 to 180 degrees)");
        return std::nullopt;
    }
    return Frame{type::kServo, std::uint8_t(number), std::uint8_t(degrees)};
}

std::optional<Frame> speed(Side side, int percent, std::string* why) {
    if (percent < 0 || percent > kSpeedMaxPercent) {
        set(why, "speed " + std::to_string(percent) + " is out of range (0 to 100 percent)");
        return std::nullopt;
    }
    return Frame{type::kSpeed, std::uint8_t(side), std::uint8_t(percent)};
}

// The command byte is inverted: 0 switches the light on and 1 switches it off.
Frame light(bool on) { return {type::kLight, std::uint8_t(on ? 0 : 1), 0}; }

bool mode_selectable(Mode m, Build b) {
    int n = int(m);
    if (n == 0) return true;
    // Ultrasonic (4) and distance (5) exist in both builds, climate (6) only here, and track, line
    // and infrared (1 to 3) only in the direct build.
    if (b == Build::Buffered) return n >= 4 && n <= 6;
    return n >= 1 && n <= 5;  // the direct build stores 6 too, but nothing runs for it
}

std::optional<Frame> mode(Mode m, std::optional<Build> build, std::string* why) {
    // Without a build this test is skipped, so climate is accepted; with the direct build it is
    // refused.
    if (build && !mode_selectable(m, *build)) {
        set(why, std::string("the ") + build_name(*build) + " build has no " + mode_name(m) + " mode");
        return std::nullopt;
    }
    return Frame{type::kMode, std::uint8_t(m), 0};
}

Frame save_angles() { return {type::kSaveAngles, 0, 0}; }
Frame reload() { return {type::kReload, 0, 0}; }

std::optional<Frame> mapping(int code, std::string* why) {
    if (code < kMappingMin || code > kMappingMax) {
        set(why, "direction-mapping code " + std::to_string(code) + " is out of range (1 to 8)");
        return std::nullopt;
    }
    return Frame{type::kMapping, std::uint8_t(code), 0};
}

namespace {
// The index is the numeric value of Mode, so the order must follow the enum. The 7 in parse_mode
// and mode_name is the length of this table and has to change with it.
constexpr const char* kModeNames[] = {"none", "track", "line", "infrared", "ultrasonic", "distance", "climate"};
}

std::optional<Mode> parse_mode(const std::string& name) {
    for (int i = 0; i < 7; ++i)
        if (name == kModeNames[i]) return Mode(i);
    return std::nullopt;
}

const char* mode_name(Mode m) {
    int n = int(m);
    // A Mode can be cast from any byte, so the range is tested before the table is indexed.
    return n >= 0 && n < 7 ? kModeNames[n] : "unknown";
}

const char* build_name(Build b) { return b == Build::Buffered ? "buffered" : "direct"; }

std::string describe_command(const Frame& f, Build build) {
    const std::uint8_t c = f.command, v = f.value;
    switch (f.type) {
    case type::kMotion:
        return motion_name(c);
    case type::kServo:
        if (std::find(kServoNumbers.begin(), kServoNumbers.end(), int(c)) != kServoNumbers.end())
            return "servo " + std::to_string(c) + " to " + std::to_string(v) + " degrees (angle entry " +
                   std::to_string(c - 1) + ")";
        return "nothing (no servo " + std::to_string(c) + ")";
    case type::kSpeed:
        // The percentage is tested before the motor number, so a frame with both out of range is
        // described by its speed.
        if (v > 100) return "nothing (speed above 100 %)";
        if (c == 1 || c == 2) {
            // 50 % gives 200 + 400 = 600 and compare 599; 0 % still gives 200, and 100 % gives
            // 1000 and compare 999.
            unsigned s = 200 + 8u * v;
            return std::string(c == 1 ? "left" : "right") + " motor speed " + std::to_string(v) + " % (speed " +
                   std::to_string(s) + ", compare " + std::to_string(s - 1) + " of 1000)";
        }
        return "nothing (no motor " + std::to_string(c) + ")";
    case type::kLight:
        return c == 0 ? "light on (PC0 high)" : "light off (PC0 low)";
    // Testing c <= 6 first keeps the cast within the named modes. Mode 2 on the buffered build
    // reads "mode none (this build has no line mode)", while mode 7 is plain "mode none".
    case type::kMode: {
        // The direct build stores 6 but runs nothing for it: to the driver that is mode none.
        if (c <= 6 && !mode_selectable(Mode(c), build))
            return std::string("mode none (this build has no ") + mode_name(Mode(c)) + " mode" +
                   (build == Build::Direct && c == 6 ? "; it stores 6 and runs nothing)" : ")");
        if (c > 6) return "mode none";
        return std::string("mode ") + mode_name(Mode(c));
    }
    case type::kSaveAngles:
        return "save the eight servo angles to EEPROM cells 0 to 7";
    case type::kReload:
        return "reload angles, direction mapping and speeds from the EEPROM";
    case type::kMapping:
        return "direction-mapping code " + std::to_string(c) + ", also stored in EEPROM cell 16" +
               (c >= 1 && c <= 8 ? "" : " (outside 1 to 8: the drive primitives leave the pins alone)");
    default:
        return "nothing (unknown type)";
    }
}

// The whole frame is kept next to its kind, so that describe_report can still print the bytes of
// an unknown one.
Report decode_report(const Frame& f) {
    Report r;
    r.frame = f;
    switch (f.type) {
    case type::kDistance: r.kind = Report::Kind::Distance; break;
    case type::kHumidity: r.kind = Report::Kind::Humidity; break;
    case type::kTemperature: r.kind = Report::Kind::Temperature; break;
    default: r.kind = Report::Kind::Unknown; break;
    }
    return r;
}

std::string describe_report(const Report& r) {
    const std::string v = std::to_string(r.value());
    switch (r.kind) {
    // A value of 243 can therefore stand for 243, 499 or 755 mm.
    case Report::Kind::Distance:
        // The car sends only the low byte of the distance in millimetres.
        return "distance " + v + " mm (modulo 256)";
    case Report::Kind::Humidity:
        return "humidity " + v + " %RH";
    case Report::Kind::Temperature:
        return "temperature " + v + " C";
    case Report::Kind::Unknown:
        break;
    }
    auto b = r.frame.bytes();
    return "unknown frame " + hex(b.data(), b.size());
}

// The splitter hands over the three payload bytes without delimiters; Frame::bytes() puts them
// back when they are printed.
std::optional<Frame> FrameReader::push(std::uint8_t b) {
    const std::optional<sim::FramePayload> f = splitter_.push(b);
    if (!f) return std::nullopt;
    return Frame{f->type, f->command, f->value};
}

// A frame cut off at the end of data is not lost: its start stays in splitter_ and the next call
// can complete it.
std::vector<Frame> FrameReader::push(const std::uint8_t* data, std::size_t n) {
    std::vector<Frame> out;
    for (std::size_t i = 0; i < n; ++i)
        if (auto f = push(data[i])) out.push_back(*f);
    return out;
}

std::string hex(const std::uint8_t* data, std::size_t n) {
    std::string s;
    // Room for exactly a space, two digits and the terminating null.
    char buf[4];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", data[i]);
        s += buf;
    }
    return s;
}

}  // namespace carctl
