// State files as carsim and the harness use them: a saved and loaded car goes on exactly as
// the one that was not stopped, and files that do not fit are refused with the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "../support/carsim_child.hpp"
#include "harness/boot_cache.hpp"
#include "harness/car.hpp"

using namespace sim::time_literals;

using namespace carsimtest;
using childproc::has;
using childproc::Result;
using childproc::slurp;

namespace {

// The log lines from car time `from_s` on.
std::string log_from(const std::string& path, double from_s) {
    std::istringstream in(slurp(path));
    std::string out;
    for (std::string l; std::getline(in, l);)
        if (l.starts_with("{\"t\":") && std::stod(l.substr(5)) >= from_s) out += l + "\n";
    return out;
}

// The value change dump after its first time stamp later than `after_ns`.
std::string vcd_after(const std::string& path, std::uint64_t after_ns) {
    std::istringstream in(slurp(path));
    std::string out;
    bool on = false;
    for (std::string l; std::getline(in, l);) {
        if (!on && l.starts_with("#") && std::stoull(l.substr(1)) > after_ns) on = true;
        if (on) out += l + "\n";
    }
    return out;
}

// The first time stamp of a value change dump (where its initial values are).
std::uint64_t first_stamp(const std::string& path) {
    std::istringstream in(slurp(path));
    for (std::string l; std::getline(in, l);)
        if (l.starts_with("#")) return std::stoull(l.substr(1));
    return 0;
}

void flip_byte(const std::string& path, std::size_t at) {
    std::string s = slurp(path);
    s[at] = char(s[at] ^ 0x01);
    std::ofstream(path, std::ios::binary) << s;
}

}  // namespace

