/*
 * Drives the general-purpose timers by direct register access and keeps no state of its own.
 * Set-up writes the time base and the channels; none of it starts the counter, which is left to
 * TIM_Cmd. The four channels share two helpers that take the register and the bit shifts, so the
 * per-channel functions hold only those numbers. Configuration is read, modified and written back
 * to keep neighbouring fields, whereas status flags are cleared by one plain write.
 */
#include "stm32f10x_tim.h"

extern "C" {

// Finds the timer's bit in the APB1 reset register and pulses it: setting the bit holds the timer
// in reset, clearing it releases the timer again.
void TIM_DeInit(TIM_TypeDef *TIMx) {
  uint32_t line = 0;
  if (TIMx == TIM2)
    line = RCC_APB1_TIM2;
  else if (TIMx == TIM3)
    line = RCC_APB1_TIM3;
  else if (TIMx == TIM4)
    line = RCC_APB1_TIM4;
  else if (TIMx == TIM5)
    line = RCC_APB1_TIM5;
  // Zero means the pointer is none of TIM2 to TIM5; the reset register then stays untouched.
  if (line == 0) return;
  RCC->APB1RSTR = RCC->APB1RSTR | line;
  RCC->APB1RSTR = RCC->APB1RSTR & ~line;
}

void TIM_TimeBaseInit(TIM_TypeDef *TIMx, TIM_TimeBaseInitTypeDef *init) {
  uint32_t cr1 = TIMx->CR1;
  // The old direction, alignment and clock division must go before the new bits are ORed in. The
  // counter enable and auto-reload preload bits are outside the mask and keep their state.
  cr1 = cr1 & ~(TIM_CR1_DIR | TIM_CR1_CMS | TIM_CR1_CKD);
  cr1 = cr1 | ((uint32_t)init->TIM_CounterMode | (uint32_t)init->TIM_ClockDivision);
  TIMx->CR1 = cr1;
  TIMx->ARR = init->TIM_Period;
  TIMx->PSC = init->TIM_Prescaler;
  // The prescaler is buffered; an update event loads it now.
  TIMx->EGR = TIM_EGR_UG;
}

void TIM_TimeBaseStructInit(TIM_TimeBaseInitTypeDef *init) {
  init->TIM_Period = 0xFFFF;
  init->TIM_Prescaler = 0;
  init->TIM_ClockDivision = TIM_CKD_DIV1;
  init->TIM_CounterMode = TIM_CounterMode_Up;
  init->TIM_RepetitionCounter = 0;
}

// Output-compare set-up of one channel. `shift` places the channel's mode field within its
// CCMR register (0 for channels 1 and 3, 8 for 2 and 4), `ccer_shift` its enable and
// polarity bits within CCER (4 per channel).
static void oc_init(TIM_TypeDef *TIMx, volatile uint32_t &ccmr, uint32_t shift,
                    uint32_t ccer_shift, volatile uint32_t &ccr, const TIM_OCInitTypeDef *oc) {
  // The channel is off while its mode changes.
  TIMx->CCER = TIMx->CCER & ~(TIM_CCER_CC1E << ccer_shift);

  uint32_t m = ccmr;
  m = m & ~((TIM_CCMR1_OC1M | TIM_CCMR1_CC1S) << shift);   // output mode, channel as output
  // Mode values are laid out for channel 1, so they are masked first and shifted afterwards:
  // TIM_OCMode_PWM1 (0x0060) on channel 2 becomes 0x6000. The channel's preload bit is not in the
  // cleared mask and survives.
  m = m | (((uint32_t)oc->TIM_OCMode & TIM_CCMR1_OC1M) << shift);
  ccmr = m;

  ccr = oc->TIM_Pulse;

  uint32_t e = TIMx->CCER;
  e = e & ~((TIM_CCER_CC1P | TIM_CCER_CC1E) << ccer_shift);
  // Low polarity (0x2) with the output enabled (0x1) on channel 3, shift 8, gives 0x300.
  e = e | ((((uint32_t)oc->TIM_OCPolarity & TIM_CCER_CC1P) |
        ((uint32_t)oc->TIM_OutputState & TIM_CCER_CC1E)) << ccer_shift);
  // Polarity and enable go in with one write, after the mode and compare value, so the output
  // comes on fully configured.
  TIMx->CCER = e;
}

void TIM_OC1Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *oc) {
  oc_init(TIMx, TIMx->CCMR1, 0, 0, TIMx->CCR1, oc);
}
void TIM_OC2Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *oc) {
  oc_init(TIMx, TIMx->CCMR1, 8, 4, TIMx->CCR2, oc);
}
void TIM_OC3Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *oc) {
  oc_init(TIMx, TIMx->CCMR2, 0, 8, TIMx->CCR3, oc);
}
void TIM_OC4Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *oc) {
  oc_init(TIMx, TIMx->CCMR2, 8, 12, TIMx->CCR4, oc);
}

