// carsim's car mode as a user runs it: bad input gives a clear message and a non-zero exit;
// commands on standard input, the EEPROM file, the event log and the pin trace.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../support/carsim_child.hpp"

using namespace carsimtest;
using childproc::has;
using childproc::Result;
using childproc::slurp;

TEST(CarsimCar, BadInputIsAClearErrorWithNonZeroExit) {
    const std::string text = temp("notes.elf");
    std::ofstream(text) << "not an image\n";
    const std::string short_eeprom = temp("short.bin");
    std::ofstream(short_eeprom, std::ios::binary) << std::string(100, '\xFF');
    const std::string eeprom_dir = temp("eeprom_is_a_dir");
    mkdir(eeprom_dir.c_str(), 0755);

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;  // in the error output
    };
    const Case cases[] = {
        {{}, 64, "image"},
        {{"/nonexistent/Car.elf"}, 65, "/nonexistent/Car.elf"},
        {{text}, 65, text},
        {{"--frobnicate", kPemrod}, 64, "--frobnicate"},
        {{"--for", "-1", kPemrod}, 64, "--for"},
        {{"--for", "soon", kPemrod}, 64, "--for"},
        // Numbers that once ran for ever or rounded to nothing.
        {{"--for", "nan", kPemrod}, 64, "'nan' is not a number"},
        {{"--for", "inf", kPemrod}, 64, "'inf'"},
        {{"--for", "1e-13", kPemrod}, 64, "resolution"},
        {{"--for", "0", kPemrod}, 64, "resolution"},
        {{"--distance", "nan", kPemrod}, 64, "'nan' is not a number from 0 to 10000 mm"},
        {{"--set", "distance -inf", kPemrod}, 64, "'-inf'"},
        {{"--set", "dht 45 1e2", kPemrod}, 64, "dht"},
        {{"--sound-speed", "0", kPemrod}, 64, "--sound-speed"},
        {{"--sound-speed", "340", "--modules-board", kPemrod}, 64, "no ultrasonic module"},
        {{"--vcd", temp("x.vcd"), kPemrod}, 64, "--trace"},
        {{"--vcd", temp("x.vcd"), "--trace", "PA9,PZ4", kPemrod}, 64, "PZ4"},
        {{"--vcd", temp("x.vcd"), "--trace", "PA9,PC1,PA9", kPemrod}, 64, "PA9 is listed twice"},
        {{"--set", "warp 9", kPemrod}, 64, "unknown command 'warp'"},
        {{"--distance", "far", kPemrod}, 64, "far"},
        {{"--dht-delay", "soon", kPemrod}, 64, "dht delay: 'soon'"},
        {{"--eeprom", short_eeprom, "--for", "0.001", kPemrod}, 73, "100 bytes"},
        {{"--eeprom", eeprom_dir, "--for", "0.001", kPemrod}, 73, eeprom_dir},
        {{"--log", "/nonexistent/dir/log.jsonl", "--for", "0.001", kPemrod}, 73, "/nonexistent/dir/log.jsonl"},
    };
    // A log or trace that cannot be written is not a success.
    for (const std::string opt : {"--log", "--vcd"}) {
        SCOPED_TRACE(opt);
        std::vector<std::string> args{opt, "/dev/full", "--fast", "--for", "0.01", kPemrod};
        if (opt == "--vcd") args.insert(args.begin(), {"--trace", "PC1"});
        const Result full = run(args, "ir blocked\n");
        EXPECT_EQ(full.code, 73);
        EXPECT_TRUE(has(full.err, "/dev/full")) << full.err;
    }
    // A program that stops the core (this one exits through semihosting) ends the run.
    const Result ended = run({"--fast", "--for", "1", kImages + "/tests/programs/cpu/hello.elf"});
    EXPECT_EQ(ended.code, 68);
    EXPECT_TRUE(has(ended.err, "stopped the core (exit)")) << ended.err;
    for (const Case& c : cases) {
        std::string line;
        for (auto& a : c.args) line += a + " ";
        SCOPED_TRACE(line);
        const Result r = run(c.args);
        EXPECT_EQ(r.code, c.code) << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
        EXPECT_FALSE(has(r.out, "link:")) << "no link is opened for a run that cannot start";
    }
    // The short file is left as it was.
    EXPECT_EQ(slurp(short_eeprom).size(), 100u);
}

