// carctl: the remote peer of the car. Sends one command frame, listens to the car's
// reports, or drives the car from the keyboard.
#include <CLI/CLI.hpp>
#include <fmt/core.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include "base/number.hpp"
#include "carctl/codec.hpp"
#include "carctl/drive_view.hpp"
#include "carctl/keys.hpp"
#include "cli/help_format.hpp"
#include "carctl/serial.hpp"

namespace {

using namespace carctl;

// Set by the handler and tested by the loops of listen and drive; 0 means that no signal has come.
// It is volatile so that each test reads it afresh.
volatile std::sig_atomic_t g_signal = 0;

// Does nothing but store the number, because little else is allowed inside a signal handler.
extern "C" void on_signal(int sig) { g_signal = sig; }

// Catches the signals that end an interactive session, without SA_RESTART, so that a
// blocking wait returns and the terminal and the line are restored on the way out.
void catch_signals() {
    // The empty braces zero sa_flags, and that is what leaves SA_RESTART off.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaction(sig, &sa, nullptr);
}

// A bad value or an unsuitable terminal: main turns it into exit status 2, whereas a SerialError
// gives 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The reason is taken by reference on purpose. Callers pass a builder's result and the string that
// builder fills in the same call, and the order of arguments is unspecified; a copy could be made
// while the string is still empty.
template <class T>
T require(std::optional<T> v, const std::string& why) {
    if (!v) throw UsageError(why);
    return *v;
}

// A whole number given on the command line, decimal or 0x hexadecimal, in [min, max].
std::int64_t number(const std::string& text, const std::string& what, std::int64_t min, std::int64_t max) {
    // The error text is prefixed with what, so that the user sees which argument was wrong.
    const auto n = sim::parse_integer(text, min, max);
    if (!n) throw UsageError(what + ": " + n.error);
    return n.value;
}

int parse_byte(const std::string& s) {
    const auto n = sim::parse_integer(s, 0, 255);
    if (!n) throw UsageError("'" + s + "' is not a byte (0 to 255, or 0x00 to 0xFF)");
    return int(n.value);
}

// The division cuts off rather than rounds, so the milliseconds stay within 000 to 999 and never
// show as 1000.
std::string arrival_time() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    char b[32];
    std::snprintf(b, sizeof b, "%02d:%02d:%02d.%03ld", local.tm_hour, local.tm_min, local.tm_sec, ts.tv_nsec / 1'000'000);
    return b;
}

// What the car will do with `f`; without a known build, both readings where they differ.
std::string meaning(const Frame& f, std::optional<Build> build) {
    if (build) return describe_command(f, *build);
    // The light command reads the same for both builds and gives one sentence; mode climate
    // differs and gives both readings.
    std::string buffered = describe_command(f, Build::Buffered), direct = describe_command(f, Build::Direct);
    if (buffered == direct) return buffered;
    return "buffered build: " + buffered + "; direct build: " + direct;
}

// The line is printed after write_all returns, so a write that throws leaves no "sent" message
// behind.
void send_frame(SerialPort& port, const Frame& f, std::optional<Build> build) {
    auto b = f.bytes();
    port.write_all(b.data(), b.size());
    fmt::print("sent {}: {}\n", hex(b.data(), b.size()), meaning(f, build));
}

// Each report with the local time it arrived, to the millisecond.
void print_report(const Frame& f) {
    auto b = f.bytes();
    fmt::print("{}  {}  {}\n", arrival_time(), hex(b.data(), b.size()), describe_report(decode_report(f)));
    // Standard output to a pipe or file is buffered in blocks; without the flush, reports would
    // show up late and in batches.
    std::fflush(stdout);
}

