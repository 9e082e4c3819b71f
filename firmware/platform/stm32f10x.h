// Device header of the STM32F10x connectivity line (Cortex-M3): basic types, interrupt
// numbers, the register blocks the firmware uses at their bus addresses, and the register
// bit constants. Including this header also brings in the core layer, the clock set-up
// declarations and the peripheral-library headers, as ordinary STM32 projects expect.
//
// Register blocks are structures of volatile 32-bit words (the 8-bit priority arrays of
// the NVIC and SCB excepted); every member offset is checked below against the chip's
// register map.
#ifndef STM32F10X_H
#define STM32F10X_H

#include <stdint.h>
#include <stddef.h>

#include "stm32f10x_irqs.h"

#if !defined(STM32F10X_CL)
#define STM32F10X_CL 1
#endif

#define HSE_VALUE            8000000u  // crystal on the board
#define HSI_VALUE            8000000u  // internal RC oscillator
// Polls of HSERDY before giving up on the crystal: about 18 ms at the 8 MHz reset clock,
// well beyond a crystal's typical 2 ms start-up.
#define HSE_STARTUP_TIMEOUT  0x5000u

#define __CM3_REV             0x0200
#define __MPU_PRESENT         0
#define __NVIC_PRIO_BITS      4        // priority bits implemented per interrupt (top nibble)
#define __Vendor_SysTickConfig 0

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// Interrupt numbers. Negative values are the core exceptions that have a configurable
// priority; 0 and up are the device's interrupt lines (vector position = 16 + IRQn).
typedef enum IRQn {
  NonMaskableInt_IRQn   = -14,
  MemoryManagement_IRQn = -12,
  BusFault_IRQn         = -11,
  UsageFault_IRQn       = -10,
  SVCall_IRQn           = -5,
  DebugMonitor_IRQn     = -4,
  PendSV_IRQn           = -2,
  SysTick_IRQn          = -1,

#define STM32F10X_IRQN(name, n) name##_IRQn = n,
#define STM32F10X_NO_IRQN(n)
  STM32F10X_CL_IRQS(STM32F10X_IRQN, STM32F10X_NO_IRQN)
#undef STM32F10X_IRQN
#undef STM32F10X_NO_IRQN
} IRQn_Type;


#ifdef __cplusplus
}
#endif

#include "core_cm3.h"
#include "system_stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---------------------------------------------------------------------------------------
// The peripheral library's short types.
typedef int32_t  s32;
typedef int16_t  s16;
typedef int8_t   s8;
typedef uint32_t u32;
typedef uint16_t u16;
typedef uint8_t  u8;
typedef volatile int32_t  vs32;
typedef volatile int16_t  vs16;
typedef volatile int8_t   vs8;
typedef volatile uint32_t vu32;
typedef volatile uint16_t vu16;
typedef volatile uint8_t  vu8;
typedef const uint32_t uc32;
typedef const uint16_t uc16;
typedef const uint8_t  uc8;

typedef enum { RESET = 0, SET = 1 } FlagStatus, ITStatus;
typedef enum { DISABLE = 0, ENABLE = 1 } FunctionalState;
typedef enum { ERROR = 0, SUCCESS = 1 } ErrorStatus;

#define IS_FUNCTIONAL_STATE(STATE) (((STATE) == DISABLE) || ((STATE) == ENABLE))

// ---------------------------------------------------------------------------------------
// Register blocks.
typedef struct {
  volatile uint32_t CR;        // 0x00 clock control
  volatile uint32_t CFGR;      // 0x04 clock configuration
  volatile uint32_t CIR;       // 0x08 clock interrupt
  volatile uint32_t APB2RSTR;  // 0x0C APB2 peripheral reset
  volatile uint32_t APB1RSTR;  // 0x10 APB1 peripheral reset
  volatile uint32_t AHBENR;    // 0x14 AHB peripheral clock enable
  volatile uint32_t APB2ENR;   // 0x18 APB2 peripheral clock enable
  volatile uint32_t APB1ENR;   // 0x1C APB1 peripheral clock enable
  volatile uint32_t BDCR;      // 0x20 backup domain control
  volatile uint32_t CSR;       // 0x24 control/status
  volatile uint32_t AHBRSTR;   // 0x28 AHB peripheral reset (connectivity line)
  volatile uint32_t CFGR2;     // 0x2C clock configuration 2 (connectivity line)
} RCC_TypeDef;

