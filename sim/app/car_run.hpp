#pragma once
// One run of carsim's car mode, from its checked options to its exit status: the set-up
// (car_setup.cpp: the car, its files and its start-up), the run loop with its views and
// controls (car_loop.cpp), and the ending, which closes every output.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "car_commands.hpp"
#include "car_options.hpp"
#include "eeprom_file.hpp"
#include "pty_link.hpp"
#include "base/line_reader.hpp"
#include "harness/car.hpp"

namespace sim::trace {
class EventLog;
class VcdWriter;
}  // namespace sim::trace
namespace sim::debug {
class GdbServer;
class Image;
class Profiler;
}  // namespace sim::debug
namespace sim::world {
struct World;
}

namespace carsim {

namespace web {
class Session;
}
class TerminalView;

// Set by SIGINT and SIGTERM (and by `quit`): the run ends cleanly at its next look outside.
inline std::atomic<bool> g_stop_requested{false};

class CarRun {
public:
    explicit CarRun(Options& opt);
    ~CarRun();
    CarRun(const CarRun&) = delete;
    CarRun& operator=(const CarRun&) = delete;

    // Builds, starts, runs and ends the car; the exit status.
    int run();

private:
    using Clock = std::chrono::steady_clock;

    // ---- set-up (car_setup.cpp); each returns -1 to go on, or the exit status ----
    int build_car();     // the world, the car, a state to start from, --set, the EEPROM file
    int start_up();      // the link and the start-up, through the boot cache where it may
    int open_outputs();  // the log, the trace, the profile
    int run_scenario();
    // Brings the EEPROM file up to date and closes every output; a file that could not be
    // written whole turns a success into kFile.
    int finish(int rc);
    std::string open_link();

    // ---- the run loop (car_loop.cpp) ----
    int serve();
    int start_servers();   // the debugger's and the page's
    void set_up_views();
    void handle_line(const std::string& line);
    bool save_state(const std::string& why);
    void take_peer_bytes(bool held);
    void take_commands();
    // Runs up to the next look outside. Over: the run ends (with `rc` when set); Again: the
    // next slice at once (a state was saved at a hook).
    enum class Slice { Ran, Again, Over };
    Slice run_slice(int& rc);
    void note_mode();
    void forward_car_bytes();
    void follow_start_up();
    void refresh_views();
    void wait_for_real_time();
    void record(sim::Time t, const std::string& device, const std::string& what);
    void say(const std::string& s);
    void stamped(const std::string& s);
    sim::Time time_at(sim::Cycles c) const;

    Options& opt_;
    sim::harness::BoardOptions board_;
    std::shared_ptr<const sim::world::World> world_;
    std::unique_ptr<sim::harness::Car> carp_;
    sim::harness::Car* car_ = nullptr;
    CommandQueue queued_;  // `at` commands waiting for their car time
    EepromFile eeprom_;
    PtyLink link_;
    std::unique_ptr<sim::trace::EventLog> log_;
    std::unique_ptr<sim::trace::VcdWriter> vcd_;
    std::unique_ptr<sim::debug::Image> image_;  // names and lines for fault reports and profiles
    std::unique_ptr<sim::debug::Profiler> profiler_;
    std::ofstream trace_file_;
    std::string file_error_;

    std::unique_ptr<TerminalView> view_;
    std::unique_ptr<sim::debug::GdbServer> gdb_;
    std::unique_ptr<web::Session> web_;
    sim::LineReader commands_;
    bool booting_ = false;  // in the firmware's start-up wait
    sim::Time next_progress_ = sim::Time::reset() + sim::Duration::s(5);
    bool state_saved_ = false;
    bool at_symbol_ = false;
    bool has_mode_ = false;
    std::int32_t mode_ = 0;
    sim::Time end_;  // with --for
    Clock::time_point wall0_{};
    sim::Time sim0_;  // the car time at wall0_
    Clock::time_point last_status_{};
    std::size_t forwarded_ = 0, frames_logged_ = 0;
    bool held_before_ = false;
    sim::Cycles hardfault_seen_ = ~sim::Cycles(0);
};

}  // namespace carsim
