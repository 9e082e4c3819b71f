// The cost of a debugger: carsim running a car image for a stretch of simulated time as fast
// as it can, without --gdb, with --gdb and nobody attached, and with a debugger attached that
// has let the core run (no breakpoint or watchpoint set). The debugger here is a minimal
// client of the remote protocol (attach, continue), so that gdb's own work does not count.
// Prints the host time of each and the ratios, best of a few runs.
// Usage: bench_gdb_attached [--seconds S] [--repeat K]   (from the build tree's bench/)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

std::string packet(const std::string& p) {
    unsigned sum = 0;
    for (char c : p) sum += std::uint8_t(c);
    char b[8];
    std::snprintf(b, sizeof b, "#%02x", sum & 0xFF);
    return "$" + p + b;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

enum class Mode { Plain, Listening, Attached };

// Host seconds for carsim to run `seconds` of car time in --fast mode.
double run_once(const std::string& carsim, const std::string& image, double seconds, Mode mode) {
    const std::string out = "/tmp/bench_gdb_attached." + std::to_string(::getpid()) + ".out";
    std::vector<std::string> args = {carsim, "--fast", "--no-status", "--for", std::to_string(seconds)};
    if (mode != Mode::Plain) args.insert(args.end(), {"--gdb", "0"});
    if (mode == Mode::Attached) args.push_back("--gdb-wait");
    args.push_back(image);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int sock = -1;
    auto t0 = std::chrono::steady_clock::now();
    if (posix_spawn(&pid, carsim.c_str(), &fa, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start %s\n", carsim.c_str());
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&fa);
    if (mode == Mode::Attached) {
        std::smatch m;
        std::string text;
        const std::regex port(R"(listening on [0-9.]+:([0-9]+))");
        while (!std::regex_search(text = slurp(out), m, port)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sock = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(std::uint16_t(std::stoi(m[1])));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(sock, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            std::perror("connect");
            std::exit(1);
        }
        // The clock starts when the core is let go, as with the other two.
        const std::string go = packet("?") + packet("vCont;c");
        t0 = std::chrono::steady_clock::now();
        (void)!::write(sock, go.data(), go.size());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const auto t1 = std::chrono::steady_clock::now();
    if (sock >= 0) ::close(sock);
    ::unlink(out.c_str());
    return std::chrono::duration<double>(t1 - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 30;
    int repeat = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--repeat")) repeat = std::atoi(argv[i + 1]);
    }
    const std::string carsim = CARSIM_PATH;
    const std::string image = std::string(ROBOCAR_IMAGE_DIR) + "/firmware/car/Pemrod.elf";
    const char* names[] = {"no --gdb", "--gdb, nobody attached", "--gdb, debugger attached and running"};
    double best[3] = {1e9, 1e9, 1e9};
    for (int r = 0; r < repeat; ++r)
        for (int m = 0; m < 3; ++m) best[m] = std::min(best[m], run_once(carsim, image, seconds, Mode(m)));
    for (int m = 0; m < 3; ++m)
        std::printf("Pemrod, %.0f s of car time: %s: %.3f s (best of %d)%s\n", seconds, names[m], best[m], repeat,
                    m ? (" = " + std::to_string(100.0 * (best[m] / best[0] - 1.0)).substr(0, 5) + " % over no --gdb").c_str()
                      : "");
    return 0;
}