// For each image: one run of 60 s, and one saved at 45 s whose state a second carsim takes up
// to 60 s, with frames sent before and after the save point. From 45 s on the event logs and
// the pin traces are the same, byte for byte.
TEST(CarsimState, ALoadedRunGoesOnExactlyAsTheStraightOne) {
    struct Image {
        std::string name, path, input;
    };
    const Image images[] = {
        {"pemrod", kPemrod,
         "at 40 frame 0 1 0\nat 41 frame 2 1 50\nat 42 frame 1 1 120\nat 46 frame 1 2 30\nat 46.5 distance 300\n"
         "at 47 frame 0x13 4 0\nat 50 frame 0x13 0 0\nat 52 frame 0 2 0\nat 55 ir blocked\nat 57 frame 0 0 0\n"},
        {"tarvik", kTarvik,
         "at 39 frame 0 1 0\nat 44.9 dht 61 19\nat 46 frame 0x13 6 0\nat 48 distance 120\nat 53 frame 0 0 0\n"},
    };
    const std::string trace = "PA9,PA10,PC6,PC7,PA0,PA7,PB0,PC0,PC4,PC5";
    auto straight = [&](const Image& im) {
        return run({"--fast", "--for", "60", "--log", temp(im.name + "-a.jsonl"), "--vcd", temp(im.name + "-a.vcd"),
                    "--trace", trace, im.path},
                   im.input, im.name + "-a");
    };
    auto saved = [&](const Image& im) {
        return run({"--fast", "--for", "45", "--save-state", temp(im.name + ".state"), "--save-at", "45", im.path},
                   im.input, im.name + "-b");
    };
    std::vector<std::future<Result>> a, b;
    for (const Image& im : images) {
        a.push_back(std::async(std::launch::async, straight, im));
        b.push_back(std::async(std::launch::async, saved, im));
    }
    for (std::size_t i = 0; i < std::size(images); ++i) {
        const Image& im = images[i];
        SCOPED_TRACE(im.name);
        const Result ra = a[i].get(), rb = b[i].get();
        ASSERT_EQ(ra.code, 0) << ra.err;
        ASSERT_EQ(rb.code, 0) << rb.err;
        EXPECT_TRUE(has(rb.out, "state saved at 45.000000 s")) << rb.out;
        const Result rc = run({"--fast", "--for", "60", "--load-state", temp(im.name + ".state"), "--log",
                               temp(im.name + "-c.jsonl"), "--vcd", temp(im.name + "-c.vcd"), "--trace", trace, im.path},
                              im.input);
        ASSERT_EQ(rc.code, 0) << rc.err;
        EXPECT_FALSE(has(rc.out, "start-up:")) << "a loaded car past its start-up does not wait again: " << rc.out;
        EXPECT_TRUE(has(rc.out, "that car time has passed (now 45.000000 s)")) << rc.out;

        const std::string log_a = log_from(temp(im.name + "-a.jsonl"), 45.0);
        const std::string log_c = log_from(temp(im.name + "-c.jsonl"), 45.0);
        EXPECT_GT(std::count(log_a.begin(), log_a.end(), '\n'), 10) << "the part after the save has events: " << log_a;
        EXPECT_EQ(log_a, log_c);
        // The loaded run's trace starts with the levels at the save point; from there on the
        // changes are the same.
        const std::uint64_t t0 = first_stamp(temp(im.name + "-c.vcd"));
        EXPECT_GE(t0, 45'000'000'000ull);
        EXPECT_LT(t0, 45'000'001'000ull);
        const std::string vcd_a = vcd_after(temp(im.name + "-a.vcd"), t0);
        const std::string vcd_c = vcd_after(temp(im.name + "-c.vcd"), t0);
        EXPECT_GT(vcd_a.size(), 1000u);
        EXPECT_TRUE(vcd_a == vcd_c) << "the traces differ from 45 s on (" << vcd_a.size() << " and " << vcd_c.size()
                                    << " bytes)";
    }
}

// In one process: a car saved and loaded into another is the same car from then on.
TEST(HarnessState, SaveAndLoadGiveTheSameCar) {
    using sim::harness::Car;
    Car a(kPemrod);
    a.set_distance_mm(420);
    a.run_for(300_ms);
    a.watch("SysTick_Handler");
    a.run_for(10_ms);
    const std::string path = temp("harness.state");
    a.save(path);
    Car b(kPemrod);
    b.load(path);
    EXPECT_EQ(b.time(), a.time());
    EXPECT_EQ(b.hit_count("SysTick_Handler"), a.hit_count("SysTick_Handler"));
    EXPECT_EQ(b.ultrasonic().distance_mm(), 420.0);
    for (Car* c : {&a, &b}) {
        c->set_infrared(sim::board::DigitalSensor::Output::Low);
        c->run_for(200_ms);
    }
    EXPECT_EQ(b.time(), a.time());
    EXPECT_EQ(b.machine().cpu().instructions(), a.machine().cpu().instructions());
    EXPECT_EQ(b.hit_count("SysTick_Handler"), a.hit_count("SysTick_Handler"));
    for (int r = 0; r < 16; ++r) EXPECT_EQ(b.core_reg(r), a.core_reg(r)) << "r" << r;
    ASSERT_EQ(b.events().size(), a.events().size());
    for (std::size_t i = 0; i < a.events().size(); ++i) {
        EXPECT_EQ(b.events()[i].when, a.events()[i].when);
        EXPECT_EQ(b.events()[i].what, a.events()[i].what);
    }
}

// Files that do not fit this car are refused with what differs, exit status 74, and nothing run.
TEST(CarsimState, FilesThatDoNotFitAreRefusedWithTheReason) {
    const std::string state = temp("early.state");
    const Result s = run({"--fast", "--for", "0.02", "--save-state", state, "--save-at", "0.01", kPemrod});
    ASSERT_EQ(s.code, 0) << s.err;
    const std::string damaged = temp("damaged.state"), cut = temp("cut.state"), text = temp("text.state");
    std::ofstream(damaged, std::ios::binary) << slurp(state);
    flip_byte(damaged, 5000);
    std::ofstream(cut, std::ios::binary) << slurp(state).substr(0, 3000);
    std::ofstream(text, std::ios::binary) << "not a state\n";
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"--load-state", state, kTarvik}, "the state of another image"},
        {{"--load-state", state, "--dht11", kPemrod}, "the state of another board (car; DHT11 not fitted"},
        {{"--load-state", damaged, kPemrod}, "damaged"},
        {{"--load-state", cut, kPemrod}, "damaged or truncated"},
        {{"--load-state", text, kPemrod}, "not a carsim state file"},
        {{"--load-state", temp("missing.state"), kPemrod}, "missing.state"},
        {{"--load-state", temp_dir().path(), kPemrod}, "not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, 74) << r.out << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_FALSE(has(r.out, "link:")) << r.out;
    }
    // The options that name the save point.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"--save-state", temp("x.state"), kPemrod},
          std::vector<std::string>{"--save-at", "3", kPemrod},
          std::vector<std::string>{"--save-state", temp("x.state"), "--save-at", "1", "--save-after-boot", kPemrod},
          std::vector<std::string>{"--save-state", temp("x.state"), "--save-at-symbol", "no_such_fn", kPemrod}}) {
        EXPECT_EQ(run(args).code, 64);
    }
    // A save point the run does not reach: said, and not a success.
    const Result early = run({"--fast", "--for", "0.01", "--save-state", temp("late.state"), "--save-at", "5", kPemrod});
    EXPECT_EQ(early.code, 73);
    EXPECT_TRUE(has(early.err, "ended before the point")) << early.err;
}

