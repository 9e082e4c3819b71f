// Car mode: a firmware image on the simulated car, its serial link on a pseudo-terminal.
// The simulator's headers come first: <termios.h> defines macros (CR1, ...) that clash
// with register names.
#include "base/atomic_file.hpp"
#include "base/line_reader.hpp"
#include "base/number.hpp"
#include "car_commands.hpp"
#include "console.hpp"
#include "status_line.hpp"
#include "debug/fault_report.hpp"
#include "debug/gdb_server.hpp"
#include "debug/profile.hpp"
#include "harness/boot_cache.hpp"
#include "harness/car.hpp"
#include "modes.hpp"
#include "scenario.hpp"
#include "core/machine.hpp"
#include "trace/event_log.hpp"
#include "trace/vcd.hpp"
#include "world/picture.hpp"
#include "world/world_file.hpp"
#include "app/web/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cli/help_format.hpp>  // the help formatting shared with carctl (tools/cli)
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace carsim {

namespace {

// Exit codes.
constexpr int kExitFailed = 1;    // an expectation of the scenario did not hold
constexpr int kExitUsage = 2;     // bad command line
constexpr int kExitImage = 3;     // the image could not be loaded
constexpr int kExitFile = 4;      // an EEPROM, log, trace, world or path file could not be read or written
constexpr int kExitLink = 5;      // no pseudo-terminal
constexpr int kExitStopped = 6;   // the firmware stopped the core (lock-up, exit, breakpoint)
constexpr int kExitState = 7;     // a state file could not be loaded
constexpr int kExitWeb = 8;       // the page's server could not listen

// Bytes from the terminal waiting for the simulated line: a few characters, as a UART's
// buffer, so that a fast writer waits instead of carsim holding what it wrote.
constexpr std::size_t kLinkQueue = 16;

std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop = true; }

using Clock = std::chrono::steady_clock;

// Standard output may go away (its reader ended): the car runs on, the failure is said once
// on standard error, and the run ends with kExitFile.
bool g_stdout_failed = false;
void flush_stdout() {
    if (std::fflush(stdout) == 0 || g_stdout_failed) return;
    g_stdout_failed = true;
    std::fprintf(stderr, "carsim: cannot write to standard output: %s; the car runs on\n", std::strerror(errno));
}

// ---- the EEPROM file ----

class EepromFile {
public:
    // Loads the file into the part, or creates it erased when it does not exist.
    // Returns "" or the error.
    std::string open(const std::string& path, sim::board::Eeprom24& part) {
        path_ = path;
        file_ = std::make_unique<sim::AtomicFile>(path);  // a link is resolved here, once
        if (!file_->error().empty()) return "EEPROM file: " + file_->error();
        for (const std::string& t : file_->remove_stale_temporaries())
            std::fprintf(stderr, "carsim: removed %s, left by an interrupted save of the EEPROM file\n", t.c_str());
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            if (errno != ENOENT) return "cannot read EEPROM file " + path + ": " + std::strerror(errno);
            part.erase();
            generation_ = part.generation();
            return save(part);
        }
        if (!S_ISREG(st.st_mode)) return "EEPROM file " + path + " is not a regular file";
        std::vector<char> buf;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return "cannot read EEPROM file " + path + ": " + std::strerror(errno);
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                const std::string e = std::strerror(errno);
                ::close(fd);
                return "cannot read EEPROM file " + path + ": " + e;
            }
            if (n == 0) break;
            buf.insert(buf.end(), chunk, chunk + n);
        }
        ::close(fd);
        if (buf.size() != part.size())
            return "EEPROM file " + path + " holds " + std::to_string(buf.size()) + " bytes; the part holds " +
                   std::to_string(part.size());
        part.preset(0, std::vector<std::uint8_t>(buf.begin(), buf.end()));
        generation_ = part.generation();
        return "";
    }
    bool active() const { return !path_.empty(); }
    // Writes the contents when a write cycle completed since the last save.
    std::string sync(sim::board::Eeprom24& part) {
        if (!active() || part.generation() == generation_) return "";
        generation_ = part.generation();
        return save(part);
    }

private:
    // Through a new temporary file and a rename: the file is always whole (see AtomicFile).
    std::string save(const sim::board::Eeprom24& part) {
        const auto& c = part.contents();
        const std::string e = file_->save(c.data(), c.size());
        return e.empty() ? "" : "EEPROM file " + path_ + ": " + e;
    }

    std::string path_;
    std::unique_ptr<sim::AtomicFile> file_;
    std::uint64_t generation_ = 0;
};

// ---- the pseudo-terminal ----

class Link {
public:
    ~Link() { close(); }
    std::string open() {
        fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd_ < 0) return std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        if (::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) return std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
        const char* name = ::ptsname(fd_);
        if (!name) return "cannot name the pseudo-terminal";
        path_ = name;
        if (::chmod(path_.c_str(), 0600) != 0)
            return "cannot restrict " + path_ + " to its owner: " + std::strerror(errno);
        // A raw line, as a serial port: no echo, no line editing, no translation.
        const int s = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (s >= 0) {
            termios t{};
            if (::tcgetattr(s, &t) == 0) {
                ::cfmakeraw(&t);
                ::cfsetispeed(&t, B9600);
                ::cfsetospeed(&t, B9600);
                ::tcsetattr(s, TCSANOW, &t);
            }
            ::close(s);
        }
        return "";
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // What the peer typed, at most `max` bytes: the rest waits in the terminal, whose
    // buffer fills until the writer blocks, as at a serial port. Nothing while no one has
    // the terminal open.
    std::vector<std::uint8_t> read_available(std::size_t max) {
        std::vector<std::uint8_t> v;
        std::uint8_t buf[512];
        while (v.size() < max) {
            const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, max - v.size()));
            if (n > 0) {
                v.insert(v.end(), buf, buf + n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            hung_up_ = n < 0 && errno == EIO;
            break;
        }
        if (!v.empty()) hung_up_ = false;
        return v;
    }
    // What the car sent. With no one listening the bytes are gone, as on an unplugged line
    // (a terminal would keep them for the next peer).
    void write_bytes(const std::uint8_t* p, std::size_t n) {
        if (!peer_attached()) return;
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            p += w;
            n -= std::size_t(w);
        }
    }
    bool hung_up() const { return hung_up_; }
    // True while a peer has the terminal open. When the last one closes it, what it left
    // unread is discarded (only the terminal's own side can), so a later peer gets nothing
    // stale.
    bool peer_attached() {
        pollfd p{fd_, 0, 0};
        const bool attached = ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
        if (attached_ && !attached) {
            const int s = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
            if (s >= 0) {
                ::tcflush(s, TCIFLUSH);
                ::close(s);
            }
        }
        attached_ = attached;
        return attached;
    }

private:
    bool attached_ = false;
    int fd_ = -1;
    std::string path_;
    bool hung_up_ = false;
};

