// carsim's car mode: building the car, its start-up and the ending.
// The simulator's headers come first: <termios.h> (through the link) defines macros (CR1,
// ...) that clash with register names.
#include "car_run.hpp"

#include "exit_status.hpp"
#include "terminal_view.hpp"
#include "app/web/session.hpp"
#include "base/errors.hpp"
#include "debug/gdb_server.hpp"
#include "debug/image.hpp"
#include "debug/profile.hpp"
#include "harness/boot_cache.hpp"
#include "trace/event_log.hpp"
#include "trace/vcd.hpp"
#include "world/picture.hpp"
#include "world/world_file.hpp"

#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace carsim {

namespace {

extern "C" void on_stop_signal(int) { g_stop_requested = true; }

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

sim::Engine engine_named(const std::string& name) {
    sim::Engine e = sim::Engine::Fast;
    sim::Cpu::engine_named(name.c_str(), e);  // the option's check allows known names only
    return e;
}

}  // namespace

CarRun::CarRun(Options& opt) : opt_(opt), commands_(STDIN_FILENO) {}
CarRun::~CarRun() = default;

int CarRun::run() {
    if (const int rc = build_car(); rc >= 0) return rc;
    if (const int rc = start_up(); rc >= 0) return rc;
    if (const int rc = open_outputs(); rc >= 0) return rc;
    if (opt_.plan) return finish(run_scenario());
    return serve();
}

int CarRun::build_car() {
    namespace ex = exit_status;
    if (!opt_.world.empty()) {
        try {
            world_ = std::make_shared<const sim::world::World>(
                sim::world::load_world(sim::world::find_world(opt_.world, world_dirs())));
        } catch (const sim::world::WorldError& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            return ex::kFile;
        }
        const sim::world::Pose p = opt_.start_pose.value_or(world_->start);
        if (!world_->on_floor(p.position())) {
            std::fprintf(stderr, "carsim: --pose: %.0f,%.0f is off the floor (0,0 to %.0f,%.0f)\n", p.x, p.y,
                         world_->width, world_->height);
            return ex::kUsage;
        }
        if (const int hit = world_->collides(sim::world::Body{}.outline(p)); hit >= 0) {
            std::fprintf(stderr, "carsim: the car at %.0f,%.0f would stand in '%s'\n", p.x, p.y,
                         world_->obstacles[std::size_t(hit)].name.c_str());
            return ex::kUsage;
        }
    }

    if (opt_.modules) board_.kind = sim::harness::BoardKind::Modules;
    board_.dht11 = opt_.dht11;
    try {
        carp_ = std::make_unique<sim::harness::Car>(opt_.image, board_);
    } catch (const sim::harness::ImageError& e) {
        std::fprintf(stderr, "carsim: %s\n", e.what());
        return ex::kImage;
    } catch (const std::invalid_argument& e) {  // a board option the board cannot take
        std::fprintf(stderr, "carsim: %s\n", e.what());
        return ex::kUsage;
    }
    car_ = carp_.get();
    sim::harness::Car& car = *car_;
    car.keep_events = false;
    if (world_) car.put_in_world(world_, opt_.start_pose);  // before a load: the state holds its vehicle
    if (!opt_.load_state.empty()) {
        try {
            car.load(opt_.load_state);
        } catch (const sim::StateError& e) {
            std::fprintf(stderr, "carsim: cannot start from the state: %s\n", e.what());
            return ex::kState;
        }
    }
    if (!opt_.save_at_symbol.empty() && !car.has_symbol(opt_.save_at_symbol)) {
        std::fprintf(stderr, "carsim: --save-at-symbol: the image has no symbol '%s'\n", opt_.save_at_symbol.c_str());
        return ex::kUsage;
    }
    if (opt_.sound_speed) {
        if (board_.kind != sim::harness::BoardKind::Car) {
            std::fprintf(stderr, "carsim: --sound-speed: this board has no ultrasonic module\n");
            return ex::kUsage;
        }
        car.ultrasonic().sound_speed_m_s = *opt_.sound_speed;
    }
    car.machine().cpu().set_engine(engine_named(opt_.engine));

    for (const auto& s : opt_.sets) {
        if (const AtLine at = parse_at(s); at.is_at) {
            if (!at.error.empty()) {
                std::fprintf(stderr, "carsim: --set '%s': %s\n", s.c_str(), at.error.c_str());
                return ex::kUsage;
            }
            queued_.add(at.at, at.command);
            continue;
        }
        CommandResult r = apply_command(car, s);
        if (r.kind == CommandResult::Error) {
            std::fprintf(stderr, "carsim: %s\n", r.message.c_str());
            return ex::kUsage;
        }
        if (r.kind != CommandResult::Done) {
            std::fprintf(stderr, "carsim: '%s' is not a setting\n", s.c_str());
            return ex::kUsage;
        }
    }

    if (!opt_.eeprom.empty()) {
        const std::string e = eeprom_.open(opt_.eeprom, car.eeprom());
        if (!e.empty()) {
            std::fprintf(stderr, "carsim: %s\n", e.c_str());
            return ex::kFile;
        }
    }
    return -1;
}

