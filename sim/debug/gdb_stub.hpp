#pragma once
// The target side of the GDB remote serial protocol over a Machine: packet framing, the
// packets gdb sends to an ARMv7-M target, and the stop replies. No sockets here (see
// gdb_server.hpp): bytes from the debugger go in through `receive`, the bytes to send back
// come out, so that the parser can be driven by tests and a fuzzer as it is.
//
// The core runs only when the debugger lets it (`running()`); whoever drives the machine
// runs it then and tells the stub how each run ended (`run_ended`).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/machine.hpp"

namespace sim::debug {

// Splits the byte stream from the debugger into packets ($...#xx), interrupts (0x03) and
// acknowledgements; a packet too long or with a bad checksum is reported as such.
class PacketReader {
public:
    static constexpr std::size_t kMaxPacket = 0x4000;  // as offered in qSupported (PacketSize)
    struct Item {
        enum Kind : std::uint8_t { Packet, Interrupt, BadChecksum, TooLong } kind;
        std::string data;  // a packet's payload, still escaped
    };
    void feed(const char* p, std::size_t n, std::vector<Item>& out);

private:
    enum State : std::uint8_t { Idle, Body, Sum1, Sum2 } state_ = Idle;
    std::string body_;
    bool overflow_ = false;
    unsigned sum_ = 0, given_ = 0;
};

// `$payload#cs`, with #, $, } and * escaped.
std::string frame_packet(std::string_view payload);

class GdbStub {
public:
    explicit GdbStub(Machine& m);

    // Extra `monitor` commands of the owner (the car's devices): the text to show, or
    // nullopt for a command it does not know.
    std::function<std::optional<std::string>(const std::string& command)> monitor;
    // `monitor time`: the simulated time since reset (the machine's by default).
    std::function<Time()> time;
    // Told when the debugger asks to end the simulation (the `k` packet).
    bool kill_requested() const { return killed_; }

    // Bytes from the debugger in; bytes to send back out.
    std::string receive(const char* p, std::size_t n);
    // The debugger has resumed the core and waits for it to stop.
    bool running() const { return running_; }
    // A new debugger connected: the core stops (its first question is why).
    void attach();
    // The connection went away without a detach: the core stays stopped.
    void connection_lost();
    // The debugger detached (the core runs on); the owner closes the connection and
    // calls connection_closed.
    bool detached() const { return detached_; }
    void connection_closed() { detached_ = false; }
    // Stops the core as a Ctrl-C does (the reply is the stop packet).
    std::string interrupt();
    // After a run: `s` is how it ended. Returns the stop reply when the stop is the
    // debugger's (a breakpoint or watchpoint of its own, an exit, a lock-up, a
    // BKPT); empty when the run ended for a reason of the simulation (a slice ended).
    std::string run_ended(Stop s);
    // The core entered HardFault: with a debugger waiting, it stops there.
    std::string fault_stop();

    // Interrupts taken while single-stepping (default) or held off (`monitor maskisr on`).
    bool mask_interrupts_while_stepping = false;

    static const char* target_xml();
    static const char* memory_map_xml();

private:
    std::string handle(const std::string& pkt);
    std::string reply(std::string_view payload);
    std::string stop_reply(int signal, const std::string& extra = "");
    std::string read_registers();
    bool read_register(unsigned n, std::uint32_t& v) const;
    bool write_register(unsigned n, std::uint32_t v);
    std::string read_memory(Addr a, std::size_t len);
    bool write_memory(Addr a, const std::vector<std::uint8_t>& bytes);
    std::string point(bool insert, const std::string& args);
    std::string resume(bool step);
    std::string vcont(const std::string& args);
    std::string query(const std::string& pkt);
    std::string transfer(const std::string& object, const std::string& annex, const std::string& range);
    std::string monitor_command(const std::string& cmd);
    void update_watches();
    void forget_points();

    struct Watch {
        Addr addr;
        std::uint32_t len;
        std::uint8_t type;  // 2 write, 3 read, 4 access (as in the Z packets)
    };

    Machine& m_;
    PacketReader reader_;
    bool no_ack_ = false;
    bool running_ = true;  // until a debugger attaches
    bool detached_ = false;
    bool killed_ = false;
    int last_signal_ = 5;
    std::string last_stop_extra_;
    std::vector<Watch> watches_;
    std::vector<std::pair<Addr, bool>> breakpoints_;  // address, hardware kind
};

}  // namespace sim::debug