TEST(CarsimCar, HelpTellsTheOptionsAndCommands) {
    const Result r = run({"--help"});
    EXPECT_EQ(r.code, 0);
    for (const char* s : {"--fast", "--for", "--eeprom", "--log", "--vcd", "--trace", "--dht11", "--dht-delay", "--world",
                          "--pose", "--path", "link: PATH", "distance MM", "ir clear|blocked|nc", "line A B", "dht H T",
                          "dht delay US", "eeprom ok|absent|sda-low", "world [distance|ir|line|track]", "quit"})
        EXPECT_TRUE(has(r.out, s)) << s;
}

TEST(CarsimCar, StandardInputCommandsAndEndOfInput) {
    // An unknown command is reported and the run goes on; the end of the input does not
    // end the run before --for.
    const Result r = run({"--fast", "--for", "0.02", kPemrod},
                         "warp 9\ndistance 35cm\ndistance nan\nline 1 nc\ndht 200\ndht delay 2ms\nstatus\n");
    EXPECT_EQ(r.code, 0) << r.err;
    std::istringstream out(r.out);
    std::string first;
    std::getline(out, first);
    EXPECT_EQ(first.rfind("link: /dev/", 0), 0u) << "the link line comes first: " << first;
    EXPECT_TRUE(has(r.out, "unknown command 'warp'")) << r.out;
    EXPECT_TRUE(has(r.out, "set: distance 350 mm")) << r.out;
    EXPECT_TRUE(has(r.out, "carsim: distance: 'nan' is not a number")) << r.out;
    EXPECT_TRUE(has(r.out, "set: line 1 nc")) << r.out;
    EXPECT_TRUE(has(r.out, "usage: dht")) << r.out;
    EXPECT_TRUE(has(r.out, "dht delay: '2ms' is not a number from 0 to 1000 us")) << r.out;
    EXPECT_TRUE(has(r.out, "dist 350 mm")) << "status shows the distance set: " << r.out;
    EXPECT_TRUE(has(r.out, "stopped at 0.020")) << r.out;

    // The direct build has no temperature and humidity sensor unless one is asked for; the
    // buffered build has one.
    struct Dht {
        std::vector<std::string> args;
        std::string answer;
    };
    for (const Dht& d : {Dht{{kPemrod}, "carsim: dht: no temperature and humidity sensor"},
                         Dht{{"--dht11", kPemrod}, "set: dht 45 % 23 C"},
                         Dht{{kTarvik}, "set: dht 45 % 23 C"},
                         Dht{{"--no-dht11", kTarvik}, "carsim: dht: no temperature and humidity sensor"}}) {
        std::vector<std::string> args{"--fast", "--for", "0.01"};
        args.insert(args.end(), d.args.begin(), d.args.end());
        SCOPED_TRACE(args[3]);
        const Result r = run(args, "dht 45 23\ndht silent\ndht delay 38.5\n");
        EXPECT_EQ(r.code, 0) << r.err;
        EXPECT_TRUE(has(r.out, d.answer)) << r.out;
        const bool fitted = d.answer.starts_with("set");
        EXPECT_TRUE(has(r.out, fitted ? "set: dht silent" : "or with --dht11")) << r.out;
        EXPECT_EQ(has(r.out, "set: dht delay 38.5 us"), fitted) << r.out;
    }

    // quit ends the run at once.
    // (Without the boot cache, which would run the start-up first.)
    const Result q = run({"--fast", "--no-cache", "--for", "100", kPemrod}, "quit\n");
    EXPECT_EQ(q.code, 0) << q.err;
    EXPECT_TRUE(has(q.out, "stopped at 0.0")) << q.out;
}

// On a terminal: one status line redrawn in place, no change lines.
TEST(CarsimCar, StatusLineOnATerminal) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    const std::string in = temp("tty_stdin");
    std::ofstream(in) << "ir blocked\ndistance 420\n";
    childproc::Streams io;
    io.in = in;
    io.out = slave;
    io.err = "/dev/null";
    const pid_t pid = childproc::spawn(kCarsim, {"--for", "0.35", kPemrod}, io);
    ASSERT_GT(pid, 0);
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once carsim has exited and closed the terminal
        out.append(buf, std::size_t(n));
    }
    const int code = childproc::wait_for(pid);
    close(master);
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(has(out, "\r\033[J")) << out;  // the status block redrawn in place
    for (const char* s : {"A stop 0%", "B stop 0%", "servo 1:- 2:- 3:- 4:- 7:- 8:-", "light", "dist 420 mm", "mode 0", "ir 0"})
        EXPECT_TRUE(has(out, s)) << s << " in " << out;
    EXPECT_FALSE(has(out, "infrared low")) << "no change lines on a terminal: " << out;
}

