// carctl: the remote peer of the car. Sends one command frame, listens to the car's
// reports, or drives the car from the keyboard.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "carctl/codec.hpp"
#include "carctl/drive_view.hpp"
#include "cli/help_format.hpp"
#include "carctl/serial.hpp"

namespace {

using namespace carctl;

volatile std::sig_atomic_t g_signal = 0;

extern "C" void on_signal(int sig) { g_signal = sig; }

// Catches the signals that end an interactive session, without SA_RESTART, so that a
// blocking wait returns and the terminal and the line are restored on the way out.
void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class T>
T require(std::optional<T> v, const std::string& why) {
    if (!v) throw UsageError(why);
    return *v;
}

int parse_byte(const std::string& s) {
    std::size_t used = 0;
    long v = -1;
    try {
        v = std::stol(s, &used, 0);  // 0x.. hexadecimal, 0.. octal, otherwise decimal
    } catch (...) {
        used = 0;
    }
    if (used != s.size() || v < 0 || v > 255)
        throw UsageError("'" + s + "' is not a byte (0 to 255, or 0x00 to 0xFF)");
    return int(v);
}

// What the car will do with `f`; without a known build, both readings where they differ.
std::string meaning(const Frame& f, std::optional<Build> build) {
    if (build) return describe_command(f, *build);
    std::string buffered = describe_command(f, Build::Buffered), direct = describe_command(f, Build::Direct);
    if (buffered == direct) return buffered;
    return "buffered build: " + buffered + "; direct build: " + direct;
}

void send_frame(SerialPort& port, const Frame& f, std::optional<Build> build) {
    auto b = f.bytes();
    port.write_all(b.data(), b.size());
    fmt::print("sent {}: {}\n", hex(b.data(), b.size()), meaning(f, build));
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int listen(SerialPort& port, int count, double seconds) {
    catch_signals();
    FrameReader reader;
    int seen = 0;
    const auto start = std::chrono::steady_clock::now();
    auto end = start + std::chrono::duration<double>(seconds);
    std::uint8_t buf[256];
    while (!g_signal && (count <= 0 || seen < count)) {
        int wait = -1;
        if (seconds > 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            wait = int(left.count());
        }
        std::size_t n = port.read_some(buf, sizeof buf, wait);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto f = reader.push(buf[i])) {
                fmt::print("{}", listen_line(*f, seconds_since(start)));
                std::fflush(stdout);
                if (count > 0 && ++seen >= count) break;
            }
        }
    }
    return 0;
}

// The keyboard in raw mode for the length of a drive session.
class RawKeyboard {
public:
    RawKeyboard() {
        if (!::isatty(STDIN_FILENO)) throw UsageError("drive needs a terminal on standard input");
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) throw UsageError("cannot read the terminal settings");
        termios t = saved_;
        t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        t.c_iflag &= ~(IXON | ICRNL);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) != 0) throw UsageError("cannot set up the terminal");
    }
    ~RawKeyboard() { ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_); }
    RawKeyboard(const RawKeyboard&) = delete;
    RawKeyboard& operator=(const RawKeyboard&) = delete;

private:
    termios saved_{};
};

