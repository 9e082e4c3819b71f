// The quick start's session, run on the built tree: each command listed with its own effect,
// in car time, although the buffered build takes a frame's bytes one per pass of its main
// loop (seconds later): nothing of one command may show on the line of the next.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Row {
    std::string command;  // empty on a line that continues the row above (a report)
    double sent = 0;
    double effect = 0;
    std::string what;
};

TEST(Demo, EachCommandIsListedWithItsOwnEffect) {
    const std::string cmd = std::string("DEMO_BUILD=0 DEMO_BIN='") + DEMO_BIN + "' '" + DEMO_SCRIPT + "' 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    ASSERT_TRUE(p);
    std::string out;
    std::array<char, 4096> buf;
    for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p.get())) > 0;) out.append(buf.data(), n);
    ASSERT_EQ(::pclose(p.release()), 0) << out;

    const std::regex command_row(R"(^   (\S.*?) +([0-9.]+) s +([0-9.]+) s (.*)$)");
    const std::regex report_row(R"(^ {20,}([0-9.]+) s (.*)$)");
    std::vector<Row> rows;
    std::istringstream lines(out);
    int count = 0;
    for (std::string line; std::getline(lines, line); ++count) {
        std::smatch m;
        if (std::regex_match(line, m, command_row))
            rows.push_back({m[1], std::stod(m[2]), std::stod(m[3]), m[4]});
        else if (std::regex_match(line, m, report_row))
            rows.push_back({"", 0, std::stod(m[1]), m[2]});
    }
    EXPECT_LT(count, 30) << "the quick start says what happened in a screenful:\n" << out;

    struct Expect {
        const char* command;
        const char* effect;
    } expect[] = {
        {"forward", "motors A forward, "},
        {"right", "motors A backward"},
        {"servo 1 45", "servo1 angle 45"},
        {"stop", "motors A stopped, "},
        {"mode climate", "firmware mode 6"},
        {"", "humidity 45 %RH"},
        {"", "temperature 23 C"},
        {"mode distance", "firmware mode 5"},
        {"", "distance "},
        {"mode none", "firmware mode 0"},
        {"light off", "light off"},
        {"light on", "light on"},
        {"servo 2 120", "servo2 angle 120"},
    };
    ASSERT_EQ(rows.size(), std::size(expect)) << out;
    double last = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].command + " | " + rows[i].what);
        EXPECT_EQ(rows[i].command, expect[i].command);
        EXPECT_NE(rows[i].what.find(expect[i].effect), std::string::npos);
        if (!rows[i].command.empty()) {
            // Sent after everything listed before it had happened, and acting after it was sent.
            EXPECT_GT(rows[i].sent, last);
            EXPECT_GT(rows[i].effect, rows[i].sent);
        } else {
            EXPECT_GT(rows[i].effect, last);  // a report follows what it belongs to
        }
        last = rows[i].effect;
    }
}

}  // namespace
