// carsim in car time: `at` commands on standard input, and scenario files with their
// expectations, failure reports, JUnit output and the handling of bad files. The scenarios
// here start from reset, where the car firmware is still in its start-up wait, so that they
// run in a moment; the example scenarios (each a test of its own) run on booted cars.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/carsim_child.hpp"

using namespace carsimtest;
using childproc::has;
using childproc::Result;
using childproc::slurp;

namespace {

std::string write(const std::string& name, const std::string& text) {
    const std::string path = temp(name);
    std::ofstream(path) << text;
    return path;
}

// The log's records of one device as "t change" strings.
std::vector<std::string> log_of(const std::string& log, const std::string& device) {
    std::vector<std::string> v;
    std::istringstream in(slurp(log));
    const std::regex re("\\{\"t\":([0-9.]+),\"device\":\"" + device + "\",\"change\":\"([^\"]*)\"\\}");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, re)) v.push_back(m[1].str() + " " + m[2].str());
    }
    return v;
}

}  // namespace

// Commands queued with `at` run when the car's clock reaches their time, whatever order they
// came in, and every change they make reaches the log with that time.
TEST(CarsimCarTime, AtCommandsRunAtTheirCarTimeAndReachTheLog) {
    const std::string log = temp("at.jsonl");
    const Result r = run({"--fast", "--for", "5", "--log", log, "--set", "at 0.05 distance 420", kTarvik},
                         "at 0.3 quit\n"
                         "at 0.25 dht 61 19\n"
                         "at 0.2 dht silent\n"
                         "at 0.1 distance 300\n"
                         "at 0.1 distance none\n"
                         "at 0.15 eeprom absent\n"
                         "at soon ir blocked\n"
                         "at 0.12\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "at: 'soon' is not a car time")) << r.out;
    EXPECT_TRUE(has(r.out, "usage: at SECONDS COMMAND")) << r.out;
    EXPECT_TRUE(has(r.out, "    0.100000  set: distance 300 mm")) << "printed with the car time: " << r.out;
    EXPECT_TRUE(has(r.out, "stopped at 0.300")) << "the queued quit ends the run: " << r.out;

    // Two commands for one time in the order given; the time exact to the instruction.
    const std::vector<std::string> us = log_of(log, "ultrasonic");
    ASSERT_EQ(us.size(), 3u) << slurp(log);
    EXPECT_TRUE(us[0].starts_with("0.050000") && us[0].ends_with("distance 420 mm")) << us[0];
    EXPECT_TRUE(us[1].starts_with("0.100000") && us[1].ends_with("distance 300 mm")) << us[1];
    EXPECT_TRUE(us[2].starts_with("0.100000") && us[2].ends_with("distance: nothing in range")) << us[2];
    const std::vector<std::string> dht = log_of(log, "dht11");
    ASSERT_EQ(dht.size(), 2u) << slurp(log);
    EXPECT_TRUE(dht[0].starts_with("0.200000") && dht[0].ends_with("fault: silent")) << dht[0];
    EXPECT_TRUE(dht[1].starts_with("0.250000") && dht[1].ends_with("reading 61 % 19 C")) << dht[1];
    const std::vector<std::string> ee = log_of(log, "eeprom");
    ASSERT_FALSE(ee.empty());
    EXPECT_TRUE(ee.back().starts_with("0.150000") && ee.back().ends_with("fault: absent")) << ee.back();

    // A setting that changes nothing is not a change.
    const std::string quiet = temp("same.jsonl");
    ASSERT_EQ(run({"--fast", "--for", "0.02", "--log", quiet, kPemrod}, "distance 1000\n").code, 0);
    EXPECT_TRUE(log_of(quiet, "ultrasonic").empty()) << slurp(quiet);

    // A time already passed is refused, not applied late.
    const Result late = run({"--fast", "--for", "0.3", kPemrod}, "at 0.2 quit\n");
    const Result past = run({"--fast", "--for", "0.05", "--set", "at 0.02 ir blocked", kPemrod},
                            "at 0.03 at 0.01 ir clear\n");
    EXPECT_TRUE(has(late.out, "stopped at 0.200")) << late.out;
    EXPECT_TRUE(has(past.out, "at 0.010000 s: that car time has passed")) << past.out;
    EXPECT_TRUE(has(past.out, "0.020000  set: ir 0")) << past.out;
}

TEST(CarsimScenario, ExpectationsHoldOrFailWithAReport) {
    const std::string file = write("mixed.yaml",
                                   "name: mixed\n"
                                   "start: reset\n"
                                   "steps:\n"
                                   "  - at: 0.5\n"
                                   "    command: ir blocked\n"
                                   "  - expect: {device: infrared, change: low, within: 0.001}\n"
                                   "  - expect: {pin: PC1, level: low, within: 0.001}\n"
                                   "  - after: 0.25\n"
                                   "    command: distance 35cm\n"
                                   "  - expect: {device: ultrasonic, pattern: '^distance 3[0-9]{2} mm$', within: 0.1}\n"
                                   "  - expect: {device: infrared, change: high, within: 0.2}\n"  // wrong: it stays low
                                   "  - expect: {no_event: ultrasonic, for: 0.1}\n"
                                   "  - command: distance 500\n"
                                   "  - expect: {no_event: ultrasonic, for: 0.1}\n"  // wrong: it changed
                                   "  - expect: {frame: 'FF 03 00 ?? FF', within: 0.05}\n"  // wrong: the car is waiting
                                   "  - expect: {pin: PC6, duty: 0.5, within: 0.05}\n");  // wrong: no PWM yet
    const std::string junit = temp("mixed.xml"), log = temp("mixed.jsonl");
    const Result r = run({"--scenario", file, "--junit", junit, "--log", log, kPemrod});
    EXPECT_EQ(r.code, 1) << r.out << r.err;

    // The passing ones, at the car times the steps give.
    EXPECT_TRUE(has(r.out, "ok      line 6: infrared \"low\" within 0.001 s (at 0.500000 s)")) << r.out;
    EXPECT_TRUE(has(r.out, "ok      line 10: ultrasonic change matching")) << r.out;
    EXPECT_TRUE(has(r.out, "(at 0.750000 s)")) << "after: counts from the step before: " << r.out;
    // Each failure: where in the file, what was expected, what was seen instead, and when.
    for (const char* s : {
             "mixed.yaml:11: infrared \"high\" within 0.2 s\n"
             "  expected: infrared \"high\" from 0.750000 s to 0.950000 s\n"
             "  seen:     no event of infrared\n"
             "  at car time 0.950000 s\n",
             "mixed.yaml:14: no event of ultrasonic for 0.1 s\n"
             "  expected: no event of ultrasonic from 1.050000 s to 1.150000 s\n"
             "  seen:     ultrasonic \"distance 500 mm\" at 1.050000 s\n",
             "mixed.yaml:15: frame FF 03 00 ?? FF within 0.05 s\n  expected: a frame FF 03 00 ?? FF from the car",
             "  seen:     no frame from the car\n",
             "mixed.yaml:16: PC6 duty 50% within 0.05 s\n",
             "  seen:     PC6 held low, no edge\n",
             "scenario mixed: 4 of 8 failed",
         })
        EXPECT_TRUE(has(r.out, s)) << s << "\nin:\n" << r.out;
    EXPECT_TRUE(has(slurp(log), "\"device\":\"infrared\"")) << "the events reach --log too";

    const std::string xml = slurp(junit);
    EXPECT_TRUE(has(xml, "<testsuite name=\"mixed\" tests=\"8\" failures=\"4\"")) << xml;
    EXPECT_TRUE(has(xml, "name=\"line 6: infrared &quot;low&quot; within 0.001 s\"")) << xml;
    EXPECT_TRUE(has(xml, "<failure message=\"expected infrared &quot;high&quot; from 0.750000 s to 0.950000 s\">"))
        << xml;
    EXPECT_TRUE(xml.ends_with("</testsuite>\n</testsuites>\n")) << xml;

    // All held: status 0.
    const std::string good = write("good.yaml",
                                   "start: reset\nsteps:\n  - command: line 1 0\n"
                                   "  - expect: {device: line1, change: low, within: 0.01}\n");
    const Result g = run({"--scenario", good, kPemrod});
    EXPECT_EQ(g.code, 0) << g.out << g.err;
    EXPECT_TRUE(has(g.out, "scenario good: all 1 expectations held")) << g.out;
}

// A bad file: its name, the line and what is wrong, the status for bad input, no car run.
TEST(CarsimScenario, BadFilesNameTheLineAndAreRefused) {
    struct Case {
        std::string text;
        int line;
        std::string message;
    };
    const Case cases[] = {
        {"steps:\n  - at: 1\n    sned: [1, 2, 3]\n", 3, "unknown key 'sned' in a step"},
        {"steps:\n  - expect: {device: motors, change: x, whithin: 1}\n", 2, "unknown key 'whithin'"},
        {"steps:\n  - expect: {device: motors, change: x}\n", 2, "needs 'within: SECONDS'"},
        {"steps:\n  - command: ir blocked\n  - expect: {pin: PC1, level: low, within: soon}\n", 3,
         "'within' is not a car time"},
        {"steps:\n  - after: -1\n", 2, "'after' is not a car time"},
        {"steps:\n\n  - frame: [1, 2]\n", 3, "three payload bytes"},
        {"steps:\n  - frame: [1, 300, 2]\n", 2, "not a number from 0 to 255"},
        {"steps:\n  - frame: [0, 0xFF, 0]\n", 2, "cannot hold 0xFF"},
        {"steps:\n  - bytes: zero\n", 2, "'bytes' is not a list"},
        {"steps:\n  - expect: {frame: 'FF 03 GG 00 FF', within: 1}\n", 2, "'GG' in 'frame'"},
        {"steps:\n  - expect: {frame: [0xFF, 3], within: 1}\n", 2, "has 2 bytes"},
        {"steps:\n  - expect: {device: light, pattern: '(on', within: 1}\n", 2, "not a regular expression"},
        {"steps:\n  - expect: {pin: PZ9, level: high, within: 1}\n", 2, "'PZ9' is not a pin name"},
        {"steps:\n  - expect: {pin: PA0, duty: 60, within: 1}\n", 2, "fraction from 0 to 1"},
        {"steps:\n  - expect: {pin: PA0, level: middle, within: 1}\n", 2, "not high or low"},
        {"steps:\n  - expect: {no_event: motors}\n", 2, "needs 'for: SECONDS'"},
        {"steps:\n  - expect: {pose: [1], radius: 5, within: 1}\n", 2, "'pose' is a point [X, Y]"},
        {"steps:\n  - expect: {pose: [1, 2], within: 1}\n", 2, "needs 'radius: MM'"},
        {"steps:\n  - expect: {pose: [1, 2], radius: 0, within: 1}\n", 2, "'radius' is above 0"},
        {"steps:\n  - expect: {no_collision: soon}\n", 2, "'no_collision' is not a car time"},
        {"pose: [1, 2, 3]\nsteps:\n  - at: 1\n", 1, "'pose' goes with 'world'"},
        {"world: empty\npose: [1, 2]\nsteps:\n  - at: 1\n", 2, "'pose' is [X, Y, HEADING]"},
        {"steps:\n  - at: 1\n    after: 2\n", 2, "not both"},
        {"steps:\n  - at: 1\n    command: ir blocked\n    frame: [0, 1, 0]\n", 2, "a step does one thing"},
        {"steps:\n  - command: quit\n", 2, "'quit' is not a command a scenario step gives"},
        {"steps:\n  - {}\n", 2, "needs 'at' or 'after'"},
        {"start: sideways\nsteps:\n  - at: 1\n", 1, "'start' is boot or reset"},
        {"start: reset\nstate: a.state\nsteps:\n  - at: 1\n", 2, "give 'start' or 'state', not both"},
        {"steps:\n  - at: 1\n    save: ''\n", 3, "'save' needs a file name"},
        {"steps:\n  - save: a.state\n    command: ir blocked\n", 2, "a step does one thing"},
        {"name: x\nsteps: none\n", 2, "'steps' is not a list"},
        {"name: x\nsteps: []\n", 2, "'steps' is empty"},
        {"nmae: x\nsteps:\n  - at: 1\n", 1, "unknown key 'nmae' in the scenario"},
        {"name: x\n", 1, "needs 'steps'"},
        {"steps:\n  - at: 1\n  at: 2\n", 3, "not YAML"},
        {"steps: [\n", 2, "not YAML"},
        {"- at: 1\n", 1, "a scenario is a map"},
        {"", 1, "a scenario is a map"},
        {"steps:\n  - at: [1, 2]\n", 2, "'at' is not a car time"},
        {"steps:\n  - at:\n    command: ir blocked\n", 2, "'at' is not a car time"},
    };
    int i = 0;
    for (const Case& c : cases) {
        const std::string file = write("bad" + std::to_string(++i) + ".yaml", c.text);
        SCOPED_TRACE(c.text);
        const Result r = run({"--scenario", file, kPemrod});
        EXPECT_EQ(r.code, 64) << r.out << r.err;
        EXPECT_TRUE(has(r.err, file + ":" + std::to_string(c.line) + ": ")) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_FALSE(has(r.out, "scenario ")) << "nothing runs: " << r.out;
    }

    // A command the car does not know is found when its step comes.
    const std::string warp = write("warp.yaml", "start: reset\nsteps:\n  - at: 0.01\n    command: warp 9\n");
    const Result w = run({"--scenario", warp, kPemrod});
    EXPECT_EQ(w.code, 64);
    EXPECT_TRUE(has(w.err, "warp.yaml:3: command 'warp 9': unknown command 'warp'")) << w.err;
    // No file, no image, --junit alone.
    EXPECT_EQ(run({"--scenario", temp("missing.yaml"), kPemrod}).code, 64);
    const Result noimg = run({"--scenario", write("noimg.yaml", "steps:\n  - at: 1\n")});
    EXPECT_EQ(noimg.code, 64);
    EXPECT_TRUE(has(noimg.err, "image: in the scenario")) << noimg.err;
    EXPECT_EQ(run({"--junit", temp("x.xml"), kPemrod}).code, 64);
}

// In a world: where the car is, and that it hits nothing; a failure says how close it came.
TEST(CarsimScenario, PoseAndCollisionExpectationsInAWorld) {
    const std::string file = write("pose.yaml",
                                   "world: empty\n"
                                   "pose: [1000, 1000, 90]\n"
                                   "start: reset\n"
                                   "steps:\n"
                                   "  - expect: {pose: [1000, 1005], radius: 10, within: 0.01}\n"
                                   "  - expect: {pose: [3000, 1000], radius: 10, within: 0.01}\n"  // wrong: it stands
                                   "  - expect: {no_collision: 0.01}\n");
    const Result r = run({"--scenario", file, kPemrod});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "ok      line 5: pose within 10 mm of 1000,1005 within 0.01 s")) << r.out;
    EXPECT_TRUE(has(r.out, "pose.yaml:6: pose within 10 mm of 3000,1000 within 0.01 s\n"
                           "  expected: the car within 10 mm of 3000,1000 from")) << r.out;
    EXPECT_TRUE(has(r.out, "  seen:     at best 2000 mm from it")) << r.out;
    EXPECT_TRUE(has(r.out, "ok      line 7: no event of car matching /^collision with/ for 0.01 s")) << r.out;
    // --pose on the command line wins over the scenario's.
    const Result moved = run({"--scenario", file, "--pose", "3000,1000,0", kPemrod});
    EXPECT_TRUE(has(moved.out, "scenario pose: 1 of 3 failed")) << moved.out;
    // Without a world there is no pose to expect.
    const std::string bare = write("bare.yaml", "start: reset\nsteps:\n  - expect: {pose: [0, 0], radius: 1, within: 0.01}\n");
    const Result b = run({"--scenario", bare, kPemrod});
    EXPECT_EQ(b.code, 1);
    EXPECT_TRUE(has(b.out, "the car is in no world")) << b.out;
}

