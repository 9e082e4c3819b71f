// Clock set-up of the connectivity-line STM32F10x.
#include "stm32f10x.h"

extern "C" {

uint32_t SystemCoreClock = 72000000u;

void SetSysClockTo72(void) {
  // Start the crystal oscillator and wait for it, within a bounded number of polls.
  RCC->CR = RCC->CR | RCC_CR_HSEON;
  uint32_t polls = 0;
  uint32_t ready;
  do {
    ready = RCC->CR & RCC_CR_HSERDY;
    ++polls;
  } while (ready == 0 && polls != HSE_STARTUP_TIMEOUT);

  if (ready == 0) {
    // No crystal: the chip keeps running from the 8 MHz internal oscillator.
    SystemCoreClock = HSI_VALUE;
    return;
  }

  // Two wait states for 48 to 72 MHz, prefetch buffer on.
  FLASH->ACR = (FLASH->ACR & ~(FLASH_ACR_LATENCY | FLASH_ACR_PRFTBE)) | FLASH_ACR_PRFTBE |
               FLASH_ACR_LATENCY_2;

  // HCLK = SYSCLK, PCLK2 = HCLK, PCLK1 = HCLK / 2.
  RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2)) |
              RCC_CFGR_HPRE_DIV1 | RCC_CFGR_PPRE2_DIV1 | RCC_CFGR_PPRE1_DIV2;

  // PLL2 = HSE / 2 x 10 = 40 MHz; PREDIV1 takes PLL2 and divides by 5: 8 MHz.
  RCC->CFGR2 = (RCC->CFGR2 & ~(RCC_CFGR2_PREDIV2 | RCC_CFGR2_PLL2MUL | RCC_CFGR2_PREDIV1 |
                               RCC_CFGR2_PREDIV1SRC)) |
               RCC_CFGR2_PREDIV2_DIV2 | RCC_CFGR2_PLL2MUL10 | RCC_CFGR2_PREDIV1SRC_PLL2 |
               RCC_CFGR2_PREDIV1_DIV5;
  RCC->CR = RCC->CR | RCC_CR_PLL2ON;
  while ((RCC->CR & RCC_CR_PLL2RDY) == 0) {}

  // PLL = PREDIV1 x 9 = 72 MHz.
  RCC->CFGR = (RCC->CFGR & ~(RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLSRC | RCC_CFGR_PLLMULL)) |
              RCC_CFGR_PLLSRC_PREDIV1 | RCC_CFGR_PLLMULL9;
  RCC->CR = RCC->CR | RCC_CR_PLLON;
  while ((RCC->CR & RCC_CR_PLLRDY) == 0) {}

  // Switch the system clock to the PLL and wait until the switch has happened.
  RCC->CFGR = (RCC->CFGR & ~RCC_CFGR_SW) | RCC_CFGR_SW_PLL;
  while ((RCC->CFGR & RCC_CFGR_SWS) != RCC_CFGR_SWS_PLL) {}

  SystemCoreClock = 72000000u;
}

void SystemInit(void) {
  // Back to the reset clock configuration: HSI on and selected, every prescaler /1,
  // HSE, clock security, PLL, PLL2 and PLL3 off, no clock interrupts.
  RCC->CR = RCC->CR | RCC_CR_HSION;
  RCC->CFGR = RCC->CFGR & ~(RCC_CFGR_SW | RCC_CFGR_HPRE | RCC_CFGR_PPRE1 | RCC_CFGR_PPRE2 |
                 RCC_CFGR_ADCPRE | RCC_CFGR_MCO);
  RCC->CR = RCC->CR & ~(RCC_CR_HSEON | RCC_CR_CSSON | RCC_CR_PLLON);
  RCC->CR = RCC->CR & ~RCC_CR_HSEBYP;
  RCC->CFGR = RCC->CFGR & ~(RCC_CFGR_PLLSRC | RCC_CFGR_PLLXTPRE | RCC_CFGR_PLLMULL | RCC_CFGR_OTGFSPRE);
  RCC->CR = RCC->CR & ~(RCC_CR_PLL2ON | RCC_CR_PLL3ON);
  RCC->CIR = RCC_CIR_CLEAR_ALL;
  RCC->CFGR2 = 0;

  SetSysClockTo72();

  // Vector table at the start of flash.
  SCB->VTOR = FLASH_BASE;
}

}  // extern "C"
