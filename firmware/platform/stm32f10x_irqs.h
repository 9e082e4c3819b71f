// The interrupt lines of the STM32F10x connectivity line, in vector order (vector
// 16 + n is IRQn n), as the reference manual's vector table lists them: IRQ(name, n) for a
// line, RESERVED(n) for a position the line leaves unused. The interrupt numbers
// (stm32f10x.h), the weak handlers and the vector table (the start-up code) are all made
// from this one list.
#ifndef STM32F10X_IRQS_H
#define STM32F10X_IRQS_H

#define STM32F10X_CL_IRQS(IRQ, RESERVED) \
  IRQ(WWDG, 0) \
  IRQ(PVD, 1) \
  IRQ(TAMPER, 2) \
  IRQ(RTC, 3) \
  IRQ(FLASH, 4) \
  IRQ(RCC, 5) \
  IRQ(EXTI0, 6) \
  IRQ(EXTI1, 7) \
  IRQ(EXTI2, 8) \
  IRQ(EXTI3, 9) \
  IRQ(EXTI4, 10) \
  IRQ(DMA1_Channel1, 11) \
  IRQ(DMA1_Channel2, 12) \
  IRQ(DMA1_Channel3, 13) \
  IRQ(DMA1_Channel4, 14) \
  IRQ(DMA1_Channel5, 15) \
  IRQ(DMA1_Channel6, 16) \
  IRQ(DMA1_Channel7, 17) \
  IRQ(ADC1_2, 18) \
  IRQ(CAN1_TX, 19) \
  IRQ(CAN1_RX0, 20) \
  IRQ(CAN1_RX1, 21) \
  IRQ(CAN1_SCE, 22) \
  IRQ(EXTI9_5, 23) \
  IRQ(TIM1_BRK, 24) \
  IRQ(TIM1_UP, 25) \
  IRQ(TIM1_TRG_COM, 26) \
  IRQ(TIM1_CC, 27) \
  IRQ(TIM2, 28) \
  IRQ(TIM3, 29) \
  IRQ(TIM4, 30) \
  IRQ(I2C1_EV, 31) \
  IRQ(I2C1_ER, 32) \
  IRQ(I2C2_EV, 33) \
  IRQ(I2C2_ER, 34) \
  IRQ(SPI1, 35) \
  IRQ(SPI2, 36) \
  IRQ(USART1, 37) \
  IRQ(USART2, 38) \
  IRQ(USART3, 39) \
  IRQ(EXTI15_10, 40) \
  IRQ(RTCAlarm, 41) \
  IRQ(OTG_FS_WKUP, 42) \
  RESERVED(43) \
  RESERVED(44) \
  RESERVED(45) \
  RESERVED(46) \
  RESERVED(47) \
  RESERVED(48) \
  RESERVED(49) \
  IRQ(TIM5, 50) \
  IRQ(SPI3, 51) \
  IRQ(UART4, 52) \
  IRQ(UART5, 53) \
  IRQ(TIM6, 54) \
  IRQ(TIM7, 55) \
  IRQ(DMA2_Channel1, 56) \
  IRQ(DMA2_Channel2, 57) \
  IRQ(DMA2_Channel3, 58) \
  IRQ(DMA2_Channel4, 59) \
  IRQ(DMA2_Channel5, 60) \
  IRQ(ETH, 61) \
  IRQ(ETH_WKUP, 62) \
  IRQ(CAN2_TX, 63) \
  IRQ(CAN2_RX0, 64) \
  IRQ(CAN2_RX1, 65) \
  IRQ(CAN2_SCE, 66) \
  IRQ(OTG_FS, 67)

#define DEVICE_IRQ_COUNT 68

#endif
