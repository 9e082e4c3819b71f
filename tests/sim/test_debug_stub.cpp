// The GDB remote protocol stub on a chip running a few hand-assembled instructions: framing,
// registers, memory, breakpoints, watchpoints on memory and on a peripheral register,
// stepping with interrupts taken or held off, the target description, monitor commands,
// and bad packets answered with errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "debug/gdb_stub.hpp"
#include "chip/chip.hpp"

namespace {

using sim::Addr;
using sim::debug::GdbStub;
using sim::debug::frame_packet;

constexpr Addr kCode = 0x08000040;      // str r1,[r0]; ldr r2,[r0]; nop; b .
constexpr Addr kHandler = 0x08000050;   // SysTick: b .
constexpr Addr kGpioaOdr = 0x4001080C;
constexpr Addr kData = 0x20000100;

std::string hex_le(std::uint32_t v) {
    char b[9];
    std::snprintf(b, sizeof b, "%02x%02x%02x%02x", v & 0xFF, (v >> 8) & 0xFF, (v >> 16) & 0xFF, v >> 24);
    return b;
}

std::uint32_t from_hex_le(const std::string& s) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | std::uint32_t(std::stoul(s.substr(2 * std::size_t(i), 2), nullptr, 16));
    return v;
}

std::string unhex(const std::string& s) {
    std::string t;
    for (std::size_t i = 0; i + 1 < s.size(); i += 2) t.push_back(char(std::stoul(s.substr(i, 2), nullptr, 16)));
    return t;
}

// The payloads of the packets in `bytes` (acknowledgements dropped).
std::vector<std::string> packets(const std::string& bytes) {
    std::vector<std::string> v;
    for (std::size_t at = 0; (at = bytes.find('$', at)) != std::string::npos;) {
        const std::size_t end = bytes.find('#', at);
        std::string p;
        for (std::size_t i = at + 1; i < end; ++i) p.push_back(bytes[i] == '}' ? char(bytes[++i] ^ 0x20) : bytes[i]);
        v.push_back(p);
        at = end + 3;
    }
    return v;
}

class Stub : public ::testing::Test {
protected:
    Stub() : stub(chip.machine()) {
        const std::uint32_t vectors[16] = {0x20002000u, kCode | 1, 0, 0, 0, 0, 0, 0,
                                           0,           0,        0, 0, 0, 0, 0, kHandler | 1};
        const std::uint16_t code[] = {0x6001, 0x6802, 0xBF00, 0xE7FE};
        const std::uint16_t handler[] = {0xE7FE};
        chip.machine().load_bytes(0x08000000, vectors, sizeof vectors);
        chip.machine().load_bytes(kCode, code, sizeof code);
        chip.machine().load_bytes(kHandler, handler, sizeof handler);
        chip.reset();
        chip.machine().write32(0x40021018, chip.machine().read32(0x40021018) | (1u << 2));  // GPIOA clock
        chip.cpu().set_r(0, kData);
        stub.attach();
    }
    // Sends `body` as gdb does, escaped already (binary data), and returns the last reply.
    std::string ask_raw(const std::string& body) {
        unsigned sum = 0;
        for (char c : body) sum += std::uint8_t(c);
        char cs[4];
        std::snprintf(cs, sizeof cs, "#%02x", sum & 0xFF);
        const std::string bytes = "$" + body + cs;
        const auto v = packets(stub.receive(bytes.data(), bytes.size()));
        return v.empty() ? "" : v.back();
    }
    // Sends one packet; the payload of the last packet that came back ("" when none did).
    std::string ask(const std::string& payload) {
        const std::string bytes = frame_packet(payload);
        const auto v = packets(stub.receive(bytes.data(), bytes.size()));
        return v.empty() ? "" : v.back();
    }
    void set_reg(int n, std::uint32_t v) {
        char b[8];
        std::snprintf(b, sizeof b, "P%x=", n);
        ASSERT_EQ(ask(b + hex_le(v)), "OK");
    }
    std::uint32_t reg(int n) {
        char b[8];
        std::snprintf(b, sizeof b, "p%x", n);
        return from_hex_le(ask(b));
    }
    // Continues and runs the chip until the stub reports a stop (or the bound passes).
    std::string run(sim::Cycles bound = 2000) {
        EXPECT_EQ(ask("c"), "");
        EXPECT_TRUE(stub.running());
        const sim::Cycles end = chip.machine().now() + bound;
        while (chip.machine().now() < end) {
            const std::string r = stub.run_ended(chip.machine().run_until(end));
            if (!r.empty()) return packets(r).at(0);
        }
        return "";
    }

