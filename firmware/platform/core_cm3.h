// Cortex-M3 core layer: NVIC, SCB and SysTick register blocks, the interrupt-mask and
// no-operation instructions, interrupt priorities and the SysTick set-up.
// Included by stm32f10x.h after IRQn_Type; do not include it on its own.
#ifndef CORE_CM3_H
#define CORE_CM3_H

#include <stdint.h>
#include <stddef.h>
#include "stm32f10x_calc.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  volatile uint32_t ISER[8];     // 0x000 set-enable
  uint32_t RESERVED0[24];
  volatile uint32_t ICER[8];     // 0x080 clear-enable
  uint32_t RESERVED1[24];
  volatile uint32_t ISPR[8];     // 0x100 set-pending
  uint32_t RESERVED2[24];
  volatile uint32_t ICPR[8];     // 0x180 clear-pending
  uint32_t RESERVED3[24];
  volatile uint32_t IABR[8];     // 0x200 active bit
  uint32_t RESERVED4[56];
  volatile uint8_t  IP[240];     // 0x300 priority, one byte per interrupt (top 4 bits used)
  uint32_t RESERVED5[644];
  volatile uint32_t STIR;        // 0xE00 software trigger
} NVIC_Type;

typedef struct {
  volatile uint32_t CPUID;       // 0x00
  volatile uint32_t ICSR;        // 0x04 interrupt control and state
  volatile uint32_t VTOR;        // 0x08 vector table offset
  volatile uint32_t AIRCR;       // 0x0C application interrupt and reset control
  volatile uint32_t SCR;         // 0x10
  volatile uint32_t CCR;         // 0x14
  volatile uint8_t  SHP[12];     // 0x18 system handler priorities, exceptions 4 to 15
  volatile uint32_t SHCSR;       // 0x24
  volatile uint32_t CFSR;        // 0x28
  volatile uint32_t HFSR;        // 0x2C
  volatile uint32_t DFSR;        // 0x30
  volatile uint32_t MMFAR;       // 0x34
  volatile uint32_t BFAR;        // 0x38
  volatile uint32_t AFSR;        // 0x3C
  volatile uint32_t PFR[2];      // 0x40
  volatile uint32_t DFR;         // 0x48
  volatile uint32_t ADR;         // 0x4C
  volatile uint32_t MMFR[4];     // 0x50
  volatile uint32_t ISAR[5];     // 0x60
} SCB_Type;

typedef struct {
  volatile uint32_t CTRL;        // 0x00 control and status
  volatile uint32_t LOAD;        // 0x04 reload value (24 bits)
  volatile uint32_t VAL;         // 0x08 current value
  volatile uint32_t CALIB;       // 0x0C calibration
} SysTick_Type;

#define SCS_BASE      0xE000E000u
#define SysTick_BASE  (SCS_BASE + 0x0010u)
#define NVIC_BASE     (SCS_BASE + 0x0100u)
#define SCB_BASE      (SCS_BASE + 0x0D00u)

#ifndef STM32F10X_REGISTER_BLOCK
#define STM32F10X_REGISTER_BLOCK(type, base) ((type *)(base))
#endif
#define SCB      STM32F10X_REGISTER_BLOCK(SCB_Type, SCB_BASE)
#define SysTick  STM32F10X_REGISTER_BLOCK(SysTick_Type, SysTick_BASE)
#define NVIC     STM32F10X_REGISTER_BLOCK(NVIC_Type, NVIC_BASE)

#define SCB_AIRCR_VECTKEY         0x05FA0000u
#define SCB_AIRCR_VECTKEY_Msk     0xFFFF0000u
#define SCB_AIRCR_PRIGROUP_Msk    0x00000700u
#define SCB_AIRCR_SYSRESETREQ     0x00000004u

#define SysTick_CTRL_ENABLE       0x00000001u
#define SysTick_CTRL_TICKINT      0x00000002u
#define SysTick_CTRL_CLKSOURCE    0x00000004u   // 1: core clock, 0: core clock / 8
#define SysTick_CTRL_COUNTFLAG    0x00010000u
#define SysTick_LOAD_RELOAD_Msk   0x00FFFFFFu

// ---------------------------------------------------------------------------------------
// Instructions. Macros rather than functions, so that each use is exactly one instruction
// even in code built without optimisation.
#if defined(__arm__)
#define __nop()          __asm volatile ("nop")
#define __NOP()          __asm volatile ("nop")
#define __WFI()          __asm volatile ("wfi")
#define __DSB()          __asm volatile ("dsb 0xF" ::: "memory")
#define __ISB()          __asm volatile ("isb 0xF" ::: "memory")
#define __enable_irq()   __asm volatile ("cpsie i" ::: "memory")
#define __disable_irq()  __asm volatile ("cpsid i" ::: "memory")

__attribute__((always_inline)) static inline uint32_t __get_PRIMASK(void) {
  uint32_t v;
  __asm volatile ("mrs %0, primask" : "=r"(v));
  return v;
}
__attribute__((always_inline)) static inline void __set_PRIMASK(uint32_t v) {
  __asm volatile ("msr primask, %0" : : "r"(v) : "memory");
}
#else
// Host builds of the library (tests) have no interrupt mask; these keep the code compiling.
#define __nop()          ((void)0)
#define __NOP()          ((void)0)
#define __WFI()          ((void)0)
#define __DSB()          ((void)0)
#define __ISB()          ((void)0)
#define __enable_irq()   ((void)0)
#define __disable_irq()  ((void)0)
static inline uint32_t __get_PRIMASK(void) { return 0; }
static inline void __set_PRIMASK(uint32_t v) { (void)v; }
#endif

