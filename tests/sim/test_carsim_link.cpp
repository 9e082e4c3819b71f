// carsim's ends towards the outside: the link's pseudo-terminal takes bytes only at the line
// rate and keeps nothing for a peer that was not there, standard input that is a directory
// or holds an endless line, and a reader of standard output that goes away.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../support/carsim_child.hpp"

using namespace carsimtest;
using childproc::eventually;
using childproc::has;
using childproc::slurp;

namespace {

std::string link_path(const std::string& out) {
    const auto at = out.find("link: ");
    const auto end = out.find('\n', at);
    if (at == std::string::npos || end == std::string::npos) return "";
    return out.substr(at + 6, end - at - 6);
}

class Carsim : public childproc::Background {
public:
    Carsim(const std::vector<std::string>& args, const std::string& name)
        : Background(kCarsim, args, temp_dir().file(name + ".out"), temp_dir().file(name + ".err")) {}
    std::string link() {
        std::string p;
        eventually([&] { return !(p = link_path(out())).empty(); }, 60);
        return p;
    }
};

}  // namespace

// A writer faster than the line: carsim takes bytes only as the simulated UART sends them,
// so the terminal's buffer fills and the writer has to wait, as at a serial port (before,
// carsim took everything and held it: gigabytes in a minute).
TEST(CarsimLink, AFastWriterIsHeldBackAtTheLineRate) {
    Carsim sim({kPemrod}, "flow");  // real time: 960 characters a second
    ASSERT_TRUE(sim.started());
    const std::string path = sim.link();
    ASSERT_FALSE(path.empty()) << sim.err();
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    const std::vector<char> block(4096, 0x55);
    std::size_t written = 0;
    bool blocked = false;
    // Two seconds at the line rate are under 2 KB; the terminal's own buffer holds some KB
    // more. 4 MB taken means carsim is swallowing whatever comes.
    while (written < (4u << 20)) {
        const ssize_t n = write(fd, block.data(), block.size());
        if (n > 0) {
            written += std::size_t(n);
            continue;
        }
        ASSERT_TRUE(n < 0 && errno == EAGAIN) << strerror(errno);
        pollfd p{fd, POLLOUT, 0};
        if (poll(&p, 1, 500) == 0) {
            blocked = true;
            break;
        }
    }
    close(fd);
    EXPECT_TRUE(blocked) << written << " bytes taken without waiting";
    EXPECT_LT(written, 256u << 10);
    EXPECT_EQ(sim.signal_and_wait(SIGINT), 0) << sim.err();
}

// Reports the car sends while no one has the terminal open are gone: a peer opening it
// later finds nothing waiting (before, the terminal kept them for it).
TEST(CarsimLink, NothingIsKeptForAPeerThatWasNotThere) {
    Carsim sim({"--fast", kTarvik}, "drop");
    ASSERT_TRUE(sim.started());
    const std::string path = sim.link();
    ASSERT_FALSE(path.empty()) << sim.err();
    // After the start-up the buffered build reports the distance about once a second.
    auto frames = [&] {
        std::size_t n = 0;
        for (std::size_t at = 0; (at = sim.out().find("frame from the car", at)) != std::string::npos; ++at) ++n;
        return n;
    };
    ASSERT_TRUE(eventually([&] { return frames() >= 6; }, 300)) << sim.out().substr(0, 2000);
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    int waiting = -1;
    ASSERT_EQ(ioctl(fd, FIONREAD, &waiting), 0);
    // At most what carsim wrote in the moment since the open: one frame (before, all six
    // and more were kept).
    EXPECT_LE(waiting, 5) << "bytes kept from before the peer opened the terminal";
    // And what the car sends now does arrive.
    std::string got;
    eventually([&] {
        char b[256];
        const ssize_t n = read(fd, b, sizeof b);
        if (n > 0) got.append(b, std::size_t(n));
        return got.size() >= 5;
    }, 60);
    EXPECT_GE(got.size(), 5u);
    close(fd);
    EXPECT_EQ(sim.signal_and_wait(SIGTERM), 0) << sim.err();
}