// The keyboard on the same 80-column terminal: what is typed shows under the status, through
// its refreshes, and the status lines never run past the width.
TEST(CarsimCar, TypedCommandStaysVisibleAndTheStatusFitsTheWidth) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
    const std::string slave = ptsname(master);
    childproc::Streams io;
    io.in = slave;
    io.out = slave;
    io.err = "/dev/null";
    const pid_t pid = childproc::spawn(kCarsim, {"--for", "1.5", kPemrod}, io);
    ASSERT_GT(pid, 0);
    std::string out;
    // Reads what carsim printed until `part` shows after `from` (bounded).
    auto read_until = [&](const std::string& part, std::size_t from) {
        char buf[4096];
        for (int i = 0; i < 400 && out.find(part, from) == std::string::npos; ++i) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 10) <= 0) continue;
            const ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.append(buf, std::size_t(n));
        }
        return out.find(part, from) != std::string::npos;
    };
    ASSERT_TRUE(read_until("mode 0", 0)) << out;
    ASSERT_EQ(write(master, "distance 4", 10), 10);
    const std::size_t typed_at = out.size();
    // Shown at once and again with each refresh of the status above it.
    EXPECT_TRUE(read_until("> distance 4", typed_at)) << out;
    const std::size_t shown_at = out.find("> distance 4", typed_at) + 1;
    EXPECT_TRUE(read_until("\033[J", shown_at) && read_until("> distance 4", out.find("\033[J", shown_at)))
        << "the refresh wiped the typed text: " << out.substr(typed_at);
    ASSERT_EQ(write(master, "2\r", 2), 2);
    EXPECT_TRUE(read_until("set: distance 42 mm", typed_at)) << out.substr(typed_at);
    EXPECT_TRUE(read_until("dist 42 mm", out.find("set: distance 42 mm"))) << out.substr(typed_at);
    const int code = childproc::wait_for(pid);
    close(master);
    EXPECT_EQ(code, 0);
    // Every line as the terminal shows it: within the width, the mode and inputs included.
    std::string screen;
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] == '\033') {
            while (i < out.size() && !std::isalpha(static_cast<unsigned char>(out[i]))) ++i;
            screen += '\n';
        } else if (out[i] == '\r') {
            screen += '\n';
        } else {
            screen += out[i];
        }
    }
    std::istringstream lines(screen);
    for (std::string l; std::getline(lines, l);) EXPECT_LT(l.size(), 80u) << l;
    EXPECT_TRUE(has(out, "ir nc")) << out;
}

