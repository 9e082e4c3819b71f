#pragma once
// The commands that set the simulated car's sensors and faults, shared by carsim's
// command line and its standard input ("distance 350", "ir blocked", "line 0 1", ...).
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harness/car.hpp"

namespace carsim {

struct CommandResult {
    enum Kind { Done, Quit, Help, Status, Error } kind = Done;
    std::string message;  // what was set, or what is wrong
};

// Carries out one command line on the car. Blank lines and lines starting with '#' do
// nothing.
CommandResult apply_command(sim::harness::Car& car, const std::string& line);

// The commands, one a line, for `help` and --help.
extern const char kCommandHelp[];

// A number of seconds of car time ("45", "0.25", "1e-3"); false for anything else,
// negative numbers, infinities and NaN.
bool parse_seconds(const std::string& s, double& seconds);

// A byte value: decimal or 0x hexadecimal, 0 to 255 ("12", "0xFF").
bool parse_byte_value(const std::string& s, std::uint8_t& v);
// Any finite number.
bool parse_real(const std::string& s, double& v);

// "at SECONDS COMMAND": a command for a car time. `is_at` false for any other line;
// `error` set when the line is an `at` line that does not say a time and a command.
struct AtLine {
    bool is_at = false;
    sim::Time at;
    std::string command;
    std::string error;
};
AtLine parse_at(const std::string& line);

// Commands waiting for their car time, in time order; commands for the same time in the
// order they were given.
class CommandQueue {
public:
    void add(sim::Time at, std::string command) { q_.emplace(at, std::move(command)); }
    bool empty() const { return q_.empty(); }
    std::size_t size() const { return q_.size(); }
    sim::Time next() const { return q_.begin()->first; }
    // Removes and returns the commands due at or before `now`.
    std::vector<std::string> take_due(sim::Time now);

private:
    std::multimap<sim::Time, std::string> q_;
};

}  // namespace carsim
