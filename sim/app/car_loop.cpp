// carsim's car mode: the run loop. Slices of car time, and between them a look outside: the
// peer's bytes, standard input, the debugger, the page, the terminal's status, real time.
// The simulator's headers come first: <termios.h> defines macros (CR1, ...) that clash with
// register names.
#include "car_run.hpp"

#include "exit_status.hpp"
#include "status_line.hpp"
#include "terminal_view.hpp"
#include "app/web/session.hpp"
#include "core/machine.hpp"
#include "debug/fault_report.hpp"
#include "base/errors.hpp"
#include "debug/gdb_server.hpp"
#include "debug/image.hpp"
#include "trace/event_log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace carsim {

namespace {

// Bytes from the terminal waiting for the simulated line: a few characters, as a UART's
// buffer, so that a fast writer waits instead of carsim holding what it wrote.
constexpr std::size_t kLinkQueue = 16;

// Simulated seconds between looks at the outside world.
constexpr sim::Duration kSlice = sim::Duration::ms(5);

std::string hex(const std::vector<std::uint8_t>& v) {
    std::string h;
    char b[4];
    for (std::uint8_t x : v) {
        std::snprintf(b, sizeof b, h.empty() ? "%02X" : " %02X", x);
        h += b;
    }
    return h;
}

}  // namespace

sim::Time CarRun::time_at(sim::Cycles c) const { return car_->time_at(c); }

// Simulated times exact in the log, in seconds on the screen.
void CarRun::record(sim::Time t, const std::string& device, const std::string& what) {
    if (log_) log_->record(t, {{"device", device}, {"change", what}});
    if (!view_->tty()) std::printf("%12.6f  %s %s\n", t.seconds(), device.c_str(), what.c_str());
}

void CarRun::say(const std::string& s) { view_->say(s); }

void CarRun::stamped(const std::string& s) {
    char b[24];
    std::snprintf(b, sizeof b, "%12.6f  ", car_->time().seconds());
    say(b + s);
}

int CarRun::start_servers() {
    sim::harness::Car& car = *car_;
    if (opt_.gdb_port >= 0) {
        try {
            gdb_ = std::make_unique<sim::debug::GdbServer>(car.machine(), opt_.gdb_host, opt_.gdb_port, opt_.gdb_wait);
        } catch (const sim::ListenError& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            return exit_status::kUsage;
        }
        if (!sim::debug::is_loopback_host(opt_.gdb_host))
            std::fprintf(stderr, "carsim: warning: the GDB server on %s has no authentication: anyone who "
                                 "reaches it can read and change the simulation\n", opt_.gdb_host.c_str());
        std::printf("gdb: listening on %s:%d%s\n", opt_.gdb_host.c_str(), gdb_->port(),
                    opt_.gdb_wait ? " (the core waits at reset for the debugger)" : "");
    }
    flush_stdout();

    if (opt_.web) {
        if (opt_.web_host != "127.0.0.1" && opt_.web_host != "localhost")
            std::fprintf(stderr, "carsim: warning: the page listens on %s: anyone who reaches that address can "
                         "see and drive this car\n", opt_.web_host.c_str());
        web_ = std::make_unique<web::Session>(car);
        web::Session::Options wo;
        wo.host = opt_.web_host == "localhost" ? "127.0.0.1" : opt_.web_host;
        wo.port = opt_.web_port;
        wo.state_dir = opt_.web_state_dir;
        if (std::string e = web_->start(wo);
            !e.empty()) {
            std::fprintf(stderr, "carsim: --web: %s\n", e.c_str());
            return exit_status::kWeb;
        }
        std::printf("web: %s\n", web_->url().c_str());
        std::fflush(stdout);
    }
    return -1;
}

void CarRun::set_up_views() {
    sim::harness::Car& car = *car_;
    view_->show([this] { return status_fields(*car_, booting_); });
    car.on_event = [this](sim::harness::Car&, const sim::harness::Event& e) { record(time_at(e.when), e.device, e.what); };
    if (gdb_) {
        gdb_->on_note = [this](const std::string& s) { say("gdb: " + s); };
        gdb_->stub().time = [&car] { return car.time(); };
        gdb_->stub().monitor = [&car](const std::string& cmd) -> std::optional<std::string> {
            if (cmd == "help") return std::string("  devices          the car's devices, as on carsim's status line\n");
            if (cmd == "devices") {
                std::string text;
                for (const auto& l : fit_fields(status_fields(car, false), 80)) text += l + "\n";
                return text;
            }
            return std::nullopt;
        };
    }
}

