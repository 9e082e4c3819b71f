#pragma once
// Scenarios: steps on the car's own clock, read from a YAML file (docs/scenarios.md):
// actions (a frame or raw bytes on the link, a stdin command, saving the state) and
// expectations with time limits (a device's event, a frame from the car, a pin's level, a
// PWM duty or pulse width on a pin, a quiet device). The runner carries them out on a car
// and reports, for each expectation, whether it held and, when not, what was seen instead.
#include <array>
#include <cstdint>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "harness/car.hpp"

namespace carsim::scenario {

// A scenario file that cannot be read or does not follow the format; the message names the
// file and the line ("drive.yaml:12: unknown key 'whithin' in expect").
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One byte of a frame pattern: a value, or any byte.
struct BytePattern {
    std::optional<std::uint8_t> value;
};

struct Step {
    int line = 0;  // in the file, from 1
    enum class When : std::uint8_t { Follow, At, After } when = When::Follow;
    sim::Duration offset;  // `at`: from reset; `after`: from where the step before ended

    enum class Kind : std::uint8_t {
        Frame,        // send: a frame of three payload bytes
        Bytes,        // send: raw bytes
        Command,      // a stdin command
        SaveState,    // write a state file
        Wait,         // only the time
        ExpectEvent,
        ExpectFrame,
        ExpectPin,
        ExpectPwm,
        ExpectQuiet,  // no event of a device for a time
        ExpectPose,   // the car within a distance of a point of its world
    } kind = Kind::Wait;

    std::vector<std::uint8_t> bytes;    // Frame (3), Bytes
    std::string text;                   // Command; SaveState path; device; pin name
    std::string change;                 // ExpectEvent: exact change, or
    std::string pattern;                // ExpectEvent: a regular expression found in the change
    std::optional<std::regex> regex;
    std::vector<BytePattern> frame;     // ExpectFrame: five bytes
    int level = 0;                      // ExpectPin
    std::optional<double> duty;         // ExpectPwm: 0 to 1
    std::optional<double> pulse_us;     // ExpectPwm: high time
    double tolerance = 0;               // ExpectPwm: of the duty (absolute) or the pulse (us)
    sim::Duration within;               // expectations: time limit; ExpectQuiet: how long
    double x_mm = 0, y_mm = 0, radius_mm = 0;  // ExpectPose

    bool is_expectation() const { return kind >= Kind::ExpectEvent; }
    std::string describe() const;  // "motors change \"A forward\" within 1 s"
};

struct Scenario {
    std::string path;
    std::string name;   // `name:` or the file's name without its folder and extension
    std::string image;  // `image:`, relative to the scenario's folder; "" when not given
    // Boot: through the start-up; Reset: from power-on; State: from the state file `state`
    // (`state:`, relative to the scenario's folder), loaded by the caller.
    enum class Start : std::uint8_t { Boot, Reset, State } start = Start::Boot;
    std::string state;
    // `world:` a world file (relative to the scenario's folder) or a shipped world's name,
    // "" when not given; `pose: [X, Y, HEADING]` where the car starts in it (mm, degrees).
    std::string world;
    std::optional<std::array<double, 3>> pose;
    std::vector<Step> steps;
};

// Reads and checks a scenario file. Throws FormatError.
Scenario load(const std::string& path);
// The same from text (`path` names it in messages and resolves `image:`).
Scenario parse(const std::string& text, const std::string& path);

struct Outcome {
    int line = 0;
    std::string title;     // Step::describe()
    bool passed = false;
    std::string expected;  // failed: what was expected ...
    std::string seen;      // ... and what was seen instead
    sim::Time at;             // when it held, or when it failed
    double host_s = 0;        // host time the step took
};

struct Report {
    std::vector<Outcome> outcomes;  // one per expectation, and one for a step that could not run
    bool aborted = false;           // the core stopped or a step could not be carried out
    bool stopped = false;           // ended from outside (stop_requested) before its last step
    sim::Time end;
    double host_s = 0;
    std::size_t failures() const;
};

// What the runner cannot do itself.
struct Environment {
    // Writes a state file; returns "" or the error. Unset: Car::save.
    std::function<std::string(sim::harness::Car&, const std::string& path)> save_state;
    // Said while the scenario runs ("  40.100000  step 3: ...").
    std::function<void(const std::string&)> say;
    // Asked between stretches of car time (and in the start-up); true ends the scenario there,
    // with the step it was in reported as not done. Unset: it runs to its end.
    std::function<bool()> stop_requested;
};

// Runs the steps on `car` (booted first when the scenario starts from boot and the car has
// not booted). The car's on_event is chained, not replaced.
Report run(sim::harness::Car& car, const Scenario& s, const Environment& env = {});

// The failures as text for a person: for each, its line, what was expected, what was seen and
// at which car time; then a summary line.
std::string failure_text(const Scenario& s, const Report& r);
// A JUnit XML report: one test suite, one test case per expectation.
std::string junit_xml(const Scenario& s, const Report& r);

}  // namespace carsim::scenario
