// Reset and clock control: peripheral clock enables and resets, bus frequencies.
#ifndef STM32F10X_RCC_H
#define STM32F10X_RCC_H

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t SYSCLK_Frequency;
  uint32_t HCLK_Frequency;
  uint32_t PCLK1_Frequency;
  uint32_t PCLK2_Frequency;
  uint32_t ADCCLK_Frequency;
} RCC_ClocksTypeDef;

// AHB peripherals (RCC_AHBENR).
#define RCC_AHBPeriph_DMA1        0x00000001u
#define RCC_AHBPeriph_DMA2        0x00000002u
#define RCC_AHBPeriph_SRAM        0x00000004u
#define RCC_AHBPeriph_FLITF       0x00000010u
#define RCC_AHBPeriph_CRC         0x00000040u
#define RCC_AHBPeriph_OTG_FS      0x00001000u
#define RCC_AHBPeriph_ETH_MAC     0x00004000u
#define RCC_AHBPeriph_ETH_MAC_Tx  0x00008000u
#define RCC_AHBPeriph_ETH_MAC_Rx  0x00010000u

// APB2 peripherals (RCC_APB2ENR / RCC_APB2RSTR).
#define RCC_APB2Periph_AFIO       0x00000001u
#define RCC_APB2Periph_GPIOA      0x00000004u
#define RCC_APB2Periph_GPIOB      0x00000008u
#define RCC_APB2Periph_GPIOC      0x00000010u
#define RCC_APB2Periph_GPIOD      0x00000020u
#define RCC_APB2Periph_GPIOE      0x00000040u
#define RCC_APB2Periph_ADC1       0x00000200u
#define RCC_APB2Periph_ADC2       0x00000400u
#define RCC_APB2Periph_TIM1       0x00000800u
#define RCC_APB2Periph_SPI1       0x00001000u
#define RCC_APB2Periph_USART1     0x00004000u

// APB1 peripherals (RCC_APB1ENR / RCC_APB1RSTR).
#define RCC_APB1Periph_TIM2       0x00000001u
#define RCC_APB1Periph_TIM3       0x00000002u
#define RCC_APB1Periph_TIM4       0x00000004u
#define RCC_APB1Periph_TIM5       0x00000008u
#define RCC_APB1Periph_TIM6       0x00000010u
#define RCC_APB1Periph_TIM7       0x00000020u
#define RCC_APB1Periph_WWDG       0x00000800u
#define RCC_APB1Periph_SPI2       0x00004000u
#define RCC_APB1Periph_SPI3       0x00008000u
#define RCC_APB1Periph_USART2     0x00020000u
#define RCC_APB1Periph_USART3     0x00040000u
#define RCC_APB1Periph_UART4      0x00080000u
#define RCC_APB1Periph_UART5      0x00100000u
#define RCC_APB1Periph_I2C1       0x00200000u
#define RCC_APB1Periph_I2C2       0x00400000u
#define RCC_APB1Periph_CAN1       0x02000000u
#define RCC_APB1Periph_CAN2       0x04000000u
#define RCC_APB1Periph_BKP        0x08000000u
#define RCC_APB1Periph_PWR        0x10000000u
#define RCC_APB1Periph_DAC        0x20000000u

// Enable (ENABLE) or stop (DISABLE) the clocks of the peripherals in the mask; the clocks
// of all other peripherals are left as they are.
void RCC_AHBPeriphClockCmd(uint32_t RCC_AHBPeriph, FunctionalState NewState);
void RCC_APB2PeriphClockCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphClockCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);

// Hold (ENABLE) or release (DISABLE) the peripherals in the mask in reset.
void RCC_APB2PeriphResetCmd(uint32_t RCC_APB2Periph, FunctionalState NewState);
void RCC_APB1PeriphResetCmd(uint32_t RCC_APB1Periph, FunctionalState NewState);

// The frequencies the clock tree runs at now, computed from the RCC registers.
void RCC_GetClocksFreq(RCC_ClocksTypeDef *RCC_Clocks);

#ifdef __cplusplus
}
#endif

#endif  // STM32F10X_RCC_H
