// General-purpose timers at register and pin level, on a chip that SystemInit has brought
// to 72 MHz (APB1 timer clock 72 MHz: one counter tick per core cycle without prescaler).
#include <array>
#include <cstring>
#include <optional>
#include <random>
#include <string>

#include "base/state_io.hpp"
#include "test_soc_fixture.hpp"

using namespace soctest;
using namespace soctest::reg;

namespace {

constexpr std::uint32_t CEN = 1u << 0, UDIS = 1u << 1, URS = 1u << 2, OPM = 1u << 3, ARPE = 1u << 7;
constexpr std::uint32_t UIF = 1u << 0, CC1IF = 1u << 1;
constexpr int kTim5Exc = 16 + 50;

class Tim : public ::testing::Test {
protected:
    Tim() : chip(booted_72mhz()) {
        chip.write32(RCC + APB1ENR, chip.read32(RCC + APB1ENR) | EN_TIM5);
        chip.write32(RCC + APB2ENR, chip.read32(RCC + APB2ENR) | EN_GPIOA);
    }
    std::uint32_t rd(Addr r) { return chip.read32(TIM5 + r); }
    void wr(Addr r, std::uint32_t v) { chip.write32(TIM5 + r, v); }
    // PA0 as alternate-function push-pull output: TIM5 channel 1 drives it.
    void pa0_af() { chip.write32(GPIOA + CRL, (chip.read32(GPIOA + CRL) & ~0xFu) | 0xBu); }
    // Prescaler and period loaded at once through UG, flags cleared, counter started.
    void start(std::uint32_t psc, std::uint32_t arr, std::uint32_t cr1 = 0) {
        wr(PSC, psc);
        wr(ARR, arr);
        wr(EGR, 1);
        wr(TSR, 0);
        wr(TCR1, cr1 | CEN);
    }
    sim::Chip chip;
};

TEST_F(Tim, ResetValuesAndWriteMasks) {
    struct Case {
        Addr reg;
        std::uint32_t reset, written, read;
    };
    const Case cases[] = {
        {TCR1, 0, 0xFFFFFFFF & ~(CEN | (3u << 5) | (1u << 4)), 0x38E},  // DIR/CMS left at 0
        {DIER, 0, 0xFFFFFFFF, 0x5F5F},
        {CCMR1, 0, 0xFFFFFFFF, 0xFFFF},
        {CCER, 0, 0xFFFFFFFF, 0x3333},
        {PSC, 0, 0xFFFFFFFF, 0xFFFF},
        {ARR, 0, 0x12345678, 0x5678},
        {CCR1, 0, 0xFFFFABCD, 0xABCD},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rd(c.reg), c.reset) << "offset 0x" << std::hex << c.reg;
        wr(c.reg, c.written);
        EXPECT_EQ(rd(c.reg), c.read) << "offset 0x" << std::hex << c.reg;
    }
    EXPECT_EQ(rd(CNT), 0u);
    EXPECT_EQ(rd(TSR), 0u);
}

// The update event comes every (ARR + 1) * (PSC + 1) timer clocks.
struct PeriodCase {
    std::uint32_t psc, arr;
    Cycles period;
};
class TimPeriod : public Tim, public ::testing::WithParamInterface<PeriodCase> {};

TEST_P(TimPeriod, UpdateFlagAndInterruptLineRiseExactlyEveryPeriod) {
    const auto k = GetParam();
    wr(DIER, 1);  // UIE: the line goes to the NVIC
    start(k.psc, k.arr);
    chip.machine().nvic().clear_pending(kTim5Exc);  // UG raised UIF once
    for (int n = 0; n < 3; ++n) {
        chip.run_for(k.period - 1);
        EXPECT_EQ(rd(TSR) & UIF, 0u) << "period " << n << " ended early";
        EXPECT_FALSE(chip.machine().nvic().is_pending(kTim5Exc));
        chip.run_for(1);
        EXPECT_EQ(rd(TSR) & UIF, UIF) << "period " << n;
        EXPECT_EQ(rd(CNT), 0u);
        EXPECT_TRUE(chip.machine().nvic().is_pending(kTim5Exc));
        wr(TSR, ~UIF);
        chip.machine().nvic().clear_pending(kTim5Exc);
    }
}