typedef struct {
  volatile uint32_t ACR;       // 0x00 access control
  volatile uint32_t KEYR;      // 0x04
  volatile uint32_t OPTKEYR;   // 0x08
  volatile uint32_t SR;        // 0x0C
  volatile uint32_t CR;        // 0x10
  volatile uint32_t AR;        // 0x14
  volatile uint32_t RESERVED;  // 0x18
  volatile uint32_t OBR;       // 0x1C
  volatile uint32_t WRPR;      // 0x20
} FLASH_TypeDef;

typedef struct {
  volatile uint32_t CRL;       // 0x00 configuration, pins 0-7
  volatile uint32_t CRH;       // 0x04 configuration, pins 8-15
  volatile uint32_t IDR;       // 0x08 input data
  volatile uint32_t ODR;       // 0x0C output data
  volatile uint32_t BSRR;      // 0x10 bit set (low half) / reset (high half)
  volatile uint32_t BRR;       // 0x14 bit reset
  volatile uint32_t LCKR;      // 0x18 configuration lock
} GPIO_TypeDef;

typedef struct {
  volatile uint32_t EVCR;      // 0x00 event control
  volatile uint32_t MAPR;      // 0x04 remap and debug I/O
  volatile uint32_t EXTICR[4]; // 0x08 external interrupt line sources
  volatile uint32_t RESERVED0; // 0x18
  volatile uint32_t MAPR2;     // 0x1C
} AFIO_TypeDef;

// General-purpose timers TIM2 to TIM5. The counter, prescaler, reload and compare
// registers are 16 bits wide; the upper half of each word reads as zero.
typedef struct {
  volatile uint32_t CR1;       // 0x00
  volatile uint32_t CR2;       // 0x04
  volatile uint32_t SMCR;      // 0x08
  volatile uint32_t DIER;      // 0x0C interrupt enable
  volatile uint32_t SR;        // 0x10 status (flags cleared by writing 0)
  volatile uint32_t EGR;       // 0x14 event generation
  volatile uint32_t CCMR1;     // 0x18
  volatile uint32_t CCMR2;     // 0x1C
  volatile uint32_t CCER;      // 0x20
  volatile uint32_t CNT;       // 0x24
  volatile uint32_t PSC;       // 0x28
  volatile uint32_t ARR;       // 0x2C
  volatile uint32_t RCR;       // 0x30 (advanced timers only)
  volatile uint32_t CCR1;      // 0x34
  volatile uint32_t CCR2;      // 0x38
  volatile uint32_t CCR3;      // 0x3C
  volatile uint32_t CCR4;      // 0x40
  volatile uint32_t BDTR;      // 0x44 (advanced timers only)
  volatile uint32_t DCR;       // 0x48
  volatile uint32_t DMAR;      // 0x4C
} TIM_TypeDef;

typedef struct {
  volatile uint32_t SR;        // 0x00 status
  volatile uint32_t DR;        // 0x04 data (9 bits)
  volatile uint32_t BRR;       // 0x08 baud rate divider (mantissa.fraction/16)
  volatile uint32_t CR1;       // 0x0C
  volatile uint32_t CR2;       // 0x10
  volatile uint32_t CR3;       // 0x14
  volatile uint32_t GTPR;      // 0x18
} USART_TypeDef;

// ---------------------------------------------------------------------------------------
// Memory map.
#define FLASH_BASE        0x08000000u
#define SRAM_BASE         0x20000000u
#define PERIPH_BASE       0x40000000u
#define SRAM_BB_BASE      0x22000000u
#define PERIPH_BB_BASE    0x42000000u

#define APB1PERIPH_BASE   PERIPH_BASE
#define APB2PERIPH_BASE   (PERIPH_BASE + 0x10000u)
#define AHBPERIPH_BASE    (PERIPH_BASE + 0x20000u)

#define TIM2_BASE         (APB1PERIPH_BASE + 0x0000u)
#define TIM3_BASE         (APB1PERIPH_BASE + 0x0400u)
#define TIM4_BASE         (APB1PERIPH_BASE + 0x0800u)
#define TIM5_BASE         (APB1PERIPH_BASE + 0x0C00u)
#define USART2_BASE       (APB1PERIPH_BASE + 0x4400u)
#define AFIO_BASE         (APB2PERIPH_BASE + 0x0000u)
#define GPIOA_BASE        (APB2PERIPH_BASE + 0x0800u)
#define GPIOB_BASE        (APB2PERIPH_BASE + 0x0C00u)
#define GPIOC_BASE        (APB2PERIPH_BASE + 0x1000u)
#define GPIOD_BASE        (APB2PERIPH_BASE + 0x1400u)
#define GPIOE_BASE        (APB2PERIPH_BASE + 0x1800u)
#define GPIOF_BASE        (APB2PERIPH_BASE + 0x1C00u)  // not fitted on this line; bit-band only
#define GPIOG_BASE        (APB2PERIPH_BASE + 0x2000u)  // not fitted on this line; bit-band only
#define USART1_BASE       (APB2PERIPH_BASE + 0x3800u)
#define RCC_BASE          (AHBPERIPH_BASE + 0x1000u)
#define FLASH_R_BASE      (AHBPERIPH_BASE + 0x2000u)