std::string CarRun::open_link() {
    if (std::string e = link_.open(); !e.empty()) return e;
    std::printf("link: %s\n", link_.path().c_str());
    flush_stdout();
    return "";
}

int CarRun::start_up() {
    namespace ex = exit_status;
    sim::harness::Car& car = *car_;
    // SIGINT and SIGTERM end the run cleanly from the moment the link can be seen: a peer
    // may stop carsim while the start-up still runs.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // They stop the start-up too (a scenario then reports that it was stopped).
    car.on_boot_progress = [](sim::Time) { return !g_stop_requested.load(); };
    // The start-up from the cache, or run once and kept there.
    // A debugger, a profile or a call trace sees the run from reset. A car in a world is in
    // it from reset: its sensors drive their pins from the floor through the start-up, so
    // the booted state depends on the world and the pose, and so does the entry: the key
    // holds both (the state's world hash, the vehicle's own state).
    // A run bounded under 60 s may end inside the start-up, and then it is the run from
    // reset. It takes a start-up kept before when that one ended before anything the run
    // does (its end, --save-at, a command --set for a time) and the run keeps no record of
    // what a start-up does (--log, --vcd, an EEPROM file): from there on it is the run from
    // reset. With none kept it runs from reset (whether the start-up ends in time is only
    // known once it has run).
    const auto& plan = opt_.plan;
    const bool may_cache = car.has_symbol("USART1_Config") && opt_.load_state.empty() && !opt_.no_cache &&
                           !opt_.modules && opt_.gdb_port < 0 && opt_.profile.empty() && opt_.trace_calls.empty();
    const bool whole = plan ? plan->start == scenario::Scenario::Start::Boot
                            : !opt_.bounded || opt_.run_time >= sim::Duration::s(60);
    const bool if_before = !plan && opt_.bounded && !whole && opt_.log.empty() && opt_.vcd.empty() &&
                           opt_.eeprom.empty() && opt_.save_at_symbol.empty();
    sim::Time first_act = sim::Time::reset() + opt_.run_time;
    if (opt_.save_at) first_act = std::min(first_act, *opt_.save_at);
    if (!queued_.empty()) first_act = std::min(first_act, queued_.next());
    if (may_cache && (whole || if_before)) {
        // The terminal first, so that a peer can open it while the start-up runs.
        if (!plan) {
            if (const std::string e = open_link(); !e.empty()) {
                std::fprintf(stderr, "carsim: %s\n", e.c_str());
                return ex::kLink;
            }
        }
        sim::harness::BootCache cache(opt_.cache.empty() ? sim::harness::BootCache::default_folder() : opt_.cache);
        const auto wall = Clock::now();
        // The start-up in the test programs' stages (to the settings loader, then on), with
        // the events kept as they keep them: the same car at each stage, so the entries are
        // shared. carsim keeps none of those events.
        std::vector<std::string> stages;
        if (car.has_symbol("Init_Steer")) stages.push_back("boot_until_symbol Init_Steer");
        stages.push_back("boot");
        sim::harness::BootCache::Outcome r;
        car.keep_events = true;
        try {
            if (whole) {
                std::string notes;
                for (const std::string& stage : stages) {
                    r = cache.through(car, stage, [&stage](sim::harness::Car& c) {
                        if (stage == "boot") c.boot();
                        else c.boot_until_symbol("Init_Steer");
                    });
                    if (!r.note.empty()) notes += (notes.empty() ? "" : "; ") + r.note;
                }
                r.note = notes;
            } else {
                r = cache.through_if_before(car, stages, first_act);
            }
        } catch (const sim::harness::BootStopped&) {
            // Nothing is cached from a start-up cut short.
            std::printf("stopped during the start-up at %.3f s\n", car.time().seconds());
            // A scenario that did not run has not passed.
            return finish(plan ? ex::kInterrupted : ex::kDone);
        } catch (const sim::harness::BootError& e) {
            std::fprintf(stderr, "carsim: the start-up did not end: %s\n", e.what());
            return car.machine().last_stop() == sim::Stop::Lockup ? ex::kFault : ex::kStopped;
        }
        car.clear_events();
        car.keep_events = false;
        if (!r.note.empty()) std::printf("start-up: %s\n", r.note.c_str());
        const double host_s = std::chrono::duration<double>(Clock::now() - wall).count();
        if (r.from_cache)
            std::printf("start-up: from cache (booted %s), %.3f s here\n", r.booted_at.c_str(), host_s);
        else if (whole)
            std::printf("start-up: run through in %.1f s here%s\n", host_s, r.booted_at.empty() ? "" : " and cached");
        if (!plan && (whole || r.from_cache))
            std::printf("start-up done at %.3f s: the car listens on %s\n", car.time().seconds(), link_.path().c_str());
        std::fflush(stdout);
    }
    // A car taken from a file is a new machine: it runs on the engine asked for, too.
    car.machine().cpu().set_engine(engine_named(opt_.engine));
    return -1;
}

