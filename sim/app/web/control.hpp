#pragma once
// The page's control messages: one line of text each, in carctl's words for what goes to the
// car ("forward", "speed left 60", "servo 7 90", "mode ultrasonic", "light on") and in the
// words of carsim's standard input for the board's inputs ("distance 350", "ir blocked").
// A message is checked in full before anything happens; a bad one changes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <carctl/codec.hpp>

namespace carsim::web {

struct Control {
    enum Kind {
        Frame,    // `frame` goes to the car over its serial link, as a peer's bytes
        Command,  // `command` is carried out as a line of standard input
        Pause,
        Resume,
        SaveState,  // carsim writes a state file, named by carsim
    } kind = Frame;
    carctl::Frame frame;
    std::string command;
};

struct Parsed {
    std::optional<Control> control;
    std::string error;  // set when `control` is not
};

// `build` refuses the modes that firmware build cannot select (none: every mode is taken).
Parsed parse_control(const std::string& text, std::optional<carctl::Build> build);

// The messages, one a line, for the page's help.
extern const char kControlHelp[];

}  // namespace carsim::web
