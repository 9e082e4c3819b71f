/*
 * Reads a scenario from YAML into a list of steps, plays them against a car in simulated time and
 * reports what held. load and parse go through a Reader, which turns a mistake in the file into a
 * FormatError with path and line. run hands the result to a Runner, which sends the stimuli and
 * watches events, frames, pin edges or the pose until an expectation is met or its time is up.
 * Steps run in file order, and the time one step ends at is where the next one counts from.
 * failure_text and junit_xml then print the Report.
 */
#include "scenario.hpp"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>

#include "car_commands.hpp"
#include "chip/soc.hpp"
#include "trace/edge_recorder.hpp"

namespace carsim::scenario {

namespace {

// ---------------------------------------------------------------- reading

class Reader {
public:
    explicit Reader(std::string path) : path_(std::move(path)) {}

    // Marks count lines from 0 and messages from 1: a node on the third line of the file has mark
    // 2 and is reported as path:3. It throws and never returns, so callers go on without an else.
    [[noreturn]] void fail(const YAML::Node& at, const std::string& what) const {
        // A missing value has no place of its own; the nearest one known is kept.
        const int line = at.IsNull() || at.Mark().is_null() ? last_line_ : at.Mark().line + 1;
        fail_line(line, what);
    }
    // read_step calls this first, so a complaint about a value without a place of its own points
    // at the step that holds it.
    void near(const YAML::Node& n) {
        if (!n.Mark().is_null()) last_line_ = n.Mark().line + 1;
    }
    [[noreturn]] void fail_line(int line, const std::string& what) const {
        throw FormatError(path_ + ":" + std::to_string(line) + ": " + what);
    }