    sim::Chip chip;
    GdbStub stub;
};

TEST_F(Stub, FramingAcknowledgesChecksTheSumAndStopsOnInterrupt) {
    // A packet split over two reads, noise before it: acknowledged, answered.
    std::string out = stub.receive("xx$?#", 5);
    out += stub.receive("3f", 2);
    EXPECT_EQ(out.substr(0, 1), "+");
    EXPECT_EQ(packets(out), std::vector<std::string>{"T05thread:1;"});
    // A wrong checksum asks for the packet again, and nothing else happens.
    EXPECT_EQ(stub.receive("$g#00", 5), "-");
    // A packet longer than the size offered is refused, not kept.
    const std::string huge = frame_packet("M20000000,4:" + std::string(0x5000, '0'));
    EXPECT_EQ(packets(stub.receive(huge.data(), huge.size())).at(0).substr(0, 1), "E");
    // Ctrl-C while running: the stop reply with SIGINT.
    ask("c");
    ASSERT_TRUE(stub.running());
    EXPECT_EQ(packets(stub.receive("\x03", 1)), std::vector<std::string>{"T02thread:1;"});
    EXPECT_FALSE(stub.running());
    // Without acknowledgements, after QStartNoAckMode.
    EXPECT_EQ(ask("QStartNoAckMode"), "OK");
    const std::string g = frame_packet("?");
    EXPECT_EQ(stub.receive(g.data(), g.size()).substr(0, 1), "$");
}

TEST_F(Stub, RegistersReadAndWriteAsTheTargetDescriptionNumbersThem) {
    const std::string all = ask("g");
    ASSERT_EQ(all.size(), 23u * 8);
    EXPECT_EQ(from_hex_le(all.substr(15 * 8, 8)), kCode);         // pc
    EXPECT_EQ(from_hex_le(all.substr(13 * 8, 8)), 0x20002000u);   // sp
    EXPECT_EQ(from_hex_le(all.substr(17 * 8, 8)), 0x20002000u);   // msp
    EXPECT_EQ(from_hex_le(all.substr(16 * 8, 8)), 1u << 24);      // xpsr: Thumb
    set_reg(3, 0xDEADBEEF);
    EXPECT_EQ(chip.cpu().r(3), 0xDEADBEEFu);
    // xPSR: flags are written, the exception number stays the NVIC's.
    set_reg(16, 0xF1000003);
    EXPECT_EQ(reg(16), 0xF1000000u);
    // CONTROL.SPSEL in thread mode moves sp to the process stack.
    set_reg(18, 0x20001000);  // psp
    set_reg(22, 2);
    EXPECT_EQ(reg(13), 0x20001000u);
    EXPECT_EQ(reg(17), 0x20002000u);
    set_reg(19, 1);
    EXPECT_EQ(chip.cpu().primask(), 1u);
    EXPECT_EQ(ask("p17").substr(0, 1), "E");  // past the last register
}

