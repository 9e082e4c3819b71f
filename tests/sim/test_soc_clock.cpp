// Clock tree of the chip: the RCC registers select the clocks, the simulated core and the
// peripherals follow them, and the platform's own SystemInit brings the board to 72 MHz.
#include "test_soc_fixture.hpp"

using namespace soctest;
using namespace soctest::reg;

namespace {

constexpr std::uint32_t HSEON = 1u << 16, HSERDY = 1u << 17, PLLON = 1u << 24, PLLRDY = 1u << 25,
                        PLL2ON = 1u << 26, PLL2RDY = 1u << 27;

std::uint32_t rcc(sim::Chip& c, Addr r) { return c.read32(RCC + r); }
void set_rcc(sim::Chip& c, Addr r, std::uint32_t v) { c.write32(RCC + r, v); }

// Polls a register as firmware does, one microsecond at a time; false after `max_us`.
bool wait_for(sim::Chip& c, Addr a, std::uint32_t mask, std::uint32_t want, int max_us = 10'000) {
    for (int i = 0; i < max_us; ++i) {
        if ((c.read32(a) & mask) == want) return true;
        c.run_for(c.cycles_for(sim::Duration::us(1)));
    }
    return false;
}

struct ClockCase {
    const char* name;
    std::uint32_t cfgr2;  // PREDIV1, PREDIV2, PLL2MUL, PREDIV1SRC
    std::uint32_t cfgr;   // PLL source and factor, prescalers (SW apart)
    unsigned sw;          // 0 HSI, 1 HSE, 2 PLL
    std::uint32_t sysclk, hclk, pclk1, pclk2, tim_apb1;
};

// CFGR fields: HPRE 7:4, PPRE1 10:8, PPRE2 13:11, PLLSRC 16, PLLMUL 21:18.
// CFGR2 fields: PREDIV1 3:0, PREDIV2 7:4, PLL2MUL 11:8, PREDIV1SRC 16.
const ClockCase kClockCases[] = {
    {"reset_hsi", 0, 0, 0, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000},
    {"hse_direct", 0, 0, 1, 8'000'000, 8'000'000, 8'000'000, 8'000'000, 8'000'000},
    {"pll_hsi_half_x9", 0, 7u << 18, 2, 36'000'000, 36'000'000, 36'000'000, 36'000'000, 36'000'000},
    // PLLXTPRE (CFGR bit 17) is the same bit as PREDIV1 bit 0: this CFGR keeps the /2.
    {"pll_hse_div2_x9", 1u, (1u << 17) | (1u << 16) | (7u << 18), 2, 36'000'000, 36'000'000, 36'000'000, 36'000'000, 36'000'000},
    {"board_72mhz_via_pll2", (1u << 16) | (8u << 8) | (1u << 4) | 4u, (1u << 16) | (7u << 18) | (4u << 8), 2,
     72'000'000, 72'000'000, 36'000'000, 72'000'000, 72'000'000},
    {"ahb_div2_apb2_div4", (1u << 16) | (8u << 8) | (1u << 4) | 4u,
     (1u << 16) | (7u << 18) | (8u << 4) | (5u << 11), 2, 72'000'000, 36'000'000, 36'000'000, 9'000'000,
     36'000'000},
    {"pll_x6_5_apb1_div16", 0, (1u << 16) | (13u << 18) | (7u << 8), 2, 52'000'000, 52'000'000, 3'250'000,
     52'000'000, 6'500'000},
};

void PrintTo(const ClockCase& k, std::ostream* os) { *os << k.name; }

class ClockTree : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockTree, RegistersSelectTheClocksTheCoreAndTimersRunOn) {
    const ClockCase& k = GetParam();
    sim::Chip chip;
    load_sleeper(chip);
    set_rcc(chip, CFGR2, k.cfgr2);
    if (k.sw != 0 || (k.cfgr & (1u << 16))) {
        set_rcc(chip, CR, rcc(chip, CR) | HSEON);
        ASSERT_TRUE(wait_for(chip, RCC + CR, HSERDY, HSERDY));
    }
    if (k.cfgr2 & (1u << 16)) {
        set_rcc(chip, CR, rcc(chip, CR) | PLL2ON);
        ASSERT_TRUE(wait_for(chip, RCC + CR, PLL2RDY, PLL2RDY));
    }
    set_rcc(chip, CFGR, k.cfgr);
    if (k.sw == 2) {
        set_rcc(chip, CR, rcc(chip, CR) | PLLON);
        ASSERT_TRUE(wait_for(chip, RCC + CR, PLLRDY, PLLRDY));
    }
    set_rcc(chip, CFGR, k.cfgr | k.sw);
    ASSERT_TRUE(wait_for(chip, RCC + CFGR, 0xC, k.sw << 2)) << "SWS never showed the new source";

    EXPECT_EQ(chip.rcc().sysclk_hz(), k.sysclk);
    EXPECT_EQ(chip.rcc().hclk_hz(), k.hclk);
    EXPECT_EQ(chip.rcc().pclk1_hz(), k.pclk1);
    EXPECT_EQ(chip.rcc().pclk2_hz(), k.pclk2);
    EXPECT_EQ(chip.core_clock_hz(), k.hclk) << "the simulated core runs on HCLK";

