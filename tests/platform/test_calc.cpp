// The platform layer's pure arithmetic: baud-rate divider, clock tree, priority byte and
// SysTick reload check. A mistake in any of these is silent on the board (a wrong baud
// rate, a timer off by a factor, an interrupt that pre-empts the wrong one).
#include <gtest/gtest.h>

#include "stm32f10x_calc.h"

namespace {

struct BaudCase {
  uint32_t pclk, baud, brr;
};

TEST(BaudDivider, MatchesBusClockAndRoundsToNearest) {
  const BaudCase cases[] = {
      {72000000, 9600, 0x1D4C},    // USART1 on APB2: 468 + 12/16
      {36000000, 9600, 0x0EA6},    // USART2 on APB1: 234 + 6/16
      {72000000, 115200, 0x0271},  // 39 + 1/16
      {36000000, 115200, 0x0139},  // 312.5 rounds up to 313
      {8000000, 57600, 139},       // 138.9: rounds up, truncation would give 138
      {8000000, 115200, 69},       // 69.4: rounds down
      {8000000, 9600, 833},        // reset clock (HSI)
      {72000000, 15571, 4624},     // 4623.98: the fraction's carry reaches the mantissa
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.pclk << " Hz / " << c.baud << " Bd");
    EXPECT_EQ(usart_brr(c.pclk, c.baud), c.brr);
  }
}

TEST(BaudDivider, MantissaAndFractionOf9600At72MHz) {
  uint32_t brr = usart_brr(72000000, 9600);
  EXPECT_EQ(brr >> 4, 468u);
  EXPECT_EQ(brr & 0xFu, 12u);
}

TEST(BaudDivider, DegenerateInputsDoNotOverflow) {
  EXPECT_EQ(usart_brr(72000000, 0), 0u);
  EXPECT_EQ(usart_brr(72000000, 300), 0xFFFFu);  // 240000 does not fit the register
  EXPECT_EQ(usart_brr(0xFFFFFFFFu, 0x80000001u), 2u);
}

struct ClockCase {
  const char *what;
  uint32_t cfgr, cfgr2;
  uint32_t sysclk, hclk, pclk1, pclk2;
};

TEST(ClockTree, FrequenciesFromRccRegisters) {
  const ClockCase cases[] = {
      {"reset: HSI", 0x00000000, 0x00000000, 8000000, 8000000, 8000000, 8000000},
      {"board set-up: HSE/2*10/5*9, APB1 /2", 0x001D040A, 0x00010814,
       72000000, 72000000, 36000000, 72000000},
      {"HSE selected directly", 0x00000005, 0x00000000, 8000000, 8000000, 8000000, 8000000},
      {"PLL from HSI/2, x9", 0x001C000A, 0x00000000, 36000000, 36000000, 36000000, 36000000},
      {"PLL from HSE/1 x9, AHB /2, APB1 /4", 0x001D058A, 0x00000000,
       72000000, 36000000, 9000000, 36000000},
      {"PLL2 x20, PREDIV1 /10, PLL x6.5", 0x0035000A, 0x00010F19,
       52000000, 52000000, 52000000, 52000000},
      {"AHB /512, APB2 /16", 0x000038F0, 0x00000000, 8000000, 15625, 15625, 976},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rcc_sysclk(c.cfgr, c.cfgr2, 8000000, 8000000), c.sysclk);
    EXPECT_EQ(rcc_hclk(c.cfgr, c.cfgr2, 8000000, 8000000), c.hclk);
    EXPECT_EQ(rcc_pclk1(c.cfgr, c.cfgr2, 8000000, 8000000), c.pclk1);
    EXPECT_EQ(rcc_pclk2(c.cfgr, c.cfgr2, 8000000, 8000000), c.pclk2);
  }
}

TEST(ClockTree, SwitchRequestAloneDoesNotChangeTheClock) {
  // SW asks for the PLL but SWS still reports HSI: the chip runs at 8 MHz.
  EXPECT_EQ(rcc_sysclk(0x001D0402, 0x00010814, 8000000, 8000000), 8000000u);
}

struct PrioCase {
  uint32_t aircr, pre, sub;
  uint8_t byte;
};

TEST(PriorityByte, GroupOneAsTheCarUsesIt) {
  const PrioCase cases[] = {
      {0x05FA0600, 0, 0, 0x00},  // SysTick-level
      {0x05FA0600, 0, 1, 0x10},  // USART1
      {0x05FA0600, 0, 2, 0x20},  // TIM2
      {0x05FA0600, 1, 3, 0xB0},  // TIM4: pre-emption bit is bit 7
      {0x05FA0600, 1, 7, 0xF0},
      {0xFA050600, 1, 3, 0xB0},  // AIRCR as read back (key field reads 0xFA05)
      {0x05FA0600, 2, 0, 0x00},  // pre-emption out of range does not spill
      {0x05FA0600, 0, 9, 0x10},  // sub-priority cut to its three bits
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << "pre " << c.pre << " sub " << c.sub);
    EXPECT_EQ(nvic_priority_byte(c.aircr, c.pre, c.sub), c.byte);
  }
}

TEST(PriorityByte, OtherGroupsSplitTheNibbleDifferently) {
  const PrioCase cases[] = {
      {0x05FA0700, 1, 5, 0x50},  // group 0: all four bits sub-priority
      {0x05FA0500, 3, 3, 0xF0},  // group 2: 2 + 2
      {0x05FA0500, 1, 2, 0x60},
      {0x05FA0400, 5, 1, 0xB0},  // group 3: 3 + 1
      {0x05FA0300, 9, 3, 0x90},  // group 4: all four bits pre-emption
      {0x05FA0000, 9, 3, 0x90},  // PRIGROUP below 3 behaves as group 4
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << "aircr " << c.aircr);
    EXPECT_EQ(nvic_priority_byte(c.aircr, c.pre, c.sub), c.byte);
  }
}

TEST(SysTickReload, TwentyFourBitLimit) {
  const struct { uint32_t ticks; int fits; } cases[] = {
      {1, 1}, {72, 1}, {0x00FFFFFF, 1}, {0x01000000, 0}, {0x01000001, 0}, {0xFFFFFFFF, 0}, {0, 0},
  };
  for (const auto &c : cases) EXPECT_EQ(systick_ticks_fit(c.ticks), c.fits) << c.ticks;
}

}  // namespace