// The boot cache: a stage run once is taken from the cache by the next car in the same state;
// a damaged entry is reported, removed and made again; writers racing for one entry leave a
// whole one. (A short stage stands for the start-up here.)
TEST(BootCache, StoresTakesAndRepairsEntries) {
    using sim::harness::BootCache;
    using sim::harness::Car;
    const std::string folder = temp("cache/nested");
    BootCache cache(folder);
    auto stage = [](Car& c) { c.run_for(50_ms); };
    Car first(kPemrod);
    first.set_distance_mm(250);
    const BootCache::Outcome a = cache.through(first, "run 50 ms", stage);
    EXPECT_FALSE(a.from_cache);
    EXPECT_EQ(a.note, "");
    ASSERT_EQ(slurp(a.entry).substr(0, 8), "CARSIMST");

    Car second(kPemrod);
    second.set_distance_mm(250);
    const BootCache::Outcome b = cache.through(second, "run 50 ms", [](Car&) { ADD_FAILURE() << "ran again"; });
    EXPECT_TRUE(b.from_cache);
    EXPECT_EQ(b.entry, a.entry);
    EXPECT_EQ(b.booted_at.size(), std::string("2026-12-31 10:02").size()) << b.booted_at;
    EXPECT_EQ(second.time(), first.time());
    EXPECT_EQ(second.core_reg(15), first.core_reg(15));

    // Anything that differs before the stage is another entry: a sensor setting, the stage.
    Car other(kPemrod);
    other.set_distance_mm(260);
    EXPECT_FALSE(cache.through(other, "run 50 ms", stage).from_cache);
    Car renamed(kPemrod);
    renamed.set_distance_mm(250);
    EXPECT_FALSE(cache.through(renamed, "run 50 ms again", stage).from_cache);

    // A damaged entry: said, not trusted, made again.
    flip_byte(a.entry, 4000);
    Car third(kPemrod);
    third.set_distance_mm(250);
    const BootCache::Outcome c = cache.through(third, "run 50 ms", stage);
    EXPECT_FALSE(c.from_cache);
    EXPECT_TRUE(has(c.note, "not usable") && has(c.note, "damaged")) << c.note;
    EXPECT_EQ(third.time(), first.time());
    Car fourth(kPemrod);
    fourth.set_distance_mm(250);
    EXPECT_TRUE(cache.through(fourth, "run 50 ms", stage).from_cache) << "the entry was made again";

    // Processes storing one entry at once: it is whole afterwards, and nothing else is left.
    unlink(a.entry.c_str());
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            Car car(kPemrod);
            car.set_distance_mm(250);
            const BootCache::Outcome o = BootCache(folder).through(car, "run 50 ms", stage);
            _exit(o.note.empty() ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    Car fifth(kPemrod);
    fifth.set_distance_mm(250);
    EXPECT_TRUE(cache.through(fifth, "run 50 ms", stage).from_cache);
    EXPECT_EQ(fifth.time(), first.time());
}

// carsim says where its start-up came from, and the second run's is the cached one.
// A run bounded under 60 s takes it only when the start-up kept ends before the run does and
// the run keeps no record of a start-up; else, and while none is kept, it runs from reset
// (a quit at 0.5 s shows which: a run from the cache is past it).
TEST(BootCache, CarsimStartsFromTheCacheTheSecondTime) {
    const std::string folder = temp("carsim-cache");
    const Result early = run({"--fast", "--cache", folder, "--for", "45", kPemrod}, "at 0.5 quit\n");
    const Result one = run({"--fast", "--cache", folder, kPemrod}, "at 38.3 quit\n");
    const Result two = run({"--fast", "--cache", folder, kPemrod}, "at 38.3 quit\n");
    const Result none = run({"--fast", "--no-cache", "--cache", folder, "--for", "60", kPemrod}, "at 0.5 quit\n");
    ASSERT_EQ(one.code, 0) << one.err;
    ASSERT_EQ(two.code, 0) << two.err;
    EXPECT_TRUE(has(early.out, "stopped at 0.5")) << "nothing kept yet: from reset: " << early.out;
    EXPECT_TRUE(has(one.out, "start-up: run through in") && has(one.out, "and cached")) << one.out;
    EXPECT_TRUE(has(two.out, "start-up: from cache (booted 20")) << two.out;
    EXPECT_FALSE(has(none.out, "from cache")) << none.out;
    EXPECT_TRUE(has(none.out, "stopped at 0.5")) << "--no-cache runs the start-up itself: " << none.out;

    const Result past = run({"--fast", "--cache", folder, "--for", "39", kPemrod}, "at 0.5 quit\n");
    EXPECT_EQ(past.code, 0) << past.err;
    EXPECT_TRUE(has(past.out, "start-up: from cache")) << past.out;
    EXPECT_TRUE(has(past.out, "that car time has passed")) << past.out;
    const std::vector<std::vector<std::string>> from_reset = {
        {"--for", "38"},                                   // ends inside the start-up
        {"--for", "45", "--save-at", "20", "--save-state", temp("early.state")},
        {"--for", "45", "--set", "at 10 distance 300"},
        {"--for", "45", "--log", temp("start.jsonl")},     // a record of the start-up
        {"--for", "45", "--vcd", temp("start.vcd"), "--trace", "PA9"},
        {"--for", "45", "--eeprom", temp("start-eeprom.bin")},
    };
    for (const auto& extra : from_reset) {
        std::vector<std::string> args{"--fast", "--cache", folder};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(kPemrod);
        const Result r = run(args, "at 0.5 quit\n");
        SCOPED_TRACE(extra[1] + (extra.size() > 2 ? " " + extra[2] : std::string()));
        EXPECT_FALSE(has(r.out, "from cache")) << r.out;
        EXPECT_TRUE(has(r.out, "stopped at 0.5")) << r.out << r.err;
    }
}

// A car in a world starts up in it (its sensors read the floor from reset), so its cached
// start-up is that of the car in that world at that pose: the run from the cache goes on
// exactly as one that ran its start-up, and another pose is another start-up.
TEST(BootCache, ARunInAWorldFromTheCacheGoesOnAsOneThatStartedUp) {
    const std::string folder = temp("world-cache");
    const std::string plan = temp("wall.yaml");
    std::ofstream(plan) << "world: room\n"
                           "pose: [2000, 1500, 90]\n"
                           "steps:\n"
                           "  - frame: [0x13, 0x04, 0x00]\n"
                           "  - expect: {device: car, pattern: \"^at rest at\", within: 6.0}\n"
                           "  - after: 1.0\n";
    auto go = [&](const std::string& tag, std::vector<std::string> more) {
        std::vector<std::string> args{"--fast", "--scenario", plan, "--cache", folder, "--log", temp(tag + ".jsonl"),
                                      "--path", temp(tag + ".png")};
        args.insert(args.end(), more.begin(), more.end());
        args.push_back(kPemrod);
        return run(args, "", tag);
    };
    // The three start-ups side by side; then the one from the cache.
    auto first_run = std::async(std::launch::async, go, "first", std::vector<std::string>{});
    auto none_run = std::async(std::launch::async, go, "none", std::vector<std::string>{"--no-cache"});
    auto moved_run = std::async(std::launch::async, go, "moved", std::vector<std::string>{"--pose", "2000,1300,90"});
    const Result first = first_run.get(), none = none_run.get(), moved = moved_run.get();
    const Result again = go("again", {});
    for (const Result* r : {&first, &again, &none, &moved}) ASSERT_EQ(r->code, 0) << r->out << r->err;
    EXPECT_TRUE(has(first.out, "and cached")) << first.out;
    EXPECT_TRUE(has(again.out, "start-up: from cache")) << again.out;
    EXPECT_FALSE(has(none.out, "from cache")) << none.out;
    EXPECT_FALSE(has(moved.out, "from cache")) << "another pose, another start-up: " << moved.out;

    // The cached run's log begins where its start-up ended; from there on the three agree.
    const std::string cached_log = slurp(temp("again.jsonl"));
    ASSERT_TRUE(cached_log.starts_with("{\"t\":")) << cached_log.substr(0, 200);
    const double from = std::stod(cached_log.substr(5));
    EXPECT_GT(from, 38.0);
    const std::string after = log_from(temp("again.jsonl"), from);
    EXPECT_TRUE(has(after, "at rest at 2000,2")) << after;
    EXPECT_EQ(after, log_from(temp("none.jsonl"), from));
    EXPECT_EQ(after, log_from(temp("first.jsonl"), from));
    EXPECT_NE(after, log_from(temp("moved.jsonl"), from));
    // And the path, drawn from reset, is the same picture.
    const std::string picture = slurp(temp("again.png"));
    EXPECT_GT(picture.size(), 1000u);
    EXPECT_TRUE(picture == slurp(temp("none.png"))) << "the cached run's path differs from the one that started up";
    EXPECT_TRUE(picture == slurp(temp("first.png")));
}

namespace {
const std::string kBarePrograms = kImages + "/tests/programs/cpu/";

// The value of a --stats line ("cycles: 123").
std::string stat(const std::string& err, const std::string& name) {
    const std::size_t at = err.find("\n" + name + ": ");
    const std::size_t from = at == std::string::npos ? (err.starts_with(name + ": ") ? 0 : err.size()) : at + 1;
    return err.substr(from, err.find('\n', from) - from);
}
}  // namespace

// A bare program saved part-way, at each kind of save point, and loaded by a second carsim
// ends as the run that was never stopped: the same output, exit code, cycle and instruction
// count. The saving run itself goes on to the same end.
TEST(CarsimBareState, ALoadedProgramFinishesAsTheStraightRun) {
    struct Case {
        std::string program;
        std::vector<std::string> save_at;
    };
    const Case cases[] = {
        {"systick_wait", {"--save-at-cycle", "3000000"}},  // inside a delay, SysTick firing
        {"systick_wait", {"--save-at", "0.4"}},
        {"systick_wait", {"--save-at-symbol", "SysTick_Handler"}},
        {"kernels_int", {"--save-at-cycle", "150000"}},
        {"hello", {"--save-at-cycle", "20"}},  // exit code 3
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.save_at[0] + " " + c.save_at[1]);
        const std::string program = kBarePrograms + c.program + ".elf";
        const std::string state = temp("bare-" + c.program + c.save_at[0] + ".state");
        const Result straight = run({"--bare", "--stats", program});
        std::vector<std::string> save = {"--bare", "--stats", "--save-state", state, c.save_at[0], c.save_at[1], program};
        const Result saving = run(save);
        const Result loaded = run({"--bare", "--stats", "--load-state", state, program});
        EXPECT_TRUE(has(saving.err, "state saved at cycle")) << saving.err;
        for (const Result* r : {&saving, &loaded}) {
            EXPECT_EQ(r->code, straight.code) << r->err;
            EXPECT_EQ(r->out, straight.out);
            EXPECT_EQ(stat(r->err, "cycles"), stat(straight.err, "cycles")) << r->err;
            EXPECT_EQ(stat(r->err, "instructions"), stat(straight.err, "instructions"));
        }
        EXPECT_NE(stat(straight.err, "cycles"), "") << straight.err;
        EXPECT_FALSE(straight.out.empty());
    }
}