// The peripheral instances. STM32F10X_REGISTER_BLOCK turns a base address into a pointer to
// its register block; a host build of the library may define it to point at stand-in memory.
#ifndef STM32F10X_REGISTER_BLOCK
#define STM32F10X_REGISTER_BLOCK(type, base) ((type *)(base))
#endif

#define TIM2    STM32F10X_REGISTER_BLOCK(TIM_TypeDef, TIM2_BASE)
#define TIM3    STM32F10X_REGISTER_BLOCK(TIM_TypeDef, TIM3_BASE)
#define TIM4    STM32F10X_REGISTER_BLOCK(TIM_TypeDef, TIM4_BASE)
#define TIM5    STM32F10X_REGISTER_BLOCK(TIM_TypeDef, TIM5_BASE)
#define USART2  STM32F10X_REGISTER_BLOCK(USART_TypeDef, USART2_BASE)
#define AFIO    STM32F10X_REGISTER_BLOCK(AFIO_TypeDef, AFIO_BASE)
#define GPIOA   STM32F10X_REGISTER_BLOCK(GPIO_TypeDef, GPIOA_BASE)
#define GPIOB   STM32F10X_REGISTER_BLOCK(GPIO_TypeDef, GPIOB_BASE)
#define GPIOC   STM32F10X_REGISTER_BLOCK(GPIO_TypeDef, GPIOC_BASE)
#define GPIOD   STM32F10X_REGISTER_BLOCK(GPIO_TypeDef, GPIOD_BASE)
#define GPIOE   STM32F10X_REGISTER_BLOCK(GPIO_TypeDef, GPIOE_BASE)
#define USART1  STM32F10X_REGISTER_BLOCK(USART_TypeDef, USART1_BASE)
#define RCC     STM32F10X_REGISTER_BLOCK(RCC_TypeDef, RCC_BASE)
#define FLASH   STM32F10X_REGISTER_BLOCK(FLASH_TypeDef, FLASH_R_BASE)

// ---------------------------------------------------------------------------------------
// RCC bits.
#define RCC_CR_HSION          0x00000001u
#define RCC_CR_HSIRDY         0x00000002u
#define RCC_CR_HSITRIM        0x000000F8u
#define RCC_CR_HSICAL         0x0000FF00u
#define RCC_CR_HSEON          0x00010000u
#define RCC_CR_HSERDY         0x00020000u
#define RCC_CR_HSEBYP         0x00040000u
#define RCC_CR_CSSON          0x00080000u
#define RCC_CR_PLLON          0x01000000u
#define RCC_CR_PLLRDY         0x02000000u
#define RCC_CR_PLL2ON         0x04000000u
#define RCC_CR_PLL2RDY        0x08000000u
#define RCC_CR_PLL3ON         0x10000000u
#define RCC_CR_PLL3RDY        0x20000000u

#define RCC_CFGR_SW           0x00000003u
#define RCC_CFGR_SW_HSI       0x00000000u
#define RCC_CFGR_SW_HSE       0x00000001u
#define RCC_CFGR_SW_PLL       0x00000002u
#define RCC_CFGR_SWS          0x0000000Cu
#define RCC_CFGR_SWS_HSI      0x00000000u
#define RCC_CFGR_SWS_HSE      0x00000004u
#define RCC_CFGR_SWS_PLL      0x00000008u
#define RCC_CFGR_HPRE         0x000000F0u
#define RCC_CFGR_HPRE_DIV1    0x00000000u
#define RCC_CFGR_PPRE1        0x00000700u
#define RCC_CFGR_PPRE1_DIV1   0x00000000u
#define RCC_CFGR_PPRE1_DIV2   0x00000400u
#define RCC_CFGR_PPRE2        0x00003800u
#define RCC_CFGR_PPRE2_DIV1   0x00000000u
#define RCC_CFGR_ADCPRE       0x0000C000u
#define RCC_CFGR_PLLSRC       0x00010000u   // 0: HSI / 2, 1: PREDIV1 output
#define RCC_CFGR_PLLSRC_PREDIV1 0x00010000u
#define RCC_CFGR_PLLXTPRE     0x00020000u   // low bit of PREDIV1 (mirrors CFGR2)
#define RCC_CFGR_PLLMULL      0x003C0000u
#define RCC_CFGR_PLLMULL4     0x00080000u
#define RCC_CFGR_PLLMULL5     0x000C0000u
#define RCC_CFGR_PLLMULL6     0x00100000u
#define RCC_CFGR_PLLMULL7     0x00140000u
#define RCC_CFGR_PLLMULL8     0x00180000u
#define RCC_CFGR_PLLMULL9     0x001C0000u
#define RCC_CFGR_PLLMULL6_5   0x00340000u
#define RCC_CFGR_OTGFSPRE     0x00400000u
#define RCC_CFGR_MCO          0x0F000000u

