// SysTick: the cycle each count to zero falls on, the counter value and COUNTFLAG, the
// exception it raises; and WFI/WFE sleeping until the next event.
#include "core_fixture.hpp"

using namespace coretest;

namespace {

constexpr std::uint32_t kEnable = 1, kTickint = 2, kCoreClock = 4, kCountflag = 1u << 16;

struct TickCase {
    const char* name;
    std::uint32_t reload;
    bool core_clock;  // CLKSOURCE: core clock, else the core clock / 8
};

class SysTickPeriod : public Core, public ::testing::WithParamInterface<TickCase> {};

// Enabled with VAL cleared, the counter loads RELOAD on the first tick and reaches zero
// RELOAD ticks later: the exception pends every RELOAD+1 ticks, and the handler's first
// instruction runs 12 cycles after that (the thread only runs one-cycle NOPs).
TEST_P(SysTickPeriod, FiresOnTheCycleItsReloadGives) {
    const TickCase& c = GetParam();
    sim::Addr entry = emit_n(t::kNop, 2000);
    emit({t::kBSelf});
    handler(sim::kExcSysTick, "tick");
    place_stray();
    boot(entry);
    arm_stray();
    const unsigned div = c.core_clock ? 1 : 8;
    m.run_for(div == 8 ? 5 : 3);  // start off a multiple of the divider: ticks are on the clock's edges
    m.write32(kSysTickLoad, c.reload);
    m.write32(kSysTickVal, 12345);  // any write clears it
    EXPECT_EQ(m.read32(kSysTickVal), 0u);
    const sim::Cycles t0 = m.now();
    m.write32(kSysTickCtrl, kEnable | kTickint | (c.core_clock ? kCoreClock : 0));
    const sim::Cycles first_tick = (t0 / div + 1) * div;
    const sim::Cycles period = sim::Cycles(c.reload + 1) * div;
    m.run_until(first_tick + 3 * period + c.reload * div);
    ASSERT_GE(log.size(), 6u) << joined();
    for (int k = 0; k < 3; ++k) {
        // First zero: one tick to load RELOAD, RELOAD ticks down to zero.
        const sim::Cycles zero = first_tick + sim::Cycles(c.reload) * div + sim::Cycles(k) * period;
        EXPECT_EQ(at("intick", k), zero + 12) << "count to zero number " << k;
    }
}

INSTANTIATE_TEST_SUITE_P(Reloads, SysTickPeriod,
                         ::testing::Values(TickCase{"Reload71", 71, true}, TickCase{"Reload999", 999, true},
                                           TickCase{"Reload71Div8", 71, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The counter read back, and COUNTFLAG: set by a count to zero, cleared by reading CTRL or
// writing VAL.
TEST_F(Core, SysTickValueAndCountflag) {
    sim::Addr entry = emit_n(t::kNop, 400);
    emit({t::kBSelf});
    place_stray();
    boot(entry);
    arm_stray();
    m.write32(kSysTickLoad, 99);
    m.write32(kSysTickVal, 0);
    m.write32(kSysTickCtrl, kEnable | kCoreClock);  // no interrupt
    const sim::Cycles t0 = m.now();
    struct Probe {
        sim::Cycles after;
        std::uint32_t val;
    };
    // tick 1 loads 99; tick k (1..100) reads 100-k; tick 100 is the zero; tick 101 reloads
    for (Probe p : {Probe{1, 99}, Probe{2, 98}, Probe{50, 50}, Probe{99, 1}, Probe{100, 0}, Probe{101, 99},
                    Probe{150, 50}}) {
        m.run_until(t0 + p.after);
        ASSERT_EQ(m.now(), t0 + p.after);
        EXPECT_EQ(m.read32(kSysTickVal), p.val) << "after " << p.after << " cycles";
    }
    EXPECT_TRUE(m.read32(kSysTickCtrl) & kCountflag);
    EXPECT_FALSE(m.read32(kSysTickCtrl) & kCountflag) << "reading CTRL clears COUNTFLAG";
    m.run_until(t0 + 199);
    EXPECT_FALSE(m.read32(kSysTickCtrl) & kCountflag) << "one cycle before the second zero";
    m.run_until(t0 + 200);
    m.write32(kSysTickVal, 7);
    EXPECT_FALSE(m.read32(kSysTickCtrl) & kCountflag) << "writing VAL clears COUNTFLAG";
    EXPECT_EQ(m.read32(kSysTickVal), 0u);
    // Disabled, the counter stands still.
    m.run_until(t0 + 230);
    const std::uint32_t v = m.read32(kSysTickVal);
    m.write32(kSysTickCtrl, kCoreClock);
    m.run_until(t0 + 300);
    EXPECT_EQ(m.read32(kSysTickVal), v);
    EXPECT_EQ(m.read32(0xE000E01C) & 0x00FFFFFF, 9000u) << "CALIB.TENMS for the 9 MHz reference";
}

// WFI: time jumps to the next event; the core wakes for the interrupt and comes back to the
// instruction after the WFI. With nothing that could ever wake it, the run ends as idle.
TEST_F(Core, WfiSleepsUntilTheNextInterrupt) {
    sim::Addr entry = emit({t::kWfi});
    sim::Addr after = emit({t::kNop});
    emit({t::kWfi});
    emit({t::kBSelf});
    handler(sim::kExcSysTick, "tick");
    watch(after, "awake");
    place_stray();
    boot(entry);
    arm_stray();
    m.write32(kSysTickLoad, 49'999);
    m.write32(kSysTickVal, 0);
    m.write32(kSysTickCtrl, kEnable | kTickint | kCoreClock);
    const sim::Cycles t0 = m.now();
    m.run_for(60'000);
    EXPECT_EQ(joined(), "intick outtick awake");
    EXPECT_EQ(at("intick"), t0 + 1 + 49'999 + 12);
    EXPECT_LT(m.cpu().instructions(), 10u) << "asleep, the core runs no instructions";
    EXPECT_TRUE(m.cpu().sleeping());

    // Nothing left to wake it: a bounded run lets the time pass, an unbounded one ends.
    m.write32(kSysTickCtrl, 0);
    const sim::Cycles t1 = m.now();
    EXPECT_EQ(m.run_for(1'000'000), sim::Stop::Limit);
    EXPECT_EQ(m.now(), t1 + 1'000'000);
    EXPECT_EQ(m.run_until(sim::kNever), sim::Stop::Idle);
}

// WFE: a pending event (SEV, or an exception entry or return) makes it fall through.
TEST_F(Core, WfeFallsThroughOnAPendingEvent) {
    sim::Addr entry = emit({t::kSev, t::kWfe, t::kWfe});
    emit({t::kBSelf});
    place_stray();
    boot(entry);
    arm_stray();
    m.step();
    m.step();
    EXPECT_FALSE(m.cpu().sleeping()) << "SEV set the event register";
    m.step();
    EXPECT_TRUE(m.cpu().sleeping()) << "the event was used up by the first WFE";
}

// PRIMASK set: WFI still wakes for an interrupt, which is not taken until PRIMASK clears.
TEST_F(Core, WfiWakesUnderPrimaskWithoutTakingTheInterrupt) {
    sim::Addr entry = emit({t::kCpsidI, t::kWfi});
    sim::Addr after = emit({t::kNop, t::kNop});
    sim::Addr unmask = emit({t::kCpsieI});
    emit_n(t::kNop, 10);
    emit({t::kBSelf});
    handler(sim::kExcSysTick, "tick");
    watch(after, "awake");
    watch(unmask, "unmask");
    place_stray();
    boot(entry);
    arm_stray();
    m.write32(kSysTickLoad, 999);
    m.write32(kSysTickVal, 0);
    m.write32(kSysTickCtrl, kEnable | kTickint | kCoreClock);
    m.run_for(1100);
    EXPECT_EQ(joined(), "awake unmask intick outtick");
}

}  // namespace
