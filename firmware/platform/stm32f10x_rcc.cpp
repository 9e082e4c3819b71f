/*
 * Sets and clears peripheral clock and reset bits through one shared read-modify-write helper,
 * which the five command functions call with different registers, and derives the bus frequencies
 * from the clock configuration registers without changing them.
 */
#include "stm32f10x_rcc.h"

extern "C" {

static void set_mask(volatile uint32_t &reg, uint32_t mask, FunctionalState state) {
  if (state != DISABLE)
    reg = reg | mask;
  else
    reg = reg & ~mask;
}

void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState) {
  set_mask(RCC->AHBENR, RCC_AHBPeriph, NewState);
}

void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  set_mask(RCC->APB2ENR, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  set_mask(RCC->APB1ENR, RCC_APB1Periph, NewState);
}

void RCC_APB2PeriphResetCmd(uint32_t RCC_APB2Periph, FunctionalState NewState) {
  set_mask(RCC->APB2RSTR, RCC_APB2Periph, NewState);
}

void RCC_APB1PeriphResetCmd(uint32_t RCC_APB1Periph, FunctionalState NewState) {
  set_mask(RCC->APB1RSTR, RCC_APB1Periph, NewState);
}

void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks) {
  // Each configuration register is read once, so all five frequencies are computed from the same
  // pair of values. With PCLK2 at 72 MHz and ADC prescaler bits of 2, the ADC clock is 72 / 6 = 12
  // MHz.
  uint32_t cfgr = RCC->CFGR;
  uint32_t cfgr2 = RCC->CFGR2;
  RCC_Clocks->SYSCLK_Frequency = rcc_sysclk(cfgr, cfgr2, HSE_VALUE, HSI_VALUE);
  RCC_Clocks->HCLK_Frequency = rcc_hclk(cfgr, cfgr2, HSE_VALUE, HSI_VALUE);
  RCC_Clocks->PCLK1_Frequency = rcc_pclk1(cfgr, cfgr2, HSE_VALUE, HSI_VALUE);
  RCC_Clocks->PCLK2_Frequency = rcc_pclk2(cfgr, cfgr2, HSE_VALUE, HSI_VALUE);
  // ADC prescaler (bits 15:14): PCLK2 / 2, 4, 6 or 8.
  RCC_Clocks->ADCCLK_Frequency = RCC_Clocks->PCLK2_Frequency / (2u * (((cfgr >> 14) & 3u) + 1u));
}

}  // extern "C"
