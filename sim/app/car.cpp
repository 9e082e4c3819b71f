// Car mode: a firmware image on the simulated car, its serial link on a pseudo-terminal.
// The simulator's headers come first: <termios.h> defines macros (CR1, ...) that clash
// with register names.
#include "base/atomic_file.hpp"
#include "base/number.hpp"
#include "car_commands.hpp"
#include "harness/car.hpp"
#include "modes.hpp"
#include "scenario.hpp"
#include "core/machine.hpp"
#include "trace/event_log.hpp"
#include "trace/vcd.hpp"
#include "app/web/session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
constexpr int kExitFile = 4;      // an EEPROM, log or trace file could not be read or written
constexpr int kExitLink = 5;      // no pseudo-terminal
constexpr int kExitStopped = 6;   // the firmware stopped the core (lock-up, exit, breakpoint)
constexpr int kExitWeb = 7;       // the page's server could not listen

std::atomic<bool> g_stop{false};
extern "C" void on_signal(int) { g_stop = true; }

using Clock = std::chrono::steady_clock;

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

    // What the peer typed. Nothing while no one has the terminal open.
    std::vector<std::uint8_t> read_available() {
        std::vector<std::uint8_t> v;
        std::uint8_t buf[512];
        for (;;) {
            const ssize_t n = ::read(fd_, buf, sizeof buf);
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
    // What the car sent. With no one listening the bytes are gone, as on an unplugged line.
    void write_bytes(const std::uint8_t* p, std::size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd_, p, n);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return;
            p += w;
            n -= std::size_t(w);
        }
    }
    bool hung_up() const { return hung_up_; }

private:
    int fd_ = -1;
    std::string path_;
    bool hung_up_ = false;
};

// ---- what is shown ----

const char* motor_word(sim::board::MotorState s) {
    switch (s) {
    case sim::board::MotorState::Forward: return "fwd";
    case sim::board::MotorState::Backward: return "back";
    case sim::board::MotorState::Braking: return "brake";
    case sim::board::MotorState::Stopped: return "stop";
    }
    return "?";
}

const char* out_word(sim::board::DigitalSensor::Output o) {
    using O = sim::board::DigitalSensor::Output;
    return o == O::High ? "1" : o == O::Low ? "0" : "nc";
}

// One line: time, motors, servos, light, the distance set, the mode and the inputs it reads.
std::string status_text(sim::harness::Car& car, bool booting) {
    std::ostringstream o;
    char b[64];
    std::snprintf(b, sizeof b, "%8.2f s", car.time_s());
    o << b;
    if (booting) o << "  (start-up wait of 38 s)";
    if (car.options().kind != sim::harness::BoardKind::Car) return o.str();
    auto& m = car.motors();
    for (int i = 0; i < 2; ++i) {
        std::snprintf(b, sizeof b, "  %c %s %.0f%%", i == 0 ? 'A' : 'B', motor_word(m.state(i)), m.duty(i) * 100.0);
        o << b;
    }
    o << "  servo";
    for (int i = 0; i < 6; ++i) {
        if (auto a = car.servo(i).angle()) {
            std::snprintf(b, sizeof b, " %.0f", *a);
            o << b;
        } else {
            o << " -";
        }
    }
    o << "  light " << (car.light().on() ? "on" : "off");
    if (auto d = car.ultrasonic().distance_mm()) {
        std::snprintf(b, sizeof b, "  dist %.0f mm", *d);
        o << b;
    } else {
        o << "  dist none";
    }
    int mode = -1;
    if (car.has_symbol("Cruising_Flag")) {
        mode = car.read_i32("Cruising_Flag");
        o << "  mode " << mode;
    }
    const bool all = mode < 1 || mode > 6;
    if (all || mode == 1 || mode == 3) o << "  ir " << out_word(car.infrared().output());
    if (all || mode == 2) o << "  line " << out_word(car.line(0).output()) << ' ' << out_word(car.line(1).output());
    if (all || mode == 1) o << "  track " << out_word(car.line(2).output()) << ' ' << out_word(car.line(3).output());
    if ((all || mode == 6) && car.has_dht()) {
        auto f = car.dht().frame();
        o << "  dht " << int(f[0]) << "% " << int(f[2]) << "C";
    }
    return o.str();
}

