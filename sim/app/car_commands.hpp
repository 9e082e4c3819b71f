#pragma once
// The commands that set the simulated car's sensors and faults, shared by carsim's
// command line and its standard input ("distance 350", "ir blocked", "line 0 1", ...).
#include <string>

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

}  // namespace carsim