    // The keys of a map, each one of `allowed`.
    void only_keys(const YAML::Node& map, const std::string& where, std::initializer_list<const char*> allowed) const {
        if (!map.IsMap()) fail(map, where + " is not a map of keys and values");
        // The YAML library lets a repeated key through and a lookup then finds just one of the
        // two, so duplicates have to be caught here.
        std::set<std::string> seen;
        for (const auto& kv : map) {
            if (!kv.first.IsScalar()) fail(kv.first, "a key in " + where + " is not a word");
            const std::string k = kv.first.Scalar();
            if (!seen.insert(k).second) fail(kv.first, "'" + k + "' is given twice in " + where);
            bool ok = false;
            for (const char* a : allowed) ok = ok || k == a;
            if (!ok) {
                std::string list;
                for (const char* a : allowed) list += std::string(list.empty() ? "" : ", ") + a;
                fail(kv.first, "unknown key '" + k + "' in " + where + " (known: " + list + ")");
            }
        }
    }
    std::string text(const YAML::Node& n, const std::string& key) const {
        if (!n.IsScalar()) fail(n, "'" + key + "' is not a single value");
        return n.Scalar();
    }
    double number(const YAML::Node& n, const std::string& key) const {
        // Left unset on purpose: it is read only when the parse accepted the text, as fail does
        // not return.
        double v;
        if (!n.IsScalar() || !parse_real(n.Scalar(), v)) fail(n, "'" + key + "' is not a number");
        return v;
    }
    sim::Duration seconds(const YAML::Node& n, const std::string& key) const {
        double v;
        if (!n.IsScalar() || !parse_seconds(n.Scalar(), v))
            fail(n, "'" + key + "' is not a car time in seconds (a number from 0)");
        return sim::Duration::from_seconds(v);
    }
    std::uint8_t byte(const YAML::Node& n, const std::string& key) const {
        std::uint8_t v;
        if (!n.IsScalar() || !parse_byte_value(n.Scalar(), v))
            fail(n, "a byte in '" + key + "' is not a number from 0 to 255 (or 0x00 to 0xFF)");
        return v;
    }
    std::vector<std::uint8_t> bytes(const YAML::Node& n, const std::string& key) const {
        if (!n.IsSequence()) fail(n, "'" + key + "' is not a list of bytes");
        std::vector<std::uint8_t> v;
        for (const auto& b : n) v.push_back(byte(b, key));
        return v;
    }
    // Five bytes, each a value or ?? (any byte): "FF 05 ?? ?? FF" or a list.
    std::vector<BytePattern> frame_pattern(const YAML::Node& n) const {
        std::vector<std::string> items;
        if (n.IsScalar()) {
            std::istringstream in(n.Scalar());
            for (std::string w; in >> w;) items.push_back(w);
        } else if (n.IsSequence()) {
            for (const auto& b : n) items.push_back(text(b, "frame"));
        } else {
            fail(n, "'frame' is not five bytes");
        }
        // expect compares entries 0 to 4 of the pattern without looking at its size, so exactly
        // five must leave here.
        if (items.size() != 5) fail(n, "'frame' has " + std::to_string(items.size()) + " bytes; a frame has five");
        std::vector<BytePattern> v;
        for (const std::string& w : items) {
            // An entry without a value matches any byte.
            if (w == "??" || w == "?" || w == "*") {
                v.push_back({});
                continue;
            }
            // In the string form 10 is read as 0x10, sixteen; as an entry of a list it goes to the
            // parser without the prefix and is ten.
            std::uint8_t b;
            // In the string form the bytes are hexadecimal, as carctl and the log show them.
            const bool ok = n.IsScalar() ? parse_byte_value("0x" + (w.starts_with("0x") ? w.substr(2) : w), b)
                                         : parse_byte_value(w, b);
            if (!ok) fail(n, "'" + w + "' in 'frame' is not a byte or ??");
            v.push_back({b});
        }
        return v;
    }
    // Compares the text as written, so 'High' or 'yes' is refused. A list or a map becomes the
    // empty string and ends in the same message.
    int level(const YAML::Node& n) const {
        const std::string s = n.IsScalar() ? n.Scalar() : "";
        if (s == "1" || s == "high" || s == "true") return 1;
        if (s == "0" || s == "low" || s == "false") return 0;
        fail(n, "'level' is not high or low (1 or 0)");
    }

private:
    std::string path_;
    int last_line_ = 1;
};

// Keeps the final slash, so a relative name can be appended directly: "runs/turn.yaml" gives
// "runs/". A path without a slash gives "", which leaves the name relative to the working
// directory.
std::string folder_of(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "" : path.substr(0, slash + 1);
}

// Cuts the folder and the last extension: "runs/turn.v2.yaml" gives "turn.v2". A dot in first
// place is kept, so ".yaml" stays as it is and the name does not end up empty.
std::string stem_of(const std::string& path) {
    std::string s = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (const auto dot = s.rfind('.'); dot != std::string::npos && dot > 0) s.resize(dot);
    return s;
}

// Builds one Step and checks it as far as the file alone allows. parse reads all the steps before
// anything runs, so a mistake in the last one shows before the car has moved. Whether a command's
// arguments make sense is only found out when act applies it.
Step read_step(Reader& rd, const YAML::Node& node) {
    rd.near(node);
    Step st;
    st.line = node.Mark().line + 1;
    rd.only_keys(node, "a step", {"at", "after", "frame", "bytes", "command", "save", "expect"});
    if (node["at"] && node["after"]) rd.fail(node, "a step has 'at' or 'after', not both");
    if (node["at"]) st.when = Step::When::At, st.offset = rd.seconds(node["at"], "at");
    if (node["after"]) st.when = Step::When::After, st.offset = rd.seconds(node["after"], "after");

    int what = 0;
    // Counts the actions given, so that two in one step are refused rather than one being silently
    // preferred by the order of the tests below.
    for (const char* k : {"frame", "bytes", "command", "save", "expect"}) what += node[k] ? 1 : 0;
    if (what > 1) rd.fail(node, "a step does one thing: frame, bytes, command, save or expect");
    if (what == 0) {
        if (st.when == Step::When::Follow)
            rd.fail(node, "a step needs 'at' or 'after', and one of frame, bytes, command, save, expect");
        // A time without an action is a wait: the Runner moves the car to that time and act then
        // does nothing. Without a time it would have no effect, hence the refusal above.
        st.kind = Step::Kind::Wait;
        return st;
    }
    if (node["frame"]) {
        st.kind = Step::Kind::Frame;
        st.bytes = rd.bytes(node["frame"], "frame");
        // act and describe index the three bytes without a check and rely on this one.
        if (st.bytes.size() != 3)
            rd.fail(node["frame"], "'frame' takes the three payload bytes (type, command, value); for other "
                                   "bytes use 'bytes'");
        // The receiver would take an 0xFF inside the payload for the edge of a frame. A broken
        // frame can still be sent with 'bytes', which has no such limit.
        for (std::uint8_t b : st.bytes)
            if (b == 0xFF) rd.fail(node["frame"], "a frame's payload cannot hold 0xFF (the delimiter)");
    } else if (node["bytes"]) {
        st.kind = Step::Kind::Bytes;
        st.bytes = rd.bytes(node["bytes"], "bytes");
        if (st.bytes.empty()) rd.fail(node["bytes"], "'bytes' is empty");
    } else if (node["command"]) {
        st.kind = Step::Kind::Command;
        st.text = rd.text(node["command"], "command");
        // Only the first word is judged here, so 'at 5 ...' is refused at once while the words
        // after it are left to apply_command.
        std::istringstream in(st.text);
        std::string first;
        in >> first;
        if (first.empty() || first[0] == '#') rd.fail(node["command"], "'command' is empty");
        for (const char* c : {"quit", "exit", "help", "?", "status", "at"})
            if (first == c) rd.fail(node["command"], "'" + first + "' is not a command a scenario step gives");
    } else if (node["save"]) {
        st.kind = Step::Kind::SaveState;
        st.text = rd.text(node["save"], "save");
        if (st.text.empty()) rd.fail(node["save"], "'save' needs a file name");
    } else {
        const YAML::Node e = node["expect"];
        if (!e.IsMap()) rd.fail(e, "'expect' is not a map of keys and values");
        // Shared by the 'device' and 'no_event' forms. The expression is compiled while reading,
        // so a bad one is reported with its line and the Runner can use st.regex as it stands; an
        // empty st.regex means that no pattern was given.
        auto change_or_pattern = [&] {
            if (e["change"]) st.change = rd.text(e["change"], "change");
            if (e["pattern"]) {
                st.pattern = rd.text(e["pattern"], "pattern");
                try {
                    st.regex.emplace(st.pattern, std::regex::ECMAScript);
                } catch (const std::regex_error& x) {
                    rd.fail(e["pattern"], "'pattern' is not a regular expression: " + std::string(x.what()));
                }
            }
        };
        // The forms are tried in a fixed order and each calls only_keys with its own list. An
        // expectation that mixes two, such as 'device' with 'frame', therefore fails on the key
        // that the first matching form does not know.
        if (e["no_event"]) {
            rd.only_keys(e, "expect", {"no_event", "change", "pattern", "for"});
            st.kind = Step::Kind::ExpectQuiet;
            st.text = rd.text(e["no_event"], "no_event");
            if (e["change"] && e["pattern"]) rd.fail(e, "'no_event' takes 'change' or 'pattern', not both");
            change_or_pattern();
            if (!e["for"]) rd.fail(e, "'no_event' needs 'for: SECONDS'");
            // For a quiet spell `within` holds its length, not a limit. The early return skips the
            // demand for a 'within' key at the end.
            st.within = rd.seconds(e["for"], "for");
            return st;
        }
        if (e["no_collision"]) {
            // The car's collision events (carsim --world): none for the time given.
            rd.only_keys(e, "expect", {"no_collision"});
            st.kind = Step::Kind::ExpectQuiet;
            // Shorthand for a 'no_event' on the device "car" with this pattern, so the Runner
            // needs no case of its own for it. The ^ keeps out events that merely mention a
            // collision further on.
            st.text = "car";
            st.pattern = "^collision with";
            st.regex.emplace(st.pattern, std::regex::ECMAScript);
            st.within = rd.seconds(e["no_collision"], "no_collision");
            return st;
        }
        if (e["pose"]) {
            rd.only_keys(e, "expect", {"pose", "radius", "within"});
            st.kind = Step::Kind::ExpectPose;
            const YAML::Node p = e["pose"];
            if (!p.IsSequence() || p.size() != 2) rd.fail(p, "'pose' is a point [X, Y] in mm");
            st.x_mm = rd.number(p[0], "pose x");
            st.y_mm = rd.number(p[1], "pose y");
            if (!e["radius"]) rd.fail(e, "a pose expectation needs 'radius: MM'");
            st.radius_mm = rd.number(e["radius"], "radius");
            if (st.radius_mm <= 0) rd.fail(e["radius"], "'radius' is above 0");
        } else if (e["device"]) {
            rd.only_keys(e, "expect", {"device", "change", "pattern", "within"});
            st.kind = Step::Kind::ExpectEvent;
            st.text = rd.text(e["device"], "device");
            // Equal means both or neither, so this lets through exactly one of the two.
            if (bool(e["change"]) == bool(e["pattern"]))
                rd.fail(e, "an event expectation has 'change' (exact) or 'pattern' (a regular expression)");
            change_or_pattern();
        } else if (e["frame"]) {
            rd.only_keys(e, "expect", {"frame", "within"});
            st.kind = Step::Kind::ExpectFrame;
            st.frame = rd.frame_pattern(e["frame"]);
        } else if (e["pin"] && e["level"]) {
            // Has to be tested before the plain 'pin' branch, which takes whatever has a pin for a
            // duty or pulse measurement.
            rd.only_keys(e, "expect", {"pin", "level", "within"});
            st.kind = Step::Kind::ExpectPin;
            st.level = rd.level(e["level"]);
        } else if (e["pin"]) {
            rd.only_keys(e, "expect", {"pin", "duty", "pulse_us", "tolerance", "within"});
            st.kind = Step::Kind::ExpectPwm;
            if (bool(e["duty"]) == bool(e["pulse_us"])) rd.fail(e, "a pin expectation has 'level', 'duty' or 'pulse_us'");
            if (e["duty"]) {
                st.duty = rd.number(e["duty"], "duty");
                if (*st.duty < 0 || *st.duty > 1) rd.fail(e["duty"], "'duty' is a fraction from 0 to 1");
                // One percentage point either way: a duty of 0.25 accepts 0.24 to 0.26.
                st.tolerance = 0.01;
            } else {
                st.pulse_us = rd.number(e["pulse_us"], "pulse_us");
                if (*st.pulse_us <= 0) rd.fail(e["pulse_us"], "'pulse_us' is a width above 0");
                // One percent of the width, but at least 2 us: 1500 us gets 15 us, while 100 us
                // gets 2 us instead of 1. A 'tolerance' key replaces either default.
                st.tolerance = std::max(2.0, *st.pulse_us * 0.01);
            }
            if (e["tolerance"]) {
                st.tolerance = rd.number(e["tolerance"], "tolerance");
                if (st.tolerance < 0) rd.fail(e["tolerance"], "'tolerance' is not negative");
            }
        } else {
            rd.fail(e, "'expect' names one of: device (an event), frame, pin, pose, no_event, no_collision");
        }
        // Both pin forms leave their name to this check. expect parses the name again without
        // testing the result, so a bad one must not get past here.
        if (st.kind == Step::Kind::ExpectPin || st.kind == Step::Kind::ExpectPwm) {
            st.text = rd.text(e["pin"], "pin");
            if (sim::parse_net(st.text) < 0) rd.fail(e["pin"], "'" + st.text + "' is not a pin name (e.g. PC6)");
        }
        // There is no default limit: the Runner waits in car time, and the deadline is what ends a
        // wait for something that does not happen.
        if (!e["within"]) rd.fail(e, "an expectation needs 'within: SECONDS', its time limit");
        st.within = rd.seconds(e["within"], "within");
    }
    return st;
}

// ---------------------------------------------------------------- running

std::string secs(sim::Time t) {
    char b[32];
    std::snprintf(b, sizeof b, "%.6f s", t.seconds());
    return b;
}

std::string hex_frame(const sim::board::LinkFrame& f) {
    char b[24];
    std::snprintf(b, sizeof b, "FF %02X %02X %02X FF", f.type, f.command, f.value);
    return b;
}

std::string pattern_text(const std::vector<BytePattern>& p) {
    std::string s;
    char b[4];
    for (const auto& x : p) {
        if (!s.empty()) s += ' ';
        if (x.value) {
            std::snprintf(b, sizeof b, "%02X", *x.value);
            s += b;
        } else {
            s += "??";
        }
    }
    return s;
}

std::string number_text(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%g", v);
    return b;
}

// Empty when the step names neither a pattern nor a change, which is a 'no_event' that any event
// of the device breaks.
std::string filter_text(const Step& st) {
    if (st.regex) return " matching /" + st.pattern + "/";
    if (!st.change.empty()) return " \"" + st.change + "\"";
    return "";
}

// One event of the car, as the Runner's hook recorded it. `matched` marks an event that has met an
// expectation, so that a second, equal expectation needs an event of its own.
struct Seen {
    sim::Time t;
    std::string device, what;
    bool matched = false;
};

// Lists up to a few of what was seen, and how many more.
std::string some(const std::vector<std::string>& items, const std::string& none) {
    if (items.empty()) return none;
    std::string s;
    // Keeps a failure readable: of six items the first four are listed, followed by "; and 2
    // more".
    const std::size_t shown = std::min<std::size_t>(items.size(), 4);
    for (std::size_t i = 0; i < shown; ++i) s += (i ? "; " : "") + items[i];
    if (items.size() > shown) s += "; and " + std::to_string(items.size() - shown) + " more";
    return s;
}

// Plays one scenario on one car. It keeps references to the car, the scenario and the environment,
// so all three must outlive it.
class Runner {
public:
    Runner(sim::harness::Car& car, const Scenario& s, const Environment& env) : car_(car), s_(s), env_(env) {
        // The handler that was there before is kept and called first, so whoever listened to the
        // car still gets every event during the scenario.
        previous_ = car.on_event;
        car.on_event = [this](sim::harness::Car& c, const sim::harness::Event& e) {
            if (previous_) previous_(c, e);
            seen_.push_back({c.time_at(e.when), e.device, e.what});
        };
    }
    // The hook captures `this`, so it must not stay on the car once the Runner is gone. This also
    // covers the way out by a FormatError thrown from act.
    ~Runner() { car_.on_event = previous_; }

