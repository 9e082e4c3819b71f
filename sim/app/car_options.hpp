#pragma once
// carsim's car mode: its command line, read and checked before anything is built.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "scenario.hpp"
#include "world/geometry.hpp"

namespace carsim {

struct Options {
    std::string image;
    bool fast = false;
    sim::Duration run_time;  // --for: from reset
    bool bounded = false;
    std::string eeprom, log, vcd, trace;
    std::vector<std::string> sets;
    bool status = true;
    bool modules = false;
    std::optional<bool> dht11;
    std::string world, pose, path;
    std::optional<double> sound_speed;
    std::string engine = sim::Cpu::engine_name(sim::Cpu::default_engine());
    std::string scenario, junit;
    int gdb_port = -1;
    std::string gdb_host = "127.0.0.1";
    bool gdb_wait = false;
    std::string profile, trace_calls, trace_filter;
    bool profile_summary = false;
    std::uint64_t trace_calls_max = 64ull << 20;
    std::string save_state, load_state, save_at_symbol;
    std::optional<sim::Time> save_at;
    bool save_after_boot = false;
    std::string cache;
    bool no_cache = false;
    bool web = false;
    int web_port = 0;
    std::string web_host = "127.0.0.1";
    std::string web_state_dir;  // where the page's "save state" writes

    // Derived from the above once they are checked.
    std::optional<scenario::Scenario> plan;      // --scenario's file, read
    std::optional<sim::world::Pose> start_pose;  // --pose, parsed
    std::vector<int> trace_nets;                 // --trace's pins
};

// Reads the command line into `opt`. Returns -1 to go on, or the exit status to end with
// (0 after --help; the reason is on stderr otherwise).
int parse_car_options(int argc, char** argv, Options& opt);

}  // namespace carsim
