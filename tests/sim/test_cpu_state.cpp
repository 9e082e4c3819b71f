// Core state that outlives one instruction: decoded code in SRAM after it is overwritten,
// the exclusive monitor across an exception, an IT block interrupted half-way, fetches
// from where nothing can run.
#include "core_fixture.hpp"

using namespace coretest;

namespace {

constexpr sim::Addr kRamCode = 0x20000200;

// Code copied to SRAM and changed there runs as it now reads, also when only the second
// halfword of a 32-bit instruction changes, and when the change comes through the
// bit-band alias or a store by the program itself.
TEST_F(Core, RewrittenSramCodeRunsAsWritten) {
    sim::Addr entry = emit_n(t::kNop, 4);
    emit({t::kBSelf});
    place_stray();
    boot(entry);
    arm_stray();
    // movw r0, #0x123 ; bx lr
    auto put = [&](std::initializer_list<std::uint16_t> hw) {
        sim::Addr a = kRamCode;
        for (auto h : hw) {
            m.write16(a, h);
            a += 2;
        }
    };
    put({0xF240, 0x1023, t::kBxLr});
    auto call = [&] { return m.call(kRamCode | 1, {}); };
    EXPECT_EQ(call(), std::optional<std::uint32_t>(0x123));
    m.write16(kRamCode + 2, 0x1045);  // second halfword only: movw r0, #0x145
    EXPECT_EQ(call(), std::optional<std::uint32_t>(0x145));
    // Bit 1 of the second halfword's low byte, through the SRAM bit-band alias: #0x147.
    const sim::Addr alias = 0x22000000 + (kRamCode + 2 - 0x20000000) * 32 + 1 * 4;
    m.write32(alias, 1);
    EXPECT_EQ(call(), std::optional<std::uint32_t>(0x147));
    // The program's own store over code it has run before, then a branch to it.
    put({t::movs(0, 9), t::kBxLr});
    EXPECT_EQ(call(), std::optional<std::uint32_t>(9));
    const sim::Addr patch = kRamCode + 0x40;
    m.write16(patch, 0x800A);      // strh r2, [r1]
    m.write16(patch + 2, 0x4718);  // bx r3
    EXPECT_EQ(m.call(patch | 1, {0, kRamCode, t::movs(0, 7), kRamCode | 1}), std::optional<std::uint32_t>(7));
}

// LDREX/STREX: the store succeeds only with the monitor still open on that address; an
// exception between them closes it.
TEST_F(Core, ExclusiveMonitor) {
    // ldrex r0, [r1] ; adds r0, #1 ; strex r2, r0, [r1] ; b .
    sim::Addr entry = emit({0xE851, 0x0F00, t::adds(0, 1), 0xE841, 0x0200});
    sim::Addr end = emit({t::kBSelf});
    handler(sim::kExcIrq0 + 0, "0");
    place_stray();
    boot(entry);
    arm_stray();
    m.write32(0x20000400, 41);
    struct Run {
        const char* what;
        bool interrupt_after_ldrex;
        std::uint32_t status, value;
    };
    for (Run run : {Run{"undisturbed", false, 0, 42}, Run{"exception in between", true, 1, 41}}) {
        m.write32(0x20000400, 41);
        m.cpu().set_r(15, entry);
        m.cpu().set_r(1, 0x20000400);
        m.cpu().set_r(2, 0xAA);
        irq(0, 0x80);
        m.step();  // LDREX
        if (run.interrupt_after_ldrex) pend(0);
        m.run_for(100);
        EXPECT_EQ(m.cpu().r(15), end) << run.what;
        EXPECT_EQ(m.cpu().r(2), run.status) << run.what;
        EXPECT_EQ(m.read32(0x20000400), run.value) << run.what;
    }
    // STREX without a LDREX before it fails and stores nothing.
    m.cpu().set_r(15, entry + 6);
    m.cpu().set_r(0, 99);
    m.step();
    EXPECT_EQ(m.cpu().r(2), 1u);
    EXPECT_EQ(m.read32(0x20000400), 41u);
}

// An interrupt in the middle of an IT block: the rest of the block keeps its conditions
// after the return (the IT state is in the stacked xPSR).
TEST_F(Core, ItBlockSurvivesAnInterrupt) {
    // itete eq ; movs are plain movs inside IT: mov r0,#1 / mov r1,#2 / mov r2,#3 / mov r3,#4
    sim::Addr entry = emit({0xBF0B, t::movs(0, 1), t::movs(1, 2), t::movs(2, 3), t::movs(3, 4)});
    sim::Addr end = emit({t::kBSelf});
    handler(sim::kExcIrq0 + 0, "0", {t::movs(5, 0) /* clears Z inside the handler */});
    place_stray();
    boot(entry);
    arm_stray();
    for (int r = 0; r < 4; ++r) m.cpu().set_r(r, 0xEE);
    m.cpu().set_xpsr((1u << 24) | (1u << 30));  // Z set: EQ holds
    irq(0, 0x80);
    m.step();  // IT
    m.step();  // mov r0 (then)
    pend(0);
    m.run_for(100);
    EXPECT_EQ(joined(), "in0 out0");
    EXPECT_EQ(m.cpu().r(15), end);
    EXPECT_EQ(m.cpu().r(0), 1u);     // then
    EXPECT_EQ(m.cpu().r(1), 0xEEu);  // else: skipped
    EXPECT_EQ(m.cpu().r(2), 3u);     // then
    EXPECT_EQ(m.cpu().r(3), 0xEEu);  // else: skipped
    EXPECT_EQ(m.cpu().itstate(), 0u);
}

// A call made while the program sleeps in WFI runs the function, and leaves the program
// asleep where it was.
TEST_F(Core, CallWhileAsleep) {
    sim::Addr entry = emit({t::kWfi, t::kBSelf});
    sim::Addr fn = emit({t::movs(0, 5), t::adds(0, 1), t::kBxLr});
    place_stray();
    boot(entry);
    arm_stray();
    m.step();
    ASSERT_TRUE(m.cpu().sleeping());
    const sim::Cycles t0 = m.now();
    EXPECT_EQ(m.call(fn | 1, {}, 1000), std::optional<std::uint32_t>(6));
    EXPECT_LT(m.now() - t0, 20u) << "the call ran at once, without waiting for a wake-up";
    EXPECT_TRUE(m.cpu().sleeping());
    EXPECT_EQ(m.cpu().r(15), entry + 2);
}

// A semihosting BKPT inside an IT block runs whatever the condition, and the instruction
// after it keeps its own condition (here the "else" of ITE EQ, with Z clear: it runs).
TEST_F(Core, SemihostingInsideAnItBlock) {
    sim::Addr entry = emit({0xBF0C /* ite eq */, 0xBEAB /* bkpt 0xab */, t::movs(2, 1), t::kBSelf});
    place_stray();
    boot(entry);
    arm_stray();
    m.write8(0x20000300, 'k');
    m.cpu().set_r(0, 3);  // SYS_WRITEC
    m.cpu().set_r(1, 0x20000300);
    m.cpu().set_r(2, 0);
    m.cpu().set_xpsr(1u << 24);  // Z clear
    m.run_for(50);
    EXPECT_EQ(m.console(), "k");
    EXPECT_EQ(m.cpu().r(2), 1u);
    EXPECT_EQ(m.cpu().r(15), entry + 6);
}

struct FetchCase {
    const char* name;
    sim::Addr target;
    int handler;
    std::uint32_t cfsr;
};

class FetchFault : public Core, public ::testing::WithParamInterface<FetchCase> {};

// Branching to where no code can be: the peripheral and system regions never execute
// (MemManage, IACCVIOL); an address with nothing behind it is a BusFault (IBUSERR).
TEST_P(FetchFault, FaultsWithTheTargetStacked) {
    const FetchCase& c = GetParam();
    sim::Addr entry = emit({t::bx(0)});
    emit({t::kBSelf});
    for (int e : {sim::kExcHardFault, sim::kExcMemManage, sim::kExcBusFault, sim::kExcUsageFault}) {
        sim::Addr a = emit({t::kNop, t::kBSelf});
        vectors[e] = a | 1;
        watch(a, "exc" + std::to_string(e));
    }
    place_stray();
    boot(entry);
    arm_stray();
    m.write32(kShcsr, 7u << 16);  // MemManage, BusFault, UsageFault enabled
    m.cpu().set_r(0, c.target | 1);
    m.run_for(100);
    EXPECT_EQ(joined(), "exc" + std::to_string(c.handler));
    EXPECT_EQ(m.read32(kCfsr), c.cfsr);
    EXPECT_EQ(m.read32(m.cpu().r(13) + 24), c.target) << "stacked return address";
}

INSTANTIATE_TEST_SUITE_P(Regions, FetchFault,
                         ::testing::Values(FetchCase{"Peripheral", 0x40010800, sim::kExcMemManage, sim::cfsr::IACCVIOL},
                                           FetchCase{"System", 0xE000E000, sim::kExcMemManage, sim::cfsr::IACCVIOL},
                                           FetchCase{"NothingThere", 0x60000000, sim::kExcBusFault, sim::cfsr::IBUSERR},
                                           FetchCase{"PastSram", 0x20010000, sim::kExcBusFault, sim::cfsr::IBUSERR}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
