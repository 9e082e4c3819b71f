// carctl as a user runs it, against pseudo-terminals opened here: the exact bytes that reach
// the line, the reports it prints, the interactive session and its terminal, and the errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <array>
#include <cstring>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A pseudo-terminal pair. The test keeps the slave open too, so the master keeps its data
// when carctl closes its end, and the line starts in the default (cooked) settings, which
// would mangle bytes unless carctl puts the line in raw mode itself.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        fcntl(master, F_SETFD, FD_CLOEXEC);  // a child must never hold the "simulator" end
        path = ptsname(master);
        slave = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    bool ok() const { return master >= 0 && slave >= 0; }

    Bytes drain() {
        Bytes out;
        std::uint8_t buf[256];
        for (;;) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) break;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
    void send(const Bytes& b) { ASSERT_EQ(write(master, b.data(), b.size()), ssize_t(b.size())); }
    termios attrs() const {
        termios t{};
        tcgetattr(slave, &t);
        return t;
    }
    // Waits (bounded) until someone has switched the line out of canonical mode.
    bool wait_raw() const {
        for (int i = 0; i < 2000; ++i) {
            if (!(attrs().c_lflag & ICANON)) return true;
            usleep(2000);
        }
        return false;
    }
};

struct Result {
    int status = -1;  // exit code, or 128 + signal
    std::string out, err;
};

class Child {
public:
    explicit Child(const std::vector<std::string>& args, int stdin_fd = -1, int stdout_fd = -1) {
        int o[2], e[2];
        if (pipe2(o, O_CLOEXEC) != 0 || pipe2(e, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        if (stdin_fd >= 0) posix_spawn_file_actions_adddup2(&fa, stdin_fd, 0);
        else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, stdout_fd >= 0 ? stdout_fd : o[1], 1);
        posix_spawn_file_actions_adddup2(&fa, e[1], 2);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(CARCTL_PATH));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, CARCTL_PATH, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(o[1]);
        close(e[1]);
        out_ = o[0];
        err_ = e[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }
    pid_t pid() const { return pid_; }

    // Collects the output until the program ends; a program that hangs is killed after a
    // generous bound, and the test then fails on its status.
    Result wait() {
        Result r;
        int polls = 0;
        bool out_open = true, err_open = true;
        while ((out_open || err_open) && polls < 1000) {
            pollfd p[2] = {{out_open ? out_ : -1, POLLIN, 0}, {err_open ? err_ : -1, POLLIN, 0}};
            if (poll(p, 2, 10) == 0) {
                ++polls;
                continue;
            }
            char buf[4096];
            for (int i = 0; i < 2; ++i) {
                if (!(p[i].revents & (POLLIN | POLLHUP))) continue;
                ssize_t n = read(p[i].fd, buf, sizeof buf);
                if (n <= 0) (i ? err_open : out_open) = false;
                else (i ? r.err : r.out).append(buf, std::size_t(n));
            }
        }
        if (out_open || err_open) kill(pid_, SIGKILL);
        int st = 0;
        waitpid(pid_, &st, 0);
        pid_ = -1;
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return r;
    }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
};

Result run(const std::vector<std::string>& args) { return Child(args).wait(); }

}  // namespace

