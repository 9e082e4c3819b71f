// Compile-time cross-checks of the library's constants against the register bits they stand
// for. Nothing here generates code; a mismatch stops the build.
#include "stm32f10x.h"

namespace {

// A USART interrupt code names its enable bit (register in bits 7:5, position in 4:0) and
// its flag (position in bits 15:8).
constexpr uint32_t it_enable_bit(uint16_t it) { return 1u << (it & 0x1Fu); }
constexpr uint32_t it_register(uint16_t it) { return (it >> 5) & 7u; }
constexpr uint32_t it_flag(uint16_t it) { return 1u << (it >> 8); }

static_assert(USART_IT_RXNE == 0x0525 && it_register(USART_IT_RXNE) == 1 &&
              it_enable_bit(USART_IT_RXNE) == USART_CR1_RXNEIE &&
              it_flag(USART_IT_RXNE) == USART_SR_RXNE && USART_FLAG_RXNE == USART_SR_RXNE);
static_assert(it_register(USART_IT_TXE) == 1 && it_enable_bit(USART_IT_TXE) == USART_CR1_TXEIE &&
              it_flag(USART_IT_TXE) == USART_SR_TXE);
static_assert(it_register(USART_IT_TC) == 1 && it_enable_bit(USART_IT_TC) == USART_CR1_TCIE &&
              it_flag(USART_IT_TC) == USART_SR_TC && USART_FLAG_TC == 0x0040);
static_assert(it_register(USART_IT_IDLE) == 1 && it_enable_bit(USART_IT_IDLE) == USART_CR1_IDLEIE);
static_assert(it_register(USART_IT_PE) == 1 && it_enable_bit(USART_IT_PE) == USART_CR1_PEIE &&
              it_flag(USART_IT_PE) == USART_SR_PE);
static_assert(it_register(USART_IT_LBD) == 2 && it_enable_bit(USART_IT_LBD) == 0x0040 &&
              it_flag(USART_IT_LBD) == USART_SR_LBD && USART_FLAG_LBD == USART_SR_LBD);
static_assert(it_register(USART_IT_CTS) == 3 && it_enable_bit(USART_IT_CTS) == 0x0400 &&
              it_flag(USART_IT_CTS) == USART_SR_CTS);
static_assert(USART_FLAG_ORE == USART_SR_ORE && USART_FLAG_TXE == USART_SR_TXE);

// Frame format fields land in their CR1 / CR2 / CR3 bits.
static_assert(USART_WordLength_9b == USART_CR1_M && USART_Parity_Even == USART_CR1_PCE &&
              USART_Parity_Odd == (USART_CR1_PCE | USART_CR1_PS));
static_assert(USART_Mode_Rx == USART_CR1_RE && USART_Mode_Tx == USART_CR1_TE);
static_assert(USART_StopBits_2 == 0x2000 && (USART_StopBits_1_5 & ~USART_CR2_STOP) == 0);
static_assert(USART_HardwareFlowControl_RTS_CTS == (USART_CR3_RTSE | USART_CR3_CTSE));

// GPIO mode codes: CNF in bits 3:2, output flag in bit 4.
constexpr uint32_t cnf(GPIOMode_TypeDef m) { return (uint32_t(m) >> 2) & 3u; }
constexpr bool output(GPIOMode_TypeDef m) { return (uint32_t(m) & 0x10u) != 0; }
static_assert(GPIO_Mode_AIN == 0x00 && cnf(GPIO_Mode_AIN) == 0 && !output(GPIO_Mode_AIN));
static_assert(GPIO_Mode_IN_FLOATING == 0x04 && cnf(GPIO_Mode_IN_FLOATING) == 1);
static_assert(GPIO_Mode_IPD == 0x28 && GPIO_Mode_IPU == 0x48 && cnf(GPIO_Mode_IPU) == 2 &&
              cnf(GPIO_Mode_IPD) == 2 && !output(GPIO_Mode_IPU));
static_assert(GPIO_Mode_Out_PP == 0x10 && output(GPIO_Mode_Out_PP) && cnf(GPIO_Mode_Out_PP) == 0);
static_assert(GPIO_Mode_Out_OD == 0x14 && output(GPIO_Mode_Out_OD) && cnf(GPIO_Mode_Out_OD) == 1);
static_assert(GPIO_Mode_AF_PP == 0x18 && output(GPIO_Mode_AF_PP) && cnf(GPIO_Mode_AF_PP) == 2);
static_assert(GPIO_Mode_AF_OD == 0x1C && output(GPIO_Mode_AF_OD) && cnf(GPIO_Mode_AF_OD) == 3);
static_assert(GPIO_Speed_10MHz == 1 && GPIO_Speed_2MHz == 2 && GPIO_Speed_50MHz == 3);
static_assert(GPIO_Pin_6 == 0x0040 && GPIO_Pin_7 == 0x0080 && (GPIO_Pin_6 | GPIO_Pin_7) == 0x00C0);

// Clock enables at their RCC_APB2ENR / RCC_APB1ENR bit positions.
static_assert(RCC_APB2Periph_AFIO == 1u << 0 && RCC_APB2Periph_GPIOA == 1u << 2 &&
              RCC_APB2Periph_GPIOB == 1u << 3 && RCC_APB2Periph_GPIOC == 1u << 4 &&
              RCC_APB2Periph_GPIOE == 1u << 6 && RCC_APB2Periph_USART1 == 1u << 14);
static_assert(RCC_APB1Periph_TIM2 == 1u << 0 && RCC_APB1Periph_TIM4 == 1u << 2 &&
              RCC_APB1Periph_TIM5 == 1u << 3 && RCC_APB1Periph_USART2 == 0x00020000u);
static_assert(RCC_APB1Periph_TIM2 == RCC_APB1_TIM2 && RCC_APB1Periph_TIM5 == RCC_APB1_TIM5);

// Timer constants and their register bits.
static_assert(TIM_IT_Update == TIM_DIER_UIE && TIM_FLAG_Update == TIM_SR_UIF);
static_assert(TIM_PSCReloadMode_Immediate == TIM_EGR_UG);
static_assert(TIM_CounterMode_Down == TIM_CR1_DIR && TIM_CounterMode_CenterAligned3 == TIM_CR1_CMS);
static_assert(TIM_CKD_DIV4 == 0x0200 && (TIM_CKD_DIV4 & ~TIM_CR1_CKD) == 0);
static_assert(TIM_OCMode_PWM1 == (6u << 4) && (TIM_OCMode_PWM2 & ~TIM_CCMR1_OC1M) == 0);
static_assert(TIM_OCPreload_Enable == TIM_CCMR1_OC1PE && TIM_OCPolarity_Low == TIM_CCER_CC1P &&
              TIM_OutputState_Enable == TIM_CCER_CC1E);

// Priority grouping values are AIRCR.PRIGROUP fields.
static_assert(NVIC_PriorityGroup_1 == 0x600 && (NVIC_PriorityGroup_0 & ~SCB_AIRCR_PRIGROUP_Msk) == 0);
static_assert(nvic_priority_byte(SCB_AIRCR_VECTKEY | NVIC_PriorityGroup_1, 1, 3) == 0xB0);

// The board's clock configuration computes to the documented frequencies.
constexpr uint32_t kCfgr72 = RCC_CFGR_SWS_PLL | RCC_CFGR_SW_PLL | RCC_CFGR_PLLSRC_PREDIV1 |
                             RCC_CFGR_PLLMULL9 | RCC_CFGR_PPRE1_DIV2;
constexpr uint32_t kCfgr2_72 = RCC_CFGR2_PREDIV2_DIV2 | RCC_CFGR2_PLL2MUL10 |
                               RCC_CFGR2_PREDIV1SRC_PLL2 | RCC_CFGR2_PREDIV1_DIV5;
static_assert(rcc_sysclk(kCfgr72, kCfgr2_72, HSE_VALUE, HSI_VALUE) == 72000000u);
static_assert(rcc_pclk1(kCfgr72, kCfgr2_72, HSE_VALUE, HSI_VALUE) == 36000000u);
static_assert(rcc_pclk2(kCfgr72, kCfgr2_72, HSE_VALUE, HSI_VALUE) == 72000000u);

// Basic types and states.
static_assert(sizeof(u8) == 1 && sizeof(u16) == 2 && sizeof(u32) == 4 && sizeof(vu32) == 4);
static_assert(DISABLE == 0 && ENABLE == 1 && RESET == 0 && SET == 1 && Bit_RESET == 0 &&
              Bit_SET == 1);

}  // namespace
