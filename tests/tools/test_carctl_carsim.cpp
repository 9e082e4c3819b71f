// carctl driving the simulated car through carsim's pseudo-terminal, as a person does with
// two terminals: the commands reach the firmware and show in carsim's event log, the EEPROM
// file follows a save, reports come back, and carsim ends cleanly on SIGINT.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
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

const std::string kCarctl = CARCTL_PATH;

// carctl to its end; what it printed on either stream, in `out`.
childproc::Result carctl(const std::vector<std::string>& args) {
    return childproc::run(kCarctl, args, temp_dir().path(), "", true);
}

// carsim in the background with a pipe on its standard input.
class Carsim : public childproc::Background {
public:
    explicit Carsim(const std::vector<std::string>& args)
        : Background(kCarsim, args, temp("carsim.out"), temp("carsim.err")) {}
    // Ends it with a signal; its exit code.
    int interrupt() { return signal_and_wait(SIGINT); }
};

std::string link_path(const std::string& out) {
    const auto at = out.find("link: ");
    if (at == std::string::npos) return "";
    const auto end = out.find('\n', at);
    if (end == std::string::npos) return "";
    return out.substr(at + 6, end - at - 6);
}

}  // namespace

TEST(CarctlAgainstCarsim, DrivesTheSimulatedCarThroughItsPseudoTerminal) {
    const std::string eeprom = temp("eeprom.bin"), log = temp("events.jsonl");
    Carsim sim({"--fast", "--for", "300", "--eeprom", eeprom, "--log", log, kPemrod});
    ASSERT_TRUE(sim.started());

    std::string port;
    ASSERT_TRUE(eventually([&] { return !(port = link_path(sim.out())).empty(); }, 30)) << sim.err();
    struct stat st {};
    ASSERT_EQ(stat(port.c_str(), &st), 0) << port;
    EXPECT_TRUE(S_ISCHR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "only its owner may use the link";

    // The firmware listens once its start-up wait is over.
    ASSERT_TRUE(eventually([&] { return has(sim.out(), "start-up done"); }, 240)) << sim.out() << sim.err();

    childproc::Result r = carctl({"--port", port, "forward"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(eventually([&] { return has(slurp(log), "\"device\":\"motors\",\"change\":\"A forward\""); }, 30))
        << slurp(log);
    EXPECT_TRUE(has(slurp(log), "\"device\":\"motors\",\"change\":\"B forward\"")) << slurp(log);

    r = carctl({"--port", port, "light", "on"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(eventually([&] { return has(slurp(log), "\"device\":\"light\",\"change\":\"on\""); }, 30))
        << slurp(log);

    // Reports come back over the same link: the distance mode with an object at 300 mm.
    ASSERT_TRUE(sim.say("distance 300"));
    r = carctl({"--port", port, "mode", "distance"});
    ASSERT_EQ(r.code, 0) << r.out;
    r = carctl({"--port", port, "listen", "--count", "2", "--for", "60"});
    EXPECT_EQ(r.code, 0) << r.out;
    // The last report: 300 mm and the firmware's spacing correction, modulo 256.
    const auto at = r.out.rfind("distance ");
    ASSERT_NE(at, std::string::npos) << r.out;
    const int value = std::atoi(r.out.c_str() + at + 9);
    EXPECT_GE(value, 40) << r.out;
    EXPECT_LE(value, 70) << r.out;

    // A servo angle saved to the EEPROM reaches the file. (Last: the direct build saves
    // inside its receive interrupt, and bytes that arrive meanwhile are lost, as on the car.)
    // The servo goes by the protocol's number in carctl, the log and carsim's status alike.
    r = carctl({"--port", port, "servo", "7", "45"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(eventually([&] { return has(slurp(log), "\"device\":\"servo7\",\"change\":\"angle 45"); }, 30))
        << slurp(log);
    ASSERT_TRUE(sim.say("status"));
    EXPECT_TRUE(eventually([&] { return has(sim.out(), ", 7 (PA2) 45,"); }, 30)) << sim.out();
    r = carctl({"--port", port, "save"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(eventually([&] { const auto e = slurp(eeprom); return e.size() == 256 && e[6] == 45; }, 30));
    EXPECT_EQ(slurp(eeprom).size(), 256u);

    // A clean end on SIGINT.
    EXPECT_EQ(sim.interrupt(), 0) << sim.err();
    EXPECT_TRUE(has(sim.out(), "stopped at")) << sim.out();
}