// A bare state is taken only by the same program on the bare chip; car states are not bare
// ones; a save point the program does not reach is said and not a success.
TEST(CarsimBareState, StatesThatDoNotFitAreRefused) {
    const std::string hello = kBarePrograms + "hello.elf", spin = kBarePrograms + "systick_wait.elf";
    const std::string state = temp("bare-spin.state"), car_state = temp("bare-car.state");
    ASSERT_EQ(run({"--bare", "--save-state", state, "--save-at-cycle", "1000", spin}).code, 0);
    ASSERT_EQ(run({"--fast", "--for", "0.002", "--save-state", car_state, "--save-at", "0.001", kPemrod}).code, 0);
    const std::string cut = temp("bare-cut.state");
    std::ofstream(cut, std::ios::binary) << slurp(state).substr(0, 5000);
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {{"--bare", "--load-state", state, hello}, 74, "the state of another image"},
        {{"--bare", "--load-state", car_state, kPemrod}, 74, "another board (car; DHT11 not fitted; link 9600 baud; this one: bare chip"},
        {{"--load-state", state, kPemrod}, 74, "another image"},
        {{"--bare", "--load-state", cut, spin}, 74, "damaged or truncated"},
        {{"--bare", "--load-state", state, "--clock-hz", "72000000", spin}, 64, "--clock-hz does not go with --load-state"},
        {{"--bare", "--save-state", state, spin}, 64, "needs one of --save-at"},
        {{"--bare", "--save-at", "1", spin}, 64, "go with --save-state"},
        {{"--bare", "--save-state", state, "--save-at-symbol", "no_such_fn", spin}, 64, "no symbol 'no_such_fn'"},
        {{"--bare", "--save-state", temp("late.state"), "--save-at-cycle", "99000000000", hello}, 73,
         "ended before the point to save at (--save-at-cycle 99000000000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
}

// In a world: one run of 60 s, and one saved at 45 s that a second carsim takes up to 60 s.
// From 45 s on the logs (the car's poses and what the world's sensors report among them) are
// the same, and the pictures of the whole path, drawn at the end, are the same file. A sensor
// held by hand before the save and handed back after it shows that the hold is kept too.
TEST(CarsimState, ALoadedRunInAWorldGoesOnAsTheStraightOne) {
    const std::string input = "at 39 frame 0x13 2 0\nat 44 ir blocked\nat 50 world ir\nat 53 frame 0 0 0\nat 54 frame 0 1 0\n";
    auto go = [&](const std::string& name, std::vector<std::string> extra) {
        std::vector<std::string> args = {"--fast", "--world", "oval", "--log", temp(name + ".jsonl"), "--path",
                                          temp(name + ".svg")};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(kPemrod);
        return run(args, input, "world-" + name);
    };
    auto straight = std::async(std::launch::async, [&] { return go("a", {"--for", "60"}); });
    const Result saved = go("b", {"--for", "45", "--save-state", temp("world.state"), "--save-at", "45"});
    ASSERT_EQ(saved.code, 0) << saved.err;
    const Result loaded = go("c", {"--for", "60", "--load-state", temp("world.state")});
    const Result a = straight.get();
    ASSERT_EQ(a.code, 0) << a.err;
    ASSERT_EQ(loaded.code, 0) << loaded.err;
    const std::string log_a = log_from(temp("a.jsonl"), 45.0), log_c = log_from(temp("c.jsonl"), 45.0);
    EXPECT_TRUE(has(log_a, "\"device\":\"car\",\"change\":\"pose")) << "the car moves after the save: " << log_a;
    EXPECT_TRUE(has(log_a, "\"device\":\"infrared\"")) << "the world takes the sensor back: " << log_a;
    EXPECT_EQ(log_a, log_c);
    const std::string svg = slurp(temp("a.svg"));
    EXPECT_GT(svg.size(), 1000u);
    EXPECT_TRUE(svg == slurp(temp("c.svg"))) << "the pictures of the path differ";
}

// A state in a world is taken only in the same world, and one without a world only without.
TEST(CarsimState, AStateBelongsToItsWorld) {
    const std::string in_oval = temp("oval-early.state"), in_none = temp("none-early.state");
    const std::vector<std::string> save = {"--fast", "--for", "0.02", "--save-at", "0.01", "--save-state"};
    auto saving = [&](const std::string& file, std::vector<std::string> extra) {
        std::vector<std::string> args = save;
        args.push_back(file);
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(kPemrod);
        return run(args);
    };
    ASSERT_EQ(saving(in_oval, {"--world", "oval"}).code, 0);
    ASSERT_EQ(saving(in_none, {}).code, 0);
    // The oval with its line moved by a millimetre: the same name, another world.
    std::string moved = slurp(std::string(ROBOCAR_WORLD_DIR) + "/oval.yaml");
    const std::size_t at = moved.find("oval: {centre: [1500,");
    ASSERT_NE(at, std::string::npos) << moved;
    moved.replace(at, 21, "oval: {centre: [1501,");
    std::ofstream(temp("oval-moved.yaml")) << moved;
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {{"--load-state", in_oval}, 74, "a car in world 'oval"},
        {{"--load-state", in_oval, "--world", "room"}, 74, "another world"},
        {{"--load-state", in_oval, "--world", temp("oval-moved.yaml")}, 74, "the world file has changed since"},
        {{"--load-state", in_none, "--world", "oval"}, 74, "a car in no world"},
        {{"--load-state", in_oval, "--world", "oval", "--pose", "300,300,0"}, 64, "--pose does not go with --load-state"},
        {{"--load-state", in_oval, "--world", "oval", "--for", "0.03"}, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--fast");
        args.push_back(kPemrod);
        const Result r = run(args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
}

namespace {
// A file in `folder` last modified `days_ago` days before `now`.
void age(const std::string& path, std::int64_t now, double days_ago) {
    const timespec t{time_t(now - std::int64_t(days_ago * 86400)), 0};
    const timespec times[2] = {t, t};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}
}  // namespace

// Pruning the cache: entries unused for long, entries this simulator cannot take once their
// grace has passed, and the least recently used beyond the bound go; what a writer is filling,
// and files of other names, stay. A hit counts as a use.
TEST(BootCache, PrunesOldForeignAndSurplusEntries) {
    using sim::harness::BootCache;
    const std::string folder = temp("prune");
    ::mkdir(folder.c_str(), 0755);
    const std::int64_t now = std::int64_t(std::time(nullptr));
    auto entry = [&](int n) {
        char b[8];
        std::snprintf(b, sizeof b, "%04x", n);
        return std::string(36, 'a') + b + ".state";
    };
    auto put = [&](const std::string& name, const std::string& simulator, std::uint32_t version, double days_ago) {
        sim::car::StateFile f;
        f.header.simulator = simulator;
        f.payload.assign(100, 1);
        std::vector<std::uint8_t> bytes = sim::car::encode_state(f);
        bytes[8] = std::uint8_t(version);
        std::ofstream(folder + "/" + name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                                   std::streamsize(bytes.size()));
        age(folder + "/" + name, now, days_ago);
    };
    const std::string mine = sim::harness::Car::simulator_id(), other = "robosim 0123456789";
    const int v = int(sim::car::kStateFormatVersion);
    struct Case {
        std::string name, simulator;
        int version;
        double days_ago;
        bool stays;
    };
    const Case cases[] = {
        {entry(1), mine, v, 0.1, true},
        {entry(2), mine, v, 31, false},           // unused for a month
        {entry(3), other, v, 0.5, true},          // another build, still in use somewhere
        {entry(4), other, v, 2, false},
        {entry(5), mine, v - 1, 2, false},        // another format version
        {entry(6), mine, v - 1, 0.5, true},
        {entry(7) + ".tmp.Ab12Cd", mine, v, 0, true},   // a writer at work
        {entry(8) + ".tmp.Ef34Gh", mine, v, 2, false},  // left by a writer killed long ago
        {"notes.txt", mine, v, 400, true},
        {"short.state", mine, v, 400, true},
    };
    for (const Case& c : cases) put(c.name, c.simulator, std::uint32_t(c.version), c.days_ago);
    std::ofstream(folder + "/" + entry(9)) << "not a state";  // damaged: its lookup replaces it
    age(folder + "/" + entry(9), now, 0.2);
    const std::vector<std::string> removed = BootCache(folder).prune(BootCache::Limits{}, now);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        struct stat st {};
        EXPECT_EQ(::stat((folder + "/" + c.name).c_str(), &st) == 0, c.stays);
        EXPECT_EQ(std::count(removed.begin(), removed.end(), c.name), c.stays ? 0 : 1);
    }
    EXPECT_EQ(removed.size(), 4u);

    // Beyond the bound, the least recently used go: entries 10.. made a day apart, newest last.
    for (int i = 0; i < 6; ++i) put(entry(10 + i), mine, std::uint32_t(v), 6 - i);
    BootCache::Limits small;
    small.max_entries = 5;  // with entries 1, 3, 6 and the damaged 9 they are ten
    std::vector<std::string> surplus = BootCache(folder).prune(small, now);
    std::sort(surplus.begin(), surplus.end());
    EXPECT_EQ(surplus, (std::vector<std::string>{entry(10), entry(11), entry(12), entry(13), entry(14)}));
}

// An entry taken from the cache is used: its time is renewed, so pruning keeps it.
TEST(BootCache, AHitRenewsTheEntry) {
    using sim::harness::BootCache;
    using sim::harness::Car;
    const std::string folder = temp("renew");
    auto stage = [](Car& c) { c.run_for(1_ms); };
    Car a(kPemrod);
    const BootCache::Outcome made = BootCache(folder).through(a, "1 ms", stage);
    ASSERT_EQ(made.note, "");
    const std::int64_t now = std::int64_t(std::time(nullptr));
    age(made.entry, now, 40);
    Car b(kPemrod);
    ASSERT_TRUE(BootCache(folder).through(b, "1 ms", stage).from_cache);
    EXPECT_EQ(BootCache(folder).prune(BootCache::Limits{}, now), std::vector<std::string>{});
}