TEST(CarsimCar, EepromFileLogAndTrace) {
    const std::string eeprom = temp("new_eeprom.bin");
    unlink(eeprom.c_str());
    const std::string log = temp("events.jsonl"), vcd = temp("pins.vcd");
    const Result r = run({"--fast", "--for", "0.01", "--eeprom", eeprom, "--log", log, "--vcd", vcd, "--trace",
                          "PA9,PC1", "--set", "ir clear", kPemrod},
                         "ir blocked\n");
    ASSERT_EQ(r.code, 0) << r.err;
    // Created erased, the size of the car's 24C02, with no temporary left beside it.
    EXPECT_EQ(slurp(eeprom), std::string(256, '\xFF'));
    EXPECT_FALSE(has(r.out, ".tmp"));

    // The change made on standard input, in both the log and the plain output.
    const std::string events = slurp(log);
    EXPECT_TRUE(has(events, "{\"t\":")) << events;
    EXPECT_TRUE(has(events, "\"device\":\"infrared\"")) << events;
    EXPECT_TRUE(has(r.out, "infrared")) << r.out;
    std::istringstream lines(events);
    for (std::string l; std::getline(lines, l);) {
        EXPECT_EQ(l.front(), '{') << l;
        EXPECT_EQ(l.back(), '}') << l;
    }

    // The modules board carries a 24C16: its file is 2 KiB.
    const std::string big = temp("modules_eeprom.bin");
    unlink(big.c_str());
    const Result m = run({"--modules-board", "--fast", "--for", "0.01", "--eeprom", big,
                          kImages + "/tests/programs/modules/iic_test.elf"});
    EXPECT_EQ(m.code, 0) << m.err;
    EXPECT_EQ(slurp(big), std::string(2048, '\xFF'));

    // PC1 starts high (the sensor sees nothing) and goes low when blocked.
    const std::string trace = slurp(vcd);
    EXPECT_TRUE(has(trace, "$var wire 1 ! PA9 $end")) << trace;
    EXPECT_TRUE(has(trace, "$var wire 1 \" PC1 $end")) << trace;
    const auto dump = trace.find("$dumpvars");
    ASSERT_NE(dump, std::string::npos);
    const auto high = trace.find("1\"", dump), low = trace.find("0\"", dump);
    ASSERT_NE(high, std::string::npos) << trace;
    ASSERT_NE(low, std::string::npos) << trace;
    EXPECT_LT(high, low) << trace;
    // Values from time 0, and the dump closes on a timestamp no earlier than its last change
    // (the run lasted 10 ms: 10,000,000 ns at the least).
    EXPECT_TRUE(has(trace, "$enddefinitions $end\n#0\n$dumpvars\n")) << trace;
    std::istringstream tl(trace);
    std::string line, last;
    unsigned long long latest = 0;
    while (std::getline(tl, line))
        if (!line.empty()) {
            last = line;
            if (line[0] == '#') latest = std::max(latest, std::stoull(line.substr(1)));
        }
    ASSERT_EQ(last.front(), '#') << trace;
    EXPECT_EQ(std::stoull(last.substr(1)), latest) << trace;
    EXPECT_GE(latest, 10'000'000ull) << trace;
}

// Two start-ups: the settings loader stores its defaults into an erased part, and the file
// holds what the part holds; the next run starts from the file.
TEST(CarsimCar, EepromFileFollowsTheWritesAndIsReadBack) {
    const std::string eeprom = temp("kept_eeprom.bin");
    unlink(eeprom.c_str());
    const Result r = run({"--fast", "--for", "38.5", "--eeprom", eeprom, kPemrod});
    ASSERT_EQ(r.code, 0) << r.err;
    const std::string after = slurp(eeprom);
    ASSERT_EQ(after.size(), 256u);
    EXPECT_NE(after, std::string(256, '\xFF')) << "the start-up wrote to the part";
    EXPECT_TRUE(has(r.out, "eeprom write")) << r.out;

    // What the file holds is what the firmware finds: servo angles of 30 degrees.
    std::string preset = after;
    for (int i = 0; i < 8; ++i) preset[std::size_t(i)] = char(30);
    std::ofstream(eeprom, std::ios::binary | std::ios::trunc) << preset;
    const Result again = run({"--fast", "--for", "38.5", "--eeprom", eeprom, kPemrod});
    ASSERT_EQ(again.code, 0) << again.err;
    EXPECT_TRUE(has(again.out, "servo1 angle 30.0")) << again.out;
    EXPECT_FALSE(has(again.out, "angle 60.0")) << again.out;
    EXPECT_EQ(slurp(eeprom).substr(0, 8), std::string(8, char(30)));
}