    // Goes through the steps with `base`, the car time at which the previous step ended. Each step
    // gets a start time, the car is run up to it, and then the step is either judged by expect or
    // carried out by act. An abort ends the loop, and the report made so far is still returned.
    // The report is moved out at the end, so a Runner is good for one run.
    Report run() {
        const auto host0 = std::chrono::steady_clock::now();
        if (s_.start == Scenario::Start::Boot && !car_.booted()) {
            try {
                car_.boot();
            } catch (const sim::harness::BootStopped&) {
                stop_at(0, "start-up");
            } catch (const std::exception& e) {
                abort_with(0, "start-up", e.what());
            }
        }
        // With base at 2 s, 'after: 0.5' starts at 2.5 s, 'at: 3' at 3 s after reset, and a step
        // without a time at 2 s.
        sim::Time base = car_.time();
        for (const Step& st : s_.steps) {
            if (report_.aborted) break;
            const auto t0 = std::chrono::steady_clock::now();
            sim::Time start = base;
            if (st.when == Step::When::At) start = sim::Time::reset() + st.offset;
            if (st.when == Step::When::After) start = base + st.offset;
            // An 'at' that has already gone by is recorded as a failure of its own. The step is
            // still carried out, from base, so the steps behind it meet the car in the state they
            // were written for.
            if (start < base) {
                Outcome o{st.line, st.describe(), false, "the step at " + secs(start),
                          "the scenario had reached " + secs(base) + " by then", base, 0};
                report_.outcomes.push_back(o);
                start = base;
            }
            // On false the outcome has already been recorded by run_to, so there is nothing to add
            // here.
            if (!run_to(start, st)) break;
            if (st.is_expectation()) {
                // A hit is dated by what was seen and not by the look that found it. An event at
                // 2.00003 s found by the look at 2.0001 s sets base to 2.00003 s, and a following
                // 'after' counts from the event itself.
                Outcome o = expect(st, start);
                // The car stopped (or was stopped) in the middle: that is the step's outcome.
                if (report_.aborted) break;
                // Host time from the start of the step, so it includes running the car up to the
                // step's start.
                o.host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
                if (env_.say)
                    env_.say(std::string(o.passed ? "ok      " : "FAILED  ") + "line " + std::to_string(st.line) + ": " +
                             o.title + (o.passed ? " (at " + secs(o.at) + ")" : ""));
                // A quiet spell ends when its time is up, whatever broke it.
                base = st.kind == Step::Kind::ExpectQuiet ? start + st.within : o.at;
                report_.outcomes.push_back(std::move(o));
            } else {
                act(st);
                // Should the action itself have moved the car on, the next step counts from there
                // and not from a time already past.
                base = std::max(start, car_.time());
            }
        }
        report_.end = car_.time();
        report_.host_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - host0).count();
        return std::move(report_);
    }

private:
    // An event, a frame or an edge carries its own time, so this spacing only delays when it is
    // noticed, not the time reported for it. A pose is sampled, so it is dated by the look.
    static constexpr sim::Duration kPoll = sim::Duration::us(100);  // car time between looks
    // Car time between looks for a stop asked from outside, in a long stretch of car time.
    static constexpr sim::Duration kStopLook = sim::Duration::ms(20);

