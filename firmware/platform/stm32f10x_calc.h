// Pure arithmetic of the platform layer: clock-tree frequencies from RCC register values,
// the USART baud-rate divider and the NVIC priority byte. Kept free of register access so
// the host tests check exactly the code the firmware runs.
#ifndef STM32F10X_CALC_H
#define STM32F10X_CALC_H

#include <stdint.h>

#ifdef __cplusplus
#define STM32F10X_PURE constexpr inline
#else
#define STM32F10X_PURE static inline
#endif

// USART_BRR for a bus clock and baud rate: the divider pclk / (16 * baud) in 12.4 fixed
// point, i.e. pclk / baud, rounded to the nearest step (halves round up). A rounded-up
// fraction carries into the mantissa. 0 for a baud rate of 0; at most 0xFFFF.
STM32F10X_PURE uint32_t usart_brr(uint32_t pclk, uint32_t baud) {
  if (baud == 0) return 0;
  uint32_t q = pclk / baud, r = pclk % baud;
  if (r >= baud - r) q += 1u;          // remainder of half a step or more rounds up
  return q > 0xFFFFu ? 0xFFFFu : q;
}

// The byte written to a priority register for a pre-emption and sub-priority under the
// grouping in AIRCR.PRIGROUP (bits 10:8; 0x700 = group 0 ... 0x300 = group 4). Of the four
// implemented bits, (7 - PRIGROUP) hold the pre-emption priority and the rest the
// sub-priority; each value is cut to its field so one cannot spill into the other.
STM32F10X_PURE uint8_t nvic_priority_byte(uint32_t aircr, uint32_t preemption, uint32_t sub) {
  uint32_t prigroup = (aircr >> 8) & 7u;
  uint32_t pre_bits = prigroup >= 7u ? 0u : (7u - prigroup > 4u ? 4u : 7u - prigroup);
  uint32_t sub_bits = 4u - pre_bits;
  uint32_t pre_mask = (1u << pre_bits) - 1u;
  uint32_t sub_mask = (1u << sub_bits) - 1u;
  uint32_t prio = ((preemption & pre_mask) << sub_bits) | (sub & sub_mask);
  return (uint8_t)(prio << 4);
}

// SysTick reload check: the 24-bit counter takes reloads of 0 to 0xFFFFFF; a period of
// `ticks` clocks needs a reload of ticks - 1. Periods of 2^24 clocks or more are refused,
// and so is a period of 0.
STM32F10X_PURE int systick_ticks_fit(uint32_t ticks) {
  return ticks != 0 && ticks <= 0x00FFFFFFu;
}

// ---------------------------------------------------------------------------------------
// Clock tree of the connectivity line, from the values of RCC_CFGR and RCC_CFGR2.
// Frequencies in Hz; hse is the crystal frequency.

// PLL2 (and PLL3) multiplier field: 0110..1110 = x8..x16, 1111 = x20; others reserved (0).
STM32F10X_PURE uint32_t rcc_pll2_mul(uint32_t field) {
  return field == 15u ? 20u : (field >= 6u && field <= 14u ? field + 2u : 0u);
}

// Main PLL multiplier in halves: 0010..0111 = x4..x9, 1101 = x6.5; others reserved (0).
STM32F10X_PURE uint32_t rcc_pll_mul_x2(uint32_t field) {
  return field == 13u ? 13u : (field >= 2u && field <= 7u ? 2u * (field + 2u) : 0u);
}

STM32F10X_PURE uint32_t rcc_sysclk(uint32_t cfgr, uint32_t cfgr2, uint32_t hse, uint32_t hsi) {
  switch ((cfgr >> 2) & 3u) {          // SWS: clock actually in use
    case 1u: return hse;
    case 2u: {
      uint32_t pll_in;
      if ((cfgr & 0x00010000u) == 0) {  // PLLSRC: HSI / 2
        pll_in = hsi / 2u;
      } else {
        uint32_t prediv1_in = hse;
        if (cfgr2 & 0x00010000u) {      // PREDIV1SRC: PLL2
          uint32_t prediv2 = ((cfgr2 >> 4) & 0xFu) + 1u;
          prediv1_in = hse / prediv2 * rcc_pll2_mul((cfgr2 >> 8) & 0xFu);
        }
        pll_in = prediv1_in / ((cfgr2 & 0xFu) + 1u);
      }
      return pll_in * rcc_pll_mul_x2((cfgr >> 18) & 0xFu) / 2u;
    }
    default: return hsi;
  }
}

// AHB prescaler HPRE (bits 7:4): 0xxx = /1, 1000..1111 = /2, /4, /8, /16, /64, /128, /256, /512.
STM32F10X_PURE uint32_t rcc_ahb_shift(uint32_t cfgr) {
  uint32_t f = (cfgr >> 4) & 0xFu;
  return f < 8u ? 0u : (f < 12u ? f - 7u : f - 6u);
}

// APB prescaler field (3 bits): 0xx = /1, 100..111 = /2, /4, /8, /16.
STM32F10X_PURE uint32_t rcc_apb_shift(uint32_t field) {
  return field < 4u ? 0u : field - 3u;
}

STM32F10X_PURE uint32_t rcc_hclk(uint32_t cfgr, uint32_t cfgr2, uint32_t hse, uint32_t hsi) {
  return rcc_sysclk(cfgr, cfgr2, hse, hsi) >> rcc_ahb_shift(cfgr);
}
STM32F10X_PURE uint32_t rcc_pclk1(uint32_t cfgr, uint32_t cfgr2, uint32_t hse, uint32_t hsi) {
  return rcc_hclk(cfgr, cfgr2, hse, hsi) >> rcc_apb_shift((cfgr >> 8) & 7u);
}
STM32F10X_PURE uint32_t rcc_pclk2(uint32_t cfgr, uint32_t cfgr2, uint32_t hse, uint32_t hsi) {
  return rcc_hclk(cfgr, cfgr2, hse, hsi) >> rcc_apb_shift((cfgr >> 11) & 7u);
}

#undef STM32F10X_PURE
#endif  // STM32F10X_CALC_H
