// carsim's terminal view: the status laid out to the terminal's width, the block redrawn in
// place, and the line being typed kept through the refreshes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/console.hpp"

namespace {

using carsim::fit_fields;
using carsim::LineEditor;
using carsim::StatusBlock;
using carsim::StatusField;

// The buffered build in mode none, every input shown: over two lines of 80 columns in its
// full form, within them in its brief form.
const std::vector<StatusField> kStatus = {
    "41.25 s", "A fwd 100%", "B fwd 100%", "servo 1:48 2:48 3:48 4:48 7:86 8:48",
    {"light on (DHT11 pull-up)", "light on"}, "dist 1000 mm", "mode 0", "ir nc", "line nc nc", "track nc nc",
    "dht 45% 23C"};

std::string joined(const std::vector<std::string>& parts) {
    std::string s;
    for (const auto& p : parts) s += (s.empty() ? "" : "  ") + p;
    return s;
}

TEST(CarsimStatus, FitsTheTerminalWidthWithNothingCutAway) {
    std::vector<std::string> full, brief;
    for (const auto& f : kStatus) {
        full.push_back(f.text);
        brief.push_back(f.brief.empty() ? f.text : f.brief);
    }
    struct Case {
        int width;
        std::size_t lines;
        const std::vector<std::string>& shows;
    } cases[] = {
        {80, 2, brief},   // the full form would take three lines
        {100, 2, full},
        {200, 1, full},
        {0, 1, full},     // width unknown: one line
        {50, 4, brief},   // narrower still: more lines rather than fields lost
    };
    for (const auto& c : cases) {
        const auto lines = fit_fields(kStatus, c.width);
        EXPECT_EQ(lines.size(), c.lines) << c.width;
        for (const auto& l : lines) {
            if (c.width) {
                EXPECT_LT(l.size(), std::size_t(c.width)) << c.width << ": '" << l << "'";
            }
        }
        // Every field whole, in order: the mode and the inputs at the end are not lost.
        EXPECT_EQ(joined(lines), joined(c.shows)) << c.width;
    }
    // A field wider than the terminal is cut rather than wrapped by the terminal.
    EXPECT_EQ(fit_fields({"12345678901234567890"}, 10), std::vector<std::string>{"123456789"});
}

TEST(CarsimStatus, TheBlockIsRedrawnInPlaceWithTheTypedLineUnderIt) {
    StatusBlock b;
    const std::string typed = "distance 35";
    // First drawing: nothing to take down.
    EXPECT_EQ(b.draw({"line one", "line two"}, &typed, 80), "line one\nline two\n> distance 35");
    // Redrawing goes back up to the block's first line (two lines above the prompt) and
    // erases to the end of the screen first.
    EXPECT_EQ(b.draw({"one line"}, &typed, 80), "\r\033[2A\033[Jone line\n> distance 35");
    // Clearing for a message leaves the cursor where the block began.
    EXPECT_EQ(b.clear(), "\r\033[1A\033[J");
    EXPECT_EQ(b.clear(), "");
    EXPECT_EQ(b.draw({"status"}, nullptr, 80), "status");
    EXPECT_EQ(b.draw({"status"}, nullptr, 80), "\r\033[Jstatus");
    // A typed line longer than the terminal shows its end, where the cursor is.
    const std::string longer = "dht 45 23 " + std::string(30, 'x') + "END";
    const std::string shown = b.draw({"s"}, &longer, 20);
    EXPECT_EQ(shown.substr(shown.rfind('\n') + 1), "> " + std::string(14, 'x') + "END");
}

TEST(CarsimStatus, TheLineEditorTakesKeysAsATerminalWould) {
    struct Case {
        const char* name;
        std::string keys;
        std::vector<std::string> lines;
        std::string left;
    } cases[] = {
        {"two lines, CR or LF", "ir blocked\rdistance 3", {"ir blocked"}, "distance 3"},
        {"backspace and DEL", "distx\x7f\x08nce 5\n", {"disnce 5"}, ""},
        {"backspace takes a whole UTF-8 character", "35 \xc2\xb0\x7f" "C", {}, "35 C"},
        {"Ctrl-U clears, Ctrl-W takes a word", "quit\x15ir clear  \x17nc", {}, "ir nc"},
        {"arrow keys are ignored", "ir \x1b[D\x1b[1;5Cclear\x1bOA\n", {"ir clear"}, ""},
        {"tab is a space, other controls nothing", "line\t0\x01 1\n", {"line 0 1"}, ""},
    };
    for (const auto& c : cases) {
        LineEditor e;
        EXPECT_EQ(e.feed(c.keys.data(), c.keys.size()), c.lines) << c.name;
        EXPECT_EQ(e.typed(), c.left) << c.name;
        EXPECT_FALSE(e.ended()) << c.name;
    }
    LineEditor e;
    e.feed("ab\x04", 3);  // Ctrl-D with text typed: nothing
    EXPECT_FALSE(e.ended());
    e.feed("\x15\x04", 2);  // on an empty line: the end of the input
    EXPECT_TRUE(e.ended());
}

}  // namespace