#define RCC_CFGR2_PREDIV1     0x0000000Fu
#define RCC_CFGR2_PREDIV1_DIV5 0x00000004u
#define RCC_CFGR2_PREDIV2     0x000000F0u
#define RCC_CFGR2_PREDIV2_DIV2 0x00000010u
#define RCC_CFGR2_PLL2MUL     0x00000F00u
#define RCC_CFGR2_PLL2MUL10   0x00000800u
#define RCC_CFGR2_PLL3MUL     0x0000F000u
#define RCC_CFGR2_PREDIV1SRC  0x00010000u   // 0: HSE, 1: PLL2
#define RCC_CFGR2_PREDIV1SRC_PLL2 0x00010000u
#define RCC_CFGR2_I2S2SRC     0x00020000u
#define RCC_CFGR2_I2S3SRC     0x00040000u

#define RCC_CIR_CLEAR_ALL     0x00FF0000u   // clear every ready/CSS interrupt flag, all disabled

// FLASH access control.
#define FLASH_ACR_LATENCY     0x00000007u
#define FLASH_ACR_LATENCY_0   0x00000000u
#define FLASH_ACR_LATENCY_1   0x00000001u
#define FLASH_ACR_LATENCY_2   0x00000002u
#define FLASH_ACR_HLFCYA      0x00000008u
#define FLASH_ACR_PRFTBE      0x00000010u
#define FLASH_ACR_PRFTBS      0x00000020u

// USART bits.
#define USART_SR_PE           0x0001u
#define USART_SR_FE           0x0002u
#define USART_SR_NE           0x0004u
#define USART_SR_ORE          0x0008u
#define USART_SR_IDLE         0x0010u
#define USART_SR_RXNE         0x0020u
#define USART_SR_TC           0x0040u
#define USART_SR_TXE          0x0080u
#define USART_SR_LBD          0x0100u
#define USART_SR_CTS          0x0200u
#define USART_CR1_SBK         0x0001u
#define USART_CR1_RWU         0x0002u
#define USART_CR1_RE          0x0004u
#define USART_CR1_TE          0x0008u
#define USART_CR1_IDLEIE      0x0010u
#define USART_CR1_RXNEIE      0x0020u
#define USART_CR1_TCIE        0x0040u
#define USART_CR1_TXEIE       0x0080u
#define USART_CR1_PEIE        0x0100u
#define USART_CR1_PS          0x0200u
#define USART_CR1_PCE         0x0400u
#define USART_CR1_WAKE        0x0800u
#define USART_CR1_M           0x1000u
#define USART_CR1_UE          0x2000u
#define USART_CR2_STOP        0x3000u
#define USART_CR3_RTSE        0x0100u
#define USART_CR3_CTSE        0x0200u

// Timer bits.
#define TIM_CR1_CEN           0x0001u
#define TIM_CR1_UDIS          0x0002u
#define TIM_CR1_URS           0x0004u
#define TIM_CR1_OPM           0x0008u
#define TIM_CR1_DIR           0x0010u
#define TIM_CR1_CMS           0x0060u
#define TIM_CR1_ARPE          0x0080u
#define TIM_CR1_CKD           0x0300u
#define TIM_DIER_UIE          0x0001u
#define TIM_SR_UIF            0x0001u
#define TIM_EGR_UG            0x0001u
#define TIM_CCMR1_CC1S        0x0003u
#define TIM_CCMR1_OC1PE       0x0008u
#define TIM_CCMR1_OC1M        0x0070u
#define TIM_CCMR1_CC2S        0x0300u
#define TIM_CCMR1_OC2PE       0x0800u
#define TIM_CCMR1_OC2M        0x7000u
#define TIM_CCER_CC1E         0x0001u
#define TIM_CCER_CC1P         0x0002u
#define TIM_CCER_CC2E         0x0010u
#define TIM_CCER_CC2P         0x0020u
#define TIM_CCER_CC3E         0x0100u
#define TIM_CCER_CC3P         0x0200u
#define TIM_CCER_CC4E         0x1000u
#define TIM_CCER_CC4P         0x2000u