    // Records the reason as a failed outcome, so an aborted run cannot count as passed. The flag
    // makes expect return early and ends the loop in run.
    void abort_with(int line, const std::string& title, const std::string& why) {
        report_.outcomes.push_back({line, title, false, "the car to run", why, car_.time(), 0});
        report_.aborted = true;
    }

    // Sets `stopped` on top of `aborted`, so that a run ended by the user can be told from one in
    // which the car gave up.
    void stop_at(int line, const std::string& title) {
        report_.outcomes.push_back({line, title, false, "the scenario to run to its end",
                                    "stopped from outside (SIGINT or SIGTERM) at " + secs(car_.time()), car_.time(), 0});
        report_.aborted = true;
        report_.stopped = true;
    }

    // Moves the car to t and returns true, or records why it could not and returns false. With a
    // stop hook, 50 ms of car time are covered in stretches of 20, 20 and 10 ms with a question
    // before each. A false from the car means that its core stopped, which ends the scenario.
    bool run_to(sim::Time t, const Step& st) {
        for (;;) {
            if (env_.stop_requested && env_.stop_requested()) {
                stop_at(st.line, st.describe());
                return false;
            }
            // In stretches, so that a stop is seen within a moment of host time; a run that
            // stops on the way goes on exactly as one that does not.
            const sim::Time to = env_.stop_requested ? std::min(t, car_.time() + kStopLook) : t;
            if (!car_.run_to(to)) break;
            if (to == t) return true;
        }
        abort_with(st.line, st.describe(), "the core stopped (" + car_.stop_reason() + ") at " + secs(car_.time()));
        return false;
    }

