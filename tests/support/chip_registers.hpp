#pragma once
// Register addresses of the chip as the reference manuals give them, for tests that reach
// the registers through the bus: the Cortex-M3 system control space, and the STM32F10x
// peripherals this board uses with their interrupt lines. Peripheral registers are a base
// plus an offset (RCC + APB2ENR); where two peripherals name a register alike, the offset
// carries its peripheral's letter (TCR1 of a timer, UCR1 of a USART).
#include <cstdint>

#include "base/types.hpp"

namespace chipreg {

using sim::Addr;

// ---- system control space ----
inline constexpr Addr kIser = 0xE000E100, kIcer = 0xE000E180, kIspr = 0xE000E200, kIcpr = 0xE000E280,
                      kIabr = 0xE000E300, kIpr = 0xE000E400;
inline constexpr Addr kSysTickCtrl = 0xE000E010, kSysTickLoad = 0xE000E014, kSysTickVal = 0xE000E018;
inline constexpr Addr kIcsr = 0xE000ED04, kVtor = 0xE000ED08, kAircr = 0xE000ED0C, kScr = 0xE000ED10,
                      kCcr = 0xE000ED14, kShpr1 = 0xE000ED18, kShpr2 = 0xE000ED1C, kShpr3 = 0xE000ED20,
                      kShcsr = 0xE000ED24, kCfsr = 0xE000ED28, kHfsr = 0xE000ED2C, kBfar = 0xE000ED38;

// ---- peripherals ----
inline constexpr Addr RCC = 0x40021000, FLASH = 0x40022000, AFIO = 0x40010000;
inline constexpr Addr GPIOA = 0x40010800, GPIOB = 0x40010C00, GPIOC = 0x40011000, GPIOD = 0x40011400,
                      GPIOE = 0x40011800;
inline constexpr Addr TIM2 = 0x40000000, TIM3 = 0x40000400, TIM4 = 0x40000800, TIM5 = 0x40000C00;
inline constexpr Addr USART1 = 0x40013800, USART2 = 0x40004400;
// RCC
inline constexpr Addr CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10, AHBENR = 0x14,
                      APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24, CFGR2 = 0x2C;
// GPIO
inline constexpr Addr CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18;
// TIM
inline constexpr Addr TCR1 = 0x00, DIER = 0x0C, TSR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20,
                      CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34, CCR2 = 0x38, CCR3 = 0x3C, CCR4 = 0x40;
// USART, with the bits of its SR and CR1
inline constexpr Addr SR = 0x00, DR = 0x04, UBRR = 0x08, UCR1 = 0x0C, UCR2 = 0x10, UCR3 = 0x14;
inline constexpr std::uint32_t PE = 1u << 0, FE = 1u << 1, NE = 1u << 2, ORE = 1u << 3, IDLE = 1u << 4, RXNE = 1u << 5,
                               TC = 1u << 6, TXE = 1u << 7;
inline constexpr std::uint32_t UE = 1u << 13, M = 1u << 12, PCE = 1u << 10, PS = 1u << 9, TXEIE = 1u << 7,
                               TCIE = 1u << 6, RXNEIE = 1u << 5, TE = 1u << 3, RE = 1u << 2;
// APB2ENR / APB1ENR bits
inline constexpr std::uint32_t EN_AFIO = 1u << 0, EN_GPIOA = 1u << 2, EN_GPIOB = 1u << 3, EN_USART1 = 1u << 14;
inline constexpr std::uint32_t EN_TIM2 = 1u << 0, EN_TIM5 = 1u << 3, EN_USART2 = 1u << 17;
// Interrupt lines (NVIC inputs)
inline constexpr int IRQ_TIM2 = 28, IRQ_TIM3 = 29, IRQ_TIM4 = 30, IRQ_USART1 = 37, IRQ_USART2 = 38, IRQ_TIM5 = 50;
// Bit-band alias word of bit `bit` of the peripheral register at `a`.
constexpr Addr alias(Addr a, unsigned bit) { return 0x42000000 + (a - 0x40000000) * 32 + bit * 4; }

}  // namespace chipreg