TEST(CarsimInput, DirectoryAndEndlessLinesOnStandardInput) {
    // A directory: said once, and the run goes on to its end.
    childproc::Streams io;
    io.in = "/";
    io.out = temp_dir().file("dir.out");
    io.err = temp_dir().file("dir.err");
    const pid_t pid = childproc::spawn(kCarsim, {"--for", "0.2", kPemrod}, io);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(childproc::wait_for(pid), 0);
    const std::string out = slurp(io.out);
    EXPECT_TRUE(has(out, "carsim: standard input: cannot be read: Is a directory")) << out;
    EXPECT_TRUE(has(out, "stopped at 0.2")) << out;

    // A line of 10 MB: dropped with a short message; the commands around it are carried out.
    const std::string in = temp_dir().file("long.in");
    {
        std::ofstream f(in, std::ios::binary);
        f << "distance 300\n" << std::string(10u << 20, 'x') << "\ndistance 400\nstatus\n";
    }
    io.in = in;
    io.out = temp_dir().file("long.out");
    const pid_t p2 = childproc::spawn(kCarsim, {"--fast", "--for", "0.5", kPemrod}, io);
    ASSERT_GT(p2, 0);
    EXPECT_EQ(childproc::wait_for(p2), 0);
    const std::string out2 = slurp(io.out);
    EXPECT_TRUE(has(out2, "carsim: standard input: a line longer than 4096 bytes was ignored")) << out2.substr(0, 500);
    EXPECT_TRUE(has(out2, "set: distance 400 mm")) << out2.substr(0, 500);
    EXPECT_TRUE(has(out2, "dist 400 mm")) << out2.substr(0, 500);
    EXPECT_LT(out2.size(), 20000u) << "the long line is not echoed";
}

// The reader of standard output is gone before the first line: carsim is not killed by
// SIGPIPE; it says so once on standard error, runs to its end and ends with status 73.
TEST(CarsimOutput, AReaderThatWentAwayIsReportedOnce) {
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    close(p[0]);
    const std::string err = temp_dir().file("pipe.err");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> args{kCarsim, "--fast", "--for", "0.05", kPemrod};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, kCarsim.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    EXPECT_EQ(childproc::wait_for(pid), 73) << "not killed by SIGPIPE (141), and not a success";
    const std::string e = slurp(err);
    const auto first = e.find("cannot write to standard output");
    ASSERT_NE(first, std::string::npos) << e;
    EXPECT_EQ(e.find("cannot write to standard output", first + 1), std::string::npos) << "said once: " << e;
}

// SIGTERM while the start-up still runs (the firmware's 38 s wait takes seconds of host time)
// ends carsim there, cleanly, without keeping a start-up cut short in the cache (before, the
// start-up ran on to its end and only then was the signal seen).
TEST(CarsimLink, ASignalDuringTheStartUpEndsItThereAndCachesNothing) {
    const std::string cache = temp_dir().file("stop-cache");
    Carsim sim({"--fast", "--cache", cache, kPemrod}, "stop-start-up");
    ASSERT_TRUE(sim.started());
    ASSERT_FALSE(sim.link().empty()) << sim.err();  // the link is shown before the start-up runs
    EXPECT_EQ(sim.signal_and_wait(SIGTERM), 0) << sim.err();
    const std::string out = sim.out();
    const auto at = out.find("stopped during the start-up at ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LT(std::stod(out.substr(at + 31)), 38.0) << out;
    EXPECT_EQ(out.find("start-up done"), std::string::npos) << out;
    bool kept = false;
    if (DIR* d = opendir(cache.c_str())) {
        while (const dirent* e = readdir(d)) kept = kept || std::string(e->d_name).ends_with(".state");
        closedir(d);
    }
    EXPECT_FALSE(kept) << "a start-up cut short was cached";
}

// SIGINT or SIGTERM stops a scenario within a moment, in its start-up or in a long step, and
// the run says so: status 130 (not a pass, not a failed expectation), the step it was in
// reported as stopped, the JUnit report written. Before, a scenario read no signal at all
// and Ctrl-C did nothing until its end (here an hour of car time away).
TEST(CarsimScenarioStop, ASignalStopsTheScenarioWhereItIs) {
    struct Case {
        const char* name;
        const char* start;
        int sig;
        const char* where;  // what the stop is reported against
    };
    const Case cases[] = {
        {"in-start-up", "boot", SIGTERM, "start-up"},
        {"in-a-step", "reset", SIGINT, "no event of motors for 3600 s"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string scenario = temp_dir().file(std::string(c.name) + ".yaml");
        std::ofstream(scenario) << "name: long\nstart: " << c.start
                                << "\nsteps:\n  - expect: {no_event: motors, for: 3600}\n"
                                   "  - expect: {device: light, change: \"on\", within: 1}\n";
        const std::string junit = temp_dir().file(std::string(c.name) + ".xml");
        Carsim sim({"--no-cache", "--scenario", scenario, "--junit", junit, kPemrod}, std::string("stop-") + c.name);
        ASSERT_TRUE(sim.started());
        ASSERT_TRUE(eventually([&] { return has(sim.out(), "scenario long on "); }, 60)) << sim.err();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // into the start-up or the step
        EXPECT_EQ(sim.signal_and_wait(c.sig, 30), 130) << "-2: still running 30 s after the signal; " << sim.err();
        const std::string out = sim.out();
        EXPECT_TRUE(has(out, "stopped from outside (SIGINT or SIGTERM) at ")) << out;
        EXPECT_TRUE(has(out, "(stopped from outside)")) << out;
        EXPECT_TRUE(has(slurp(junit), std::string(c.where))) << slurp(junit);
        EXPECT_FALSE(has(slurp(junit), "light")) << "a step after the stop ran: " << slurp(junit);
    }
}