// The terminal's width in columns, 0 when unknown.
int terminal_width() {
    winsize ws{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? int(ws.ws_col) : 0;
}

struct Options {
    std::string image;
    bool fast = false;
    double for_s = 0;
    bool bounded = false;
    std::string eeprom, log, vcd, trace;
    std::vector<std::string> sets;
    bool status = true;
    bool modules = false;
    std::optional<bool> dht11;
    std::string world, pose, path;
    std::optional<double> sound_speed;
    std::string engine = sim::Cpu::default_engine() == sim::Engine::Reference ? "reference" : "fast";
    std::string scenario, junit;
    int gdb_port = -1;
    std::string gdb_host = "127.0.0.1";
    bool gdb_wait = false;
    std::string profile, trace_calls, trace_filter;
    bool profile_summary = false;
    std::uint64_t trace_calls_max = 64ull << 20;
    std::string save_state, load_state, save_at_symbol;
    std::optional<double> save_at;
    bool save_after_boot = false;
    std::string cache;
    bool no_cache = false;
    bool web = false;
    int web_port = 0;
    std::string web_host = "127.0.0.1";
    std::string web_state_dir;  // where the page's "save state" writes
};

// A scenario on the car: its steps as they go, then the failures and a summary; the JUnit
// report when asked for.
int run_scenario(sim::harness::Car& car, const scenario::Scenario& plan, const Options& opt,
                 sim::trace::EventLog* log) {
    car.on_event = [log](sim::harness::Car& c, const sim::harness::Event& e) {
        if (log) log->record(c.soc().ps_at(e.when), {{"device", e.device}, {"change", e.what}});
    };
    scenario::Environment env;
    env.say = [&car](const std::string& s) {
        std::printf("%12.6f  %s\n", car.time_s(), s.c_str());
        std::fflush(stdout);
    };
    std::printf("scenario %s on %s\n", plan.name.c_str(), opt.image.c_str());
    scenario::Report report;
    try {
        report = scenario::run(car, plan, env);
    } catch (const scenario::FormatError& e) {
        std::fprintf(stderr, "carsim: %s\n", e.what());
        return kExitUsage;
    }
    std::fputs(scenario::failure_text(plan, report).c_str(), stdout);
    std::fflush(stdout);
    if (!opt.junit.empty()) {
        std::FILE* f = std::fopen(opt.junit.c_str(), "w");
        const std::string xml = scenario::junit_xml(plan, report);
        const bool ok = f && std::fwrite(xml.data(), 1, xml.size(), f) == xml.size();
        if (!f || std::fclose(f) != 0 || !ok) {
            std::fprintf(stderr, "carsim: cannot write the JUnit report %s: %s\n", opt.junit.c_str(), std::strerror(errno));
            return kExitFile;
        }
    }
    return report.failures() ? kExitFailed : 0;
}

// Where the shipped worlds are: beside an installed carsim, else in the source tree.
std::vector<std::string> world_dirs() {
    std::vector<std::string> dirs;
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        std::string p(exe, std::size_t(n));
        p = p.substr(0, p.rfind('/'));
        dirs.push_back(p + "/../share/robocar/worlds");
    }
    dirs.push_back(ROBOCAR_WORLD_DIR);
    return dirs;
}

// "X,Y,HEADING": millimetres and degrees. Returns the error, or "" with `pose` set.
std::string parse_pose(const std::string& s, sim::world::Pose& pose) {
    double v[3];
    std::size_t at = 0;
    const char* what[3] = {"x", "y", "heading"};
    for (int i = 0; i < 3; ++i) {
        const std::size_t end = i < 2 ? s.find(',', at) : s.size();
        if (end == std::string::npos || (i == 2 && s.find(',', at) != std::string::npos))
            return "'" + s + "' is not X,Y,HEADING (mm, mm, degrees)";
        const auto n = i < 2 ? sim::parse_number(s.substr(at, end - at), {.unit = "mm", .suffixes = {}})
                             : sim::parse_number(s.substr(at, end - at), {.min = -360, .max = 360, .unit = "degrees", .suffixes = {}});
        if (!n) return std::string(what[i]) + ": " + n.error;
        v[i] = n.value;
        at = end + 1;
    }
    pose = sim::world::Pose{v[0], v[1], sim::world::radians(v[2])};
    return "";
}

}  // namespace

