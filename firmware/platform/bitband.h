// Bit-band aliases of the GPIO ports. In the peripheral bit-band region every bit of a
// register has its own word: writing 0 or 1 to the word clears or sets that one bit in a
// single bus write, reading it gives the bit as 0 or 1.
//
//   PBout(6) = 1;          // set bit 6 of GPIOB->ODR
//   if (PBin(7)) ...       // bit 7 of GPIOB->IDR
#ifndef BITBAND_H
#define BITBAND_H

#include <stdint.h>
#include "stm32f10x.h"

// Alias word of bit `bitnum` of the register at `addr` (SRAM or peripheral region).
#define BITBAND(addr, bitnum) \
  (((addr) & 0xF0000000u) + 0x2000000u + (((addr) & 0xFFFFFu) << 5) + ((bitnum) << 2))
// The volatile 32-bit word at `addr`.
#define MEM_ADDR(addr) (*((volatile uint32_t *)(uintptr_t)(addr)))
// The alias word of one register bit, as an lvalue.
#define BIT_ADDR(addr, bitnum) MEM_ADDR(BITBAND(addr, bitnum))

// Output (ODR, base + 12) and input (IDR, base + 8) data registers of ports A to G.
#define GPIOA_ODR_Addr (GPIOA_BASE + 12)
#define GPIOB_ODR_Addr (GPIOB_BASE + 12)
#define GPIOC_ODR_Addr (GPIOC_BASE + 12)
#define GPIOD_ODR_Addr (GPIOD_BASE + 12)
#define GPIOE_ODR_Addr (GPIOE_BASE + 12)
#define GPIOF_ODR_Addr (GPIOF_BASE + 12)
#define GPIOG_ODR_Addr (GPIOG_BASE + 12)

#define GPIOA_IDR_Addr (GPIOA_BASE + 8)
#define GPIOB_IDR_Addr (GPIOB_BASE + 8)
#define GPIOC_IDR_Addr (GPIOC_BASE + 8)
#define GPIOD_IDR_Addr (GPIOD_BASE + 8)
#define GPIOE_IDR_Addr (GPIOE_BASE + 8)
#define GPIOF_IDR_Addr (GPIOF_BASE + 8)
#define GPIOG_IDR_Addr (GPIOG_BASE + 8)

// One pin of a port: PXout(n) is bit n of the output register, PXin(n) of the input register.
#define PAout(n) BIT_ADDR(GPIOA_ODR_Addr, n)
#define PAin(n)  BIT_ADDR(GPIOA_IDR_Addr, n)
#define PBout(n) BIT_ADDR(GPIOB_ODR_Addr, n)
#define PBin(n)  BIT_ADDR(GPIOB_IDR_Addr, n)
#define PCout(n) BIT_ADDR(GPIOC_ODR_Addr, n)
#define PCin(n)  BIT_ADDR(GPIOC_IDR_Addr, n)
#define PDout(n) BIT_ADDR(GPIOD_ODR_Addr, n)
#define PDin(n)  BIT_ADDR(GPIOD_IDR_Addr, n)
#define PEout(n) BIT_ADDR(GPIOE_ODR_Addr, n)
#define PEin(n)  BIT_ADDR(GPIOE_IDR_Addr, n)
#define PFout(n) BIT_ADDR(GPIOF_ODR_Addr, n)
#define PFin(n)  BIT_ADDR(GPIOF_IDR_Addr, n)
#define PGout(n) BIT_ADDR(GPIOG_ODR_Addr, n)
#define PGin(n)  BIT_ADDR(GPIOG_IDR_Addr, n)

#endif  // BITBAND_H