void TIM_OCStructInit(TIM_OCInitTypeDef *oc) {
  oc->TIM_OCMode = TIM_OCMode_Timing;
  oc->TIM_OutputState = TIM_OutputState_Disable;
  oc->TIM_OutputNState = 0;
  oc->TIM_Pulse = 0;
  oc->TIM_OCPolarity = TIM_OCPolarity_High;
  oc->TIM_OCNPolarity = 0;
  oc->TIM_OCIdleState = 0;
  oc->TIM_OCNIdleState = 0;
}

// The enable value 0x0008 stays in place for channels 1 and 3 and moves to 0x0800 for channels 2
// and 4, which share those registers.
static void oc_preload(volatile uint32_t &ccmr, uint32_t shift, uint16_t preload) {
  ccmr = (ccmr & ~(TIM_CCMR1_OC1PE << shift)) | (((uint32_t)preload & TIM_CCMR1_OC1PE) << shift);
}

void TIM_OC1PreloadConfig(TIM_TypeDef *TIMx, uint16_t p) { oc_preload(TIMx->CCMR1, 0, p); }
void TIM_OC2PreloadConfig(TIM_TypeDef *TIMx, uint16_t p) { oc_preload(TIMx->CCMR1, 8, p); }
void TIM_OC3PreloadConfig(TIM_TypeDef *TIMx, uint16_t p) { oc_preload(TIMx->CCMR2, 0, p); }
void TIM_OC4PreloadConfig(TIM_TypeDef *TIMx, uint16_t p) { oc_preload(TIMx->CCMR2, 8, p); }

void TIM_ARRPreloadConfig(TIM_TypeDef *TIMx, FunctionalState NewState) {
  if (NewState != DISABLE)
    TIMx->CR1 = TIMx->CR1 | TIM_CR1_ARPE;
  else
    TIMx->CR1 = TIMx->CR1 & ~TIM_CR1_ARPE;
}

void TIM_PrescalerConfig(TIM_TypeDef *TIMx, uint16_t Prescaler, uint16_t TIM_PSCReloadMode) {
  TIMx->PSC = Prescaler;
  if (TIM_PSCReloadMode == TIM_PSCReloadMode_Immediate) TIMx->EGR = TIM_EGR_UG;
}

void TIM_Cmd(TIM_TypeDef *TIMx, FunctionalState NewState) {
  if (NewState != DISABLE)
    TIMx->CR1 = TIMx->CR1 | TIM_CR1_CEN;
  else
    TIMx->CR1 = TIMx->CR1 & ~TIM_CR1_CEN;
}

void TIM_ITConfig(TIM_TypeDef *TIMx, uint16_t TIM_IT, FunctionalState NewState) {
  if (NewState != DISABLE)
    TIMx->DIER = TIMx->DIER | TIM_IT;
  else
    TIMx->DIER = TIMx->DIER & ~(uint32_t)TIM_IT;
}

void TIM_GenerateEvent(TIM_TypeDef *TIMx, uint16_t TIM_EventSource) { TIMx->EGR = TIM_EventSource; }

FlagStatus TIM_GetFlagStatus(TIM_TypeDef *TIMx, uint16_t TIM_FLAG) {
  return (TIMx->SR & TIM_FLAG) != 0 ? SET : RESET;
}

// Status flags are cleared by writing 0; writing 1 leaves a flag as it is, so one write
// clears exactly the named flags, with no read-modify-write race against the hardware.
void TIM_ClearFlag(TIM_TypeDef *TIMx, uint16_t TIM_FLAG) { TIMx->SR = (uint16_t)~TIM_FLAG; }

ITStatus TIM_GetITStatus(TIM_TypeDef *TIMx, uint16_t TIM_IT) {
  return ((TIMx->SR & TIM_IT) != 0 && (TIMx->DIER & TIM_IT) != 0) ? SET : RESET;
}

void TIM_ClearITPendingBit(TIM_TypeDef *TIMx, uint16_t TIM_IT) { TIMx->SR = (uint16_t)~TIM_IT; }

void TIM_SetCounter(TIM_TypeDef *TIMx, uint16_t Counter) { TIMx->CNT = Counter; }
void TIM_SetAutoreload(TIM_TypeDef *TIMx, uint16_t Autoreload) { TIMx->ARR = Autoreload; }
void TIM_SetCompare1(TIM_TypeDef *TIMx, uint16_t v) { TIMx->CCR1 = v; }
void TIM_SetCompare2(TIM_TypeDef *TIMx, uint16_t v) { TIMx->CCR2 = v; }
void TIM_SetCompare3(TIM_TypeDef *TIMx, uint16_t v) { TIMx->CCR3 = v; }
void TIM_SetCompare4(TIM_TypeDef *TIMx, uint16_t v) { TIMx->CCR4 = v; }
uint16_t TIM_GetCounter(TIM_TypeDef *TIMx) { return (uint16_t)TIMx->CNT; }
// Returns the value held in the buffered prescaler register; until the next update event the
// counter may still be dividing by the previous one.
uint16_t TIM_GetPrescaler(TIM_TypeDef *TIMx) { return (uint16_t)TIMx->PSC; }

}  // extern "C"
