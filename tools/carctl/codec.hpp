#pragma once
// The car's serial link: five-byte frames 0xFF, type, command, value, 0xFF at 9600 8N1.
// Commands go from the remote to the car; the car answers nothing, but sends distance,
// humidity and temperature reports of the same shape on its own.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/link_frame.hpp"

namespace carctl {

inline constexpr std::uint8_t kDelimiter = sim::kFrameDelimiter;

// The two firmware builds of the car differ in which modes their decoder can select.
enum class Build {
    Buffered,  // ring buffer, temperature/humidity sensor, modes ultrasonic, distance, climate
    Direct,    // decodes in the receive interrupt, no sensor, modes track .. distance
};

struct Frame {
    std::uint8_t type = 0;
    std::uint8_t command = 0;
    std::uint8_t value = 0;

    // A payload byte of 0xFF would act as a delimiter on the wire, so it cannot be sent.
    bool sendable() const { return type != kDelimiter && command != kDelimiter && value != kDelimiter; }
    std::array<std::uint8_t, 5> bytes() const { return {kDelimiter, type, command, value, kDelimiter}; }
    bool operator==(const Frame&) const = default;
};

// Frame types of the command table.
namespace type {
inline constexpr std::uint8_t kMotion = 0x00;
inline constexpr std::uint8_t kServo = 0x01;
inline constexpr std::uint8_t kSpeed = 0x02;
inline constexpr std::uint8_t kLight = 0x04;
inline constexpr std::uint8_t kMode = 0x13;
inline constexpr std::uint8_t kSaveAngles = 0x32;
inline constexpr std::uint8_t kReload = 0x33;
inline constexpr std::uint8_t kMapping = 0x40;
// Report types (car to remote).
inline constexpr std::uint8_t kDistance = 0x03;
inline constexpr std::uint8_t kHumidity = 0x3D;
inline constexpr std::uint8_t kTemperature = 0x3F;
}  // namespace type

enum class Motion : std::uint8_t { Stop = 0, Forward = 1, Back = 2, Left = 3, Right = 4 };
enum class Side : std::uint8_t { Left = 1, Right = 2 };
enum class Mode : std::uint8_t {
    None = 0, Track = 1, Line = 2, Infrared = 3, Ultrasonic = 4, Distance = 5, Climate = 6,
};

// Servo numbers the decoder accepts: the command byte names the servo, angle entry = number - 1.
inline constexpr std::array<int, 6> kServoNumbers = {1, 2, 3, 4, 7, 8};
inline constexpr int kServoMaxDegrees = 180;  // 500 us .. 2500 us; larger values overdrive the servo
inline constexpr int kSpeedMaxPercent = 100;  // the decoder ignores larger values
inline constexpr int kMappingMin = 1, kMappingMax = 8;

// Builders. Each refuses (std::nullopt) what the car would not act on as asked, so nothing
// out of range ever reaches the wire; `why` receives the reason.
Frame motion(Motion m);
std::optional<Frame> servo(int number, int degrees, std::string* why = nullptr);
std::optional<Frame> speed(Side side, int percent, std::string* why = nullptr);
Frame light(bool on);
// A mode the given build cannot select is refused; without a build every mode is accepted.
std::optional<Frame> mode(Mode m, std::optional<Build> build, std::string* why = nullptr);
Frame save_angles();
Frame reload();
std::optional<Frame> mapping(int code, std::string* why = nullptr);

// Names as the command line spells them.
std::optional<Mode> parse_mode(const std::string& name);
const char* mode_name(Mode m);
const char* build_name(Build b);
bool mode_selectable(Mode m, Build b);

// What the car's decoder does with a frame, in words, for the given build.
std::string describe_command(const Frame& f, Build build);

// Reports from the car.
struct Report {
    enum class Kind { Distance, Humidity, Temperature, Unknown };
    Kind kind = Kind::Unknown;
    Frame frame;
    std::uint8_t value() const { return frame.value; }
};
Report decode_report(const Frame& f);
// One line of text: "distance 243 mm (modulo 256)", "humidity 45 %RH", "temperature 23 C".
std::string describe_report(const Report& r);

// Splits the byte stream from the car into frames (the splitter of base/link_frame.hpp:
// a listener that starts in the middle of a report falls into step at the next one, and a
// report value of 255 comes through unescaped).
class FrameReader {
public:
    // Feeds one byte; returns a frame when this byte completed one.
    std::optional<Frame> push(std::uint8_t b);
    std::vector<Frame> push(const std::uint8_t* data, std::size_t n);
    // Bytes that belonged to no complete frame so far.
    std::uint64_t dropped() const { return splitter_.dropped(); }

private:
    sim::FrameSplitter splitter_;
};

std::string hex(const std::uint8_t* data, std::size_t n);  // "FF 00 01 00 FF"

}  // namespace carctl