    void act(const Step& st) {
        switch (st.kind) {
        case Step::Kind::Frame: car_.send_frame(st.bytes[0], st.bytes[1], st.bytes[2]); break;
        case Step::Kind::Bytes: car_.send(st.bytes); break;
        case Step::Kind::Command: {
            const CommandResult r = apply_command(car_, st.text);
            // A refused command is a mistake in the scenario and not a failure of the car, so it
            // leaves as the same kind of error that parse throws, with the step's line.
            if (r.kind == CommandResult::Error)
                throw FormatError(s_.path + ":" + std::to_string(st.line) + ": command '" + st.text + "': " + r.message);
            break;
        }
        case Step::Kind::SaveState: {
            std::string path = st.text;
            // Relative to the scenario's folder, like the image and state files, so the result
            // does not depend on where carsim was started.
            if (!path.starts_with("/")) path = folder_of(s_.path) + path;
            std::string e;
            if (env_.save_state) {
                e = env_.save_state(car_, path);
            } else {
                try {
                    car_.save(path, "carsim --scenario " + s_.path);
                } catch (const sim::StateError& x) {
                    e = x.what();
                }
            }
            if (!e.empty()) abort_with(st.line, st.describe(), e);
            if (env_.say) env_.say("state saved to " + path);
            break;
        }
        default: break;
        }
    }

    // Runs in looks of kPoll until `done` says the expectation held (it sets `at`) or the
    // deadline passes.
    template <class Check>
    bool wait(sim::Time deadline, const Step& st, Check&& done) {
        for (;;) {
            // Looks before testing the deadline, so the last look falls on the deadline itself,
            // and a limit of 0 s still gets one look.
            if (done()) return true;
            if (car_.time() >= deadline) return false;
            // A false from here means aborted and not timed out. Callers tell the two apart by
            // report_.aborted.
            if (!run_to(std::min(deadline, car_.time() + kPoll), st)) return false;
        }
    }

    std::size_t first_event_from(sim::Time t) const {
        // Devices report some changes a little after they happen (a lamp once it settles):
        // look back a few milliseconds from the end for the window's first event.
        std::size_t i = seen_.size();
        while (i > 0 && seen_[i - 1].t + sim::Duration::ms(10) >= t) --i;
        // The index to scan from. With t at 5.000 s the loop goes back past an event stamped 4.995
        // s and stops behind one stamped 4.980 s. The scan still drops what lies before the
        // window, so going back too far does no harm, while stopping at the first older stamp
        // could miss an event listed ahead of it.
        return i;
    }