// A command line from standard input (or one queued by `at`), carried out at the car's
// present time and printed with it.
void CarRun::handle_line(const std::string& line) {
    sim::harness::Car& car = *car_;
    if (const AtLine at = parse_at(line); at.is_at) {
        if (!at.error.empty()) return say("carsim: " + at.error);
        if (at.at < car.time()) {
            char b[96];
            std::snprintf(b, sizeof b, "carsim: at %.6f s: that car time has passed (now %.6f s)",
                          at.at.seconds(), car.time().seconds());
            return say(b);
        }
        queued_.add(at.at, at.command);
        char b[48];
        std::snprintf(b, sizeof b, "queued for %.6f s: ", at.at.seconds());
        return stamped(b + at.command);
    }
    CommandResult r = apply_command(car, line);
    switch (r.kind) {
    case CommandResult::Done:
        if (!r.message.empty()) stamped("set: " + r.message);
        break;
    case CommandResult::Quit: g_stop_requested = true; break;
    case CommandResult::Help: say(std::string("commands:\n") + kCommandHelp); break;
    case CommandResult::Status: {
        std::string text;
        for (const auto& l : fit_fields(status_fields(car, booting_, true), terminal_width()))
            text += (text.empty() ? "" : "\n") + l;
        say(text);
        break;
    }
    case CommandResult::Error: say("carsim: " + r.message); break;
    }
}

// The state file, at the point asked for.
bool CarRun::save_state(const std::string& why) {
    state_saved_ = true;
    try {
        car_->save(opt_.save_state, "carsim " + why);
        char b[64];
        std::snprintf(b, sizeof b, "state saved at %.6f s to ", car_->time().seconds());
        say(b + opt_.save_state);
        return true;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "carsim: %s\n", e.what());
        return false;
    }
}

// What the peer sent goes onto the line at its real rate, taken from the terminal only as
// the line can carry it.
void CarRun::take_peer_bytes(bool held) {
    if (held) return;
    sim::harness::Car& car = *car_;
    const std::size_t waiting = car.link().queued();
    const std::size_t room = waiting < kLinkQueue ? kLinkQueue - waiting : 0;
    const std::vector<std::uint8_t> in = link_.read_available(room);
    if (in.empty()) return;
    record(car.time(), "link", "received from the terminal: " + hex(in));
    if (web_) web_->note_to_car(car.time(), in, "terminal");
    car.send(in);
}

// Commands on standard input: key by key through the line editor on a terminal, so that
// what is typed stays on the screen; else line by line.
void CarRun::take_commands() {
    if (view_->typing()) {
        for (const std::string& line : view_->read_keys()) {
            say("> " + line);
            handle_line(line);
        }
        return;
    }
    if (commands_.open()) commands_.fill();
    for (const std::string& n : commands_.take_notices()) say("carsim: standard input: " + n);
    while (!g_stop_requested) {
        const auto line = commands_.next();
        if (!line) break;  // end of input: the car runs on
        handle_line(*line);
    }
}

// Up to the next look outside, the next queued command or the end, whichever is first.
CarRun::Slice CarRun::run_slice(int& rc) {
    sim::harness::Car& car = *car_;
    sim::Time until = car.time() + kSlice;
    if (!queued_.empty()) until = std::min(until, queued_.next());
    if (opt_.save_at && !state_saved_) until = std::min(until, std::max(*opt_.save_at, car.time()));
    if (opt_.bounded) {
        if (car.time() >= end_) return Slice::Over;
        until = std::min(until, end_);
    }
    const bool ran = car.run_to(until);
    if ((at_symbol_ || (opt_.save_at && !state_saved_ && car.time() >= *opt_.save_at)) && !state_saved_) {
        at_symbol_ = false;
        if (!save_state(opt_.save_at ? "--save-at" : "--save-at-symbol " + opt_.save_at_symbol)) {
            rc = exit_status::kFile;
            return Slice::Over;
        }
        if (!ran && car.stop_reason() == "hook") return Slice::Again;
    }
    if (!ran && gdb_ && gdb_->run_ended(car.machine().last_stop())) {
        // The debugger's stop: the car stands still from here until it resumes.
        return Slice::Ran;
    }
    if (!ran) {
        view_->clear();
        std::fprintf(stderr, "carsim: the firmware stopped the core (%s) at %.6f s\n", car.stop_reason().c_str(),
                     car.time().seconds());
        const sim::Stop why = car.machine().last_stop();
        if (why == sim::Stop::Lockup || why == sim::Stop::Breakpoint || why == sim::Stop::Exit)
            std::fputs(("carsim: " + sim::debug::stop_report(car.machine(), *image_,
                                                             why == sim::Stop::Lockup ? sim::debug::StopKind::Lockup
                                                             : why == sim::Stop::Exit ? sim::debug::StopKind::Exit
                                                                                      : sim::debug::StopKind::Breakpoint))
                           .c_str(),
                       stderr);
        rc = why == sim::Stop::Lockup ? exit_status::kFault : exit_status::kStopped;
        return Slice::Over;
    }
    if (car.machine().nvic().is_active(3) && car.machine().cpu().hardfault_cycle() != hardfault_seen_) {
        // HardFault: the car images' handler only loops. Say where, and stop there (for the
        // debugger, when one waits on the core).
        hardfault_seen_ = car.machine().cpu().hardfault_cycle();
        if (!(gdb_ && gdb_->fault_entered())) {
            view_->clear();
            std::fputs(("carsim: " + sim::debug::stop_report(car.machine(), *image_, sim::debug::StopKind::HardFault))
                           .c_str(),
                       stderr);
            rc = exit_status::kFault;
            return Slice::Over;
        }
    }
    return Slice::Ran;
}