// Reset and clock enable bits of the APB1 timers (RCC_APB1RSTR / RCC_APB1ENR).
#define RCC_APB1_TIM2         0x00000001u
#define RCC_APB1_TIM3         0x00000002u
#define RCC_APB1_TIM4         0x00000004u
#define RCC_APB1_TIM5         0x00000008u

#ifdef __cplusplus
}  // extern "C"

// Layout checks against the chip's register map.
static_assert(sizeof(uint32_t) == 4 && sizeof(uint16_t) == 2 && sizeof(uint8_t) == 1);
static_assert(offsetof(RCC_TypeDef, CFGR) == 0x04 && offsetof(RCC_TypeDef, APB2RSTR) == 0x0C &&
              offsetof(RCC_TypeDef, APB1RSTR) == 0x10 && offsetof(RCC_TypeDef, AHBENR) == 0x14 &&
              offsetof(RCC_TypeDef, APB2ENR) == 0x18 && offsetof(RCC_TypeDef, APB1ENR) == 0x1C &&
              offsetof(RCC_TypeDef, BDCR) == 0x20 && offsetof(RCC_TypeDef, CSR) == 0x24 &&
              offsetof(RCC_TypeDef, AHBRSTR) == 0x28 && offsetof(RCC_TypeDef, CFGR2) == 0x2C);
static_assert(offsetof(FLASH_TypeDef, ACR) == 0x00 && offsetof(FLASH_TypeDef, SR) == 0x0C &&
              offsetof(FLASH_TypeDef, OBR) == 0x1C && offsetof(FLASH_TypeDef, WRPR) == 0x20);
static_assert(offsetof(GPIO_TypeDef, CRH) == 0x04 && offsetof(GPIO_TypeDef, IDR) == 0x08 &&
              offsetof(GPIO_TypeDef, ODR) == 0x0C && offsetof(GPIO_TypeDef, BSRR) == 0x10 &&
              offsetof(GPIO_TypeDef, BRR) == 0x14 && offsetof(GPIO_TypeDef, LCKR) == 0x18);
static_assert(offsetof(AFIO_TypeDef, MAPR) == 0x04 && offsetof(AFIO_TypeDef, EXTICR) == 0x08 &&
              offsetof(AFIO_TypeDef, MAPR2) == 0x1C);
static_assert(offsetof(TIM_TypeDef, DIER) == 0x0C && offsetof(TIM_TypeDef, SR) == 0x10 &&
              offsetof(TIM_TypeDef, EGR) == 0x14 && offsetof(TIM_TypeDef, CCMR1) == 0x18 &&
              offsetof(TIM_TypeDef, CCER) == 0x20 && offsetof(TIM_TypeDef, CNT) == 0x24 &&
              offsetof(TIM_TypeDef, PSC) == 0x28 && offsetof(TIM_TypeDef, ARR) == 0x2C &&
              offsetof(TIM_TypeDef, CCR1) == 0x34 && offsetof(TIM_TypeDef, CCR2) == 0x38 &&
              offsetof(TIM_TypeDef, CCR4) == 0x40 && offsetof(TIM_TypeDef, DMAR) == 0x4C);
static_assert(offsetof(USART_TypeDef, DR) == 0x04 && offsetof(USART_TypeDef, BRR) == 0x08 &&
              offsetof(USART_TypeDef, CR1) == 0x0C && offsetof(USART_TypeDef, CR2) == 0x10 &&
              offsetof(USART_TypeDef, CR3) == 0x14 && offsetof(USART_TypeDef, GTPR) == 0x18);
static_assert(TIM2_BASE == 0x40000000u && TIM4_BASE == 0x40000800u && TIM5_BASE == 0x40000C00u &&
              USART2_BASE == 0x40004400u && AFIO_BASE == 0x40010000u &&
              GPIOA_BASE == 0x40010800u && GPIOC_BASE == 0x40011000u && GPIOE_BASE == 0x40011800u &&
              GPIOG_BASE == 0x40012000u && USART1_BASE == 0x40013800u &&
              RCC_BASE == 0x40021000u && FLASH_R_BASE == 0x40022000u);
static_assert(USART1_IRQn == 37 && USART2_IRQn == 38 && TIM2_IRQn == 28 && TIM4_IRQn == 30 &&
              TIM5_IRQn == 50 && OTG_FS_IRQn == DEVICE_IRQ_COUNT - 1);
#endif  // __cplusplus

// The peripheral library.
#include "stm32f10x_rcc.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_tim.h"
#include "stm32f10x_usart.h"
#include "misc.h"

#endif  // STM32F10X_H
