// The Machine as the harness uses it: compiled programs, symbols, calls by name, copies that
// run on their own, bit-band aliases, simulated time over a clock change.
#include <gtest/gtest.h>

#include <string>

#include "core/machine.hpp"

using namespace sim::time_literals;

namespace {

const std::string kPrograms = std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/cpu/";

std::uint32_t sym(const sim::Machine& m, const char* name) {
    auto v = m.symbol(name);
    EXPECT_TRUE(v) << "no symbol " << name;
    return v.value_or(0);
}

TEST(MachineProgram, InterruptDrivenProgramRunsToItsExit) {
    sim::Machine m;
    m.load_elf(kPrograms + "systick_wait.elf");
    EXPECT_EQ(m.run_until(sim::kNever), sim::Stop::Exit);
    EXPECT_EQ(m.exit_code(), 0);
    EXPECT_EQ(m.console(), "ticks 100000\n");
    EXPECT_EQ(m.read32(sym(m, "ticks")), 100'000u);
    // 100 000 ticks of 72 cycles, and little else.
    EXPECT_GE(m.now(), 7'200'000u);
    EXPECT_LT(m.now(), 7'300'000u);
}

// Calling a function by name: the result, the registers the caller keeps, and a second
// call after the first (the return trap must work every time).
TEST(MachineCall, CallsByNameAndRestoresTheCaller) {
    sim::Machine m;
    m.load_elf(kPrograms + "svc_psp.elf");
    const std::uint32_t main_fn = sym(m, "main");
    m.on_address(main_fn, [](sim::Machine&) { return true; });
    ASSERT_EQ(m.run_until(1'000'000), sim::Stop::Hook);
    m.remove_hook(main_fn);
    const std::uint32_t pc = m.cpu().r(15), sp = m.cpu().r(13), r4 = m.cpu().r(4);
    const std::uint32_t fn = sym(m, "mul_add");
    EXPECT_EQ(m.call(fn, {6, 7, 8}), std::optional<std::uint32_t>(50));
    EXPECT_EQ(m.call(fn, {0xFFFFFFFF, 3, 1}), std::optional<std::uint32_t>(0xFFFFFFFE));
    EXPECT_EQ(m.cpu().r(15), pc);
    EXPECT_EQ(m.cpu().r(13), sp);
    EXPECT_EQ(m.cpu().r(4), r4);
    // A function that goes through SVC, PendSV included, from thread mode.
    EXPECT_EQ(m.call(sym(m, "add_via_svc"), {40, 2}), std::optional<std::uint32_t>(42));
    // The program goes on from where it was; the call's SVC and PendSV left their marks.
    EXPECT_EQ(m.run_until(sim::kNever), sim::Stop::Exit);
    EXPECT_EQ(m.exit_code(), 0);
    EXPECT_EQ(m.console(), "sum 42 order SsPSsP psp\n");
}

TEST(MachineCall, ReportsAFunctionThatDoesNotReturn) {
    sim::Machine m;
    m.load_elf(kPrograms + "spin.elf");
    EXPECT_EQ(m.call(sym(m, "main"), {}, 10'000), std::nullopt);
}

// A copy taken in the middle of an interrupt-driven run goes on by itself: its SysTick
// events reach its own core, and running it leaves the original where it was.
TEST(MachineSnapshot, CopyRunsIndependently) {
    sim::Machine a;
    a.load_elf(kPrograms + "systick_wait.elf");
    ASSERT_EQ(a.run_until(3'000'000), sim::Stop::Limit);
    const sim::Cycles copied_at = a.now();
    const std::uint32_t ticks_at = sym(a, "ticks");
    const std::uint32_t ticks_then = a.read32(ticks_at);
    ASSERT_GT(ticks_then, 1000u);

    sim::Machine b(a);
    EXPECT_EQ(b.now(), a.now());
    EXPECT_EQ(b.read32(ticks_at), ticks_then);
    EXPECT_EQ(b.run_until(sim::kNever), sim::Stop::Exit);
    EXPECT_EQ(b.console(), "ticks 100000\n");
    EXPECT_EQ(a.read32(ticks_at), ticks_then) << "running the copy changed the original";
    EXPECT_EQ(a.now(), copied_at);

    // Memory written in one is not seen in the other (a word the program does not use).
    a.write32(0x2000E000, 0x12345678);
    EXPECT_NE(b.read32(0x2000E000), 0x12345678u);

    EXPECT_EQ(a.run_until(sim::kNever), sim::Stop::Exit);
    EXPECT_EQ(a.console(), b.console());
    EXPECT_EQ(a.now(), b.now()) << "the copy and the original take the same path";
    EXPECT_EQ(a.cpu().instructions(), b.cpu().instructions());
}

// Code patched in a copy is decoded afresh there and stays as it was in the original.
TEST(MachineSnapshot, CodeCachesAreSeparate) {
    sim::Machine a;
    a.load_elf(kPrograms + "hello.elf");
    ASSERT_EQ(a.run_until(sim::kNever), sim::Stop::Exit);
    a.reset();
    a.clear_console();
    sim::Machine b(a);
    // Replace main with "movs r0, #9; bx lr" in the copy only.
    const std::uint32_t main_fn = sym(a, "main") & ~1u;
    b.write16(main_fn, 0x2009);
    b.write16(main_fn + 2, 0x4770);
    EXPECT_EQ(b.run_until(sim::kNever), sim::Stop::Exit);
    EXPECT_EQ(b.exit_code(), 9);
    EXPECT_EQ(a.run_until(sim::kNever), sim::Stop::Exit);
    EXPECT_EQ(a.exit_code(), 3);
    EXPECT_EQ(a.console(), "hello from the bare chip\n");
}

// A register block that counts its accesses, for the peripheral bit-band alias.
struct Block : sim::Mmio {
    std::uint32_t reg = 0;
    int reads = 0, writes = 0;
    bool read(sim::Addr off, unsigned, std::uint32_t& v) override {
        ++reads;
        v = off == 0 ? reg : 0;
        return true;
    }
    bool write(sim::Addr off, unsigned, std::uint32_t v) override {
        ++writes;
        if (off == 0) reg = v;
        return true;
    }
};

TEST(MachineBus, BitBandAliases) {
    sim::Machine m;
    // SRAM: word 0x20000010, bit 5 is at 0x22000000 + 0x10*32 + 5*4.
    m.write32(0x20000010, 0x0000F00F);
    const sim::Addr alias = 0x22000000 + 0x10 * 32 + 5 * 4;
    EXPECT_EQ(m.read32(alias), 0u);
    m.write32(alias, 1);
    EXPECT_EQ(m.read32(0x20000010), 0x0000F02Fu);
    EXPECT_EQ(m.read32(0x22000000 + 0x10 * 32 + 0 * 4), 1u);
    m.write32(0x22000000 + 0x10 * 32 + 3 * 4, 0);
    EXPECT_EQ(m.read32(0x20000010), 0x0000F027u);
    // Peripherals: a read-modify-write of the register behind the alias.
    Block blk;
    m.map(0x40010800, 0x400, &blk);
    blk.reg = 0x100;
    const sim::Addr palias = 0x42000000 + 0x10800 * 32 + 13 * 4;
    m.write32(palias, 1);
    EXPECT_EQ(blk.reg, 0x2100u);
    EXPECT_EQ(blk.writes, 1);
    EXPECT_EQ(m.read32(0x42000000 + 0x10800 * 32 + 8 * 4), 1u);
    // Nothing mapped: the access fails.
    std::uint32_t v;
    EXPECT_FALSE(m.read(0x40020000, 4, v));
    EXPECT_FALSE(m.read(0x42000000 + 0x20000 * 32, 4, v));
}

// Time before a clock change stays counted at the old clock.
TEST(MachineTime, ExactOverAClockChange) {
    sim::Machine m;
    m.load_elf(kPrograms + "spin.elf");
    m.run_until(8'000);  // about 1 ms at 8 MHz (the loop may end a cycle or two later)
    const sim::Cycles c1 = m.now();
    const sim::Time t1 = m.time();
    EXPECT_EQ(t1, sim::Time::reset() + sim::Duration::ps(std::int64_t(c1) * 125'000)) << "8 MHz: 125 ns a cycle";
    m.set_sysclk_hz(72'000'000);
    EXPECT_EQ(m.time(), t1);
    EXPECT_EQ(m.cycles_for(1'000_ns), 72u);
    EXPECT_EQ(m.cycles_for(1_ns), 1u) << "rounded up";
    EXPECT_EQ(m.cycles_for(1_ps), 1u) << "rounded up";
    EXPECT_EQ(m.cycles_for(-1_ps), 0u) << "no time, no cycles";
    m.run_until(c1 + 72'000);  // about another 1 ms
    const sim::Cycles c2 = m.now();
    EXPECT_EQ(m.time(), t1 + sim::Duration::ps(std::int64_t((c2 - c1) * 1'000'000'000'000ull / 72'000'000u)));
    EXPECT_NEAR(double(m.time().ps()), 2e9, 1e6);
}

// Raw loads must lie wholly inside one memory; lengths near 4 GiB must not wrap into range.
TEST(MachineBus, LoadBytesOnlyWhollyInsideAMemory) {
    sim::Machine m;
    const std::uint8_t byte = 0;
    struct Case {
        sim::Addr a;
        std::uint64_t len;
        bool inside;
    };
    const Case cases[] = {
        {sim::kSramBase, sim::kSramSize, true},
        {sim::kSramBase + 16, 0xFFFFFFF8u, false},
        {sim::kSramBase + 1, sim::kSramSize, false},
        {sim::kSramBase + sim::kSramSize - 1, 1, true},
        {sim::kFlashBase, sim::kFlashSize, true},
        {sim::kFlashBase + 8, 0xFFFFFFFFu, false},
        {sim::kFlashBase, 0x100000000ull + 4, false},
        {0x100, 0xFFFFFF80u, false},
        {0xFFFFFFF0u, 0x20, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(m.bus().memory_at(c.a, c.len) != nullptr, c.inside) << std::hex << c.a << " + " << c.len;
        if (!c.inside) {
            EXPECT_FALSE(m.load_bytes(c.a, &byte, c.len)) << std::hex << c.a << " + " << c.len;
        }
    }
}

// Address hooks fire at their own address only, whether the program runs from flash or from
// its alias at 0, and not at an address that merely looks alike to a quick filter.
TEST(MachineHooks, FireOnlyAtTheirAddressInFlashOrItsAlias) {
    constexpr sim::Addr kLoop = 0x402;  // movs r0, #0 at 0x400; loop: adds r0, #1; b loop
    const std::uint16_t code[] = {0x2000, 0x3001, 0xE7FD};
    struct Case {
        const char* what;
        sim::Addr entry, hook;
        bool fires;
    } cases[] = {
        {"alias, hook on the loop", 0x400, kLoop, true},
        {"flash, hook on the loop", sim::kFlashBase + 0x400, sim::kFlashBase + kLoop, true},
        {"alias, hook at the loop's flash address", 0x400, sim::kFlashBase + kLoop, false},
        {"flash, hook at the loop's alias address", sim::kFlashBase + 0x400, kLoop, false},
        {"alias, hook 128 bytes on", 0x400, kLoop + 128, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Machine m;
        const std::uint32_t vectors[2] = {0x20008000, c.entry | 1};
        ASSERT_TRUE(m.load_bytes(sim::kFlashBase, vectors, sizeof vectors));
        ASSERT_TRUE(m.load_bytes(sim::kFlashBase + 0x400, code, sizeof code));
        m.reset();
        std::uint32_t hits = 0;
        m.on_address(c.hook, [&hits](sim::Machine&) { return ++hits, false; });
        ASSERT_EQ(m.run_until(4000), sim::Stop::Limit);
        const std::uint32_t rounds = m.cpu().r(0);
        EXPECT_GT(rounds, 500u);
        if (c.fires) {
            // Before the instruction: the last arrival may not have run it yet.
            EXPECT_GE(hits, rounds);
            EXPECT_LE(hits, rounds + 1);
        } else {
            EXPECT_EQ(hits, 0u);
        }
    }
}

}  // namespace