// The firmware's mode is no pin: looked at once a slice, it is logged as a change of its
// own, so that a mode command's effect can be told in the log. Mode changes go on the path
// picture.
void CarRun::note_mode() {
    if (!has_mode_) return;
    sim::harness::Car& car = *car_;
    const std::int32_t now_mode = car.read_i32("Cruising_Flag");
    if (now_mode == mode_) return;
    mode_ = now_mode;
    record(car.time(), "firmware", "mode " + std::to_string(mode_));
    if (world_) car.vehicle().mark(car.cycles(), sim::world::Mark::Kind::Mode, "mode " + std::to_string(mode_));
}

// What the car sent goes to the terminal, while someone has it open.
void CarRun::forward_car_bytes() {
    sim::harness::Car& car = *car_;
    link_.peer_attached();
    const auto& rx = car.received();
    if (forwarded_ < rx.size()) {
        std::vector<std::uint8_t> out;
        for (std::size_t i = forwarded_; i < rx.size(); ++i) {
            out.push_back(rx[i].value);
            if (rx[i].framing_error) record(time_at(rx[i].end), "link", "framing error in a byte from the car");
        }
        link_.write_bytes(out.data(), out.size());
        forwarded_ = rx.size();
    }
    const auto& frames = car.frames();
    for (; frames_logged_ < frames.size(); ++frames_logged_) {
        const auto& f = frames[frames_logged_];
        record(time_at(f.last), "link", "frame from the car: " + hex({0xFF, f.type, f.command, f.value, 0xFF}));
        if (web_) web_->note_from_car(time_at(f.last), f.type, f.command, f.value);
    }
    if (rx.size() > 4096 && forwarded_ == rx.size()) {
        car.clear_received();
        forwarded_ = 0;
        frames_logged_ = 0;
    }
}

// Start-up: the car images set up the serial link last; until then they are waiting.
void CarRun::follow_start_up() {
    if (!booting_) return;
    sim::harness::Car& car = *car_;
    if (car.hit_count("USART1_Config") > 0) {
        booting_ = false;
        car.unwatch("USART1_Config");  // not checked on every instruction from now on
        char b[96];
        std::snprintf(b, sizeof b, "start-up done at %.3f s: the car listens on %s", car.time().seconds(),
                      link_.path().c_str());
        say(b);
    } else if (!view_->tty() && car.time() >= next_progress_) {
        char b[64];
        std::snprintf(b, sizeof b, "start-up: %.0f s", car.time().seconds());
        say(b);
        next_progress_ += sim::Duration::s(5);
    }
}

void CarRun::refresh_views() {
    const auto now = Clock::now();
    if (view_->tty() && now - last_status_ > std::chrono::milliseconds(100)) {
        view_->draw();
        last_status_ = now;
    }
    if (web_) web_->publish(booting_);
    if (log_) log_->flush();
    if (!view_->tty()) flush_stdout();
}

// Real time: wait until the wall clock has caught up with the car, watching the terminal
// and standard input meanwhile.
void CarRun::wait_for_real_time() {
    double ahead = 0;
    if (web_) wall0_ += web_->take_paused_time();
    if (!opt_.fast) {
        const double wall = std::chrono::duration<double>(Clock::now() - wall0_).count();
        ahead = (car_->time() - sim0_).seconds() - wall;
    }
    const int wait_ms = ahead > 0.001 ? int(ahead * 1000.0) : 0;
    if (wait_ms > 0 || (!opt_.fast && ahead > 0)) {
        pollfd fds[2];
        int nfds = 0;
        if (commands_.open()) fds[nfds++] = {commands_.fd(), POLLIN, 0};
        if (!link_.hung_up() && car_->link().queued() < kLinkQueue) fds[nfds++] = {link_.fd(), POLLIN, 0};
        ::poll(fds, nfds_t(nfds), wait_ms);
    }
}