// The EEPROM file given as a link to a private file, with links planted at the names an
// earlier version used for its temporary file and a temporary file left by a killed save:
// the save goes to the link's target, keeps its mode, follows nothing planted, and the
// leftover is removed with a message.
TEST(CarsimCar, EepromFileIsSavedSafely) {
    const std::string dir = temp("safe_eeprom");
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string real = dir + "/real.bin", link = dir + "/eeprom.bin", victim = dir + "/victim";
    const std::string stale = real + ".tmp.Zz9Yy8";
    std::ofstream(real, std::ios::binary) << std::string(256, '\xFF');
    ASSERT_EQ(chmod(real.c_str(), 0600), 0);
    ASSERT_EQ(symlink("real.bin", link.c_str()), 0);
    std::ofstream(stale) << "left by a killed save";
    std::ofstream(victim) << "precious";

    childproc::Streams io;
    io.out = dir + "/out";
    io.err = dir + "/err";
    const pid_t pid = childproc::spawn(kCarsim, {"--fast", "--for", "38.5", "--eeprom", link, kPemrod}, io);
    ASSERT_GT(pid, 0);
    // The start-up writes the part after 38 s of car time, seconds from now.
    for (const std::string& name : {link, real})
        ASSERT_EQ(symlink(victim.c_str(), (name + ".tmp" + std::to_string(pid)).c_str()), 0);
    ASSERT_EQ(childproc::wait_for(pid), 0) << slurp(io.err);

    EXPECT_EQ(slurp(victim), "precious");
    struct stat st {};
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link stays a link";
    ASSERT_EQ(lstat(real.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    const std::string saved = slurp(real);
    EXPECT_EQ(saved.size(), 256u);
    EXPECT_NE(saved, std::string(256, '\xFF')) << "the start-up's write reached the link's target";
    EXPECT_NE(access(stale.c_str(), F_OK), 0) << "the leftover was removed";
    EXPECT_TRUE(has(slurp(io.err), stale)) << slurp(io.err);
}

// In a world: the options' errors, the sensors set by hand and handed back, the pose on the
// status, the log and the path picture.
TEST(CarsimCar, WorldPoseAndPath) {
    const std::string bad = temp("bad-world.yaml");
    std::ofstream(bad) << "floor: {size: [100, 100]}\nobstacles: [{cone: {}}]\n";
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string message;
    };
    const Case cases[] = {
        {{"--world", "nowhere"}, 73, "no world file 'nowhere' (shipped worlds: empty, oval, room, track)"},
        {{"--world", bad}, 73, bad + ":2: unknown obstacle 'cone'"},
        {{"--pose", "1,2,3"}, 64, "--pose needs --world"},
        {{"--path", temp("p.svg")}, 64, "--path needs --world"},
        {{"--world", "room", "--pose", "1,2"}, 64, "'1,2' is not X,Y,HEADING"},
        {{"--world", "room", "--pose", "1,2,east"}, 64, "heading: 'east' is not a number"},
        {{"--world", "room", "--pose", "1,2,3,4"}, 64, "is not X,Y,HEADING"},
        {{"--world", "room", "--pose", "9000,100,0"}, 64, "9000,100 is off the floor"},
        {{"--world", "room", "--pose", "1600,1250,0"}, 64, "would stand in 'crate'"},
        {{"--world", "room", "--path", temp("p.jpg")}, 64, "must end in .svg or .png"},
        {{"--world", "room", "--modules-board"}, 64, "not the modules board"},
        {{"--world", "room", "--load-state", temp("none.state")}, 74, "none.state"},
        {{"--world", "room", "--load-state", temp("none.state"), "--pose", "600,1250,0"}, 64,
         "--pose does not go with --load-state"},
        {{"--world", "room", "--path", "/nonexistent/dir/p.png", "--fast", "--for", "0.01"}, 73, "/nonexistent/dir/p.png"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.args;
        args.push_back(kPemrod);
        const Result r = run(args);
        EXPECT_EQ(r.code, c.code) << c.args[0] << " " << c.args[1] << ": " << r.err;
        EXPECT_TRUE(has(r.err, c.message)) << r.err;
    }
    const Result none = run({"--fast", "--for", "0.01", kPemrod}, "world\n");
    EXPECT_TRUE(has(none.out, "the car is in no world")) << none.out;

    // Held by hand, then handed back: the infrared sensor faces the crate 12 mm away.
    const std::string log = temp("world.jsonl"), svg = temp("world.svg");
    const Result r = run({"--fast", "--for", "0.05", "--world", "room", "--pose", "1300,1250,0", "--log", log, "--path",
                          svg, kPemrod},
                         "ir clear\nworld bogus\nworld ir\nstatus\n");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_TRUE(has(r.out, "set: ir 1")) << r.out;
    EXPECT_TRUE(has(r.out, "unknown sensor 'bogus'")) << r.out;
    EXPECT_TRUE(has(r.out, "set: the world drives ir")) << r.out;
    EXPECT_TRUE(has(r.out, "at 1300,1250 0 deg")) << "the pose on the status: " << r.out;
    const std::string events = slurp(log);
    const std::size_t clear = events.find(R"("device":"infrared","change":"high")");
    ASSERT_NE(clear, std::string::npos) << events;
    EXPECT_NE(events.find(R"("device":"infrared","change":"low")", clear), std::string::npos)
        << "handed back, it sees the crate again: " << events;
    const std::string picture = slurp(svg);
    EXPECT_TRUE(has(picture, "<svg")) << picture.substr(0, 200);
}