// The steady clock is used so that setting the system time does not shift the result.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// A count or a time of 0 means no such limit. Reaching a limit and catching a signal both end with
// status 0.
int listen(SerialPort& port, int count, double seconds) {
    catch_signals();
    FrameReader reader;
    int seen = 0;
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::uint8_t buf[256];
    while (!g_signal && (count <= 0 || seen < count)) {
        int wait = -1;
        if (seconds > 0) {
            // The time left is worked out anew on each pass, so reports that arrive do not extend
            // the total. The cast drops fractions: with 0.4 ms left, the loop ends.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            // Fits an int because main allows at most 2000000 seconds, which is 2000000000 ms,
            // below the limit of 2147483647.
            wait = int(left.count());
        }
        std::size_t n = port.read_some(buf, sizeof buf, wait);
        for (std::size_t i = 0; i < n; ++i) {
            if (auto f = reader.push(buf[i])) {
                print_report(*f);
                // One read can carry several frames. Stopping here makes a count of 3 print
                // exactly three, even when a fourth is already in the buffer.
                if (count > 0 && ++seen >= count) break;
            }
        }
    }
    return 0;
}

// The keyboard in raw mode for the length of a drive session.
class RawKeyboard {
public:
    // If a constructor throws, its destructor does not run, so the call that changes the terminal
    // comes last, after everything that can fail before it.
    RawKeyboard() {
        if (!::isatty(STDIN_FILENO)) throw UsageError("drive needs a terminal on standard input");
        if (::tcgetattr(STDIN_FILENO, &saved_) != 0) throw UsageError("cannot read the terminal settings");
        termios t = saved_;
        // Without ICANON keys arrive one by one instead of by line, and without ECHO they do not
        // disturb the display. Without ISIG Ctrl-C arrives as byte 3, which drive() treats as
        // quit. Without IEXTEN Ctrl-V is an ordinary key.
        t.c_lflag &= ~(ICANON | ECHO | ISIG | IEXTEN);
        // Ctrl-S and Ctrl-Q no longer stop and start the output, and Enter is not turned into a
        // newline.
        t.c_iflag &= ~(IXON | ICRNL);
        // A read waits for one byte and returns as soon as it is there.
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &t) != 0) throw UsageError("cannot set up the terminal");
    }
    // TCSAFLUSH also throws away input not yet read, so leftover keys do not end up in the shell.
    ~RawKeyboard() { ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_); }
    // A copy would restore the terminal a second time, possibly in the middle of a session.
    RawKeyboard(const RawKeyboard&) = delete;
    RawKeyboard& operator=(const RawKeyboard&) = delete;

private:
    termios saved_{};
};