TEST_F(Stub, MemoryReadsStopAtTheEdgeAndWritesReachMemoryAndRegisters) {
    ASSERT_EQ(ask("M20000100,4:11223344"), "OK");
    EXPECT_EQ(chip.machine().read32(kData), 0x44332211u);
    EXPECT_EQ(ask("m20000100,4"), "11223344");
    // Binary write with an escaped byte (0x23 '#' sent as '}' 0x03).
    ASSERT_EQ(ask_raw(std::string("X20000104,2:") + "}\x03" + "A"), "OK");
    EXPECT_EQ(chip.machine().read16(kData + 4), 0x4123u);
    // The last two bytes of SRAM: what exists is given, not an error.
    EXPECT_EQ(ask("m2000fffe,4").size(), 4u);
    EXPECT_EQ(ask("m60000000,4").substr(0, 1), "E");
    // A register written through the debugger has the write's effect.
    ASSERT_EQ(ask("M4001080c,4:" + hex_le(0x21)), "OK");
    EXPECT_EQ(chip.machine().read32(kGpioaOdr), 0x21u);
    // Flash is patched (as a debugger loading code does), and the core runs the new code.
    ASSERT_EQ(ask("M08000044,2:00be"), "OK");  // bkpt #0 in place of the nop
    EXPECT_EQ(run(), "T05thread:1;");
    EXPECT_EQ(chip.cpu().r(15), kCode + 4);
}

TEST_F(Stub, WatchpointsStopAfterTheAccessOnMemoryAndRegisters) {
    struct Case {
        const char* z;
        Addr target;        // r0 for the store and the load
        const char* reply;  // the stop reply
        Addr pc;            // after the access
    };
    const Case cases[] = {
        {"Z2,20000100,4", kData, "T05watch:20000100;thread:1;", kCode + 2},
        {"Z3,20000100,4", kData, "T05rwatch:20000100;thread:1;", kCode + 4},
        {"Z4,20000102,1", kData, "T05awatch:20000102;thread:1;", kCode + 2},
        {"Z2,4001080c,4", kGpioaOdr, "T05watch:4001080c;thread:1;", kCode + 2},
        {"Z3,4001080c,4", kGpioaOdr, "T05rwatch:4001080c;thread:1;", kCode + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.z);
        chip.reset();
        set_reg(0, c.target);
        set_reg(1, 0x5A5A);
        ASSERT_EQ(ask(c.z), "OK");
        EXPECT_EQ(run(), c.reply);
        EXPECT_EQ(chip.cpu().r(15), c.pc);
        std::string z = c.z;
        z[0] = 'z';
        ASSERT_EQ(ask(z), "OK");
    }
    // A watch elsewhere does not stop the run; the store happened.
    chip.reset();
    set_reg(0, kData);
    set_reg(1, 7);
    ASSERT_EQ(ask("Z2,20000200,4"), "OK");
    EXPECT_EQ(run(), "");
    EXPECT_EQ(chip.machine().read32(kData), 7u);
}

TEST_F(Stub, AnyNumberOfBreakpointsOfEitherKind) {
    // Far more than the six comparators of the chip, all at once.
    for (Addr a = 0x08001000; a < 0x08001000 + 2 * 64; a += 2) {
        char b[32];
        std::snprintf(b, sizeof b, "Z1,%x,2", a);
        ASSERT_EQ(ask(b), "OK");
    }
    ASSERT_EQ(ask("Z0,8000044,2"), "OK");
    EXPECT_EQ(run(), "T05swbreak:;thread:1;");
    EXPECT_EQ(chip.cpu().r(15), kCode + 4);
    // Continuing from the breakpoint does not stop on it again at once.
    ASSERT_EQ(ask("z0,8000044,2"), "OK");
    ASSERT_EQ(ask("Z1,8000046,2"), "OK");
    EXPECT_EQ(run(), "T05hwbreak:;thread:1;");
    EXPECT_EQ(chip.cpu().r(15), kCode + 6);
    // Removed, it no longer stops: the loop runs to the bound.
    ASSERT_EQ(ask("z1,8000046,2"), "OK");
    EXPECT_EQ(run(), "");
    // While it runs, only a stop is taken.
    EXPECT_EQ(ask("Z1,8000046,2").substr(0, 1), "E");
    EXPECT_EQ(packets(stub.receive("\x03", 1)).at(0), "T02thread:1;");
    // A detach takes every breakpoint away and lets the core run.
    ASSERT_EQ(ask("Z1,8000046,2"), "OK");
    ASSERT_EQ(ask("D"), "OK");
    EXPECT_FALSE(chip.machine().breakpoint_at(kCode + 6));
    EXPECT_TRUE(stub.running());
}