int CarRun::serve() {
    sim::harness::Car& car = *car_;
    if (link_.fd() < 0) {
        if (const std::string e = open_link(); !e.empty()) {
            std::fprintf(stderr, "carsim: %s\n", e.c_str());
            return finish(exit_status::kLink);
        }
    }
    view_ = std::make_unique<TerminalView>(opt_.status);
    if (const int rc = start_servers(); rc >= 0) return finish(rc);
    set_up_views();

    const bool car_image = car.has_symbol("USART1_Config");
    // A car started from a state past its start-up (USART1 enabled) is not booting.
    const bool link_up = (car.reg32(0x4001380C) >> 13) & 1;
    booting_ = car_image && !car.booted() && !link_up;
    if (booting_) car.watch("USART1_Config");
    if (booting_) say("start-up: the firmware waits before it listens (38 s of car time)");

    if (!opt_.save_at_symbol.empty())
        car.on_symbol(opt_.save_at_symbol, [this](sim::harness::Car&, const sim::harness::Hit&) {
            at_symbol_ = !state_saved_;
            return at_symbol_;  // stops the run there, the first time
        });
    if (opt_.save_after_boot) {
        // The moment the harness's boot() defines, reached as fast as possible.
        if (!car.booted()) {
            try {
                car.boot();
            } catch (const sim::harness::BootStopped&) {
                std::printf("stopped during the start-up at %.3f s: no state saved\n", car.time().seconds());
                return finish(exit_status::kDone);
            } catch (const sim::harness::BootError& e) {
                std::fprintf(stderr, "carsim: --save-after-boot: %s\n", e.what());
                return finish(car.machine().last_stop() == sim::Stop::Lockup ? exit_status::kFault
                                                                              : exit_status::kStopped);
            }
        }
        if (!save_state("--save-after-boot")) return finish(exit_status::kFile);
    }

    // What the page's controls do: bytes onto the link as a peer's, commands as standard input's.
    const web::Session::Hooks web_hooks{
        [this](const std::vector<std::uint8_t>& b) {
            record(car_->time(), "link", "received from the page: " + hex(b));
            car_->send(b);
        },
        [this](const std::string& line) {
            const CommandResult r = apply_command(*car_, line);
            if (r.kind == CommandResult::Error) return web::Reply{false, r.message};
            if (!r.message.empty()) stamped("set from the page: " + r.message);
            return web::Reply{true, r.message};
        },
        [this](const std::string& line) { say(line); }};
    has_mode_ = car.has_symbol("Cruising_Flag");
    mode_ = has_mode_ ? car.read_i32("Cruising_Flag") : 0;
    end_ = sim::Time::reset() + opt_.run_time;
    wall0_ = Clock::now();
    sim0_ = car.time();
    last_status_ = Clock::now() - std::chrono::seconds(1);
    int rc = 0;

    while (!g_stop_requested) {
        // The debugger: while it holds the core no time passes for the car, and what the
        // peer sends waits in the pseudo-terminal.
        bool held = false;
        if (gdb_) {
            gdb_->serve(0);
            if (gdb_->kill_requested()) break;
            held = gdb_->holds_core();
        }
        take_peer_bytes(held);
        take_commands();
        for (const std::string& c : queued_.take_due(car.time())) handle_line(c);
        if (web_) web_->service(web_hooks);
        if (g_stop_requested) break;
        if (held) {
            held_before_ = true;
            gdb_->serve(20);  // standard input is looked at between waits
            continue;
        }
        if (held_before_) {
            // Real time resumes from here: the car does not race to catch up the pause.
            held_before_ = false;
            wall0_ = Clock::now();
            sim0_ = car.time();
        }
        if (web_ && web_->paused()) {  // time stands still; the page and the inputs are still served
            web_->publish(booting_);
            ::poll(nullptr, 0, 10);
            continue;
        }

        const Slice slice = run_slice(rc);
        if (slice == Slice::Over) break;
        if (slice == Slice::Again) continue;
        note_mode();
        forward_car_bytes();
        if (file_error_.empty()) {
            file_error_ = eeprom_.sync(car.eeprom());
            if (!file_error_.empty()) say("carsim: " + file_error_);
        }
        follow_start_up();
        refresh_views();
        wait_for_real_time();
    }

    view_->clear();
    if (view_->tty()) {
        for (const auto& l : fit_fields(status_fields(car, booting_), terminal_width())) std::printf("%s\n", l.c_str());
    }
    if (!opt_.save_state.empty() && !state_saved_) {
        std::fprintf(stderr, "carsim: the run ended before the point to save the state at; %s not written\n",
                     opt_.save_state.c_str());
        if (rc == 0) rc = exit_status::kFile;
    }
    view_->release();
    rc = finish(rc);
    link_.close();
    std::printf("stopped at %.6f s of simulated time\n", car.time().seconds());
    flush_stdout();
    return rc;
}

}  // namespace carsim