int terminal_width() {
    winsize ws{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? int(ws.ws_col) : 0;
}

void show(const std::string& bytes) {
    fmt::print("{}", bytes);
    std::fflush(stdout);
}

int drive(SerialPort& port, std::optional<Build> build) {
    catch_signals();
    RawKeyboard keyboard;
    const auto start = std::chrono::steady_clock::now();
    DriveView view(terminal_width());
    // Each call looks at the width again, so that a resized window is followed.
    auto say = [&](const std::string& s) {
        view.set_width(terminal_width());
        show(view.line(s));
    };
    say("drive: w/a/s/d or arrows to move, space to stop, l light, + and - speed, q or Ctrl-C to quit");
    FrameReader reader;
    bool light_on = false;
    int percent = 100;
    enum { Plain, Esc, Csi } keystate = Plain;
    auto act = [&](const Frame& f) {
        auto b = f.bytes();
        port.write_all(b.data(), b.size());
        say(meaning(f, build));
    };
    bool quit = false;
    while (!quit && !g_signal) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {port.fd(), POLLIN, 0}};
        int r = ::poll(p, 2, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (p[1].revents) {
            std::uint8_t buf[256];
            std::size_t n = port.read_some(buf, sizeof buf, 0);
            for (std::size_t i = 0; i < n; ++i)
                if (auto f = reader.push(buf[i])) {
                    view.set_width(terminal_width());
                    show(view.report(decode_report(*f), seconds_since(start)));
                }
        }
        if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
        char k;
        ssize_t got = ::read(STDIN_FILENO, &k, 1);
        if (got <= 0) break;  // end of input
        if (keystate == Esc) {
            keystate = k == '[' || k == 'O' ? Csi : Plain;
            continue;
        }
        if (keystate == Csi) {
            keystate = Plain;
            switch (k) {
            case 'A': act(motion(Motion::Forward)); break;
            case 'B': act(motion(Motion::Back)); break;
            case 'C': act(motion(Motion::Right)); break;
            case 'D': act(motion(Motion::Left)); break;
            default: break;
            }
            continue;
        }
        switch (k) {
        case 27: keystate = Esc; break;
        case 'w': case 'W': act(motion(Motion::Forward)); break;
        case 's': case 'S': act(motion(Motion::Back)); break;
        case 'a': case 'A': act(motion(Motion::Left)); break;
        case 'd': case 'D': act(motion(Motion::Right)); break;
        case ' ': act(motion(Motion::Stop)); break;
        case 'l': case 'L':
            light_on = !light_on;
            act(light(light_on));
            break;
        case '+': case '=': case '-': case '_': {
            int next = percent + (k == '+' || k == '=' ? 10 : -10);
            if (next < 0 || next > 100) break;
            percent = next;
            act(*speed(Side::Left, percent));
            act(*speed(Side::Right, percent));
            break;
        }
        case 'q': case 'Q': case 3 /* Ctrl-C */: case 4 /* Ctrl-D */: quit = true; break;
        default: break;
        }
    }
    // Leaving the session never leaves the car running.
    auto stop = motion(Motion::Stop).bytes();
    port.write_all(stop.data(), stop.size());
    show(view.finish() + "stopped the car; bye\r\n");
    return 0;
}