int CarRun::open_outputs() {
    sim::harness::Car& car = *car_;
    try {
        if (!opt_.log.empty()) log_ = std::make_unique<sim::trace::EventLog>(opt_.log);
        if (!opt_.vcd.empty())
            vcd_ = std::make_unique<sim::trace::VcdWriter>(
                opt_.vcd, car.machine().nets(), opt_.trace_nets,
                [&car](sim::Cycles c) { return car.time_at(c); }, car.cycles(), "car");
    } catch (const sim::OutputError& e) {
        std::fprintf(stderr, "carsim: %s\n", e.what());
        return exit_status::kFile;
    }
    image_ = std::make_unique<sim::debug::Image>(opt_.image);
    if (!opt_.profile.empty() || opt_.profile_summary || !opt_.trace_calls.empty()) {
        profiler_ = std::make_unique<sim::debug::Profiler>(*image_, car.machine());
        if (!opt_.trace_calls.empty()) {
            trace_file_.open(opt_.trace_calls, std::ios::trunc);
            if (!trace_file_) {
                std::fprintf(stderr, "carsim: cannot write %s: %s\n", opt_.trace_calls.c_str(), std::strerror(errno));
                return exit_status::kFile;
            }
            profiler_->trace_calls(&trace_file_, opt_.trace_filter, opt_.trace_calls_max);
        }
    }
    return -1;
}

