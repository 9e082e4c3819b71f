// Device system file: clock set-up of the connectivity-line STM32F10x with an 8 MHz crystal.
#ifndef SYSTEM_STM32F10X_H
#define SYSTEM_STM32F10X_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Core clock in Hz: 72000000 once SystemInit has run (8000000 if the crystal never started
// and the chip stayed on its internal oscillator).
extern uint32_t SystemCoreClock;

// Called by the start-up code before main: resets the clock tree to its reset state and
// sets the 72 MHz system clock (SetSysClockTo72).
void SystemInit(void);

// HSE 8 MHz / 2 x 10 = 40 MHz (PLL2) / 5 = 8 MHz x 9 = 72 MHz system clock; AHB and APB2
// at 72 MHz, APB1 at 36 MHz; two flash wait states with the prefetch buffer on.
void SetSysClockTo72(void);

#ifdef __cplusplus
}
#endif

#endif  // SYSTEM_STM32F10X_H