// Critical sections that nest: save the mask, disable, and later put the saved mask back,
// so leaving an inner section inside an outer one keeps interrupts off.
//   uint32_t s = __irq_save(); ...; __irq_restore(s);
__attribute__((always_inline)) static inline uint32_t __irq_save(void) {
  uint32_t s = __get_PRIMASK();
  __disable_irq();
  return s;
}
__attribute__((always_inline)) static inline void __irq_restore(uint32_t saved) {
  __set_PRIMASK(saved);
}

// ---------------------------------------------------------------------------------------
// Interrupt controller.
static inline void NVIC_EnableIRQ(IRQn_Type irq) {
  NVIC->ISER[(uint32_t)irq >> 5] = 1u << ((uint32_t)irq & 0x1Fu);
}
static inline void NVIC_DisableIRQ(IRQn_Type irq) {
  NVIC->ICER[(uint32_t)irq >> 5] = 1u << ((uint32_t)irq & 0x1Fu);
}
static inline void NVIC_SetPendingIRQ(IRQn_Type irq) {
  NVIC->ISPR[(uint32_t)irq >> 5] = 1u << ((uint32_t)irq & 0x1Fu);
}
static inline void NVIC_ClearPendingIRQ(IRQn_Type irq) {
  NVIC->ICPR[(uint32_t)irq >> 5] = 1u << ((uint32_t)irq & 0x1Fu);
}

// Sets the priority of one interrupt or core exception (0 highest, 15 lowest); the value
// goes into the top four bits of the priority byte. Core exceptions (negative numbers) are
// set through the system handler priority bytes, exception n at SHP[n - 4].
static inline void NVIC_SetPriority(IRQn_Type irq, uint32_t priority) {
  uint8_t byte = (uint8_t)((priority << (8 - __NVIC_PRIO_BITS)) & 0xFFu);
  if ((int32_t)irq < 0)
    SCB->SHP[((uint32_t)irq & 0x0Fu) - 4u] = byte;
  else
    NVIC->IP[(uint32_t)irq] = byte;
}

static inline uint32_t NVIC_GetPriority(IRQn_Type irq) {
  if ((int32_t)irq < 0)
    return (uint32_t)SCB->SHP[((uint32_t)irq & 0x0Fu) - 4u] >> (8 - __NVIC_PRIO_BITS);
  return (uint32_t)NVIC->IP[(uint32_t)irq] >> (8 - __NVIC_PRIO_BITS);
}

static inline void NVIC_SystemReset(void) {
  SCB->AIRCR = SCB_AIRCR_VECTKEY | (SCB->AIRCR & SCB_AIRCR_PRIGROUP_Msk) | SCB_AIRCR_SYSRESETREQ;
  __DSB();
  for (;;) {}
}

// Starts SysTick: an interrupt every `ticks` core clocks, at the lowest priority, counting
// from a cleared counter. Returns 0 on success, or 1, leaving SysTick untouched, when the
// reload does not fit the 24-bit counter (ticks of 2^24 or more) or ticks is 0.
static inline uint32_t SysTick_Config(uint32_t ticks) {
  if (!systick_ticks_fit(ticks)) return 1;
  SysTick->LOAD = ticks - 1u;
  NVIC_SetPriority(SysTick_IRQn, (1u << __NVIC_PRIO_BITS) - 1u);
  SysTick->VAL = 0;
  SysTick->CTRL = SysTick_CTRL_CLKSOURCE | SysTick_CTRL_TICKINT | SysTick_CTRL_ENABLE;
  return 0;
}

#ifdef __cplusplus
}  // extern "C"

static_assert(offsetof(NVIC_Type, ICER) == 0x080 && offsetof(NVIC_Type, ISPR) == 0x100 &&
              offsetof(NVIC_Type, ICPR) == 0x180 && offsetof(NVIC_Type, IABR) == 0x200 &&
              offsetof(NVIC_Type, IP) == 0x300 && offsetof(NVIC_Type, STIR) == 0xE00);
static_assert(offsetof(SCB_Type, VTOR) == 0x08 && offsetof(SCB_Type, AIRCR) == 0x0C &&
              offsetof(SCB_Type, SHP) == 0x18 && offsetof(SCB_Type, SHCSR) == 0x24 &&
              offsetof(SCB_Type, CFSR) == 0x28 && offsetof(SCB_Type, BFAR) == 0x38 &&
              offsetof(SCB_Type, ISAR) == 0x60);
static_assert(offsetof(SysTick_Type, LOAD) == 0x04 && offsetof(SysTick_Type, VAL) == 0x08 &&
              offsetof(SysTick_Type, CALIB) == 0x0C);
static_assert(SysTick_BASE == 0xE000E010u && NVIC_BASE == 0xE000E100u && SCB_BASE == 0xE000ED00u);
#endif

#endif  // CORE_CM3_H