TEST_F(Stub, StepTakesAPendingInterruptUnlessMasked) {
    chip.machine().write32(0xE000ED04, 1u << 26);  // SysTick pending
    // Held off: the step runs the next instruction; the interrupt waits.
    ASSERT_EQ(ask("qRcmd,6d61736b697372206f6e"), "OK");  // monitor maskisr on
    ASSERT_TRUE(stub.mask_interrupts_while_stepping);
    set_reg(0, kData);
    EXPECT_EQ(ask("s"), "T05thread:1;");
    EXPECT_EQ(chip.cpu().r(15), kCode + 2);
    EXPECT_EQ(chip.cpu().ipsr(), 0u);
    // Taken: the step enters the handler.
    stub.mask_interrupts_while_stepping = false;
    EXPECT_EQ(ask("vCont;s:1"), "T05thread:1;");
    EXPECT_EQ(chip.cpu().r(15), kHandler);
    EXPECT_EQ(chip.cpu().ipsr(), 15u);
}

TEST_F(Stub, TargetDescriptionAndMemoryMapComeInPieces) {
    EXPECT_NE(ask("qSupported:multiprocess+;xmlRegisters=arm").find("qXfer:features:read+"), std::string::npos);
    for (const auto& [annex, whole] : {std::pair<std::string, std::string>{"features:read:target.xml", GdbStub::target_xml()},
                                       {"memory-map:read:", GdbStub::memory_map_xml()}}) {
        std::string got;
        for (std::size_t off = 0;;) {
            char range[32];
            std::snprintf(range, sizeof range, ":%zx,40", off);
            const std::string r = ask("qXfer:" + annex + range);
            ASSERT_FALSE(r.empty());
            got += r.substr(1);
            off += r.size() - 1;
            if (r[0] == 'l') break;
            ASSERT_EQ(r[0], 'm');
        }
        EXPECT_EQ(got, whole) << annex;
    }
    EXPECT_NE(std::string(GdbStub::target_xml()).find("org.gnu.gdb.arm.m-profile"), std::string::npos);
}

TEST_F(Stub, MonitorCommandsAnswerAsConsoleOutput) {
    auto monitor = [&](const std::string& cmd) {
        std::string hex;
        for (char c : cmd) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", std::uint8_t(c));
            hex += b;
        }
        const std::string bytes = frame_packet("qRcmd," + hex);
        const auto v = packets(stub.receive(bytes.data(), bytes.size()));
        std::string text;
        for (const auto& p : v)
            if (!p.empty() && p[0] == 'O') text += unhex(p.substr(1));
        EXPECT_EQ(v.back(), "OK");
        return text;
    };
    chip.machine().run_for(1234);
    const std::string t = monitor("time");
    EXPECT_NE(t.find("cycle " + std::to_string(chip.machine().now())), std::string::npos) << t;
    EXPECT_NE(monitor("frobnicate").find("unknown monitor command 'frobnicate'"), std::string::npos);
    // reset: the core back at the reset vector; time goes on.
    set_reg(15, kHandler);
    monitor("reset");
    EXPECT_EQ(chip.cpu().r(15), kCode);
    EXPECT_GE(chip.machine().now(), 1234u);
}

TEST_F(Stub, BadPacketsGetErrorsOrEmptyReplies) {
    const char* bad[] = {"m",           "mzz,4",       "m20000000",        "M20000000,4:zz",  "M20000000,4:11",
                         "X20000000,2:}", "Z9,0,0",    "Z2,20000000,0",    "P99=00000000",    "P0=12",
                         "p100",        "G00",         "vCont;x",          "c12345678901",    "Cxx",
                         "qXfer:features:read:nope.xml:0,10", "qXfer:features:read:target.xml:zz",
                         "qRcmd,zz",    "T7",          "vFile:open:x"};
    for (const char* p : bad) {
        SCOPED_TRACE(p);
        const std::string r = ask(p);
        EXPECT_TRUE(r.empty() || r[0] == 'E') << r;
        EXPECT_FALSE(stub.running());
    }
    // Still answering after all of that.
    EXPECT_EQ(ask("m20000100,1").size(), 2u);
}

}  // namespace