    // TIM2 with no prescaler counts the APB1 timer clock: over 8000 core cycles it
    // advances 8000 * f_tim / f_hclk.
    set_rcc(chip, APB1ENR, EN_TIM2);
    chip.write32(TIM2 + ARR, 0xFFFF);
    chip.write32(TIM2 + TCR1, 1);
    chip.run_for(8000);
    EXPECT_EQ(chip.read32(TIM2 + CNT), std::uint64_t(8000) * k.tim_apb1 / k.hclk);

    // Simulated time follows the clock: 1 ms of core cycles is 1 ms.
    const sim::Time t0 = chip.time();
    chip.run_for(k.hclk / 1000);
    EXPECT_EQ(chip.time() - t0, sim::Duration::ms(1));
}

INSTANTIATE_TEST_SUITE_P(Rcc, ClockTree, ::testing::ValuesIn(kClockCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Rcc, OscillatorAndPllReadyFlagsTakeTimeAndTheSwitchWaitsForThem) {
    sim::Chip chip;
    load_sleeper(chip);
    EXPECT_EQ(rcc(chip, CR) & (HSERDY | PLLRDY), 0u);
    set_rcc(chip, CR, rcc(chip, CR) | HSEON);
    EXPECT_EQ(rcc(chip, CR) & HSERDY, 0u) << "a crystal does not start in no time";
    ASSERT_TRUE(wait_for(chip, RCC + CR, HSERDY, HSERDY, 1000));

    // Ask for the PLL before it is locked: SWS stays on HSI until it is.
    set_rcc(chip, CFGR, (1u << 16) | (7u << 18));
    set_rcc(chip, CR, rcc(chip, CR) | PLLON);
    set_rcc(chip, CFGR, (1u << 16) | (7u << 18) | 2u);
    EXPECT_EQ(rcc(chip, CFGR) & 0xC, 0u);
    EXPECT_EQ(chip.core_clock_hz(), 8'000'000u);
    ASSERT_TRUE(wait_for(chip, RCC + CFGR, 0xC, 0x8, 1000));
    EXPECT_NE(rcc(chip, CR) & PLLRDY, 0u);
    EXPECT_EQ(chip.core_clock_hz(), 72'000'000u);

    // The PLL feeds the core: PLLON cannot be cleared, and its factor is locked while on.
    set_rcc(chip, CR, rcc(chip, CR) & ~(PLLON | HSEON));
    EXPECT_NE(rcc(chip, CR) & PLLON, 0u);
    EXPECT_NE(rcc(chip, CR) & HSEON, 0u);
    set_rcc(chip, CFGR, (1u << 16) | (2u << 18) | 2u);
    EXPECT_EQ((rcc(chip, CFGR) >> 18) & 0xF, 7u);
    EXPECT_EQ(chip.core_clock_hz(), 72'000'000u);

    // Back to HSI: now the PLL may stop, and its ready flag drops.
    set_rcc(chip, CFGR, (1u << 16) | (7u << 18));
    EXPECT_EQ(rcc(chip, CFGR) & 0xC, 0u);
    EXPECT_EQ(chip.core_clock_hz(), 8'000'000u);
    set_rcc(chip, CR, rcc(chip, CR) & ~PLLON);
    EXPECT_EQ(rcc(chip, CR) & (PLLON | PLLRDY), 0u);
}

TEST(Rcc, PeripheralClockGateStopsCountingAndWritesAndResetBitRestoresResetValues) {
    sim::Chip chip;
    load_sleeper(chip);
    // Clock off: writes are lost, reads give 0.
    chip.write32(TIM2 + ARR, 1234);
    chip.write32(GPIOA + ODR, 0xFFFF);
    set_rcc(chip, APB1ENR, EN_TIM2);
    set_rcc(chip, APB2ENR, EN_GPIOA);
    EXPECT_EQ(chip.read32(TIM2 + ARR), 0u);
    EXPECT_EQ(chip.read32(GPIOA + ODR), 0u);

    chip.write32(TIM2 + ARR, 0xFFFF);
    chip.write32(TIM2 + TCR1, 1);
    chip.run_for(100);
    EXPECT_EQ(chip.read32(TIM2 + CNT), 100u);
    set_rcc(chip, APB1ENR, 0);
    EXPECT_EQ(chip.read32(TIM2 + CNT), 0u) << "no clock, no bus access";
    chip.run_for(500);
    set_rcc(chip, APB1ENR, EN_TIM2);
    EXPECT_EQ(chip.read32(TIM2 + CNT), 100u) << "the counter stood still while its clock was off";

    // Reset through APB1RSTR: registers back to their reset values.
    set_rcc(chip, APB1RSTR, EN_TIM2);
    set_rcc(chip, APB1RSTR, 0);
    EXPECT_EQ(chip.read32(TIM2 + TCR1), 0u);
    EXPECT_EQ(chip.read32(TIM2 + ARR), 0u);
    EXPECT_EQ(chip.read32(TIM2 + CNT), 0u);
}

// The platform's SystemInit, as every firmware image runs it before main.
TEST(SystemInit, BringsTheBoardTo72MHzCoreAnd36MHzApb1) {
    sim::Chip chip;
    chip.load_elf(image("soc_idle"));
    const Addr main = chip.address_of("main") & ~1u;
    bool at_main = false;
    chip.machine().on_address(main, [&](sim::Machine&) { return at_main = true; });
    chip.run_for(10'000'000);
    ASSERT_TRUE(at_main) << "SystemInit did not return within 10 M cycles";

    EXPECT_EQ(chip.core_clock_hz(), 72'000'000u);
    EXPECT_EQ(chip.rcc().hclk_hz(), 72'000'000u);
    EXPECT_EQ(chip.rcc().pclk1_hz(), 36'000'000u);
    EXPECT_EQ(chip.rcc().pclk2_hz(), 72'000'000u);
    EXPECT_EQ(chip.rcc().timer_clk_hz(sim::ClockBus::Apb1), 72'000'000u);
    EXPECT_EQ(chip.rcc().timer_clk_hz(sim::ClockBus::Apb2), 72'000'000u);
    EXPECT_EQ(rcc(chip, CFGR) & 0xC, 0x8u) << "SWS: PLL";
    EXPECT_EQ(chip.read32(FLASH) & 7, 2u) << "two wait states above 48 MHz";
    EXPECT_EQ(chip.read32(chip.address_of("SystemCoreClock")), 72'000'000u);
    for (const auto& e : chip.soc().events()) EXPECT_NE(e.kind, "warning") << e.text;
}

TEST(SystemInit, WithoutCrystalStaysOnTheInternalOscillator) {
    sim::Chip chip;
    chip.rcc().hse_present = false;
    chip.load_elf(image("soc_idle"));
    const Addr main = chip.address_of("main") & ~1u;
    bool at_main = false;
    chip.machine().on_address(main, [&](sim::Machine&) { return at_main = true; });
    chip.run_for(10'000'000);
    ASSERT_TRUE(at_main) << "the start-up wait for the crystal must give up";
    EXPECT_EQ(chip.core_clock_hz(), 8'000'000u);
    EXPECT_EQ(chip.read32(chip.address_of("SystemCoreClock")), 8'000'000u);
}

// The demonstration program: clock set-up, semihosting, a PWM and a UART frame.
TEST(SocDemo, PrintsTheClockTreeAndDrivesPinsWithExactTiming) {
    sim::Chip chip;
    Edges edges(chip, {"PA0", "PA9", "PB5"});
    chip.load_elf(image("soc_demo"));
    ASSERT_EQ(chip.run_for(200'000'000), sim::Stop::Exit) << chip.machine().console();
    EXPECT_EQ(chip.machine().exit_code(), 0);
    EXPECT_EQ(chip.machine().console(),
              "SYSCLK 72000000\nHCLK 72000000\nPCLK1 36000000\nPCLK2 72000000\ndone\n");

    // USART1 at 9600 baud from the 72 MHz APB2: 7500 core cycles a bit. "U" is 0x55, so
    // its frame toggles on every bit: start, eight data bits, then the stop bit.
    // The pin goes high when it becomes an alternate-function output; the first falling
    // edge after that is the start bit of the first frame.
    auto tx = edges.of("PA9");
    ASSERT_FALSE(tx.empty());
    EXPECT_TRUE(tx[0].level);
    tx.erase(tx.begin());
    ASSERT_GE(tx.size(), 10u);
    EXPECT_FALSE(tx[0].level) << "start bit";
    for (std::size_t i = 1; i < 10; ++i) {
        EXPECT_EQ(tx[i].when - tx[i - 1].when, 7500u) << "edge " << i;
        EXPECT_EQ(tx[i].level, i % 2 == 1);
    }
    // Every later edge of the frames falls on the same bit grid.
    for (const auto& e : tx) EXPECT_EQ((e.when - tx[0].when) % 7500, 0u);
    EXPECT_TRUE(chip.level("PA9")) << "the line idles high";

    // PWM1, PSC 71, ARR 999, CCR 599 at 72 MHz: high 599 us of every 1000 us. The output
    // goes high as soon as the channel is set up (CNT 0 < CCR), a few cycles before the
    // counter starts; from the first falling edge on, the periods are exact.
    const auto pwm = edges.of("PA0");
    ASSERT_GE(pwm.size(), 7u);
    EXPECT_TRUE(pwm[0].level);
    EXPECT_FALSE(pwm[1].level);
    for (std::size_t i = 2; i < pwm.size(); ++i) {
        const Cycles d = pwm[i].when - pwm[i - 1].when;
        EXPECT_EQ(d, pwm[i].level ? 401u * 72 : 599u * 72) << "edge " << i;
    }
    EXPECT_EQ(edges.of("PB5").size(), 8u);
}

}  // namespace
