// carctl driving the simulated car through carsim's pseudo-terminal, as a person does with
// two terminals: the commands reach the firmware and show in carsim's event log, the EEPROM
// file follows a save, reports come back, and carsim ends cleanly on SIGINT.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const std::string kCarsim = CARSIM_PATH;
const std::string kCarctl = CARCTL_PATH;
const std::string kPemrod = std::string(ROBOCAR_IMAGE_DIR) + "/firmware/car/Pemrod.elf";

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

std::string temp_dir() {
    static std::string dir = [] {
        char tmpl[] = "/tmp/carctl-carsim-XXXXXX";
        const char* d = mkdtemp(tmpl);
        return std::string(d ? d : "/tmp");
    }();
    return dir;
}

// The temporary directory goes when the program ends.
class TempCleanup : public ::testing::Environment {
public:
    void TearDown() override {
        const std::string d = temp_dir();
        if (d != "/tmp") std::filesystem::remove_all(d);
    }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new TempCleanup);

// Polls `done` until it holds; the bound only keeps a broken run from hanging the suite.
bool eventually(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return done();
}

struct Outcome {
    int code = -1;
    std::string out;
};

Outcome carctl(const std::vector<std::string>& args) {
    const std::string out = temp_dir() + "/carctl.out";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv{const_cast<char*>(kCarctl.c_str())};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    Outcome r;
    pid_t pid;
    if (posix_spawn(&pid, kCarctl.c_str(), &fa, nullptr, argv.data(), environ) != 0) return r;
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    waitpid(pid, &status, 0);
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out);
    return r;
}

// carsim in the background with a pipe on its standard input.
class Carsim {
public:
    Carsim(const std::vector<std::string>& args) {
        out_ = temp_dir() + "/carsim.out";
        err_ = temp_dir() + "/carsim.err";
        int p[2];
        if (pipe(p) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, p[0], 0);
        posix_spawn_file_actions_addclose(&fa, p[1]);
        posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        std::vector<char*> argv{const_cast<char*>(kCarsim.c_str())};
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, kCarsim.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        close(p[0]);
        in_ = p[1];
    }
    ~Carsim() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (in_ >= 0) close(in_);
    }
    bool started() const { return pid_ > 0; }
    std::string out() const { return slurp(out_); }
    std::string err() const { return slurp(err_); }
    void say(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(write(in_, l.data(), l.size()), ssize_t(l.size()));
    }
    // Ends it with a signal; its exit code.
    int interrupt() {
        kill(pid_, SIGINT);
        int status = 0;
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    std::string out_, err_;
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
    const std::string eeprom = temp_dir() + "/eeprom.bin", log = temp_dir() + "/events.jsonl";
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

    Outcome r = carctl({"--port", port, "forward"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(eventually([&] { return has(slurp(log), "\"device\":\"motors\",\"change\":\"A forward\""); }, 30))
        << slurp(log);
    EXPECT_TRUE(has(slurp(log), "\"device\":\"motors\",\"change\":\"B forward\"")) << slurp(log);

    r = carctl({"--port", port, "light", "on"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(eventually([&] { return has(slurp(log), "\"device\":\"light\",\"change\":\"on\""); }, 30))
        << slurp(log);

    // Reports come back over the same link: the distance mode with an object at 300 mm.
    sim.say("distance 300");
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
    r = carctl({"--port", port, "servo", "1", "45"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(eventually([&] { return has(slurp(log), "\"device\":\"servo1\",\"change\":\"angle 45"); }, 30))
        << slurp(log);
    r = carctl({"--port", port, "save"});
    ASSERT_EQ(r.code, 0) << r.out;
    EXPECT_TRUE(eventually([&] { const auto e = slurp(eeprom); return e.size() == 256 && e[0] == 45; }, 30));
    EXPECT_EQ(slurp(eeprom).size(), 256u);

    // A clean end on SIGINT.
    EXPECT_EQ(sim.interrupt(), 0) << sim.err();
    EXPECT_TRUE(has(sim.out(), "stopped at")) << sim.out();
}