// Gives 0 when standard output is not a terminal, which DriveView takes as unknown and then cuts
// nothing.
int terminal_width() {
    winsize ws{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? int(ws.ws_col) : 0;
}

// The report line has no newline at its end, so without the flush it could stay in the buffer.
void show(const std::string& bytes) {
    fmt::print("{}", bytes);
    std::fflush(stdout);
}

// One loop waits for keys and reports together. A quit key, a signal, a failed poll and the end of
// input all leave it by the same way, through the stop frame at the end.
int drive(SerialPort& port, std::optional<Build> build) {
    // The handlers go in before the terminal is changed; otherwise a signal in between would end
    // the process with the terminal still in raw mode.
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
    // The car confirms nothing, so the light state and the speed are only what this session
    // assumes. Nothing is sent at the start: the first l switches the light on, and + has no
    // effect until - has been pressed.
    bool light_on = false;
    int percent = 100;
    KeyDecoder keys;
    auto last_key = std::chrono::steady_clock::now();
    // The frame is written first, so a key is confirmed on the screen only once its write has
    // returned.
    auto act = [&](const Frame& f) {
        auto b = f.bytes();
        port.write_all(b.data(), b.size());
        say(meaning(f, build));
    };
    bool quit = false;
    while (!quit && !g_signal) {
        pollfd p[2] = {{STDIN_FILENO, POLLIN, 0}, {port.fd(), POLLIN, 0}};
        // A moment without keys after an Esc: it was the Esc key, not a sequence.
        int wait = -1;
        // If Esc came 20 ms ago, the poll waits 30 ms at most. When that passes without input, the
        // next round finds no time left and ends the sequence.
        if (keys.pending()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                last_key + std::chrono::milliseconds(50) - std::chrono::steady_clock::now());
            // The key that idle() returns is dropped, because it is an unknown one and those do
            // nothing. The wait then stays at -1, without limit.
            if (left.count() <= 0) keys.idle();
            else wait = int(left.count());
        }
        int r = ::poll(p, 2, wait);
        if (r < 0) {
            // A caught signal interrupts the poll; going round again lets the loop condition see
            // g_signal.
            if (errno == EINTR) continue;
            break;
        }
        if (r == 0) continue;
        // Any event counts, because poll also reports a hang-up or an error without being asked.
        // If they were passed over, poll would return at once again and again.
        if (p[1].revents) {
            std::uint8_t buf[256];
            // A wait of 0 takes what is there without holding up the keys. A frame split over two
            // reads is completed in reader on a later pass.
            std::size_t n = port.read_some(buf, sizeof buf, 0);
            for (std::size_t i = 0; i < n; ++i)
                if (auto f = reader.push(buf[i])) {
                    view.set_width(terminal_width());
                    show(view.report(decode_report(*f), seconds_since(start)));
                }
        }
        // A hang-up is let through so that the read below can find the end of input and leave the
        // loop.
        if (!(p[0].revents & (POLLIN | POLLHUP))) continue;
        char byte;
        // Reads one byte directly, not through stdio, so the rest of a sequence stays where the
        // next poll can see it.
        ssize_t got = ::read(STDIN_FILENO, &byte, 1);
        if (got <= 0) break;  // end of input
        // Taken for every byte, so the 50 ms run from the latest byte of a sequence and not from
        // its Esc.
        last_key = std::chrono::steady_clock::now();
        // Keys it does not know (any escape sequence but the plain arrows) do nothing.
        const std::optional<Key> key = keys.push(std::uint8_t(byte));
        if (!key || key->kind == Key::Unknown) continue;
        // Here continue goes on with the outer loop, so an arrow never reaches the switch on
        // characters below.
        switch (key->kind) {
        case Key::Up: act(motion(Motion::Forward)); continue;
        case Key::Down: act(motion(Motion::Back)); continue;
        case Key::Right: act(motion(Motion::Right)); continue;
        case Key::Left: act(motion(Motion::Left)); continue;
        default: break;
        }
        const char k = key->ch;
        switch (k) {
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
            // From 100, + would give 110: nothing is sent and percent keeps its value. Steps of
            // ten from 100 reach 0 exactly.
            if (next < 0 || next > 100) break;
            percent = next;
            // Dereferenced without a test because percent is within 0 to 100 here, which speed()
            // accepts. One frame sets one motor, so two are needed.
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
    // The terminal is still in raw mode at this point; the keyboard object restores it when the
    // function returns.
    show(view.finish() + "stopped the car; bye\r\n");
    return 0;
}

// The first word of the command line that is neither an option, an option's value nor a
// known command, when no command was recognised: what the user meant as the command.
std::optional<std::string> unknown_command(const CLI::App& app, int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("-", 0) == 0) {
            // These options take the next word as their value, so it must be skipped too: in "-p
            // /dev/ttyUSB0 fly" the result is "fly". The form --port=DEVICE matches none of them
            // and is skipped alone.
            bool takes_value = a == "-p" || a == "--port" || a == "-b" || a == "--baud" || a == "--build";
            if (takes_value) ++i;
            continue;
        }
        // The empty filter asks for all registered commands rather than those parsed. If the word
        // is one of them, the mistake lies elsewhere and the parser's own message is used.
        for (const auto* sub : app.get_subcommands({}))
            if (sub->get_name() == a) return std::nullopt;
        return a;
    }
    return std::nullopt;
}

}  // namespace