TEST(Carctl, EachCommandPutsItsFrameOnTheLine) {
    struct Case {
        std::vector<std::string> args;
        Bytes wire;
    } cases[] = {
        {{"forward"}, {0xFF, 0x00, 0x01, 0x00, 0xFF}},
        {{"back"}, {0xFF, 0x00, 0x02, 0x00, 0xFF}},
        {{"left"}, {0xFF, 0x00, 0x03, 0x00, 0xFF}},
        {{"right"}, {0xFF, 0x00, 0x04, 0x00, 0xFF}},
        {{"stop"}, {0xFF, 0x00, 0x00, 0x00, 0xFF}},
        {{"speed", "left", "100"}, {0xFF, 0x02, 0x01, 0x64, 0xFF}},
        {{"speed", "right", "0"}, {0xFF, 0x02, 0x02, 0x00, 0xFF}},
        // 0x0A would come out as 0D 0A on a line left in its cooked settings.
        {{"servo", "7", "10"}, {0xFF, 0x01, 0x07, 0x0A, 0xFF}},
        {{"servo", "1", "180"}, {0xFF, 0x01, 0x01, 0xB4, 0xFF}},
        {{"light", "on"}, {0xFF, 0x04, 0x00, 0x00, 0xFF}},
        {{"light", "off"}, {0xFF, 0x04, 0x01, 0x00, 0xFF}},
        {{"mode", "none"}, {0xFF, 0x13, 0x00, 0x00, 0xFF}},
        {{"mode", "ultrasonic"}, {0xFF, 0x13, 0x04, 0x00, 0xFF}},
        {{"mode", "distance"}, {0xFF, 0x13, 0x05, 0x00, 0xFF}},
        {{"mode", "climate", "--build", "buffered"}, {0xFF, 0x13, 0x06, 0x00, 0xFF}},
        {{"mode", "track", "--build", "direct"}, {0xFF, 0x13, 0x01, 0x00, 0xFF}},
        {{"save"}, {0xFF, 0x32, 0x00, 0x00, 0xFF}},
        {{"reload"}, {0xFF, 0x33, 0x00, 0x00, 0xFF}},
        {{"map", "3"}, {0xFF, 0x40, 0x03, 0x00, 0xFF}},
        {{"raw", "0x0a", "13", "0x11", "0x13", "3", "255"}, {0x0A, 0x0D, 0x11, 0x13, 0x03, 0xFF}},
        {{"--baud", "115200", "stop"}, {0xFF, 0x00, 0x00, 0x00, 0xFF}},
    };
    for (const auto& c : cases) {
        Pty pty;
        ASSERT_TRUE(pty.ok());
        std::vector<std::string> args = {"--port", pty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        EXPECT_EQ(r.status, 0) << what << ": " << r.err;
        EXPECT_EQ(pty.drain(), c.wire) << what;
        EXPECT_NE(r.out.find("sent"), std::string::npos) << what;
    }
}

// Without --build, a mode that one build lacks is said once, on the line that tells what
// each build does with the frame.
TEST(Carctl, AModeOneBuildLacksIsExplainedInOneMessage) {
    struct Case {
        const char* mode;
        const char* says;
    } cases[] = {
        {"climate", "sent FF 13 06 00 FF: buffered build: mode climate; direct build: mode none (this build has no "
                    "climate mode; it stores 6 and runs nothing)\n"},
        {"track", "sent FF 13 01 00 FF: buffered build: mode none (this build has no track mode); direct build: "
                  "mode track\n"},
    };
    for (const auto& c : cases) {
        Pty pty;
        ASSERT_TRUE(pty.ok());
        Result r = run({"--port", pty.path, "mode", c.mode});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.says);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Carctl, SetsTheRequestedLineRate) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // The line is restored when carctl closes it, so look while it is open: listen waits.
    Child c({"--port", pty.path, "--baud", "19200", "listen", "--count", "1"});
    ASSERT_TRUE(pty.wait_raw());
    termios t = pty.attrs();
    EXPECT_EQ(cfgetospeed(&t), speed_t(B19200));
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_FALSE(t.c_cflag & (PARENB | CSTOPB));
    pty.send({0xFF, 0x03, 0x00, 0x01, 0xFF});
    Result r = c.wait();
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST(Carctl, RefusesBadValuesBeforeSendingAnything) {
    struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"speed", "left", "101"}, "0 to 100"},
        {{"speed", "left", "-1"}, "0 to 100"},
        {{"speed", "up", "10"}, "left or right"},
        {{"servo", "5", "90"}, "1, 2, 3, 4, 7 and 8"},
        {{"servo", "1", "181"}, "0 to 180"},
        {{"servo", "1", "ninety"}, "ninety"},
        {{"map", "0"}, "1 to 8"},
        {{"map", "9"}, "1 to 8"},
        {{"mode", "flying"}, "unknown mode"},
        {{"mode", "track", "--build", "buffered"}, "buffered build has no track mode"},
        {{"mode", "climate", "--build", "direct"}, "direct build has no climate mode"},
        {{"mode", "none", "--build", "other"}, "buffered or direct"},
        {{"light", "dim"}, "on or off"},
        {{"raw", "256"}, "not a byte"},
        {{"raw", "0xZZ"}, "not a byte"},
        {{"raw"}, "BYTE"},
        {{"--baud", "12345", "stop"}, "not supported"},
        {{"fly"}, "fly"},
        {{}, "subcommand"},
        {{"listen", "--count", "-2"}, "--count: '-2' is out of range"},
        // Durations that once listened for ever or not at all.
        {{"listen", "-t", "nan"}, "--for: 'nan' is not a number"},
        {{"listen", "-t", "inf"}, "--for: 'inf'"},
        {{"listen", "-t", "1e17"}, "out of range"},
        {{"listen", "-t", "0"}, "shorter"},
        {{"speed", "left", "1e2"}, "PERCENT: '1e2'"},
        {{"servo", "1", "90.5"}, "DEGREES: '90.5'"},
        {{"--baud", "9600.0", "stop"}, "--baud"},
    };
    for (const auto& c : cases) {
        Pty pty;
        ASSERT_TRUE(pty.ok());
        std::vector<std::string> args = {"--port", pty.path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = run(args);
        std::string what = c.args.empty() ? "(nothing)" : c.args[0];
        for (std::size_t i = 1; i < c.args.size(); ++i) what += " " + c.args[i];
        EXPECT_EQ(r.status, 2) << what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << ": " << r.err;
        EXPECT_TRUE(pty.drain().empty()) << what;
    }
}