// A scenario on the car: its steps as they go, then the failures and a summary; the JUnit
// report when asked for.
int CarRun::run_scenario() {
    namespace ex = exit_status;
    sim::harness::Car& car = *car_;
    const scenario::Scenario& plan = *opt_.plan;
    sim::trace::EventLog* log = log_.get();
    car.on_event = [log](sim::harness::Car& c, const sim::harness::Event& e) {
        if (log) log->record(c.time_at(e.when), {{"device", e.device}, {"change", e.what}});
    };
    scenario::Environment env;
    env.stop_requested = [] { return g_stop_requested.load(); };
    env.say = [&car](const std::string& s) {
        std::printf("%12.6f  %s\n", car.time().seconds(), s.c_str());
        std::fflush(stdout);
    };
    std::printf("scenario %s on %s\n", plan.name.c_str(), opt_.image.c_str());
    std::fflush(stdout);
    scenario::Report report;
    try {
        report = scenario::run(car, plan, env);
    } catch (const scenario::FormatError& e) {
        std::fprintf(stderr, "carsim: %s\n", e.what());
        return ex::kUsage;
    }
    std::fputs(scenario::failure_text(plan, report).c_str(), stdout);
    std::fflush(stdout);
    if (!opt_.junit.empty()) {
        std::FILE* f = std::fopen(opt_.junit.c_str(), "w");
        const std::string xml = scenario::junit_xml(plan, report);
        const bool ok = f && std::fwrite(xml.data(), 1, xml.size(), f) == xml.size();
        if (!f || std::fclose(f) != 0 || !ok) {
            std::fprintf(stderr, "carsim: cannot write the JUnit report %s: %s\n", opt_.junit.c_str(),
                         std::strerror(errno));
            return ex::kFile;
        }
    }
    if (report.stopped) return ex::kInterrupted;
    return report.failures() ? ex::kExpectationFailed : ex::kDone;
}

int CarRun::finish(int rc) {
    constexpr int kFile = exit_status::kFile;
    sim::harness::Car& car = *car_;
    if (file_error_.empty()) {
        file_error_ = eeprom_.sync(car.eeprom());
        if (!file_error_.empty()) std::fprintf(stderr, "carsim: %s\n", file_error_.c_str());
    }
    if (!file_error_.empty() && rc == 0) rc = kFile;
    auto close_file = [&](auto& file, auto&& close) {
        if (!file) return;
        try {
            close(*file);
        } catch (const sim::OutputError& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            if (rc == 0) rc = kFile;
        }
        file.reset();
    };
    if (profiler_) {
        profiler_->detach();
        if (!opt_.profile.empty()) {
            std::ofstream out(opt_.profile, std::ios::trunc);
            profiler_->write_callgrind(out, opt_.image);
            out.close();
            if (!out) {
                std::fprintf(stderr, "carsim: cannot write the profile %s\n", opt_.profile.c_str());
                if (rc == 0) rc = kFile;
            }
        }
        if (opt_.profile_summary) std::fputs(profiler_->summary(20).c_str(), stdout);
        if (trace_file_.is_open()) {
            trace_file_.close();
            if (!trace_file_) {
                std::fprintf(stderr, "carsim: cannot write the call trace %s\n", opt_.trace_calls.c_str());
                if (rc == 0) rc = kFile;
            }
        }
    }
    close_file(vcd_, [&](sim::trace::VcdWriter& w) { w.finish(car.cycles()); });
    if (!opt_.path.empty()) {
        const sim::world::Vehicle& v = car.vehicle();
        char title[160];
        std::snprintf(title, sizeof title, "%s: %s, %.1f s of car time", v.world().name.c_str(),
                      opt_.image.substr(opt_.image.rfind('/') + 1).c_str(), car.time().seconds());
        try {
            sim::world::draw_run(opt_.path, {&v.world(), &v.body(), &v.path(), &v.marks(), title, v.pose()});
        } catch (const sim::OutputError& e) {
            std::fprintf(stderr, "carsim: %s\n", e.what());
            if (rc == 0) rc = kFile;
        }
    }
    close_file(log_, [](sim::trace::EventLog& l) { l.close(); });
    if (stdout_failed() && rc == 0) rc = kFile;
    return rc;
}

}  // namespace carsim
