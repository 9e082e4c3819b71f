// libFuzzer entry: random bytes from a "debugger" into the GDB remote protocol stub, on a
// bare machine running a short loop. Whatever arrives, the stub answers in whole packets,
// never runs away (a resumed core is run for a bounded time and stopped again) and never
// leaves the core's state impossible.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/machine.hpp"
#include "debug/gdb_stub.hpp"

namespace {

sim::Machine& machine() {
    static sim::Machine m = [] {
        sim::Machine mm;
        const std::uint32_t vectors[2] = {0x20002000u, 0x08000041u};
        const std::uint16_t code[] = {0x6001 /* str r1,[r0] */, 0x3101 /* adds r1,#1 */, 0xE7FC /* b back */};
        mm.load_bytes(0x08000000, vectors, sizeof vectors);
        mm.load_bytes(0x08000040, code, sizeof code);
        mm.reset();
        mm.cpu().set_r(0, 0x20000100);
        return mm;
    }();
    return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Machine m = machine();  // a fresh copy per input
    sim::debug::GdbStub stub(m);
    stub.attach();
    // The input in pieces, as a socket would deliver it; the first byte sets the piece size.
    const std::size_t piece = size ? 1 + data[0] % 64 : 1;
    for (std::size_t at = size ? 1 : 0; at < size; at += piece) {
        const std::size_t n = std::min(piece, size - at);
        const std::string out = stub.receive(reinterpret_cast<const char*>(data + at), n);
        // Replies are acknowledgements and whole packets: $...#xx with two hex digits.
        for (std::size_t i = 0; i < out.size();) {
            if (out[i] == '+' || out[i] == '-') { ++i; continue; }
            if (out[i] != '$') std::abort();
            const std::size_t end = out.find('#', i);
            if (end == std::string::npos || end + 3 > out.size()) std::abort();
            i = end + 3;
        }
        if (stub.kill_requested()) break;
        if (stub.running()) {
            const sim::Stop s = m.run_until(m.now() + 500);
            if (stub.run_ended(s).empty() && stub.running()) stub.interrupt();
        }
        if (m.cpu().r(15) & 1) std::abort();
    }
    return 0;
}