TEST(Carctl, ReportsAMissingOrWrongDevice) {
    char dir[] = "/tmp/carctl-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string file = std::string(dir) + "/plain-file";
    std::ofstream(file) << "not a line";

    Result missing = run({"--port", std::string(dir) + "/no-such-tty", "forward"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no such device"), std::string::npos) << missing.err;
    EXPECT_NE(missing.err.find("no-such-tty"), std::string::npos) << missing.err;

    Result plain = run({"--port", file, "forward"});
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("not a serial device"), std::string::npos) << plain.err;
    std::ifstream in(file);
    std::string content((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(content, "not a line");  // nothing was written into it

    // The master side of a new pseudo-terminal: nothing attached, nothing sent.
    Result ptmx = run({"--port", "/dev/ptmx", "forward"});
    EXPECT_EQ(ptmx.status, 1);
    EXPECT_NE(ptmx.err.find("nothing attached"), std::string::npos) << ptmx.err;
    EXPECT_EQ(ptmx.out.find("sent"), std::string::npos) << ptmx.out;

    Result noport = run({"forward"});
    EXPECT_EQ(noport.status, 2);
    EXPECT_NE(noport.err.find("--port"), std::string::npos) << noport.err;

    unlink(file.c_str());
    rmdir(dir);
}

TEST(Carctl, HelpNamesEveryCommand) {
    Result r = run({"--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* cmd : {"forward", "back", "left", "right", "stop", "speed", "servo", "light", "mode", "save",
                            "reload", "map", "raw", "listen", "drive", "--port", "--baud"})
        EXPECT_NE(r.out.find(cmd), std::string::npos) << cmd;
}

TEST(Carctl, ListenPrintsEachReportWithItsMeaning) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Child c({"--port", pty.path, "listen", "--count", "4"});
    ASSERT_TRUE(pty.wait_raw());
    // 0x0D, 0x03 and 0x13 are carriage return, interrupt and stop-output on a cooked line.
    pty.send({0x00, 0xFF,                    // the tail of a report already under way
              0xFF, 0x03, 0x00, 0xF3, 0xFF,  // distance 243
              0xFF, 0x3D, 0x00, 0x03, 0xFF,  // humidity 3
              0xFF, 0x3F, 0x00, 0x13, 0xFF,  // temperature 19
              0xFF, 0x03, 0x00, 0x0D, 0xFF}); // distance 13
    Result r = c.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    // Each line starts with its time of arrival, HH:MM:SS.mmm.
    std::string reports;
    std::istringstream lines(r.out);
    for (std::string l; std::getline(lines, l);) {
        EXPECT_TRUE(std::regex_search(l, std::regex("^[0-2][0-9]:[0-5][0-9]:[0-6][0-9]\\.[0-9]{3}  "))) << l;
        reports += l.substr(l.find("  ") + 2) + "\n";
    }
    EXPECT_EQ(reports,
              "FF 03 00 F3 FF  distance 243 mm (modulo 256)\n"
              "FF 3D 00 03 FF  humidity 3 %RH\n"
              "FF 3F 00 13 FF  temperature 19 C\n"
              "FF 03 00 0D FF  distance 13 mm (modulo 256)\n");
}

// What the car sent before carctl opened the line is not shown as if it had just come.
TEST(Carctl, ListenDiscardsWhatWaitedBeforeItOpened) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    // A raw line at 38400 baud (as carsim's terminal is raw), holding an old report queued
    // for no one; carctl is known to have set the line up when the rate becomes 9600.
    termios t = pty.attrs();
    cfmakeraw(&t);
    cfsetispeed(&t, B38400);
    cfsetospeed(&t, B38400);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &t), 0);
    pty.send({0xFF, 0x03, 0x00, 0x11, 0xFF});
    Child c({"--port", pty.path, "listen", "--count", "1"});
    for (int i = 0; i < 2000 && cfgetospeed(&t) != B9600; ++i) {
        usleep(2000);
        t = pty.attrs();
    }
    ASSERT_EQ(cfgetospeed(&t), speed_t(B9600));
    pty.send({0xFF, 0x03, 0x00, 0x22, 0xFF});
    Result r = c.wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("FF 03 00 22 FF"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("FF 03 00 11 FF"), std::string::npos) << r.out;
}

TEST(Carctl, ListenEndsCleanlyWhenTheLineCloses) {
    auto* pty = new Pty;
    ASSERT_TRUE(pty->ok());
    Child c({"--port", pty->path, "listen"});
    ASSERT_TRUE(pty->wait_raw());
    delete pty;  // the simulator went away
    Result r = c.wait();
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("closed"), std::string::npos) << r.err;
}

