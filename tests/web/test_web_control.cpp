// The page's control messages: the words become carctl's frames (so the page sends what
// carctl would), the board's inputs become standard-input lines, and a bad message is
// refused whole.
#include "app/web/control.hpp"

#include <gtest/gtest.h>

using carctl::Build;
using carsim::web::Control;
using carsim::web::parse_control;

namespace {

// The expected bytes stand in wire order, without the 0xFF delimiters.
struct FrameCase {
    const char* text;
    std::uint8_t type, command, value;
};

// Spaces around the words are ignored, a number may be hexadecimal (0x10 is servo angle 16), and a
// mode may be given by name or by number.
TEST(WebControl, CarctlWordsGiveCarctlFrames) {
    const FrameCase cases[] = {
        {"forward", 0x00, 0x01, 0x00},   {"back", 0x00, 0x02, 0x00},     {"left", 0x00, 0x03, 0x00},
        {"right", 0x00, 0x04, 0x00},     {"stop", 0x00, 0x00, 0x00},     {"  stop  ", 0x00, 0x00, 0x00},
        {"speed left 60", 0x02, 0x01, 60}, {"speed right 0", 0x02, 0x02, 0}, {"servo 8 90", 0x01, 0x08, 90},
        {"servo 1 0x10", 0x01, 0x01, 16}, {"light on", 0x04, 0x00, 0x00}, {"mode ultrasonic", 0x13, 0x04, 0x00},
        {"mode 5", 0x13, 0x05, 0x00},   {"save", 0x32, 0x00, 0x00},     {"map 8", 0x40, 0x08, 0x00},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto p = parse_control(c.text, Build::Direct);
        // Shows the parser's own message on failure, and stops before the empty control is
        // dereferenced.
        ASSERT_TRUE(p.control) << p.error;
        ASSERT_EQ(p.control->kind, Control::Frame);
        EXPECT_EQ(p.control->frame, (carctl::Frame{c.type, c.command, c.value}));
    }
    // Light off is any command byte but 0 for the car; carctl's frame, whatever it is.
    EXPECT_EQ(parse_control("light off", Build::Direct).control->frame, carctl::light(false));
}

// Runs of spaces between words shrink to one in the stored command, while "35cm" keeps its unit as
// typed.
TEST(WebControl, BoardInputsAndTimeAreNotFrames) {
    auto p = parse_control("distance   35cm", Build::Direct);
    ASSERT_TRUE(p.control);
    EXPECT_EQ(p.control->kind, Control::Command);
    EXPECT_EQ(p.control->command, "distance 35cm");
    EXPECT_EQ(parse_control("pause", Build::Direct).control->kind, Control::Pause);
    EXPECT_EQ(parse_control("resume", Build::Direct).control->kind, Control::Resume);
    EXPECT_EQ(parse_control("save-state", Build::Direct).control->kind, Control::SaveState);
}

// The parser must refuse extra or missing words as well as bad values. Standard-input commands
// such as quit and status are not offered to the page. Spaces at the ends are trimmed, but a line
// break or carriage return is refused even there. save-state takes no argument, so a message
// cannot name a file.
TEST(WebControl, RefusesWhatCarctlOrStandardInputWouldRefuseAndWhatIsNotTheBoards) {
    const char* bad[] = {"servo 5 90", "servo 7 181", "speed left 101", "speed up 5", "speed left", "light dim",
                         "mode 7", "mode warp", "map 9", "forward 3", "pause now", "quit", "help", "status",
                         "at 40 forward", "", "   ", "forward\nstop", "stop\r",
                         "save-state /etc/passwd", "save-state ../x.state"};
    for (const char* m : bad) {
        SCOPED_TRACE(m);
        const auto p = parse_control(m, Build::Direct);
        // A refusal has two halves: no control to act on, and a text saying why.
        EXPECT_FALSE(p.control);
        EXPECT_FALSE(p.error.empty());
    }
    EXPECT_FALSE(parse_control(std::string(300, 'x'), Build::Direct).control);
}

// The same words pass or fail by the build argument alone: "mode track" is refused for the
// buffered build and accepted for the direct one.
TEST(WebControl, ModesFollowTheBuild) {
    EXPECT_FALSE(parse_control("mode track", Build::Buffered).control);
    EXPECT_TRUE(parse_control("mode track", Build::Direct).control);
    EXPECT_TRUE(parse_control("mode climate", Build::Buffered).control);
}

}  // namespace