INSTANTIATE_TEST_SUITE_P(Tim, TimPeriod,
                         ::testing::Values(PeriodCase{71, 999, 72'000}, PeriodCase{0, 1, 2},
                                           PeriodCase{0, 0xFFFF, 65'536}, PeriodCase{7199, 9, 72'000},
                                           PeriodCase{2, 4, 15}),
                         [](const ::testing::TestParamInfo<PeriodCase>& i) {
                             return "Psc" + std::to_string(i.param.psc) + "Arr" + std::to_string(i.param.arr);
                         });

TEST_F(Tim, PrescalerIsBufferedUntilTheUpdateUnlessUgReloadsIt) {
    // Without UG the new prescaler waits for the first overflow: that period runs at /1.
    wr(ARR, 99);
    wr(PSC, 9);
    wr(TCR1, CEN);
    chip.run_for(100);
    EXPECT_EQ(rd(TSR) & UIF, UIF);
    EXPECT_EQ(rd(CNT), 0u);
    chip.run_for(10 * 50);
    EXPECT_EQ(rd(CNT), 50u) << "after the update the counter ticks every 10 clocks";

    // UG: counter and prescaler restart at once with the buffered value.
    wr(PSC, 3);
    wr(EGR, 1);
    EXPECT_EQ(rd(CNT), 0u);
    chip.run_for(4 * 7);
    EXPECT_EQ(rd(CNT), 7u);
    EXPECT_EQ(rd(PSC), 3u);
}

TEST_F(Tim, UpdateSourceControlBits) {
    // URS: UG updates the registers without raising the flag.
    wr(TCR1, URS);
    wr(PSC, 5);
    wr(EGR, 1);
    EXPECT_EQ(rd(TSR) & UIF, 0u);
    wr(TCR1, 0);
    wr(EGR, 1);
    EXPECT_EQ(rd(TSR) & UIF, UIF) << "without URS, UG raises UIF";

    // UDIS: no update event at overflow, and the shadow registers keep their values.
    wr(TSR, 0);
    wr(ARR, 9);
    wr(PSC, 0);
    wr(EGR, 1);
    wr(TSR, 0);
    wr(TCR1, UDIS | CEN);
    wr(PSC, 1);
    chip.run_for(25);
    EXPECT_EQ(rd(TSR) & UIF, 0u);
    EXPECT_EQ(rd(CNT), 5u) << "the counter still wraps at ARR, at the old prescaler";

    // OPM: the counter stops at the update event.
    wr(TCR1, 0);
    start(0, 9, OPM);
    chip.run_for(10);
    EXPECT_EQ(rd(TSR) & UIF, UIF);
    EXPECT_EQ(rd(TCR1) & CEN, 0u);
    chip.run_for(100);
    EXPECT_EQ(rd(CNT), 0u);
}

TEST_F(Tim, AutoReloadPreloadDecidesWhenANewPeriodApplies) {
    for (bool preload : {false, true}) {
        SCOPED_TRACE(preload ? "ARPE" : "no ARPE");
        wr(TCR1, 0);
        start(0, 99, preload ? ARPE : 0);
        chip.run_for(10);
        wr(ARR, 19);  // counter at 10
        chip.run_for(10);
        // Without preload the new period applies now: the update comes at count 19.
        // With preload the running period of 100 ends first.
        EXPECT_EQ(rd(TSR) & UIF, preload ? 0u : UIF);
        chip.run_for(80);
        EXPECT_EQ(rd(TSR) & UIF, UIF);
        wr(TSR, 0);
        EXPECT_EQ(rd(CNT), preload ? 0u : 80u % 20);
        if (preload) {
            chip.run_for(20);
            EXPECT_EQ(rd(TSR) & UIF, UIF) << "the next period is the new one";
        }
    }
}

TEST_F(Tim, CounterIsWritableAndStatusFlagsClearOnlyByWritingZero) {
    start(0, 999);
    chip.run_for(100);
    wr(CNT, 990);
    chip.run_for(9);
    EXPECT_EQ(rd(CNT), 999u);
    EXPECT_EQ(rd(TSR) & UIF, 0u);
    chip.run_for(1);
    EXPECT_EQ(rd(TSR) & UIF, UIF);
    wr(TSR, 0xFFFF);
    EXPECT_EQ(rd(TSR) & UIF, UIF) << "writing 1 leaves a flag alone";
    wr(EGR, 1u << 1);  // CC1G
    EXPECT_EQ(rd(TSR) & (UIF | CC1IF), UIF | CC1IF);
    wr(TSR, ~CC1IF);
    EXPECT_EQ(rd(TSR) & (UIF | CC1IF), UIF);
}

TEST_F(Tim, IdleTimerCostsNoEvents) {
    // Counting with no interrupt and no output: nothing is posted, yet the counter is right
    // whenever it is read.
    const std::size_t before = chip.machine().scheduler().pending();
    start(0, 59'999);
    EXPECT_EQ(chip.machine().scheduler().pending(), before);
    chip.run_for(1'000'000'007);
    EXPECT_EQ(rd(CNT), 1'000'000'007u % 60'000);
    EXPECT_EQ(rd(TSR) & UIF, UIF);
    // The update interrupt alone, enabled, posts nothing either: the core raises its line
    // at the update's cycle, as it counts SysTick's wraps.
    wr(DIER, 1);
    wr(TSR, 0);
    chip.machine().nvic().clear_pending(kTim5Exc);
    EXPECT_EQ(chip.machine().scheduler().pending(), before);
    const Cycles to_update = 60'000 - rd(CNT);
    chip.run_for(to_update - 1);
    EXPECT_FALSE(chip.machine().nvic().is_pending(kTim5Exc));
    chip.run_for(1);
    EXPECT_TRUE(chip.machine().nvic().is_pending(kTim5Exc));
    EXPECT_EQ(chip.machine().scheduler().pending(), before);
    // A compare interrupt beside it is an event again.
    wr(DIER, 3);
    wr(TSR, 0);
    EXPECT_EQ(chip.machine().scheduler().pending(), before + 1);
}

TEST_F(Tim, CompareFlagAndInterruptAtTheMatchingCount) {
    wr(DIER, 1u << 1);  // CC1IE
    wr(CCR1, 40);
    start(1, 99);  // 2 clocks a count
    for (int period = 0; period < 2; ++period) {
        chip.run_for(40 * 2 - 1);
        EXPECT_EQ(rd(TSR) & CC1IF, 0u);
        EXPECT_FALSE(chip.tim(5).irq_line());
        chip.run_for(1);
        EXPECT_EQ(rd(TSR) & CC1IF, CC1IF) << "period " << period;
        EXPECT_EQ(rd(CNT), 40u);
        EXPECT_TRUE(chip.tim(5).irq_line());
        wr(TSR, ~CC1IF);
        EXPECT_FALSE(chip.tim(5).irq_line());
        chip.run_for(60 * 2);  // to the end of the period
    }
}

// A write that moves the next update or compare match, made while counting after the count
// was brought up to date (a read): the flag rises at the moved point, with and without a
// prescaler.
TEST_F(Tim, WritesWhileCountingMoveTheNextUpdateAndMatch) {
    struct Case {
        const char* what;
        Addr reg;
        std::uint32_t value;
        std::uint32_t flag;
        Cycles counts;  // counts from 100 until the flag rises
    };
    const Case cases[] = {
        {"CCR1 earlier", CCR1, 200, CC1IF, 100},
        {"CCR1 later", CCR1, 700, CC1IF, 600},
        {"ARR shorter", ARR, 150, UIF, 51},
        {"ARR longer", ARR, 1999, UIF, 1900},
        {"CNT forward", CNT, 900, UIF, 100},
        {"CNT back", CNT, 50, CC1IF, 450},
    };
    for (std::uint32_t psc : {0u, 2u})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", PSC " + std::to_string(psc));
            wr(TCR1, 0);
            wr(CCR1, 500);
            start(psc, 999);
            const Cycles tick = psc + 1;
            chip.run_for(100 * tick);
            ASSERT_EQ(rd(CNT), 100u);
            ASSERT_EQ(rd(TSR), 0u);
            wr(c.reg, c.value);
            chip.run_for(c.counts * tick - 1);
            EXPECT_EQ(rd(TSR) & c.flag, 0u) << "early";
            chip.run_for(1);
            EXPECT_EQ(rd(TSR) & c.flag, c.flag);
        }
}

TEST_F(Tim, ApbPrescalerChangeWhileCountingKeepsTheCount) {
    // Timer clock: 72 MHz with APB1 at HCLK / 2; with APB1 at HCLK / 4 it is 36 MHz.
    start(0, 0xFFFF);
    chip.run_for(1000);
    ASSERT_EQ(rd(CNT), 1000u);
    const std::uint32_t cfgr = chip.read32(RCC + CFGR);
    chip.write32(RCC + CFGR, (cfgr & ~(7u << 8)) | (5u << 8));
    EXPECT_EQ(chip.rcc().timer_clk_hz(sim::ClockBus::Apb1), 36'000'000u);
    chip.run_for(1000);
    EXPECT_EQ(rd(CNT), 1500u);
    chip.write32(RCC + CFGR, cfgr);
    chip.run_for(1000);
    EXPECT_EQ(rd(CNT), 2500u);
}

// ---- the update interrupt as a line the core raises ----

// A chip whose periodic lines are all taken: its timers post an event per update, as
// they did before the core raised their lines. The same random register traffic on it and
// on a chip that raises the line must leave the NVIC pending at the same cycles and read
// back the same SR and CNT. The line chip is also saved and loaded, copied, reset and
// clock-gated in the middle of periods.
class TimLine : public ::testing::Test {
protected:
    TimLine() : line(std::in_place, booted_72mhz()), events(booted_72mhz()) {
        for (int irq = 60; irq < 64; ++irq) events.machine().systick().set_line(irq, Cycles(1) << 62, 1);
        for (sim::Chip* c : {&*line, &events}) {
            c->write32(RCC + APB1ENR, c->read32(RCC + APB1ENR) | EN_TIM5);
            c->write32(RCC + APB2ENR, c->read32(RCC + APB2ENR) | EN_GPIOA);
        }
    }
    void both_write(Addr a, std::uint32_t v) {
        line->write32(a, v);
        events.write32(a, v);
    }
    // Runs `n` cycles one at a time; false (with a failure) at the first cycle where the
    // chips' TIM5 interrupts differ in being pending.
    bool run_compared(Cycles n, const std::string& what) {
        for (Cycles i = 0; i < n; ++i) {
            line->run_for(1);
            events.run_for(1);
            const bool a = line->machine().nvic().is_pending(kTim5Exc), b = events.machine().nvic().is_pending(kTim5Exc);
            if (a != b) {
                ADD_FAILURE() << what << ": at cycle " << line->now() << " the line chip has TIM5 "
                              << (a ? "pending" : "not pending") << ", the event chip "
                              << (b ? "pending" : "not pending");
                return false;
            }
        }
        return true;
    }
    std::optional<sim::Chip> line;  // replaced by its loaded state or its copy
    sim::Chip events;
};

TEST_F(TimLine, RaisedByTheCoreAtTheCyclesEventsRaiseIt) {
    std::mt19937 rng(18);
    both_write(TIM5 + DIER, 1);
    both_write(TIM5 + ARR, 40);
    both_write(TIM5 + TCR1, CEN);
    std::string log;
    for (int step = 0; step < 1500; ++step) {
        const unsigned pick = rng() % 16;
        std::uint32_t v = rng();
        std::string what;
        switch (pick) {
        case 0: what = "SR"; both_write(TIM5 + TSR, rng() % 2 ? ~UIF : (rng() % 2 ? 0 : v)); break;
        case 1: what = "DIER"; both_write(TIM5 + DIER, std::array<std::uint32_t, 4>{0, 1, 3, 1}[v % 4]); break;
        case 2: what = "ARR"; both_write(TIM5 + ARR, v % 8 ? 1 + v % 90 : 0); break;
        case 3: what = "PSC"; both_write(TIM5 + PSC, v % 4); break;
        case 4: what = "CNT"; both_write(TIM5 + CNT, v % 100); break;
        case 5: what = "UG"; both_write(TIM5 + EGR, 1); break;
        case 6:
            what = "CR1";
            both_write(TIM5 + TCR1, (v % 5 ? CEN : 0) | (v & (URS | OPM | UDIS | ARPE) & (v >> 8)));
            break;
        case 7: what = "CCR1"; both_write(TIM5 + CCR1, v % 60); break;
        case 8: {
            what = "ICPR";  // a still asserted line pends again: the line's level shows
            both_write(kIcpr + 4 * (reg::IRQ_TIM5 / 32), 1u << (reg::IRQ_TIM5 % 32));
            break;
        }
        case 9: {
            what = "SR and CNT read";
            const std::uint32_t sa = line->read32(TIM5 + TSR), sb = events.read32(TIM5 + TSR);
            const std::uint32_t ca = line->read32(TIM5 + CNT), cb = events.read32(TIM5 + CNT);
            ASSERT_EQ(sa, sb) << "SR at step " << step << " after" << log;
            ASSERT_EQ(ca, cb) << "CNT at step " << step << " after" << log;
            break;
        }
        case 10: {
            what = "saved and loaded";
            sim::StateOut out;
            line->machine().save_state(out);
            sim::Chip loaded(booted_72mhz());
            sim::StateIn in(out.out.data(), out.out.size(), "state");
            loaded.machine().load_state(in);
            line.emplace(loaded);
            break;
        }
        case 11: {
            what = "copied";
            sim::Chip copy(*line);
            line->run_for(1 + v % 200);  // the original runs on alone
            line.emplace(copy);
            break;
        }
        case 12: {
            what = "clock gated";
            const std::uint32_t en = line->read32(RCC + APB1ENR);
            both_write(RCC + APB1ENR, en & ~EN_TIM5);
            if (!run_compared(v % 50, "gated")) return;
            both_write(RCC + APB1ENR, en);
            break;
        }
        case 13:
            what = "RCC reset";
            both_write(RCC + APB1RSTR, EN_TIM5);
            both_write(RCC + APB1RSTR, 0);
            both_write(TIM5 + DIER, 1);
            both_write(TIM5 + ARR, 1 + v % 90);
            both_write(TIM5 + TCR1, CEN);
            break;
        default: what = "run"; break;
        }
        log += " " + what;
        if (log.size() > 400) log.erase(0, log.size() - 400);
        if (!run_compared(rng() % 3 ? rng() % 40 : rng() % 400, "step " + std::to_string(step) + " after" + log))
            return;
    }
}

// An exception entry that carries the core past the update's cycle, into a handler whose
// first instruction clears SR: that instruction runs before the core has raised the line,
// and brings the count past the update itself. The line must end low, as with events, on
// each engine; the update falls at each cycle of the entry in turn.
TEST(TimLines, AnUpdateInsideAnExceptionEntryIsNotRaisedAgainAfterTheHandlerClearedIt) {
    constexpr Addr kMain = 0x08000100, kHandler = 0x08000200;
    sim::Chip proto;
    {
        std::uint32_t vectors[16] = {0x20008000, kMain | 1};
        vectors[15] = kHandler | 1;  // SysTick
        const std::uint16_t main_code[] = {0xB662 /* cpsie i */, 0xE7FE /* b . */};
        const std::uint16_t handler[] = {0x6001 /* str r1, [r0] */, 0x4770 /* bx lr */};
        ASSERT_TRUE(proto.machine().load_bytes(sim::kFlashBase, vectors, sizeof vectors));
        ASSERT_TRUE(proto.machine().load_bytes(kMain, main_code, sizeof main_code));
        ASSERT_TRUE(proto.machine().load_bytes(kHandler, handler, sizeof handler));
        proto.reset();
    }
    constexpr std::uint32_t kLoad = 99;
    for (sim::Engine engine : {sim::Engine::Reference, sim::Engine::Fast, sim::Engine::Jit})
        for (std::uint32_t arr = kLoad - 3; arr <= kLoad + 16; ++arr) {
            SCOPED_TRACE("engine " + std::to_string(int(engine)) + ", ARR " + std::to_string(arr));
            sim::Chip line(proto), events(proto);
            for (int irq = 60; irq < 64; ++irq) events.machine().systick().set_line(irq, Cycles(1) << 62, 1);
            std::string seen[2];
            int k = 0;
            for (sim::Chip* c : {&line, &events}) {
                c->cpu().set_engine(engine);
                c->cpu().set_r(0, TIM5 + TSR);
                c->cpu().set_r(1, 0);
                c->write32(RCC + APB1ENR, EN_TIM5);
                c->write32(TIM5 + DIER, 1);
                c->write32(TIM5 + ARR, arr);
                c->write32(TIM5 + TCR1, CEN);
                c->write32(kSysTickLoad, kLoad);
                c->write32(kSysTickVal, 0);
                c->write32(kSysTickCtrl, 7);
                std::string& o = seen[k++];
                // Runs long enough for the entry to go past the update inside them.
                for (int n = 0; n < 3 * int(kLoad) / 25; ++n) {
                    c->run_for(25);
                    o += c->machine().nvic().is_pending(16 + reg::IRQ_TIM5) ? '1' : '0';
                    c->machine().nvic().clear_pending(16 + reg::IRQ_TIM5);  // each rise shows
                    o += c->read32(TIM5 + TSR) & UIF ? 'U' : '-';
                }
                // Cleared pending bits come back while the line is high.
                c->write32(kIcpr + 4, 1u << (reg::IRQ_TIM5 - 32));
                o += c->machine().nvic().is_pending(16 + reg::IRQ_TIM5) ? " high" : " low";
            }
            EXPECT_EQ(seen[0], seen[1]);
        }
}

// The four timers' update interrupts at once, each on its own period, stopped and started
// again in turn: each line rises at its own updates only.
TEST(TimLines, FourTimersEachPendAtTheirOwnUpdates) {
    sim::Chip chip(booted_72mhz());
    chip.write32(RCC + APB1ENR, chip.read32(RCC + APB1ENR) | 0xF);
    const Addr base[4] = {TIM2, TIM3, TIM4, TIM5};
    const int exc[4] = {16 + reg::IRQ_TIM2, 16 + reg::IRQ_TIM3, 16 + reg::IRQ_TIM4, 16 + reg::IRQ_TIM5};
    const std::uint32_t arr[4] = {9, 13, 17, 21};
    Cycles started[4];
    bool on[4] = {true, true, true, true};
    for (int i = 0; i < 4; ++i) {
        chip.write32(base[i] + DIER, 1);
        chip.write32(base[i] + ARR, arr[i]);
        chip.write32(base[i] + TCR1, CEN);
        started[i] = chip.now();
    }
    for (int step = 0; step < 600; ++step) {
        chip.run_for(1);
        for (int i = 0; i < 4; ++i) {
            const bool due = on[i] && (chip.now() - started[i]) % (arr[i] + 1) == 0;
            ASSERT_EQ(chip.machine().nvic().is_pending(exc[i]), due) << "TIM" << i + 2 << " at step " << step;
            if (due) {
                chip.write32(base[i] + TSR, 0);
                chip.machine().nvic().clear_pending(exc[i]);
            }
        }
        // TIM3, then TIM2 stop and start again; TIM5 stops for good.
        const int toggles[][2] = {{100, 1}, {180, 0}, {250, 1}, {330, 3}, {400, 0}};
        for (const auto& t : toggles)
            if (step == t[0]) {
                const int i = t[1];
                on[i] = !on[i];
                chip.write32(base[i] + TCR1, on[i] ? CEN : 0);
                if (on[i]) started[i] = chip.now() - chip.read32(base[i] + CNT);
            }
    }
}

// Whole periods of a time base (frozen channels, compare values at 0, inside or beyond the
// period) are passed arithmetically when the flags are read late: SR and CNT read at random
// times, with the flags cleared now and then, against the count worked out by hand.
TEST_F(Tim, FlagsAndCountReadAfterManyPeriodsAreThoseOfEveryCount) {
    std::mt19937 rng(72);
    for (int round = 0; round < 60; ++round) {
        const std::uint32_t psc = rng() % 4, arr = 1 + rng() % 50;
        std::uint32_t ccr[4];
        for (std::uint32_t& c : ccr) c = std::array<std::uint32_t, 3>{0, arr + 1 + rng() % 9, rng() % (arr + 1)}[rng() % 3];
        SCOPED_TRACE("round " + std::to_string(round) + ": PSC " + std::to_string(psc) + " ARR " + std::to_string(arr) +
                     " CCR " + std::to_string(ccr[0]) + " " + std::to_string(ccr[1]) + " " + std::to_string(ccr[2]) +
                     " " + std::to_string(ccr[3]));
        wr(TCR1, 0);
        wr(DIER, round % 2);  // with and without the line the core raises
        for (int ch = 0; ch < 4; ++ch) wr(CCR1 + 4 * Addr(ch), ccr[ch]);
        wr(PSC, psc);
        wr(ARR, arr);
        wr(EGR, 1);
        wr(TSR, 0);
        wr(TCR1, CEN);
        const Cycles t0 = chip.now();
        const std::uint64_t per = arr + 1;
        // Counts made by cycle t, and how many of them reached `v` (0: the wraps).
        auto counts = [&](Cycles t) { return (t - t0) / (psc + 1); };
        auto reached = [&](std::uint64_t n, std::uint32_t v) -> std::uint64_t {
            if (v == 0) return n / per;
            return v > arr || n < v ? 0 : (n - v) / per + 1;
        };
        std::uint64_t cleared_at = 0;  // counts made when SR was last cleared
        for (int read = 0; read < 12; ++read) {
            chip.run_for(rng() % 3 ? rng() % (4 * per * (psc + 1)) : rng() % 5);
            const std::uint64_t n = counts(chip.now());
            std::uint32_t want = reached(n, 0) > reached(cleared_at, 0) ? UIF : 0;
            for (int ch = 0; ch < 4; ++ch)
                if (reached(n, ccr[ch]) > reached(cleared_at, ccr[ch])) want |= 1u << (ch + 1);
            ASSERT_EQ(rd(TSR), want) << "after " << n << " counts";
            ASSERT_EQ(rd(CNT), n % per);
            if (rng() % 2) {
                wr(TSR, 0);
                cleared_at = n;
            }
        }
    }
}

// ---- compare outputs on PA0 (TIM5 channel 1) ----

TEST_F(Tim, Pwm1HoldsThePinHighForCompareCountsAndANewCompareWaitsForTheNextPeriod) {
    Edges e(chip, {"PA0"});
    pa0_af();
    wr(CCMR1, (6u << 4) | (1u << 3));  // PWM1, compare preload
    wr(CCER, 1);
    wr(CCR1, 599);
    start(71, 999);  // 1 us counts, 1000 us period
    const Cycles t0 = chip.now();
    chip.run_for(3 * 72'000 + 100 * 72);
    wr(CCR1, 299);  // in the middle of the fourth period, while high
    chip.run_for(3 * 72'000);

    const auto x = e.of("PA0");
    ASSERT_GE(x.size(), 12u);
    // Rising edges at each update, falling at count 599 (then 299 from the fifth period).
    std::vector<Cycles> rises, falls;
    for (const auto& ed : x) (ed.level ? rises : falls).push_back(ed.when - t0);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(falls[i], i * 72'000 + (i < 4 ? 599u : 299u) * 72) << "period " << i;
        EXPECT_EQ(rises[i], i * 72'000) << "period " << i;
    }
    EXPECT_EQ(chip.machine().nets().fights().size(), 0u);
}

// The platform library's channel set-up, as a speed change runs it in the middle of a
// period: output off, mode rewritten, new compare into the preload register, output on.
TEST_F(Tim, ChannelSetUpInTheMiddleOfAPeriodKeepsThatPeriod) {
    pa0_af();
    wr(CCMR1, (6u << 4) | (1u << 3));
    wr(CCER, 1);
    wr(CCR1, 599);
    start(71, 999);
    chip.run_for(2 * 72'000 + 300 * 72);  // count 300 of the third period, output high
    ASSERT_EQ(rd(CNT), 300u);
    Edges e(chip, {"PA0"});
    const Cycles t0 = chip.now();
    wr(CCER, rd(CCER) & ~1u);
    wr(CCMR1, (rd(CCMR1) & ~0x73u) | (6u << 4));
    wr(CCR1, 200);
    wr(CCER, (rd(CCER) & ~3u) | 1u);
    wr(CCMR1, rd(CCMR1) | (1u << 3));
    chip.run_for(3 * 72'000);
    auto x = e.of("PA0");
    // The output dips while it is off (all at t0), then the period runs on.
    while (!x.empty() && x.front().when == t0) x.erase(x.begin());
    ASSERT_GE(x.size(), 5u);
    EXPECT_FALSE(x[0].level);
    EXPECT_EQ(x[0].when - t0, 299u * 72) << "the period in progress falls at 599";
    for (std::size_t j = 1; j + 1 < x.size(); j += 2) {
        EXPECT_TRUE(x[j].level);
        EXPECT_EQ(x[j + 1].when - x[j].when, 200u * 72) << "edge " << j;
    }
}

struct OcCase {
    const char* name;
    unsigned mode;
    bool preload, invert;
    bool start_high;  // OCREF forced high before the mode is set
    std::uint32_t ccr;
    // Expected level of PA0 just after each of these counts, starting at count 0 of the
    // first period (period 10 counts of 1 cycle).
    const char* levels;  // one character a count over three periods: '1' high, '0' low
};

class TimOutputCompare : public Tim, public ::testing::WithParamInterface<OcCase> {};

TEST_P(TimOutputCompare, PinFollowsTheModeAtEveryCount) {
    const auto k = GetParam();
    pa0_af();
    wr(PSC, 0);
    wr(ARR, 9);
    wr(CCR1, k.ccr);
    if (k.start_high) wr(CCMR1, 5u << 4);
    wr(CCMR1, (k.mode << 4) | (k.preload ? 1u << 3 : 0));
    wr(CCER, 1u | (k.invert ? 2u : 0u));
    wr(EGR, 1);
    wr(TCR1, CEN);
    std::string seen;
    for (std::size_t i = 0; i < std::strlen(k.levels); ++i) {
        seen += chip.level("PA0") ? '1' : '0';
        chip.run_for(1);
    }
    EXPECT_EQ(seen, k.levels);
}

void PrintTo(const OcCase& k, std::ostream* os) { *os << k.name; }

INSTANTIATE_TEST_SUITE_P(
    Tim, TimOutputCompare,
    ::testing::Values(
        // count:                                   0123456789012345678901234567890
        OcCase{"pwm1_ccr3", 6, true, false, false, 3, "111000000011100000001110000000"},
        OcCase{"pwm1_ccr0_always_low", 6, true, false, false, 0, "000000000000000000000000000000"},
        OcCase{"pwm1_ccr_above_arr_always_high", 6, true, false, false, 11, "111111111111111111111111111111"},
        OcCase{"pwm2_ccr3", 7, true, false, false, 3, "000111111100011111110001111111"},
        OcCase{"pwm1_inverted", 6, false, true, false, 3, "000111111100011111110001111111"},
        OcCase{"toggle_ccr5", 3, false, false, false, 5, "000001111111111000000000011111"},
        OcCase{"active_on_match", 1, false, false, false, 4, "000011111111111111111111111111"},
        OcCase{"inactive_on_match", 2, false, false, true, 4, "111100000000000000000000000000"},
        OcCase{"force_active", 5, false, false, false, 4, "111111111111111111111111111111"},
        OcCase{"force_inactive_inverted", 4, false, true, true, 4, "111111111111111111111111111111"},
        OcCase{"frozen_keeps_the_forced_level", 0, false, false, true, 4, "111111111111111111111111111111"},
        OcCase{"toggle_from_high", 3, false, false, true, 5, "111110000000000111111111100000"}),
    [](const auto& info) { return std::string(info.param.name); });

// The mode rewritten while the timer counts: each takes over from the count it is written
// at (forced inactive, toggle for two periods, PWM, then the output disabled; one period is
// 10 counts). The modes in between have edges to post where the first had none.
TEST_F(Tim, OutputModeRewrittenWhileCountingTakesOverAtOnce) {
    pa0_af();
    wr(PSC, 0);
    wr(ARR, 9);
    wr(CCR1, 3);
    wr(CCMR1, 4u << 4);
    wr(CCER, 1);
    wr(EGR, 1);
    wr(TCR1, CEN);
    std::string seen;
    auto sample = [&](int counts) {
        for (int i = 0; i < counts; ++i) {
            seen += chip.level("PA0") ? '1' : '0';
            chip.run_for(1);
        }
        seen += ' ';
    };
    sample(10);
    wr(CCMR1, 3u << 4);
    sample(20);
    wr(CCMR1, 6u << 4);
    sample(10);
    wr(CCER, 0);
    sample(10);
    EXPECT_EQ(seen, "0000000000 00011111111110000000 1110000000 0000000000 ");
}

// Each channel of each timer reaches its pin (default mapping) and no other.
TEST(TimPins, EveryChannelDrivesItsAlternateFunctionPin) {
    struct Route {
        int timer;
        Addr base;
        const char* pins[4];
    };
    const Route routes[] = {{2, TIM2, {"PA0", "PA1", "PA2", "PA3"}},
                            {3, TIM3, {"PA6", "PA7", "PB0", "PB1"}},
                            {4, 0x40000800, {"PB6", "PB7", "PB8", "PB9"}},
                            {5, TIM5, {"PA0", "PA1", "PA2", "PA3"}}};
    const char* all[] = {"PA0", "PA1", "PA2", "PA3", "PA6", "PA7", "PB0", "PB1", "PB6", "PB7", "PB8", "PB9"};
    for (const auto& r : routes) {
        for (int ch = 0; ch < 4; ++ch) {
            SCOPED_TRACE("TIM" + std::to_string(r.timer) + " CH" + std::to_string(ch + 1));
            sim::Chip chip;
            load_sleeper(chip);
            chip.write32(RCC + APB2ENR, EN_GPIOA | EN_GPIOB);
            chip.write32(RCC + APB1ENR, 0xF);  // TIM2 to TIM5
            // Every candidate pin an alternate-function push-pull output.
            chip.write32(GPIOA + CRL, 0xBB44BBBB);
            chip.write32(GPIOB + CRL, 0xBB4444BB);
            chip.write32(GPIOB + CRH, 0x444444BB);
            chip.write32(r.base + (ch < 2 ? CCMR1 : CCMR2), 5u << (4 + 8 * (ch & 1)));  // forced active
            chip.write32(r.base + CCER, 1u << (4 * ch));
            for (const char* p : all) EXPECT_EQ(chip.level(p), std::string(p) == r.pins[ch]) << p;
        }
    }
}

TEST_F(Tim, DisabledChannelLeavesTheAlternateFunctionPinLow) {
    pa0_af();
    wr(CCMR1, 5u << 4);  // forced active
    wr(CCER, 1);
    EXPECT_TRUE(chip.level("PA0"));
    wr(CCER, 0);
    EXPECT_FALSE(chip.level("PA0")) << "an alternate-function pin without its signal is low";
    // An open-drain alternate-function pin with a pull-up on the board reads the pull-up.
    chip.write32(GPIOA + CRL, (chip.read32(GPIOA + CRL) & ~0xFu) | 0xFu);
    const int pull = chip.attach("PA0");
    chip.drive("PA0", pull, sim::Drive::PullUp);
    wr(CCER, 1);
    EXPECT_TRUE(chip.level("PA0"));
    wr(CCMR1, 4u << 4);  // forced inactive
    EXPECT_FALSE(chip.level("PA0"));
}

}  // namespace