    // Judges one expectation over the window from start to deadline, both included. Each case
    // defines a `scan` that goes through what has come in since the last look and sets a hit, and
    // wait calls it between short runs of the car. What did not match is kept to explain a
    // failure. After an abort the outcome is returned unfinished, and run drops it in favour of
    // the one already recorded.
    Outcome expect(const Step& st, sim::Time start) {
        Outcome o{st.line, st.describe(), false, "", "", {}, 0};
        const sim::Time deadline = start + st.within;
        const std::string window = "from " + secs(start) + " to " + secs(deadline);
        switch (st.kind) {
        case Step::Kind::ExpectEvent:
        case Step::Kind::ExpectQuiet: {
            std::size_t next = first_event_from(start);
            std::optional<Seen> hit;
            std::vector<std::string> others;
            const bool quiet = st.kind == Step::Kind::ExpectQuiet;
            auto scan = [&] {
                for (; next < seen_.size() && !hit; ++next) {
                    const Seen& e = seen_[next];
                    // An event that has met an expectation is passed over in a quiet spell too.
                    // The spell starts at that event's own time, so the event would otherwise
                    // break the silence asked for right after it.
                    if (e.t < start || e.t > deadline || e.device != st.text || e.matched) continue;
                    // A pattern may match anywhere in the text, while 'change' has to equal all of
                    // it. With neither, any event counts, but only against a quiet spell.
                    const bool match = st.regex ? std::regex_search(e.what, *st.regex)
                                                : st.change.empty() ? quiet : e.what == st.change;
                    if (match && !quiet) seen_[next].matched = true;  // one event meets one expectation
                    if (match) hit = e;
                    else others.push_back("\"" + e.what + "\" at " + secs(e.t));
                }
                return hit.has_value();
            };
            const bool found = wait(deadline, st, scan);
            if (report_.aborted) return o;
            scan();
            if (quiet) {
                // Here a hit is the failure. wait returns as soon as one turns up, without running
                // out the spell; run still counts the next step from the spell's end.
                o.passed = !hit;
                o.at = deadline;
                o.expected = "no event of " + st.text + filter_text(st) + " " + window;
                if (hit) o.seen = st.text + " \"" + hit->what + "\" at " + secs(hit->t), o.at = hit->t;
                return o;
            }
            o.passed = found;
            // A pass leaves `expected` and `seen` empty, as the reports print them for failures
            // only.
            if (found) {
                o.at = hit->t;
                return o;
            }
            o.at = deadline;
            o.expected = st.text + (st.regex ? " change matching /" + st.pattern + "/" : " \"" + st.change + "\"") +
                         " " + window;
            o.seen = some(others, "no event of " + st.text);
            return o;
        }
        case Step::Kind::ExpectPose: {
            o.expected = "the car within " + number_text(st.radius_mm) + " mm of " + number_text(st.x_mm) + "," +
                         number_text(st.y_mm) + " " + window;
            // Fails at once, without spending car time on a wait that cannot succeed. The next
            // step counts from this one's start.
            if (!car_.has_world()) {
                o.at = start;
                o.seen = "the car is in no world (carsim --world, or world: in the scenario)";
                return o;
            }
            // The nearest approach is kept for the report: "at best 40 mm from it" tells a near
            // miss from a car that never set off. The position is sampled every 100 us, in which a
            // car at 1 m/s moves 0.1 mm.
            double closest = 1e300;
            sim::Time closest_at = start;
            auto scan = [&] {
                const sim::world::Pose p = car_.vehicle().pose();
                const double d = std::hypot(p.x - st.x_mm, p.y - st.y_mm);
                if (d < closest) closest = d, closest_at = car_.time();
                return d <= st.radius_mm;
            };
            o.passed = wait(deadline, st, scan);
            if (report_.aborted) return o;
            o.at = o.passed ? car_.time() : deadline;
            char b[96];
            std::snprintf(b, sizeof b, "at best %.0f mm from it, at %s", closest, secs(closest_at).c_str());
            o.seen = b;
            return o;
        }
        case Step::Kind::ExpectFrame: {
            const auto& frames = car_.frames();
            // Starts from the first frame kept and lets the window sort out the old ones. Frames
            // are not marked as used, unlike events, so one frame can meet two expectations whose
            // windows both hold it.
            std::size_t next = 0;
            std::vector<std::string> others;
            std::optional<sim::Time> hit;
            auto scan = [&] {
                for (; next < frames.size() && !hit; ++next) {
                    const auto& f = frames[next];
                    const sim::Time t = car_.time_at(f.last);
                    if (t < start || t > deadline) continue;
                    const std::uint8_t b[5] = {0xFF, f.type, f.command, f.value, 0xFF};
                    bool match = true;
                    for (int i = 0; i < 5; ++i) match = match && (!st.frame[i].value || *st.frame[i].value == b[i]);
                    if (match) hit = t;
                    else others.push_back(hex_frame(f) + " at " + secs(t));
                }
                return hit.has_value();
            };
            o.passed = wait(deadline, st, scan);
            if (report_.aborted) return o;
            o.at = o.passed ? *hit : deadline;
            o.expected = "a frame " + pattern_text(st.frame) + " from the car " + window;
            o.seen = some(others, "no frame from the car");
            return o;
        }
        case Step::Kind::ExpectPin:
        case Step::Kind::ExpectPwm: {
            const int net = sim::parse_net(st.text);
            // Records edges from here on only. A pulse already under way has no recorded rise and
            // is not measured, which keeps a cut-off width out of the result. level0 is the pin's
            // level before the first recorded edge.
            sim::trace::EdgeRecorder rec(car_.machine().nets(), {net});
            const bool level0 = car_.pin(net);
            std::optional<sim::Time> hit;
            std::string last_seen;
            std::size_t next = 0;
            // kNever stands for an edge that has not been seen yet.
            sim::Cycles rise = sim::kNever, prev_rise = sim::kNever, fall = sim::kNever;
            // Start beyond any real measurement, so the first one sets both ends of the range.
            double lo = 1e300, hi = -1e300;
            std::size_t measured = 0;
            auto at = [&](sim::Cycles c) { return car_.time_at(c); };
            auto scan = [&] {
                if (st.kind == Step::Kind::ExpectPin) {
                    // A pin that already has the level passes at once, dated at the step's start;
                    // no edge is required.
                    if (level0 == bool(st.level)) hit = start;
                    for (; !hit && next < rec.edges.size(); ++next)
                        if (rec.edges[next].level == bool(st.level)) hit = at(rec.edges[next].when);
                    return hit.has_value();
                }
                for (; !hit && next < rec.edges.size(); ++next) {
                    const auto& e = rec.edges[next];
                    if (e.level) {
                        prev_rise = rise;
                        rise = e.when;
                        // A rise closes a period, which needs the rise before it and a fall
                        // between the two. Rises at 0 and 1000 us with a fall at 300 us give 300 /
                        // 1000, a duty of 0.3.
                        if (!st.duty || prev_rise == sim::kNever || fall == sim::kNever || fall < prev_rise) continue;
                        const double d = double((at(fall) - at(prev_rise)).ps()) / double((at(rise) - at(prev_rise)).ps());
                        lo = std::min(lo, d), hi = std::max(hi, d), ++measured;
                        // A single period within the tolerance is enough, and the time of the hit
                        // is the rise that ended it.
                        if (std::fabs(d - *st.duty) <= st.tolerance) hit = at(rise);
                    } else {
                        fall = e.when;
                        if (!st.pulse_us || rise == sim::kNever) continue;
                        // Picoseconds to microseconds: 1,500,000,000 ps become 1500 us. The pulse
                        // is the high part, from a rise to the next fall.
                        const double w = double((at(fall) - at(rise)).ps()) * 1e-6;  // us
                        lo = std::min(lo, w), hi = std::max(hi, w), ++measured;
                        if (std::fabs(w - *st.pulse_us) <= st.tolerance) hit = at(fall);
                    }
                }
                return hit.has_value();
            };
            o.passed = wait(deadline, st, scan);
            if (report_.aborted) return o;
            o.at = o.passed ? *hit : deadline;
            if (st.kind == Step::Kind::ExpectPin) {
                o.expected = st.text + (st.level ? " high" : " low") + " " + window;
                // A failure means that no edge to the wanted level came, so the pin kept level0
                // through the whole window.
                o.seen = st.text + " stayed " + (level0 ? "high" : "low");
                return o;
            }
            char b[160];
            if (st.duty)
                std::snprintf(b, sizeof b, "a duty of %.1f%% (within %.1f%%) on %s %s", *st.duty * 100, st.tolerance * 100,
                              st.text.c_str(), window.c_str());
            else
                std::snprintf(b, sizeof b, "a pulse of %.1f us (within %.1f us) on %s %s", *st.pulse_us, st.tolerance,
                              st.text.c_str(), window.c_str());
            o.expected = b;
            // Tells a pin that did not move from one that had edges but no complete period or
            // pulse among them. Otherwise the range of what was measured is given, which shows how
            // far off the nearest value was.
            if (measured == 0) {
                o.seen = rec.edges.empty() ? st.text + " held " + (level0 ? "high" : "low") + ", no edge"
                                           : std::to_string(rec.edges.size()) + " edges, no whole " +
                                                 (st.duty ? "period" : "pulse");
            } else if (st.duty) {
                std::snprintf(b, sizeof b, "%zu periods with duties from %.1f%% to %.1f%%", measured, lo * 100, hi * 100);
                o.seen = b;
            } else {
                std::snprintf(b, sizeof b, "%zu pulses from %.1f us to %.1f us", measured, lo, hi);
                o.seen = b;
            }
            return o;
        }
        default: return o;
        }
    }