// The status line cut to the terminal's width, so that it never wraps.
std::string fit_terminal(std::string s) {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && s.size() >= ws.ws_col)
        s.resize(ws.ws_col - 1);
    return s;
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
    std::string engine = sim::Cpu::default_engine() == sim::Engine::Reference ? "reference" : "fast";
    std::string scenario, junit;
    bool web = false;
    int web_port = 0;
    std::string web_host = "127.0.0.1";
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

}  // namespace

int car_main(int argc, char** argv) {
    Options opt;
    CLI::App app{
        "Runs a firmware image on the simulated car: the chip with the motor driver, six servos,\n"
        "ultrasonic module, infrared, line and track sensors, light, settings EEPROM and, for\n"
        "an image with its driver, the DHT11 on its pins. USART1 (the command link, 9600 8N1)\n"
        "is linked to a new pseudo-terminal, whose path is printed as the line 'link: PATH';\n"
        "drive the car with 'carctl --port PATH ...'. Commands on standard input change\n"
        "sensors and faults while it runs (see below). SIGINT or SIGTERM ends it cleanly. On a\n"
        "terminal, a status line follows the car; otherwise every change is printed as a line\n"
        "with its simulated time.\n"
        "(carsim --bare --help: any program on the bare chip.)\n",
        "carsim"};
    app.footer(std::string("\nCommands on standard input (also for --set):\n") + kCommandHelp +
               "\nExit codes: 0 done (--for elapsed, quit, SIGINT or SIGTERM; every expectation of\n"
               "the --scenario held); 1 an expectation of the scenario did not hold;\n"
               "2 bad command line; 3 the image could not be loaded; 4 an EEPROM, log or trace\n"
               "file could not be read or written; 5 no pseudo-terminal; 6 the firmware stopped\n"
               "the core (lock-up); 7 the page's server (--web) could not listen.\n");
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
                   "atomically, after every write cycle)")->type_name("FILE");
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
    app.add_flag("--modules-board", opt.modules,
                 "the driver-module board (24C16, RS-485 on USART2 with PC12, plain peer on USART1)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fprintf(stderr, "carsim: %s\n(try 'carsim --help')\n", e.what());
        return kExitUsage;
    }
    opt.bounded = app.count("--for") > 0;
    if (app.count("--web-host") && !opt.web) {
        std::fprintf(stderr, "carsim: --web-host goes with --web\n");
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
    } else if (!opt.junit.empty()) {
        std::fprintf(stderr, "carsim: --junit goes with --scenario\n");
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
        close_file(vcd, [&](sim::trace::VcdWriter& w) { w.finish(car.cycles()); });
        close_file(log, [](sim::trace::EventLog& l) { l.close(); });
        return rc;
    };
    if (plan) return close_outputs(run_scenario(car, *plan, opt, log.get()));

    Link link;
    if (std::string e = link.open(); !e.empty()) {
        std::fprintf(stderr, "carsim: %s\n", e.c_str());
        return kExitLink;
    }

    const bool tty = opt.status && ::isatty(STDOUT_FILENO);
    std::printf("link: %s\n", link.path().c_str());
    std::fflush(stdout);

    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<web::Session> web;
    if (opt.web) {
        if (opt.web_host != "127.0.0.1" && opt.web_host != "localhost")
            std::fprintf(stderr, "carsim: warning: the page listens on %s: anyone who reaches that address can "
                         "see and drive this car\n", opt.web_host.c_str());
        web = std::make_unique<web::Session>(car);
        if (std::string e = web->start({opt.web_host == "localhost" ? "127.0.0.1" : opt.web_host, opt.web_port});
            !e.empty()) {
            std::fprintf(stderr, "carsim: --web: %s\n", e.c_str());
            return kExitWeb;
        }
        std::printf("web: %s\n", web->url().c_str());
        std::fflush(stdout);
    }

    bool status_shown = false;
    auto clear_status = [&] {
        if (tty && status_shown) {
            std::fputs("\r\033[K", stdout);
            status_shown = false;
        }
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
        clear_status();
        std::printf("%s\n", s.c_str());
        std::fflush(stdout);
    };
    // Start-up: the car images set up the serial link last; until then they are waiting.
    const bool car_image = car.has_symbol("USART1_Config");
    if (car_image) car.watch("USART1_Config");
    bool booting = car_image;
    double next_progress = 5.0;
    if (car_image) say("start-up: the firmware waits before it listens (38 s of car time)");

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
        case CommandResult::Status: say(status_text(car, booting)); break;
        case CommandResult::Error: say("carsim: " + r.message); break;
        }
    };

    const int stdin_fd = STDIN_FILENO;
    bool stdin_open = true;
    std::string stdin_buf;
    ::fcntl(stdin_fd, F_SETFL, ::fcntl(stdin_fd, F_GETFL) | O_NONBLOCK);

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
        }};
    const double slice = 0.005;  // simulated seconds between looks at the outside world
    const std::uint64_t end_ps = std::uint64_t(std::llround(opt.for_s * 1e12));
    auto wall0 = Clock::now();
    const double sim0 = car.time_s();
    auto last_status = Clock::now() - std::chrono::seconds(1);
    std::size_t forwarded = 0, frames_logged = 0;
    int rc = 0;

    while (!g_stop) {
        // What the peer sent goes onto the line at its real rate.
        std::vector<std::uint8_t> in = link.read_available();
        if (!in.empty()) {
            record(car.machine().time_ps(), "link", "received from the terminal: " + hex(in));
            if (web) web->note_to_car(car.time_ps(), in, "terminal");
            car.send(in);
        }

        // Commands on standard input.
        if (stdin_open) {
            char buf[256];
            for (;;) {
                const ssize_t n = ::read(stdin_fd, buf, sizeof buf);
                if (n > 0) {
                    stdin_buf.append(buf, std::size_t(n));
                    continue;
                }
                if (n == 0) stdin_open = false;  // end of input: keep running
                break;
            }
            for (std::size_t nl; (nl = stdin_buf.find('\n')) != std::string::npos;) {
                const std::string line = stdin_buf.substr(0, nl);
                stdin_buf.erase(0, nl + 1);
                handle_line(line);
            }
            if (!stdin_open && opt.bounded == false) {
                // Nothing more will come from there; the car runs on until a signal.
            }
        }
        for (const std::string& c : queued.take_due(car.time_ps())) handle_line(c);
        if (web) web->service(web_hooks);
        if (g_stop) break;
        if (web && web->paused()) {  // time stands still; the page and the inputs are still served
            web->publish(booting);
            ::poll(nullptr, 0, 10);
            continue;
        }

        // Up to the next look outside, the next queued command or the end, whichever is first.
        std::uint64_t until = car.time_ps() + std::uint64_t(slice * 1e12);
        if (!queued.empty()) until = std::min(until, queued.next_ps());
        if (opt.bounded) {
            if (car.time_ps() >= end_ps) break;
            until = std::min(until, end_ps);
        }
        if (!car.run_to_time_ps(until)) {
            clear_status();
            std::fprintf(stderr, "carsim: the firmware stopped the core (%s) at %.6f s\n", car.stop_reason().c_str(),
                         car.time_s());
            rc = kExitStopped;
            break;
        }

        // What the car sent goes to the terminal.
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
            std::printf("\r\033[K%s", fit_terminal(status_text(car, booting)).c_str());
            std::fflush(stdout);
            status_shown = true;
            last_status = now;
        }
        if (web) web->publish(booting);
        if (log) log->flush();
        if (!tty) std::fflush(stdout);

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
            if (stdin_open) fds[nfds++] = {stdin_fd, POLLIN, 0};
            if (!link.hung_up()) fds[nfds++] = {link.fd(), POLLIN, 0};
            ::poll(fds, nfds_t(nfds), wait_ms);
        }
    }

    clear_status();
    if (tty) std::printf("%s\n", status_text(car, booting).c_str());
    rc = close_outputs(rc);
    link.close();
    std::printf("stopped at %.6f s of simulated time\n", car.time_s());
    std::fflush(stdout);
    return rc;
}

}  // namespace carsim
