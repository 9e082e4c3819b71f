#pragma once
// The GDB remote serial protocol served on a TCP port, for one debugger at a time.
//
// The owner's run loop asks `holds_core()` before each slice of simulated time: while the
// debugger has the core stopped (or, with `wait_for_debugger`, until one attaches) no time
// passes for the machine, and the owner serves the socket with `serve(timeout)` instead.
// After each run that ended early it hands the stop to `run_ended`, which tells the
// debugger when the stop is its own (then the core stays stopped).
#include <memory>
#include <string>

#include "debug/gdb_stub.hpp"

namespace sim::debug {

// True when every address `host` names is a loopback address (127.0.0.0/8, ::1).
bool is_loopback_host(const std::string& host);

class GdbServer {
public:
    // Listens on host:port (port 0: any free port). Throws std::runtime_error with the reason.
    GdbServer(Machine& m, const std::string& host, int port, bool wait_for_debugger);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    int port() const { return port_; }
    const std::string& host() const { return host_; }
    bool connected() const { return client_ >= 0; }
    GdbStub& stub() { return stub_; }

    // Accepts a debugger, reads its packets and answers them, waiting up to `timeout_ms`
    // for something to arrive (0: only what is there already).
    void serve(int timeout_ms);
    // True while the machine must stand still.
    bool holds_core() const;
    // After a run that ended early: true when the debugger took the stop.
    bool run_ended(Stop s);
    // The core entered HardFault: true when a debugger waiting on the core took it.
    bool fault_entered();
    // The debugger asked to end the simulation (kill).
    bool kill_requested() const { return stub_.kill_requested(); }
    // Remarks for the user ("debugger attached from 127.0.0.1:40032").
    std::function<void(const std::string&)> on_note;

private:
    void accept_client();
    void drop_client(const char* why);
    void send(const std::string& bytes);

    GdbStub stub_;
    std::string host_;
    int port_ = 0;
    int listen_ = -1;
    int client_ = -1;
    bool waiting_ = false;  // --gdb-wait: held until the first debugger attaches
};

}  // namespace sim::debug