    sim::harness::Car& car_;
    const Scenario& s_;
    const Environment& env_;
    std::function<void(sim::harness::Car&, const sim::harness::Event&)> previous_;
    std::vector<Seen> seen_;
    Report report_;
};

// Makes text fit for both element content and quoted attributes. A line break becomes a character
// reference, since a parser turns a raw one inside an attribute into a space. XML 1.0 does not
// allow the other control characters except tab and carriage return, and those below 0x20 other
// than tab become '?'.
std::string xml_escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
        case '&': o += "&amp;"; break;
        case '<': o += "&lt;"; break;
        case '>': o += "&gt;"; break;
        case '"': o += "&quot;"; break;
        case '\n': o += "&#10;"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 && c != '\t') o += '?';
            else o += c;
        }
    }
    return o;
}

}  // namespace

// The step in words, used as the title of its outcome. It relies on what read_step guarantees for
// the kind: three bytes for a frame, and either a duty or a pulse width for a PWM expectation.
std::string Step::describe() const {
    auto limit = [&] { return " within " + number_text(within.seconds()) + " s"; };
    switch (kind) {
    case Kind::Frame: {
        char b[40];
        std::snprintf(b, sizeof b, "send frame FF %02X %02X %02X FF", bytes[0], bytes[1], bytes[2]);
        return b;
    }
    case Kind::Bytes: return "send " + std::to_string(bytes.size()) + " bytes";
    case Kind::Command: return "command '" + text + "'";
    case Kind::SaveState: return "save state to " + text;
    case Kind::Wait: return "wait";
    case Kind::ExpectEvent:
        return text + (regex ? " change matching /" + pattern + "/" : " \"" + change + "\"") + limit();
    case Kind::ExpectFrame: return "frame " + pattern_text(frame) + limit();
    case Kind::ExpectPin: return text + (level ? " high" : " low") + limit();
    case Kind::ExpectPwm:
        return text + (duty ? " duty " + number_text(*duty * 100) + "%" : " pulse " + number_text(*pulse_us) + " us") +
               limit();
    case Kind::ExpectQuiet: return "no event of " + text + filter_text(*this) + " for " + number_text(within.seconds()) + " s";
    case Kind::ExpectPose:
        return "pose within " + number_text(radius_mm) + " mm of " + number_text(x_mm) + "," + number_text(y_mm) + limit();
    }
    return "?";
}

// Counts whatever did not pass: besides expectations also a step that came too late, a stopped
// core and a stop from outside.
std::size_t Report::failures() const {
    return std::size_t(std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return !o.passed; }));
}