// The first word of the command line that is neither an option, an option's value nor a
// known command, when no command was recognised: what the user meant as the command.
std::optional<std::string> unknown_command(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("-", 0) == 0) {
            bool takes_value = a == "-p" || a == "--port" || a == "-b" || a == "--baud" || a == "--build";
            if (takes_value) ++i;
            continue;
        }
        for (const auto* sub : app.get_subcommands({}))
            if (sub->get_name() == a) return std::nullopt;
        return a;
    }
    return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"carctl: the remote control of the robot car.\n"
                 "Sends one command frame over the serial link, prints the car's reports, or drives "
                 "the car from the keyboard. DEVICE is a serial port (/dev/ttyUSB0) or the "
                 "pseudo-terminal that carsim prints. The car answers no command. The frames, the "
                 "command table and the differences between the two builds are described in "
                 "docs/protocol.md."};
    cli_help::use_wrapped_help(app);
    app.require_subcommand(1, 1);
    app.fallthrough();  // the line options may also follow the command
    std::string port_path;
    unsigned baud = 9600;
    std::string build_text;
    app.add_option("-p,--port", port_path, "serial device of the car")->required();
    app.add_option("-b,--baud", baud, "line rate: 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400 (the car uses 9600)")->capture_default_str();
    app.add_option("--build", build_text,
                   "the car's firmware build, buffered or direct; refuses the modes that build cannot select");

    std::optional<Frame> frame;  // the frame a one-shot command sends
    std::vector<std::string> raw_bytes;
    int listen_count = 0;
    double listen_seconds = 0;
    std::string mode_text, side_text, light_text;
    int number = 0, amount = 0;

    auto add_motion = [&](const char* name, Motion m, const char* help) {
        app.add_subcommand(name, help)->callback([&frame, m] { frame = motion(m); });
    };
    add_motion("forward", Motion::Forward, "both motors forward");
    add_motion("back", Motion::Back, "both motors backward");
    add_motion("left", Motion::Left, "turn left on the spot");
    add_motion("right", Motion::Right, "turn right on the spot");
    add_motion("stop", Motion::Stop, "both motors stopped");

    auto* c_speed = app.add_subcommand("speed", "set one motor's speed (takes effect while it drives)");
    c_speed->add_option("SIDE", side_text, "left or right")->required();
    c_speed->add_option("PERCENT", amount, "0 to 100")->required();
    auto* c_servo = app.add_subcommand("servo", "move one servo");
    c_servo->add_option("N", number, "servo number: 1, 2, 3, 4, 7 or 8")->required();
    c_servo->add_option("DEGREES", amount, "0 to 180")->required();
    auto* c_light = app.add_subcommand("light", "switch the light");
    c_light->add_option("STATE", light_text, "on or off")->required();
    auto* c_mode = app.add_subcommand("mode", "select an autonomous mode");
    c_mode->add_option("MODE", mode_text, "none, track, line, infrared, ultrasonic, distance or climate")->required();
    app.add_subcommand("save", "store the servo angles in the car's EEPROM")->callback([&] { frame = save_angles(); });
    app.add_subcommand("reload", "reload angles, direction mapping and speeds from the EEPROM")
        ->callback([&] { frame = reload(); });
    auto* c_map = app.add_subcommand("map", "set and store the direction-mapping code for the motor wiring");
    c_map->add_option("CODE", number, "1 to 8")->required();
    auto* c_raw = app.add_subcommand("raw", "send bytes as given, no framing added");
    c_raw->add_option("BYTE", raw_bytes, "0 to 255 or 0x00 to 0xFF")->required();
    auto* c_listen = app.add_subcommand("listen", "print each report of the car as it arrives, with the seconds since listening began");
    c_listen->add_option("-n,--count", listen_count, "stop after this many frames (default: until Ctrl-C)");
    c_listen->add_option("-t,--for", listen_seconds, "stop after this many seconds");
    auto* c_drive = app.add_subcommand(
        "drive", "drive interactively: w/a/s/d or arrows, space stops, l light, + and - speed, q quits; "
                 "the last report of each kind stays on the bottom line");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        if (auto unknown = unknown_command(app, argc, argv)) {
            fmt::print(stderr, "carctl: unknown command '{}' (see carctl --help)\n", *unknown);
            return 2;
        }
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    std::optional<Build> build;
    std::vector<std::uint8_t> raw;
    try {
        if (!build_text.empty()) {
            if (build_text == "buffered") build = Build::Buffered;
            else if (build_text == "direct") build = Build::Direct;
            else throw UsageError("--build must be buffered or direct, not '" + build_text + "'");
        }
        if (!baud_constant(baud)) throw UsageError("baud rate " + std::to_string(baud) + " is not supported");
        std::string why;
        if (c_speed->parsed()) {
            Side side;
            if (side_text == "left") side = Side::Left;
            else if (side_text == "right") side = Side::Right;
            else throw UsageError("speed side must be left or right, not '" + side_text + "'");
            frame = require(speed(side, amount, &why), why);
        } else if (c_servo->parsed()) {
            frame = require(servo(number, amount, &why), why);
        } else if (c_light->parsed()) {
            if (light_text != "on" && light_text != "off")
                throw UsageError("light must be on or off, not '" + light_text + "'");
            frame = light(light_text == "on");
        } else if (c_mode->parsed()) {
            Mode m = require(parse_mode(mode_text), "unknown mode '" + mode_text +
                                                        "' (none, track, line, infrared, ultrasonic, distance, climate)");
            frame = require(mode(m, build, &why), why);
        } else if (c_map->parsed()) {
            frame = require(mapping(number, &why), why);
        } else if (c_raw->parsed()) {
            for (const auto& s : raw_bytes) raw.push_back(std::uint8_t(parse_byte(s)));
        } else if (c_listen->parsed()) {
            if (listen_count < 0) throw UsageError("--count must not be negative");
            if (listen_seconds < 0) throw UsageError("--for must not be negative");
        }
    } catch (const UsageError& e) {
        fmt::print(stderr, "carctl: {}\n", e.what());
        return 2;
    }

    try {
        SerialPort port(port_path, baud);
        if (c_listen->parsed()) return listen(port, listen_count, listen_seconds);
        if (c_drive->parsed()) return drive(port, build);
        if (c_raw->parsed()) {
            port.write_all(raw.data(), raw.size());
            fmt::print("sent {}\n", hex(raw.data(), raw.size()));
            return 0;
        }
        send_frame(port, *frame, build);
        return 0;
    } catch (const UsageError& e) {
        fmt::print(stderr, "carctl: {}\n", e.what());
        return 2;
    } catch (const SerialError& e) {
        fmt::print(stderr, "carctl: {}\n", e.what());
        return 1;
    }
}
