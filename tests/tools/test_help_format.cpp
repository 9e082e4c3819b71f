// --help of carsim and carctl on an 80-column terminal: no line longer, no word broken.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cli/help_format.hpp"

namespace {

using cli_help::reflow;
using cli_help::wrap;

// A line takes words while it stays within the width. With width 16, "write a value" is 13
// characters and adding "change" would make 20, so the break comes before it.
TEST(HelpWrap, BreaksAtSpacesWithinTheWidth) {
    struct Case {
        const char* name;
        std::string text;
        // The width counts the indent, and the indent applies to continued lines only: at width 9
        // and indent 2, "  three" is 7 wide and has no room for "four".
        std::size_t width, indent;
        std::string expect;
    } cases[] = {
        {"fits: unchanged", "a short line", 20, 0, "a short line"},
        {"breaks at the last space that fits", "write a value change dump of the pins", 16, 0,
         "write a value\nchange dump of\nthe pins"},
        {"a word longer than the width stays whole", "see /a/very/long/path/name here", 10, 0,
         "see\n/a/very/long/path/name\nhere"},
        {"continued lines indented", "one two three four", 9, 2, "one two\n  three\n  four"},
        {"line breaks in the text are kept", "first line\nsecond one here", 10, 0, "first line\nsecond one\nhere"},
        {"runs of spaces at the break vanish", "abc    def", 5, 0, "abc\ndef"},
    };
    for (const auto& c : cases) EXPECT_EQ(wrap(c.text, c.width, c.indent), c.expect) << c.name;
}

// Continued text starts in the column where the description began, 16 here. At width 50 the first
// line ends at 46, since "module" would take it to 53. Text without such a column continues at the
// left margin.
TEST(HelpWrap, HandLaidListsContinueUnderTheirOwnText) {
    const std::string list =
        "  distance MM   object ahead of the ultrasonic module at MM millimetres\n"
        "  quit          stop carsim";
    EXPECT_EQ(reflow(list, 50),
              "  distance MM   object ahead of the ultrasonic\n"
              "                module at MM millimetres\n"
              "  quit          stop carsim");
    EXPECT_EQ(reflow("plain text that is too long for its width", 20), "plain text that is\ntoo long for its\nwidth");
}

struct Output {
    // Stays -1 when the command could not be started, so a check for 0 fails then too.
    int status = -1;
    std::string out;
};

// Runs the command through the shell, with standard error merged into the output.
Output run(const std::string& command) {
    Output r;
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen((command + " 2>&1").c_str(), "r"), ::pclose);
    if (!p) return r;
    std::array<char, 4096> buf;
    // Reads to the end of the output before closing, so a command that prints more than the pipe
    // holds can still finish.
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p.get())) > 0;) r.out.append(buf.data(), n);
    // Releasing the pointer first makes this the only pclose and keeps its status, which the
    // deleter would throw away.
    r.status = ::pclose(p.release());
    return r;
}

// Joins the words with single spaces, so a phrase wrapped over several lines can be searched for
// whole. A word broken in the middle would gain a space and not be found.
std::string collapsed(const std::string& s) {
    std::istringstream in(s);
    std::string out;
    for (std::string w; in >> w;) out += (out.empty() ? "" : " ") + w;
    return out;
}

TEST(HelpWrap, CarsimAndCarctlHelpFitEightyColumns) {
    struct Case {
        std::string command;
        std::vector<std::string> phrases;  // long descriptions, which must read whole
    } cases[] = {
        {std::string(CARSIM_PATH) + " --help",
         {"keep the settings EEPROM in FILE (created erased when missing; rewritten whole, atomically, after every "
          "write cycle, keeping its mode; a link: its target, resolved at start)",
          "is linked to a new pseudo-terminal, whose path is printed as the line 'link: PATH'",
          "object ahead of the ultrasonic module at MM millimetres"}},
        {std::string(CARSIM_PATH) + " --bare --help", {}},
        {std::string(CARCTL_PATH) + " --help",
         {"line rate: 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400 (the car uses 9600)",
          "drive interactively: w/a/s/d or arrows, space stops, l light, + and - speed, q quits"}},
        {std::string(CARCTL_PATH) + " listen --help", {"stop after this many frames (default: until Ctrl-C)"}},
    };
    for (const auto& c : cases) {
        const Output r = run(c.command);
        EXPECT_EQ(r.status, 0) << c.command << ":\n" << r.out;
        std::istringstream lines(r.out);
        int n = 0;
        for (std::string line; std::getline(lines, line); ++n)
            EXPECT_LE(line.size(), 80u) << c.command << ", line " << n + 1 << ": " << line;
        // Without this, empty output would pass the width check, as the loop would have no line to
        // look at.
        EXPECT_GT(n, 5) << c.command;
        for (const auto& p : c.phrases) EXPECT_NE(collapsed(r.out).find(p), std::string::npos) << c.command << ": " << p;
    }
}

}  // namespace