// Turns the text into a Scenario or throws FormatError at the first mistake. Relative file names
// are resolved against the folder of `path`, so a scenario works from any working directory. Only
// the names are handled here; none of the files they point to is opened.
Scenario parse(const std::string& text, const std::string& path) {
    Reader rd(path);
    YAML::Node loaded;
    try {
        loaded = YAML::Load(text);
    } catch (const YAML::ParserException& e) {
        // The parser's mark counts lines from 0 as well.
        rd.fail_line(e.mark.line + 1, "not YAML: " + e.msg);
    }
    // Read through a const reference, so that asking for an absent key cannot add anything to the
    // map.
    const YAML::Node& root = loaded;
    if (!root.IsMap()) rd.fail(root, "a scenario is a map with 'steps'");
    rd.only_keys(root, "the scenario", {"name", "image", "start", "state", "world", "pose", "steps"});
    Scenario s;
    s.path = path;
    s.name = root["name"] ? rd.text(root["name"], "name") : stem_of(path);
    if (root["image"]) {
        s.image = rd.text(root["image"], "image");
        if (!s.image.starts_with("/")) s.image = folder_of(path) + s.image;
    }
    if (root["world"]) {
        s.world = rd.text(root["world"], "world");
        // A world is either a name or a file. A slash or the ending .yaml makes it a file: "yard"
        // is passed on as it is, while "yard.yaml" is looked for beside the scenario.
        const bool file = s.world.find('/') != std::string::npos || s.world.ends_with(".yaml");
        if (file && !s.world.starts_with("/")) s.world = folder_of(path) + s.world;
    }
    if (root["pose"]) {
        const YAML::Node p = root["pose"];
        if (!p.IsSequence() || p.size() != 3) rd.fail(p, "'pose' is [X, Y, HEADING] (mm, mm, degrees)");
        s.pose = std::array<double, 3>{rd.number(p[0], "pose x"), rd.number(p[1], "pose y"),
                                       rd.number(p[2], "pose heading")};
        if (!root["world"]) rd.fail(p, "'pose' goes with 'world'");
    }
    if (root["start"]) {
        const std::string st = rd.text(root["start"], "start");
        if (st == "boot") s.start = Scenario::Start::Boot;
        else if (st == "reset") s.start = Scenario::Start::Reset;
        else rd.fail(root["start"], "'start' is boot or reset (or give 'state: FILE' to start from a state file)");
    }
    if (root["state"]) {
        if (root["start"]) rd.fail(root["state"], "'state' is where the scenario starts: give 'start' or 'state', not both");
        s.state = rd.text(root["state"], "state");
        if (s.state.empty()) rd.fail(root["state"], "'state' needs a file name");
        if (!s.state.starts_with("/")) s.state = folder_of(path) + s.state;
        // The Runner boots the car for Start::Boot alone. For the other two the car has to be in
        // its starting state before run is called.
        s.start = Scenario::Start::State;
    }
    if (!root["steps"]) rd.fail(root, "a scenario needs 'steps'");
    const YAML::Node steps = root["steps"];
    if (!steps.IsSequence()) rd.fail(steps, "'steps' is not a list");
    for (const auto& n : steps) s.steps.push_back(read_step(rd, n));
    if (s.steps.empty()) rd.fail(steps, "'steps' is empty");
    return s;
}

Scenario load(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw FormatError(path + ": cannot read the scenario");
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) throw FormatError(path + ": cannot read the scenario");
    return parse(text.str(), path);
}

// The Runner lives for this call only, so the car's event handler is put back however the run
// ends.
Report run(sim::harness::Car& car, const Scenario& s, const Environment& env) {
    Runner r(car, s, env);
    return r.run();
}

// Prints each failure under path:line, the form in which editors and compilers name a place, then
// one line that sums up. When everything held, only that line is left.
std::string failure_text(const Scenario& s, const Report& r) {
    std::ostringstream o;
    std::size_t expectations = 0;
    for (const Outcome& x : r.outcomes) {
        // Counts every outcome, so an abort or a late step adds to the total as well as to the
        // failures, and the two numbers fit together.
        ++expectations;
        if (x.passed) continue;
        o << s.path << ":" << x.line << ": " << x.title << "\n"
          << "  expected: " << x.expected << "\n"
          << "  seen:     " << x.seen << "\n"
          << "  at car time " << secs(x.at) << "\n";
    }
    // stop_at sets both flags, so `stopped` is asked before `aborted`; the other way round a stop
    // by the user would read as "stopped early".
    const std::size_t failed = r.failures();
    o << "scenario " << s.name << ": ";
    if (failed == 0) o << "all " << expectations << " expectations held";
    else o << failed << " of " << expectations << " failed" << (r.stopped ? " (stopped from outside)" : r.aborted ? " (stopped early)" : "");
    o << " (car time " << secs(r.end) << ")\n";
    return o.str();
}

// Writes one suite with a test case per outcome. Aborts appear as failures too, which is why
// errors is a fixed 0.
std::string junit_xml(const Scenario& s, const Report& r) {
    std::ostringstream o;
    char t[32];
    std::snprintf(t, sizeof t, "%.3f", r.host_s);
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<testsuites tests=\"" << r.outcomes.size() << "\" failures=\"" << r.failures() << "\" time=\"" << t << "\">\n"
      << "  <testsuite name=\"" << xml_escape(s.name) << "\" tests=\"" << r.outcomes.size() << "\" failures=\""
      << r.failures() << "\" errors=\"0\" time=\"" << t << "\">\n";
    for (const Outcome& x : r.outcomes) {
        // The buffer is used again for each case. The total it held before has been written out
        // twice by now.
        std::snprintf(t, sizeof t, "%.3f", x.host_s);
        o << "    <testcase classname=\"" << xml_escape(s.name) << "\" name=\""
          << xml_escape("line " + std::to_string(x.line) + ": " + x.title) << "\" time=\"" << t << "\"";
        if (x.passed) {
            o << "/>\n";
            continue;
        }
        // The message attribute gives the expectation alone as a short line, and the element's
        // text adds what was seen and when.
        o << ">\n      <failure message=\"" << xml_escape("expected " + x.expected) << "\">"
          << xml_escape("expected: " + x.expected + "\nseen: " + x.seen + "\nat car time " + secs(x.at))
          << "</failure>\n    </testcase>\n";
    }
    o << "  </testsuite>\n</testsuites>\n";
    return o.str();
}

}  // namespace carsim::scenario