// A scenario saves the car where a step says, and another starts from that file: the second
// goes on from the first's time, with what was set before the save still set.
TEST(CarsimScenario, SavesStateAndStartsFromIt) {
    write("first.yaml",
          "start: reset\n"
          "steps:\n"
          "  - at: 0.01\n"
          "    command: ir blocked\n"
          "  - at: 0.02\n"
          "    save: saved/mid.state\n");
    ::mkdir(temp("saved").c_str(), 0755);
    const std::string second = write("second.yaml",
                                     "state: saved/mid.state\n"
                                     "steps:\n"
                                     "  - expect: {pin: PC1, level: low, within: 0.0001}\n"
                                     "  - at: 0.025\n"
                                     "    command: ir clear\n"
                                     "  - expect: {pin: PC1, level: high, within: 0.0001}\n");
    const Result a = run({"--scenario", temp("first.yaml"), kPemrod});
    ASSERT_EQ(a.code, 0) << a.out << a.err;
    EXPECT_TRUE(has(a.out, "state saved to " + temp("saved/mid.state"))) << a.out;
    const Result b = run({"--scenario", second, "--log", temp("second.jsonl"), kPemrod});
    EXPECT_EQ(b.code, 0) << b.out << b.err;
    const std::vector<std::string> ir = log_of(temp("second.jsonl"), "infrared");
    ASSERT_EQ(ir.size(), 1u) << "only the change after the save: " << slurp(temp("second.jsonl"));
    EXPECT_TRUE(ir[0].starts_with("0.025")) << ir[0];
    // The state of another image, and a state that is not there, are refused before anything runs.
    const Result other = run({"--scenario", second, kTarvik});
    EXPECT_EQ(other.code, 74) << other.err;
    EXPECT_TRUE(has(other.err, "another image")) << other.err;
    const Result missing = run({"--scenario", write("third.yaml", "state: nowhere.state\nsteps:\n  - at: 1\n"), kPemrod});
    EXPECT_EQ(missing.code, 74) << missing.err;
    EXPECT_TRUE(has(missing.err, "nowhere.state")) << missing.err;
}
