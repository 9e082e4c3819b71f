#pragma once
// carsim's page: an HTTP server on its own threads that serves the page's built-in files,
// streams the car's state to it (server-sent events) and takes its control messages.
//
// The simulation thread never waits on the network: it publishes a snapshot into one
// latest-value slot (a pointer swap under a lock that no network operation holds), so a
// slow reader skips intermediate states and always gets the newest; controls come back
// through a bounded queue it drains between slices of car time.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "harness/car.hpp"

namespace carsim::web {

struct Reply {
    bool ok = true;
    std::string message;  // what was done, or what is wrong
};

class Session {
public:
    using Clock = std::chrono::steady_clock;
    struct Options {
        std::string host = "127.0.0.1";
        int port = 0;  // 0: any free port
        // How long a control's request waits for the simulation to take it; one not taken
        // by then is answered "not applied" and dropped.
        std::chrono::milliseconds reply_wait{3000};
        // Where the page's "save state" writes (the server names the file), "" for the
        // current folder.
        std::string state_dir;
    };
    // What the session asks of carsim's loop.
    struct Hooks {
        std::function<void(const std::vector<std::uint8_t>&)> send_to_car;  // onto the link as a peer's bytes
        std::function<Reply(const std::string&)> command;                     // a standard-input line
        std::function<void(const std::string&)> say;                          // a line on carsim's output
    };

    explicit Session(sim::harness::Car& car);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Starts listening; "" or the error.
    std::string start(const Options& options);
    std::string url() const;

    // ---- on the simulation thread ----
    // Carries out the control messages that came in.
    void service(const Hooks& hooks);
    bool paused() const { return paused_; }
    // Wall time spent paused since the last call (the real-time pacing leaves it out).
    Clock::duration take_paused_time();
    // Bytes that went to the car (from the terminal or the page) and frames from it, for
    // the traffic view.
    void note_to_car(sim::Time t, const std::vector<std::uint8_t>& bytes, const char* source);
    void note_from_car(sim::Time t, std::uint8_t type, std::uint8_t command, std::uint8_t value);
    // Publishes the car's state when the last snapshot is older than the update interval.
    void publish(bool booting, bool force = false);

private:
    Reply save_state();
    struct Impl;
    std::unique_ptr<Impl> p_;
    sim::harness::Car& car_;
    bool paused_ = false;
    Clock::time_point paused_since_{};
    Clock::duration paused_total_{};
};

}  // namespace carsim::web