// Works in three stages: parse the words, turn them into checked values, then open the line. A bad
// value is therefore reported before the device is touched.
int main(int argc, char** argv) {
    CLI::App app{"carctl: the remote control of the robot car.\n"
                 "Sends one command frame over the serial link, prints the car's reports, or drives "
                 "the car from the keyboard. DEVICE is a serial port (/dev/ttyUSB0) or the "
                 "pseudo-terminal that carsim prints. The car answers no command. The frames, the "
                 "command table and the differences between the two builds are described in "
                 "docs/protocol.md."};
    cli_help::use_wrapped_help(app);
    app.footer("\nExit status: 0 done (the frame was sent; listen ended by --count, --for or Ctrl-C; drive "
               "quit); 1 the line failed (no such device, not a terminal, nothing attached, a write or "
               "read failed, the line closed at the other end); 2 bad command line or value.");
    app.require_subcommand(1, 1);
    app.fallthrough();  // the line options may also follow the command
    std::string port_path;
    // Numbers are taken as text so that number() can read them, with its own messages and
    // hexadecimal: 0x2580 is 9600.
    std::string baud_text = "9600";
    std::string build_text;
    app.add_option("-p,--port", port_path, "serial device of the car")->required();
    app.add_option("-b,--baud", baud_text, "line rate: 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200 or 230400 (the car uses 9600)")->capture_default_str();
    app.add_option("--build", build_text,
                   "the car's firmware build, buffered or direct; refuses the modes that build cannot select");

    // Filled by a callback during parsing or by the value checks after it. The listen, drive and
    // raw commands leave it empty and return before it is used.
    std::optional<Frame> frame;  // the frame a one-shot command sends
    std::vector<std::string> raw_bytes;
    std::string count_text, seconds_text;
    std::string mode_text, side_text, light_text;
    // Several commands share these strings, which works because exactly one command is accepted
    // per run.
    std::string number_text, amount_text;

    auto add_motion = [&](const char* name, Motion m, const char* help) {
        // m is captured by value because the callback runs during parsing, long after this
        // parameter is gone.
        app.add_subcommand(name, help)->callback([&frame, m] { frame = motion(m); });
    };
    add_motion("forward", Motion::Forward, "both motors forward");
    add_motion("back", Motion::Back, "both motors backward");
    add_motion("left", Motion::Left, "turn left on the spot");
    add_motion("right", Motion::Right, "turn right on the spot");
    add_motion("stop", Motion::Stop, "both motors stopped");

    auto* c_speed = app.add_subcommand("speed", "set one motor's speed (takes effect while it drives)");
    c_speed->add_option("SIDE", side_text, "left or right")->required();
    c_speed->add_option("PERCENT", amount_text, "0 to 100")->required();
    auto* c_servo = app.add_subcommand("servo", "move one servo");
    c_servo->add_option("N", number_text, "servo number: 1, 2, 3, 4, 7 or 8")->required();
    c_servo->add_option("DEGREES", amount_text, "0 to 180")->required();
    auto* c_light = app.add_subcommand("light", "switch the light");
    c_light->add_option("STATE", light_text, "on or off")->required();
    auto* c_mode = app.add_subcommand("mode", "select an autonomous mode");
    c_mode->add_option("MODE", mode_text, "none, track, line, infrared, ultrasonic, distance or climate")->required();
    app.add_subcommand("save", "store the servo angles in the car's EEPROM")->callback([&] { frame = save_angles(); });
    app.add_subcommand("reload", "reload angles, direction mapping and speeds from the EEPROM")
        ->callback([&] { frame = reload(); });
    auto* c_map = app.add_subcommand("map", "set and store the direction-mapping code for the motor wiring");
    c_map->add_option("CODE", number_text, "1 to 8")->required();
    auto* c_raw = app.add_subcommand("raw", "send bytes as given, no framing added");
    c_raw->add_option("BYTE", raw_bytes, "0 to 255 or 0x00 to 0xFF")->required();
    auto* c_listen = app.add_subcommand("listen", "print each report of the car as it arrives, with its local time of arrival");
    c_listen->add_option("-n,--count", count_text, "stop after this many frames (default: until Ctrl-C)");
    c_listen->add_option("-t,--for", seconds_text, "stop after SECONDS (0.001 to 2000000; also as 500ms)")
        ->type_name("SECONDS");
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
        // A request for help also arrives as a ParseError; exit() prints it and gives 0. The
        // parser's various error codes all become 2.
        int rc = app.exit(e);
        return rc == 0 ? 0 : 2;
    }

    // Left empty when --build is not given: every mode is then accepted, and a sent frame is
    // described for both builds where they differ.
    std::optional<Build> build;
    std::vector<std::uint8_t> raw;
    int listen_count = 0;        // 0: until Ctrl-C
    double listen_seconds = 0;   // 0: no time limit
    unsigned baud = 9600;
    try {
        if (!build_text.empty()) {
            if (build_text == "buffered") build = Build::Buffered;
            else if (build_text == "direct") build = Build::Direct;
            else throw UsageError("--build must be buffered or direct, not '" + build_text + "'");
        }
        // This checks only the text and a wide range; baud_constant() then decides whether the
        // rate is supported.
        baud = unsigned(number(baud_text, "--baud", 1, 4'000'000));
        if (!baud_constant(baud)) throw UsageError("baud rate " + std::to_string(baud) + " is not supported");
        std::string why;
        if (c_speed->parsed()) {
            Side side;
            if (side_text == "left") side = Side::Left;
            else if (side_text == "right") side = Side::Right;
            else throw UsageError("speed side must be left or right, not '" + side_text + "'");
            frame = require(speed(side, int(number(amount_text, "PERCENT", 0, 100)), &why), why);
        } else if (c_servo->parsed()) {
            // The range 1 to 8 still lets 5 and 6 through, and servo() is what refuses them.
            frame = require(servo(int(number(number_text, "N", 1, 8)), int(number(amount_text, "DEGREES", 0, 180)), &why),
                            why);
        } else if (c_light->parsed()) {
            if (light_text != "on" && light_text != "off")
                throw UsageError("light must be on or off, not '" + light_text + "'");
            frame = light(light_text == "on");
        } else if (c_mode->parsed()) {
            // The name is checked first, then whether the build has the mode: "line" passes here
            // but is refused below for the buffered build.
            Mode m = require(parse_mode(mode_text), "unknown mode '" + mode_text +
                                                        "' (none, track, line, infrared, ultrasonic, distance, climate)");
            frame = require(mode(m, build, &why), why);
        } else if (c_map->parsed()) {
            frame = require(mapping(int(number(number_text, "CODE", 1, 8)), &why), why);
        } else if (c_raw->parsed()) {
            // parse_byte has limited the value to 0 to 255, so the cast loses nothing. Even 0xFF
            // is accepted, since no frame is built from these bytes.
            for (const auto& s : raw_bytes) raw.push_back(std::uint8_t(parse_byte(s)));
        } else if (c_listen->parsed()) {
            // The smallest count is 1, which leaves 0 free to mean that none was given.
            if (!count_text.empty()) listen_count = int(number(count_text, "--count", 1, INT32_MAX));
            if (!seconds_text.empty()) {
                // Whole milliseconds of waiting, as the poll takes them.
                const auto d = sim::parse_duration(seconds_text, 0.001, 2'000'000);
                if (!d) throw UsageError("--for: " + d.error);
                listen_seconds = d.value;
            }
        }
    } catch (const UsageError& e) {
        fmt::print(stderr, "carctl: {}\n", e.what());
        return 2;
    }

    try {
        // The port lives for the rest of this block, so it is released on every return and
        // exception. A UsageError can still occur here, when drive finds no terminal.
        SerialPort port(port_path, baud);
        if (c_listen->parsed()) return listen(port, listen_count, listen_seconds);
        if (c_drive->parsed()) return drive(port, build);
        if (c_raw->parsed()) {
            port.write_all(raw.data(), raw.size());
            fmt::print("sent {}\n", hex(raw.data(), raw.size()));
            return 0;
        }
        // The frame is set by now: each remaining command has either filled it or ended with an
        // error above.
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