namespace {

// A drive session: the keyboard is a second pseudo-terminal whose master stands for the user.
struct DriveSession {
    Pty car, keys;
    termios before{};
    std::unique_ptr<Child> child;

    void start() {
        ASSERT_TRUE(car.ok() && keys.ok());
        before = keys.attrs();
        child = std::make_unique<Child>(std::vector<std::string>{"--port", car.path, "drive"}, keys.slave,
                                        keys.slave);
        ASSERT_TRUE(keys.wait_raw());
    }
    void type(const std::string& s) { keys.send(Bytes(s.begin(), s.end())); }
    // Waits (bounded) until the car line has carried `n` bytes.
    Bytes car_bytes(std::size_t n) {
        Bytes got;
        for (int i = 0; i < 200 && got.size() < n; ++i) {
            Bytes more = car.drain();
            got.insert(got.end(), more.begin(), more.end());
        }
        return got;
    }
    void expect_terminal_restored() {
        termios after = keys.attrs();
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
    }
};

Bytes frames(std::initializer_list<std::array<std::uint8_t, 3>> fs) {
    Bytes b;
    for (auto& f : fs) b.insert(b.end(), {0xFF, f[0], f[1], f[2], 0xFF});
    return b;
}

}  // namespace

TEST(CarctlDrive, KeysDriveTheCarAndQuitStopsIt) {
    DriveSession s;
    s.start();
    // Keys it does not know send nothing: Ctrl+Up, Ctrl+Left, Alt+Up, F5.
    for (const char* unknown : {"\x1b[1;5A", "\x1b[1;5D", "\x1b\x1b[A", "\x1b[15~"}) s.type(unknown);
    s.type("w");
    s.type("\x1b[D");  // left arrow
    s.type(" ");
    s.type("l");
    s.type("-");
    s.type("x");       // not a key of the session: nothing sent
    Bytes expect = frames({{0x00, 0x01, 0x00},
                           {0x00, 0x03, 0x00},
                           {0x00, 0x00, 0x00},
                           {0x04, 0x00, 0x00},
                           {0x02, 0x01, 90},
                           {0x02, 0x02, 90}});
    EXPECT_EQ(s.car_bytes(expect.size()), expect);
    s.type("q");
    Result r = s.child->wait();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(s.car_bytes(5), frames({{0x00, 0x00, 0x00}}));  // leaving stops the car
    s.expect_terminal_restored();
}

TEST(CarctlDrive, ShowsReportsAsTheyArrive) {
    DriveSession s;
    s.start();
    s.car.send({0xFF, 0x03, 0x00, 0x7B, 0xFF});
    s.type("d");  // after the report, so the session has had the chance to print it
    EXPECT_EQ(s.car_bytes(5), frames({{0x00, 0x04, 0x00}}));
    s.type("q");
    s.child->wait();
    std::string shown;
    char buf[4096];
    for (;;) {
        pollfd p{s.keys.master, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) break;
        ssize_t n = read(s.keys.master, buf, sizeof buf);
        if (n <= 0) break;
        shown.append(buf, std::size_t(n));
    }
    // The report sits on the bottom line; the key's confirmation scrolled above it on a line
    // of its own, and the report line was put back under it.
    const std::string reports = "car: distance 123 mm (mod 256) at ";
    const auto report_at = shown.find("\r\033[K" + reports);
    const auto confirmed = shown.find("\r\033[Kright: ");
    ASSERT_NE(report_at, std::string::npos) << shown;
    ASSERT_NE(confirmed, std::string::npos) << shown;
    EXPECT_LT(report_at, confirmed);
    EXPECT_NE(shown.find("\r\n" + reports, confirmed), std::string::npos) << shown;
}

TEST(CarctlDrive, CtrlCAndSignalsRestoreTheTerminal) {
    {
        DriveSession s;
        s.start();
        s.type("\x03");  // Ctrl-C arrives as a byte while the terminal is raw
        Result r = s.child->wait();
        EXPECT_EQ(r.status, 0) << r.err;
        s.expect_terminal_restored();
        EXPECT_EQ(s.car_bytes(5), frames({{0x00, 0x00, 0x00}}));
    }
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        DriveSession s;
        s.start();
        kill(s.child->pid(), sig);
        Result r = s.child->wait();
        EXPECT_EQ(r.status, 0) << "signal " << sig << ": " << r.err;
        s.expect_terminal_restored();
        EXPECT_EQ(s.car_bytes(5), frames({{0x00, 0x00, 0x00}})) << "signal " << sig;
    }
}

TEST(CarctlDrive, RefusesWithoutATerminal) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    Result r = run({"--port", pty.path, "drive"});  // standard input is /dev/null
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("terminal"), std::string::npos) << r.err;
    EXPECT_TRUE(pty.drain().empty());
}