int car_main(int argc, char** argv) {
    // A reader of standard output that goes away must not end the car (see flush_stdout).
    std::signal(SIGPIPE, SIG_IGN);
    Options opt;
    CLI::App app{
        "Runs a firmware image on the simulated car: the chip with the motor driver, six servos, "
        "ultrasonic module, infrared, line and track sensors, light, settings EEPROM and, for an image "
        "with its driver, the DHT11 on its pins. USART1 (the command link, 9600 8N1) is linked to a new "
        "pseudo-terminal, whose path is printed as the line 'link: PATH'; drive the car with "
        "'carctl --port PATH ...'. Commands on standard input change sensors and faults while it runs "
        "(see below). SIGINT or SIGTERM ends it cleanly. On a terminal, a status follows the car, with "
        "the command being typed under it; otherwise every change is printed as a line with its "
        "simulated time.\n"
        "(carsim --bare --help: any program on the bare chip.)\n",
        "carsim"};
    cli_help::use_wrapped_help(app);
    app.footer(std::string("\nCommands on standard input (also for --set):\n") + kCommandHelp +
               "\nExit codes: 0 done (--for elapsed, quit, SIGINT or SIGTERM; every expectation of\n"
               "the --scenario held); 1 an expectation of the scenario did not hold;\n"
               "2 bad command line; 3 the image could not be loaded; 4 an EEPROM, log, trace,\n"
               "world or path file, or standard output, could not be read or written; 5 no\n"
               "pseudo-terminal; 6 the firmware stopped the core (lock-up); 7 a state file\n"
               "could not be loaded (another image, board or simulator; damaged, truncated);\n"
               "8 the page's server (--web) could not listen.\n");
    app.add_option("image", opt.image, "the firmware image (ELF) to run (with --scenario, the scenario's image: "
                   "when not given)")->type_name("IMAGE.elf");
    app.add_flag("--fast", opt.fast, "run as fast as the simulator can instead of in real time");
    app.add_option("--engine", opt.engine,
                   "the core's engine: fast (decoded blocks, the default) or reference (one instruction at "
                   "a time); both give the same results to the cycle")
        ->check(CLI::IsMember({"fast", "reference"}))
        ->type_name("ENGINE");
    app.add_option("--for", [&](const std::vector<std::string>& v) {
        const auto d = sim::parse_duration(v[0]);
        if (!d) throw CLI::ValidationError("--for", d.error);
        opt.for_s = d.value;
        return true;
    }, "stop after SECONDS of simulated time (from reset, start-up wait included); 1 ps to 213 days, "
       "also as 20ms, 250us, 100ns")->type_name("SECONDS");
    app.add_option("--eeprom", opt.eeprom,
                   "keep the settings EEPROM in FILE (created erased when missing; rewritten whole, "
                   "atomically, after every write cycle, keeping its mode; a link: its target, resolved at "
                   "start)")->type_name("FILE");
    app.add_option("--log", opt.log, "write every device change as a JSON line with its simulated time to FILE")->type_name("FILE");
    app.add_option("--vcd", opt.vcd, "write a value change dump of the --trace pins to FILE")->type_name("FILE");
    app.add_option("--trace", opt.trace, "pins for --vcd, comma-separated (e.g. PA9,PA10,PC6,PA0)")->type_name("PINS");
    app.add_option("--set", opt.sets, "a command applied before the start (repeatable), e.g. --set 'distance 350'")
        ->type_name("COMMAND")->allow_extra_args(false);
    app.add_option("--distance", [&](const std::vector<std::string>& v) {
        opt.sets.push_back("distance " + v[0]);
        return true;
    }, "object distance for the ultrasonic module: MM or 'none' (default 1000)")->type_name("MM");
    app.add_option("--ir", [&](const std::vector<std::string>& v) {
        opt.sets.push_back("ir " + v[0]);
        return true;
    }, "infrared sensor: clear, blocked or nc (default nc)")->type_name("STATE");
    app.add_option("--dht-delay", [&](const std::vector<std::string>& v) {
        opt.sets.push_back("dht delay " + v[0]);
        return true;
    }, "the DHT11 begins its answer US microseconds after the end of the start signal "
       "(default 30; its datasheet allows 20 to 40)")->type_name("US");
    app.add_option("--sound-speed", [&](const std::vector<std::string>& v) {
        const auto c = sim::parse_number(v[0], {.min = 100, .max = 2000, .unit = "m/s", .suffixes = {}});
        if (!c) throw CLI::ValidationError("--sound-speed", c.error);
        opt.sound_speed = c.value;
        return true;
    }, "speed of sound for the ultrasonic echo in m/s (default 343, air at 20 C); the firmware "
       "converts with 340, so at 343 its distances come out 0.9 % short before the 12 mm it "
       "adds for the spacing of the transducers")->type_name("M/S");
    app.add_flag_function("--no-status", [&](std::int64_t) { opt.status = false; },
                 "plain change lines even when standard output is a terminal");
    app.add_flag_function("--dht11", [&](std::int64_t) { opt.dht11 = true; },
                          "fit the DHT11 (with its pull-up) on PC0 whatever the image (by default only "
                          "when the image has its driver: the buffered build)");
    app.add_flag_function("--no-dht11", [&](std::int64_t) { opt.dht11 = false; },
                          "leave the DHT11 off the car whatever the image");
    app.add_option("--scenario", opt.scenario,
                   "run the steps and expectations of a scenario file (YAML, docs/scenarios.md) as fast as the "
                   "simulator can, without a pseudo-terminal, and end: status 0 when every expectation held, "
                   "1 when one did not (each reported with what was seen and when)")->type_name("FILE");
    app.add_option("--junit", opt.junit, "with --scenario: write a JUnit XML report to FILE")->type_name("FILE");
    app.add_option("--world", opt.world,
                   "put the car in a world: a world file (docs/world.md) or a shipped world's name "
                   "(oval, track, room, empty); the motors move it and its sensors read the world")
        ->type_name("FILE|NAME");
    app.add_option("--pose", opt.pose, "where the car starts in the world: X,Y in mm and its heading in degrees "
                                       "(0 faces east, 90 north); default: the world's start")
        ->type_name("X,Y,HEADING");
    app.add_option("--path", opt.path,
                   "at the end, draw the world and the car's path (time marks, mode changes, collisions) "
                   "to FILE, SVG or PNG by its name")
        ->type_name("FILE.svg|.png");
    app.add_option("--save-state", opt.save_state,
                   "write the whole simulated car to FILE (docs/carsim.md) at the point --save-at, "
                   "--save-at-symbol or --save-after-boot names, and run on")->type_name("FILE");
    app.add_option("--save-at", [&](const std::vector<std::string>& v) {
        const auto d = sim::parse_duration(v[0], 0);
        if (!d) throw CLI::ValidationError("--save-at", d.error);
        opt.save_at = d.value;
        return true;
    }, "with --save-state: save when the car's clock reaches SECONDS (since reset)")->type_name("SECONDS");
    app.add_option("--save-at-symbol", opt.save_at_symbol,
                   "with --save-state: save when execution first reaches the function NAME")->type_name("NAME");
    app.add_flag("--save-after-boot", opt.save_after_boot,
                 "with --save-state: save once the start-up is over (the car images: USART1_Config has "
                 "returned)");
    app.add_option("--cache", opt.cache,
                   "keep the state after the start-up in DIR and start from it when it is there "
                   "(default: the XDG cache folder's carsim/); used for a car image run without --for "
                   "or for 60 s or more, and for scenarios that start from boot")->type_name("DIR");
    app.add_flag("--no-cache", opt.no_cache, "always run the start-up, and do not keep it");
    app.add_option("--load-state", opt.load_state,
                   "start from the state in FILE (saved from the same image, board options and simulator) "
                   "instead of from reset; --set, --eeprom and stdin commands then apply to it")->type_name("FILE");
    app.add_option("--web", [&](const std::vector<std::string>& v) {
        opt.web = true;
        if (v.empty() || v[0].empty()) return true;
        const auto p = sim::parse_integer(v[0], 0, 65535);
        if (p) {
            opt.web_port = int(p.value);
        } else if (v[0].find_first_not_of("0123456789") != std::string::npos && v[0][0] != '-' &&
                   opt.image.empty()) {
            opt.image = v[0];  // `--web IMAGE.elf`: the image, not a port
        } else {
            throw CLI::ValidationError("--web", "the port is 0 to 65535, not '" + v[0] + "'");
        }
        return true;
    }, "serve a live page of the car (state, traffic, plot, drive and sensor controls) at a URL printed as "
       "'web: URL'; on PORT, or a free port when none is given or 0; only this machine can reach it "
       "(see --web-host)")->expected(0, 1)->type_name("[PORT]");
    app.add_option("--web-host", opt.web_host,
                   "with --web: listen on ADDRESS instead of 127.0.0.1 (anyone who reaches it can drive the "
                   "car; there is no password)")->type_name("ADDRESS");
    app.add_option("--web-state-dir", opt.web_state_dir,
                   "with --web: the folder the page's 'save state' writes to (carsim names the file); "
                   "default: the current folder")->check(CLI::Validator(CLI::ExistingDirectory).description(""))->type_name("DIR");
    app.add_flag("--modules-board", opt.modules,
                 "the driver-module board (24C16, RS-485 on USART2 with PC12, plain peer on USART1)");
    app.add_option("--gdb", opt.gdb_port,
                   "serve the GDB remote protocol on PORT (0: any free port, printed as 'gdb: listening on "
                   "HOST:PORT'); while the debugger has the core stopped, time stops for the whole car")
        ->check(CLI::Range(0, 65535))->type_name("PORT");
    app.add_option("--gdb-host", opt.gdb_host,
                   "the address --gdb listens on (default 127.0.0.1; anyone who can reach it controls "
                   "the simulation: there is no authentication)")->type_name("ADDRESS");
    app.add_flag("--gdb-wait", opt.gdb_wait, "hold the core at reset until a debugger attaches (needs --gdb)");
    app.add_option("--profile", opt.profile,
                   "write an execution profile of the run to FILE in the callgrind format (callgrind_annotate, "
                   "KCachegrind): cycles per function, calls, interrupt handlers as roots")->type_name("FILE");
    app.add_flag("--profile-summary", opt.profile_summary, "print the top functions by cycles at the end of the run");
    app.add_option("--trace-calls", opt.trace_calls,
                   "write every function entry and exit with its time and cycle to FILE")->type_name("FILE");
    app.add_option("--trace-filter", opt.trace_filter,
                   "only the functions whose name matches GLOB in --trace-calls (e.g. 'Communication_*')")
        ->type_name("GLOB");
    app.add_option("--trace-calls-max", opt.trace_calls_max,
                   "stop the --trace-calls file at BYTES, with a note (default 64 MiB)")->type_name("BYTES");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "carsim: %s\n(try 'carsim --help')\n", e.what());
        return kExitUsage;
    }
    opt.bounded = app.count("--for") > 0;
    if (opt.trace_calls.empty() && (app.count("--trace-filter") || app.count("--trace-calls-max"))) {
        std::fprintf(stderr, "carsim: %s needs --trace-calls FILE\n",
                     app.count("--trace-filter") ? "--trace-filter" : "--trace-calls-max");
        return kExitUsage;
    }
    if (opt.gdb_port < 0 && (opt.gdb_wait || app.count("--gdb-host"))) {
        std::fprintf(stderr, "carsim: %s needs --gdb PORT\n", opt.gdb_wait ? "--gdb-wait" : "--gdb-host");
        return kExitUsage;
    }
    if (opt.gdb_port >= 0 && !opt.scenario.empty()) {
        std::fprintf(stderr, "carsim: --gdb does not go with --scenario\n");
        return kExitUsage;
    }
    // A state file holds the car, not the floor it drives on: a world would be lost or
    // mismatched on a load, so the two do not go together yet.
    if (!opt.world.empty() && (!opt.save_state.empty() || !opt.load_state.empty())) {
        std::fprintf(stderr, "carsim: %s does not go with --world (a state file does not hold the world)\n",
                     opt.save_state.empty() ? "--load-state" : "--save-state");
        return kExitUsage;
    }
    if ((app.count("--web-host") || app.count("--web-state-dir")) && !opt.web) {
        std::fprintf(stderr, "carsim: %s goes with --web\n", app.count("--web-host") ? "--web-host" : "--web-state-dir");
        return kExitUsage;
    }
    std::optional<scenario::Scenario> plan;
    if (!opt.scenario.empty()) {
        try {
            plan = scenario::load(opt.scenario);
        } catch (const scenario::FormatError& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            return kExitUsage;
        }
        if (opt.image.empty()) opt.image = plan->image;
        if (opt.world.empty()) opt.world = plan->world;
        if (opt.pose.empty() && plan->pose) {
            char b[96];
            std::snprintf(b, sizeof b, "%.17g,%.17g,%.17g", (*plan->pose)[0], (*plan->pose)[1], (*plan->pose)[2]);
            opt.pose = b;
        }
    } else if (!opt.junit.empty()) {
        std::fprintf(stderr, "carsim: --junit goes with --scenario\n");
        return kExitUsage;
    }
    const int save_points = int(opt.save_at.has_value()) + int(!opt.save_at_symbol.empty()) + int(opt.save_after_boot);
    if (!opt.save_state.empty() && save_points != 1) {
        std::fprintf(stderr, "carsim: --save-state needs one of --save-at, --save-at-symbol, --save-after-boot\n");
        return kExitUsage;
    }
    if (opt.save_state.empty() && save_points > 0) {
        std::fprintf(stderr, "carsim: --save-at, --save-at-symbol and --save-after-boot go with --save-state FILE\n");
        return kExitUsage;
    }
    if (opt.image.empty()) {
        std::fprintf(stderr, "carsim: the image to run is missing (IMAGE.elf%s)\n(try 'carsim --help')\n",
                     plan ? ", or image: in the scenario" : "");
        return kExitUsage;
    }
    if (!opt.vcd.empty() && opt.trace.empty()) {
        std::fprintf(stderr, "carsim: --vcd needs --trace PINS\n");
        return kExitUsage;
    }
    if (opt.vcd.empty() && !opt.trace.empty()) {
        std::fprintf(stderr, "carsim: --trace needs --vcd FILE\n");
        return kExitUsage;
    }
    if (opt.world.empty() && (!opt.pose.empty() || !opt.path.empty())) {
        std::fprintf(stderr, "carsim: %s needs --world\n", opt.pose.empty() ? "--path" : "--pose");
        return kExitUsage;
    }
    if (!opt.world.empty() && opt.modules) {
        std::fprintf(stderr, "carsim: --world puts the car board in a world, not the modules board\n");
        return kExitUsage;
    }
    if (!opt.path.empty() && !opt.path.ends_with(".svg") && !opt.path.ends_with(".png")) {
        std::fprintf(stderr, "carsim: --path: '%s' must end in .svg or .png\n", opt.path.c_str());
        return kExitUsage;
    }
    std::optional<sim::world::Pose> start_pose;
    if (!opt.pose.empty()) {
        sim::world::Pose p;
        if (const std::string e = parse_pose(opt.pose, p); !e.empty()) {
            std::fprintf(stderr, "carsim: --pose: %s\n", e.c_str());
            return kExitUsage;
        }
        start_pose = p;
    }
    std::shared_ptr<const sim::world::World> world;
    if (!opt.world.empty()) {
        try {
            world = std::make_shared<const sim::world::World>(
                sim::world::load_world(sim::world::find_world(opt.world, world_dirs())));
        } catch (const sim::world::WorldError& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            return kExitFile;
        }
        const sim::world::Pose p = start_pose.value_or(world->start);
        if (!world->on_floor(p.position())) {
            std::fprintf(stderr, "carsim: --pose: %.0f,%.0f is off the floor (0,0 to %.0f,%.0f)\n", p.x, p.y,
                         world->width, world->height);
            return kExitUsage;
        }
        if (const int hit = world->collides(sim::world::Body{}.outline(p)); hit >= 0) {
            std::fprintf(stderr, "carsim: the car at %.0f,%.0f would stand in '%s'\n", p.x, p.y,
                         world->obstacles[std::size_t(hit)].name.c_str());
            return kExitUsage;
        }
    }
    std::vector<int> trace_nets;
    if (!opt.trace.empty()) {
        try {
            trace_nets = sim::trace::parse_pins(opt.trace);
        } catch (const std::invalid_argument& e) {
            std::fprintf(stderr, "carsim: --trace: %s\n", e.what());
            return kExitUsage;
        }
    }

    sim::harness::BoardOptions board;
    if (opt.modules) board.kind = sim::harness::BoardKind::Modules;
    board.dht11 = opt.dht11;
    std::unique_ptr<sim::harness::Car> carp;
    try {
        carp = std::make_unique<sim::harness::Car>(opt.image, board);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "carsim: %s\n", e.what());
        return kExitImage;
    }
    sim::harness::Car& car = *carp;
    car.keep_events = false;
    if (!opt.load_state.empty()) {
        try {
            car.load(opt.load_state);
        } catch (const sim::StateError& e) {
            std::fprintf(stderr, "carsim: cannot start from the state: %s\n", e.what());
            return kExitState;
        }
    }
    if (!opt.save_at_symbol.empty() && !car.has_symbol(opt.save_at_symbol)) {
        std::fprintf(stderr, "carsim: --save-at-symbol: the image has no symbol '%s'\n", opt.save_at_symbol.c_str());
        return kExitUsage;
    }
    if (opt.sound_speed) {
        if (board.kind != sim::harness::BoardKind::Car) {
            std::fprintf(stderr, "carsim: --sound-speed: this board has no ultrasonic module\n");
            return kExitUsage;
        }
        car.ultrasonic().sound_speed_m_s = *opt.sound_speed;
    }
    if (world) car.put_in_world(world, start_pose);
    car.machine().cpu().set_engine(opt.engine == "reference" ? sim::Engine::Reference : sim::Engine::Fast);

    CommandQueue queued;  // `at` commands waiting for their car time
    for (const auto& s : opt.sets) {
        if (const AtLine at = parse_at(s); at.is_at) {
            if (!at.error.empty()) {
                std::fprintf(stderr, "carsim: --set '%s': %s\n", s.c_str(), at.error.c_str());
                return kExitUsage;
            }
            queued.add(at.at_ps, at.command);
            continue;
        }
        CommandResult r = apply_command(car, s);
        if (r.kind == CommandResult::Error) {
            std::fprintf(stderr, "carsim: %s\n", r.message.c_str());
            return kExitUsage;
        }
        if (r.kind != CommandResult::Done) {
            std::fprintf(stderr, "carsim: '%s' is not a setting\n", s.c_str());
            return kExitUsage;
        }
    }

    EepromFile eeprom;
    if (!opt.eeprom.empty()) {
        const std::string e = eeprom.open(opt.eeprom, car.eeprom());
        if (!e.empty()) {
            std::fprintf(stderr, "carsim: %s\n", e.c_str());
            return kExitFile;
        }
    }
    // SIGINT and SIGTERM end the run cleanly from the moment the link can be seen: a peer
    // may stop carsim while the start-up still runs.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    Link link;
    auto open_link = [&]() -> std::string {
        if (std::string e = link.open(); !e.empty()) return e;
        std::printf("link: %s\n", link.path().c_str());
        flush_stdout();
        return "";
    };
    // The start-up from the cache, or run once and kept there.
    // A debugger, a profile or a call trace sees the run from reset; a world joins the car
    // after its state is set, so those start without the cache.
    const bool through_startup = car.has_symbol("USART1_Config") && opt.load_state.empty() && !opt.no_cache &&
                                 !opt.modules && opt.gdb_port < 0 && opt.profile.empty() && opt.trace_calls.empty() &&
                                 opt.world.empty() && (plan ? plan->start == scenario::Scenario::Start::Boot
                                                       : !opt.bounded || opt.for_s >= 60.0);
    if (through_startup) {
        // The terminal first, so that a peer can open it while the start-up runs.
        if (!plan) {
            if (const std::string e = open_link(); !e.empty()) {
                std::fprintf(stderr, "carsim: %s\n", e.c_str());
                return kExitLink;
            }
        }
        sim::harness::BootCache cache(opt.cache.empty() ? sim::harness::BootCache::default_folder() : opt.cache);
        const auto wall = Clock::now();
        sim::harness::BootCache::Outcome r;
        try {
            r = cache.through(car, "boot", [](sim::harness::Car& c) { c.boot(); });
        } catch (const std::exception& e) {
            std::fprintf(stderr, "carsim: the start-up did not end: %s\n", e.what());
            return kExitStopped;
        }
        if (!r.note.empty()) std::printf("start-up: %s\n", r.note.c_str());
        const double host_s = std::chrono::duration<double>(Clock::now() - wall).count();
        if (r.from_cache)
            std::printf("start-up: from cache (booted %s), %.3f s here\n", r.booted_at.c_str(), host_s);
        else
            std::printf("start-up: run through in %.1f s here%s\n", host_s, r.booted_at.empty() ? "" : " and cached");
        if (!plan) std::printf("start-up done at %.3f s: the car listens on %s\n", car.time_s(), link.path().c_str());
        std::fflush(stdout);
    }
    // A car taken from a file is a new machine: it runs on the engine asked for, too.
    car.machine().cpu().set_engine(opt.engine == "reference" ? sim::Engine::Reference : sim::Engine::Fast);
    std::unique_ptr<sim::trace::EventLog> log;
    std::unique_ptr<sim::trace::VcdWriter> vcd;
    try {
        if (!opt.log.empty()) log = std::make_unique<sim::trace::EventLog>(opt.log);
        if (!opt.vcd.empty())
            vcd = std::make_unique<sim::trace::VcdWriter>(
                opt.vcd, car.machine().nets(), trace_nets,
                [&car](sim::Cycles c) { return car.soc().ps_at(c); }, car.cycles(), "car");
    } catch (const std::exception& e) {
        std::fprintf(stderr, "carsim: %s\n", e.what());
        return kExitFile;
    }
    std::string file_error;
    // The EEPROM brought up to date and the log and trace closed; a file that could not be
    // written whole is not a success.
    // What the image says about its code: names and lines for fault reports and profiles.
    const sim::debug::Image image(opt.image);
    std::unique_ptr<sim::debug::Profiler> profiler;
    std::ofstream trace_file;
    if (!opt.profile.empty() || opt.profile_summary || !opt.trace_calls.empty()) {
        profiler = std::make_unique<sim::debug::Profiler>(image, car.machine());
        if (!opt.trace_calls.empty()) {
            trace_file.open(opt.trace_calls, std::ios::trunc);
            if (!trace_file) {
                std::fprintf(stderr, "carsim: cannot write %s: %s\n", opt.trace_calls.c_str(), std::strerror(errno));
                return kExitFile;
            }
            profiler->trace_calls(&trace_file, opt.trace_filter, opt.trace_calls_max);
        }
    }
    auto close_outputs = [&](int rc) {
        if (file_error.empty()) {
            file_error = eeprom.sync(car.eeprom());
            if (!file_error.empty()) std::fprintf(stderr, "carsim: %s\n", file_error.c_str());
        }
        if (!file_error.empty() && rc == 0) rc = kExitFile;
        auto close_file = [&](auto& file, auto&& finish) {
            if (!file) return;
            try {
                finish(*file);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "carsim: %s\n", e.what());
                if (rc == 0) rc = kExitFile;
            }
            file.reset();
        };
        if (profiler) {
            profiler->detach();
            if (!opt.profile.empty()) {
                std::ofstream out(opt.profile, std::ios::trunc);
                profiler->write_callgrind(out, opt.image);
                out.close();
                if (!out) {
                    std::fprintf(stderr, "carsim: cannot write the profile %s\n", opt.profile.c_str());
                    if (rc == 0) rc = kExitFile;
                }
            }
            if (opt.profile_summary) std::fputs(profiler->summary(20).c_str(), stdout);
            if (trace_file.is_open()) {
                trace_file.close();
                if (!trace_file) {
                    std::fprintf(stderr, "carsim: cannot write the call trace %s\n", opt.trace_calls.c_str());
                    if (rc == 0) rc = kExitFile;
                }
            }
        }
        close_file(vcd, [&](sim::trace::VcdWriter& w) { w.finish(car.cycles()); });
        if (!opt.path.empty()) {
            const sim::world::Vehicle& v = car.vehicle();
            char title[160];
            std::snprintf(title, sizeof title, "%s: %s, %.1f s of car time", v.world().name.c_str(),
                          opt.image.substr(opt.image.rfind('/') + 1).c_str(), car.time_s());
            try {
                sim::world::draw_run(opt.path, {&v.world(), &v.body(), &v.path(), &v.marks(), title});
            } catch (const std::exception& e) {
                std::fprintf(stderr, "carsim: %s\n", e.what());
                if (rc == 0) rc = kExitFile;
            }
        }
        close_file(log, [](sim::trace::EventLog& l) { l.close(); });
        if (g_stdout_failed && rc == 0) rc = kExitFile;
        return rc;
    };
    if (plan) return close_outputs(run_scenario(car, *plan, opt, log.get()));

    if (!plan && link.fd() < 0) {
        if (const std::string e = open_link(); !e.empty()) {
            std::fprintf(stderr, "carsim: %s\n", e.c_str());
            return close_outputs(kExitLink);
        }
    }

    const bool tty = opt.status && ::isatty(STDOUT_FILENO);
    std::unique_ptr<sim::debug::GdbServer> gdb;
    if (opt.gdb_port >= 0) {
        try {
            gdb = std::make_unique<sim::debug::GdbServer>(car.machine(), opt.gdb_host, opt.gdb_port, opt.gdb_wait);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            return kExitUsage;
        }
        if (!sim::debug::is_loopback_host(opt.gdb_host))
            std::fprintf(stderr, "carsim: warning: the GDB server on %s has no authentication: anyone who "
                                 "reaches it can read and change the simulation\n", opt.gdb_host.c_str());
        std::printf("gdb: listening on %s:%d%s\n", opt.gdb_host.c_str(), gdb->port(),
                    opt.gdb_wait ? " (the core waits at reset for the debugger)" : "");
    }
    flush_stdout();

    std::unique_ptr<web::Session> web;
    if (opt.web) {
        if (opt.web_host != "127.0.0.1" && opt.web_host != "localhost")
            std::fprintf(stderr, "carsim: warning: the page listens on %s: anyone who reaches that address can "
                         "see and drive this car\n", opt.web_host.c_str());
        web = std::make_unique<web::Session>(car);
        web::Session::Options wo;
        wo.host = opt.web_host == "localhost" ? "127.0.0.1" : opt.web_host;
        wo.port = opt.web_port;
        wo.state_dir = opt.web_state_dir;
        if (world) wo.state_refusal = "not with --world: a state file does not hold the world";
        if (std::string e = web->start(wo);
            !e.empty()) {
            std::fprintf(stderr, "carsim: --web: %s\n", e.c_str());
            return kExitWeb;
        }
        std::printf("web: %s\n", web->url().c_str());
        std::fflush(stdout);
    }

    // On a terminal: the status block at the bottom and, when the keyboard is standard input
    // too, the command being typed under it.
    bool booting = false;  // in the firmware's start-up wait
    StatusBlock block;
    std::optional<KeyInput> keys;
    if (tty) keys.emplace();
    const bool typing = keys && keys->active();
    bool prompt = typing;  // until the user ends the input with Ctrl-D
    LineEditor editor;
    auto clear_status = [&] {
        if (block.shown()) std::fputs(block.clear().c_str(), stdout);
    };
    auto draw_status = [&] {
        const int width = terminal_width();
        std::fputs(block.draw(fit_fields(status_fields(car, booting), width), prompt ? &editor.typed() : nullptr, width)
                       .c_str(),
                   stdout);
        std::fflush(stdout);
    };
    // Times in picoseconds of simulated time: exact in the log, in seconds on the screen.
    auto record = [&](std::uint64_t ps, const std::string& device, const std::string& what) {
        if (log) log->record(ps, {{"device", device}, {"change", what}});
        if (!tty) std::printf("%12.6f  %s %s\n", double(ps) * 1e-12, device.c_str(), what.c_str());
    };
    auto ps_at = [&car](sim::Cycles c) { return car.soc().ps_at(c); };
    car.on_event = [&](sim::harness::Car&, const sim::harness::Event& e) { record(ps_at(e.when), e.device, e.what); };
    auto hex = [](const std::vector<std::uint8_t>& v) {
        std::string h;
        char b[4];
        for (std::uint8_t x : v) {
            std::snprintf(b, sizeof b, h.empty() ? "%02X" : " %02X", x);
            h += b;
        }
        return h;
    };
    auto say = [&](const std::string& s) {
        const bool was_shown = block.shown();
        clear_status();
        std::printf("%s\n", s.c_str());
        if (was_shown) draw_status();
        flush_stdout();
    };
    if (gdb) {
        gdb->on_note = [&](const std::string& s) { say("gdb: " + s); };
        gdb->stub().time_s = [&car] { return car.time_s(); };
        gdb->stub().monitor = [&](const std::string& cmd) -> std::optional<std::string> {
            if (cmd == "help") return std::string("  devices          the car's devices, as on carsim's status line\n");
            if (cmd == "devices") {
                    std::string text;
                    for (const auto& l : fit_fields(status_fields(car, false), 80)) text += l + "\n";
                    return text;
                }
            return std::nullopt;
        };
    }
    // Start-up: the car images set up the serial link last; until then they are waiting.
    const bool car_image = car.has_symbol("USART1_Config");
    // A car started from a state past its start-up (USART1 enabled) is not booting.
    const bool link_up = (car.reg32(0x4001380C) >> 13) & 1;
    booting = car_image && !car.booted() && !link_up;
    if (booting) car.watch("USART1_Config");
    double next_progress = 5.0;
    if (booting) say("start-up: the firmware waits before it listens (38 s of car time)");

    auto stamped = [&](const std::string& s) {
        char b[24];
        std::snprintf(b, sizeof b, "%12.6f  ", car.time_s());
        say(b + s);
    };
    // A command line from standard input (or one queued by `at`), carried out at the car's
    // present time and printed with it.
    auto handle_line = [&](const std::string& line) {
        if (const AtLine at = parse_at(line); at.is_at) {
            if (!at.error.empty()) return say("carsim: " + at.error);
            if (at.at_ps < car.time_ps()) {
                char b[96];
                std::snprintf(b, sizeof b, "carsim: at %.6f s: that car time has passed (now %.6f s)",
                              double(at.at_ps) * 1e-12, car.time_s());
                return say(b);
            }
            queued.add(at.at_ps, at.command);
            char b[48];
            std::snprintf(b, sizeof b, "queued for %.6f s: ", double(at.at_ps) * 1e-12);
            return stamped(b + at.command);
        }
        CommandResult r = apply_command(car, line);
        switch (r.kind) {
        case CommandResult::Done:
            if (!r.message.empty()) stamped("set: " + r.message);
            break;
        case CommandResult::Quit: g_stop = true; break;
        case CommandResult::Help: say(std::string("commands:\n") + kCommandHelp); break;
        case CommandResult::Status: {
            std::string text;
            for (const auto& l : fit_fields(status_fields(car, booting, true), terminal_width()))
                text += (text.empty() ? "" : "\n") + l;
            say(text);
            break;
        }
        case CommandResult::Error: say("carsim: " + r.message); break;
        }
    };

    sim::LineReader commands(STDIN_FILENO);
    bool stdin_open = true;  // for the line editor; the reader keeps its own

    // The state file, at the point asked for.
    bool state_saved = false;
    auto save_state = [&](const std::string& why) {
        state_saved = true;
        try {
            car.save(opt.save_state, "carsim " + why);
            char b[64];
            std::snprintf(b, sizeof b, "state saved at %.6f s to ", car.time_s());
            say(b + opt.save_state);
            return true;
        } catch (const std::exception& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            return false;
        }
    };
    bool at_symbol = false;
    if (!opt.save_at_symbol.empty())
        car.on_symbol(opt.save_at_symbol, [&](sim::harness::Car&, const sim::harness::Hit&) {
            at_symbol = !state_saved;
            return at_symbol;  // stops the run there, the first time
        });
    const std::uint64_t save_ps = opt.save_at ? std::uint64_t(std::llround(*opt.save_at * 1e12)) : 0;
    if (opt.save_after_boot) {
        // The moment the harness's boot() defines, reached as fast as possible.
        if (!car.booted()) {
            try {
                car.boot();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "carsim: --save-after-boot: %s\n", e.what());
                return close_outputs(kExitStopped);
            }
        }
        if (!save_state("--save-after-boot")) return close_outputs(kExitFile);
    }

    // What the page's controls do: bytes onto the link as a peer's, commands as standard input's.
    const web::Session::Hooks web_hooks{
        [&](const std::vector<std::uint8_t>& b) {
            record(car.machine().time_ps(), "link", "received from the page: " + hex(b));
            car.send(b);
        },
        [&](const std::string& line) {
            const CommandResult r = apply_command(car, line);
            if (r.kind == CommandResult::Error) return web::Reply{false, r.message};
            if (!r.message.empty()) stamped("set from the page: " + r.message);
            return web::Reply{true, r.message};
        },
        [&](const std::string& line) { say(line); }};
    const double slice = 0.005;  // simulated seconds between looks at the outside world
    const bool has_mode = car.has_symbol("Cruising_Flag");
    std::int32_t mode = has_mode ? car.read_i32("Cruising_Flag") : 0;
    const std::uint64_t end_ps = std::uint64_t(std::llround(opt.for_s * 1e12));
    // Mode changes go on the path picture.
    const bool watch_mode = world && has_mode;
    auto wall0 = Clock::now();
    double sim0 = car.time_s();
    auto last_status = Clock::now() - std::chrono::seconds(1);
    std::size_t forwarded = 0, frames_logged = 0;
    int rc = 0;

    bool held_before = false;
    sim::Cycles hardfault_seen = ~sim::Cycles(0);
    while (!g_stop) {
        // The debugger: while it holds the core no time passes for the car, and what the
        // peer sends waits in the pseudo-terminal.
        bool held = false;
        if (gdb) {
            gdb->serve(0);
            if (gdb->kill_requested()) break;
            held = gdb->holds_core();
        }
        // What the peer sent goes onto the line at its real rate, taken from the terminal
        // only as the line can carry it.
        std::vector<std::uint8_t> in;
        if (!held) {
            const std::size_t waiting = car.link().queued();
            const std::size_t room = waiting < kLinkQueue ? kLinkQueue - waiting : 0;
            in = link.read_available(room);
        }
        if (!in.empty()) {
            record(car.machine().time_ps(), "link", "received from the terminal: " + hex(in));
            if (web) web->note_to_car(car.time_ps(), in, "terminal");
            car.send(in);
        }

        // Commands on standard input.
        if (typing) {
            // Key by key through the line editor, so that what is typed stays on the screen.
            if (stdin_open) {
                char buf[256];
                std::vector<std::string> lines;
                bool keyed = false;
                for (;;) {
                    const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
                    if (n > 0) {
                        for (auto& l : editor.feed(buf, std::size_t(n))) lines.push_back(std::move(l));
                        keyed = true;
                        continue;
                    }
                    if (n == 0) stdin_open = false;  // end of input: keep running
                    break;
                }
                if (editor.ended()) stdin_open = prompt = false;
                // What was typed stays visible: the block is redrawn with it at once.
                if (keyed) draw_status();
                for (const std::string& line : lines) {
                    say("> " + line);
                    handle_line(line);
                }
            }
        } else {
            if (commands.open()) commands.fill();
            for (const std::string& n : commands.take_notices()) say("carsim: standard input: " + n);
            while (!g_stop) {
                const auto line = commands.next();
                if (!line) break;  // end of input: the car runs on
                handle_line(*line);
            }
        }
        for (const std::string& c : queued.take_due(car.time_ps())) handle_line(c);
        if (web) web->service(web_hooks);
        if (g_stop) break;
        if (held) {
            held_before = true;
            gdb->serve(20);  // standard input is looked at between waits
            continue;
        }
        if (held_before) {
            // Real time resumes from here: the car does not race to catch up the pause.
            held_before = false;
            wall0 = Clock::now();
            sim0 = car.time_s();
        }
        if (web && web->paused()) {  // time stands still; the page and the inputs are still served
            web->publish(booting);
            ::poll(nullptr, 0, 10);
            continue;
        }

        // Up to the next look outside, the next queued command or the end, whichever is first.
        std::uint64_t until = car.time_ps() + std::uint64_t(slice * 1e12);
        if (!queued.empty()) until = std::min(until, queued.next_ps());
        if (opt.save_at && !state_saved) until = std::min(until, std::max(save_ps, car.time_ps()));
        if (opt.bounded) {
            if (car.time_ps() >= end_ps) break;
            until = std::min(until, end_ps);
        }
        const bool ran = car.run_to_time_ps(until);
        if ((at_symbol || (opt.save_at && !state_saved && car.time_ps() >= save_ps)) && !state_saved) {
            at_symbol = false;
            if (!save_state(opt.save_at ? "--save-at" : "--save-at-symbol " + opt.save_at_symbol)) {
                rc = kExitFile;
                break;
            }
            if (!ran && car.stop_reason() == "hook") continue;
        }
        if (!ran && gdb && gdb->run_ended(car.machine().last_stop())) {
            // The debugger's stop: the car stands still from here until it resumes.
        } else if (!ran) {
            clear_status();
            std::fprintf(stderr, "carsim: the firmware stopped the core (%s) at %.6f s\n", car.stop_reason().c_str(),
                         car.time_s());
            const sim::Stop why = car.machine().last_stop();
            if (why == sim::Stop::Lockup || why == sim::Stop::Breakpoint || why == sim::Stop::Exit)
                std::fputs(("carsim: " + sim::debug::stop_report(car.machine(), image,
                                                                 why == sim::Stop::Lockup ? sim::debug::StopKind::Lockup
                                                                 : why == sim::Stop::Exit ? sim::debug::StopKind::Exit
                                                                                          : sim::debug::StopKind::Breakpoint))
                               .c_str(),
                           stderr);
            rc = kExitStopped;
            break;
        } else if (car.machine().nvic().is_active(3) && car.machine().cpu().hardfault_cycle() != hardfault_seen) {
            // HardFault: the car images' handler only loops. Say where, and stop there (for
            // the debugger, when one waits on the core).
            hardfault_seen = car.machine().cpu().hardfault_cycle();
            if (!(gdb && gdb->fault_entered())) {
                clear_status();
                std::fputs(("carsim: " + sim::debug::stop_report(car.machine(), image, sim::debug::StopKind::HardFault))
                               .c_str(),
                           stderr);
                rc = kExitStopped;
                break;
            }
        }

        // The firmware's mode is no pin: looked at once a slice, it is logged as a change of
        // its own, so that a mode command's effect can be told in the log.
        if (has_mode) {
            const std::int32_t now_mode = car.read_i32("Cruising_Flag");
            if (now_mode != mode) {
                mode = now_mode;
                record(car.machine().time_ps(), "firmware", "mode " + std::to_string(mode));
                if (watch_mode)
                    car.vehicle().mark(car.cycles(), sim::world::Mark::Kind::Mode, "mode " + std::to_string(mode));
            }
        }

        // What the car sent goes to the terminal, while someone has it open.
        link.peer_attached();
        const auto& rx = car.received();
        if (forwarded < rx.size()) {
            std::vector<std::uint8_t> out;
            for (std::size_t i = forwarded; i < rx.size(); ++i) {
                out.push_back(rx[i].value);
                if (rx[i].framing_error)
                    record(ps_at(rx[i].end), "link", "framing error in a byte from the car");
            }
            link.write_bytes(out.data(), out.size());
            forwarded = rx.size();
        }
        const auto& frames = car.frames();
        for (; frames_logged < frames.size(); ++frames_logged) {
            const auto& f = frames[frames_logged];
            record(ps_at(f.last), "link", "frame from the car: " + hex({0xFF, f.type, f.command, f.value, 0xFF}));
            if (web) web->note_from_car(ps_at(f.last), f.type, f.command, f.value);
        }
        if (rx.size() > 4096 && forwarded == rx.size()) {
            car.clear_received();
            forwarded = 0;
            frames_logged = 0;
        }

        if (file_error.empty()) {
            file_error = eeprom.sync(car.eeprom());
            if (!file_error.empty()) say("carsim: " + file_error);
        }

        if (booting) {
            if (car.hit_count("USART1_Config") > 0) {
                booting = false;
                car.unwatch("USART1_Config");  // not checked on every instruction from now on
                char b[96];
                std::snprintf(b, sizeof b, "start-up done at %.3f s: the car listens on %s", car.time_s(),
                              link.path().c_str());
                say(b);
            } else if (!tty && car.time_s() >= next_progress) {
                char b[64];
                std::snprintf(b, sizeof b, "start-up: %.0f s", car.time_s());
                say(b);
                next_progress += 5.0;
            }
        }

        const auto now = Clock::now();
        if (tty && now - last_status > std::chrono::milliseconds(100)) {
            draw_status();
            last_status = now;
        }
        if (web) web->publish(booting);
        if (log) log->flush();
        if (!tty) flush_stdout();

        // Real time: wait until the wall clock has caught up with the car, watching the
        // terminal and standard input meanwhile.
        double ahead = 0;
        if (web) wall0 += web->take_paused_time();
        if (!opt.fast) {
            const double wall = std::chrono::duration<double>(Clock::now() - wall0).count();
            ahead = (car.time_s() - sim0) - wall;
        }
        const int wait_ms = ahead > 0.001 ? int(ahead * 1000.0) : 0;
        if (wait_ms > 0 || (!opt.fast && ahead > 0)) {
            pollfd fds[2];
            int nfds = 0;
            if (commands.open()) fds[nfds++] = {commands.fd(), POLLIN, 0};
            if (!link.hung_up() && car.link().queued() < kLinkQueue) fds[nfds++] = {link.fd(), POLLIN, 0};
            ::poll(fds, nfds_t(nfds), wait_ms);
        }
    }

    clear_status();
    if (tty) {
        for (const auto& l : fit_fields(status_fields(car, booting), terminal_width())) std::printf("%s\n", l.c_str());
    }
    if (!opt.save_state.empty() && !state_saved) {
        std::fprintf(stderr, "carsim: the run ended before the point to save the state at; %s not written\n",
                     opt.save_state.c_str());
        if (rc == 0) rc = kExitFile;
    }
    keys.reset();
    rc = close_outputs(rc);
    link.close();
    std::printf("stopped at %.6f s of simulated time\n", car.time_s());
    flush_stdout();
    return rc;
}

}  // namespace carsim
