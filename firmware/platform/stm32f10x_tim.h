// General-purpose timers TIM2 to TIM5: time base, output compare / PWM, interrupts.
#ifndef STM32F10X_TIM_H
#define STM32F10X_TIM_H

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint16_t TIM_Prescaler;          // counter clock = timer clock / (TIM_Prescaler + 1)
  uint16_t TIM_CounterMode;        // TIM_CounterMode_x
  uint16_t TIM_Period;             // auto-reload value
  uint16_t TIM_ClockDivision;      // TIM_CKD_DIVx (input filter sampling clock)
  uint8_t TIM_RepetitionCounter;   // advanced timers only; unused here
} TIM_TimeBaseInitTypeDef;

typedef struct {
  uint16_t TIM_OCMode;             // TIM_OCMode_x
  uint16_t TIM_OutputState;        // TIM_OutputState_x
  uint16_t TIM_OutputNState;       // advanced timers only; unused here
  uint16_t TIM_Pulse;              // compare value
  uint16_t TIM_OCPolarity;         // TIM_OCPolarity_x
  uint16_t TIM_OCNPolarity;        // advanced timers only; unused here
  uint16_t TIM_OCIdleState;        // advanced timers only; unused here
  uint16_t TIM_OCNIdleState;       // advanced timers only; unused here
} TIM_OCInitTypeDef;

#define TIM_CounterMode_Up              ((uint16_t)0x0000)
#define TIM_CounterMode_Down            ((uint16_t)0x0010)
#define TIM_CounterMode_CenterAligned1  ((uint16_t)0x0020)
#define TIM_CounterMode_CenterAligned2  ((uint16_t)0x0040)
#define TIM_CounterMode_CenterAligned3  ((uint16_t)0x0060)

#define TIM_CKD_DIV1                    ((uint16_t)0x0000)
#define TIM_CKD_DIV2                    ((uint16_t)0x0100)
#define TIM_CKD_DIV4                    ((uint16_t)0x0200)

#define TIM_OCMode_Timing               ((uint16_t)0x0000)
#define TIM_OCMode_Active               ((uint16_t)0x0010)
#define TIM_OCMode_Inactive             ((uint16_t)0x0020)
#define TIM_OCMode_Toggle               ((uint16_t)0x0030)
#define TIM_OCMode_PWM1                 ((uint16_t)0x0060)
#define TIM_OCMode_PWM2                 ((uint16_t)0x0070)

#define TIM_OutputState_Disable         ((uint16_t)0x0000)
#define TIM_OutputState_Enable          ((uint16_t)0x0001)

#define TIM_OCPolarity_High             ((uint16_t)0x0000)
#define TIM_OCPolarity_Low              ((uint16_t)0x0002)

#define TIM_OCPreload_Enable            ((uint16_t)0x0008)
#define TIM_OCPreload_Disable           ((uint16_t)0x0000)

// Interrupt sources (TIMx_DIER) and their flags (TIMx_SR) share the bit positions.
#define TIM_IT_Update                   ((uint16_t)0x0001)
#define TIM_IT_CC1                      ((uint16_t)0x0002)
#define TIM_IT_CC2                      ((uint16_t)0x0004)
#define TIM_IT_CC3                      ((uint16_t)0x0008)
#define TIM_IT_CC4                      ((uint16_t)0x0010)
#define TIM_IT_Trigger                  ((uint16_t)0x0040)

#define TIM_FLAG_Update                 ((uint16_t)0x0001)
#define TIM_FLAG_CC1                    ((uint16_t)0x0002)
#define TIM_FLAG_CC2                    ((uint16_t)0x0004)
#define TIM_FLAG_CC3                    ((uint16_t)0x0008)
#define TIM_FLAG_CC4                    ((uint16_t)0x0010)
#define TIM_FLAG_Trigger                ((uint16_t)0x0040)
#define TIM_FLAG_CC1OF                  ((uint16_t)0x0200)
#define TIM_FLAG_CC2OF                  ((uint16_t)0x0400)
#define TIM_FLAG_CC3OF                  ((uint16_t)0x0800)
#define TIM_FLAG_CC4OF                  ((uint16_t)0x1000)

#define TIM_PSCReloadMode_Update        ((uint16_t)0x0000)
#define TIM_PSCReloadMode_Immediate     ((uint16_t)0x0001)

// Resets the timer through its RCC reset line: every register back to its reset value.
void TIM_DeInit(TIM_TypeDef *TIMx);
// Counter mode, clock division, period and prescaler; then an update event loads the
// prescaler at once, which leaves the update flag set.
void TIM_TimeBaseInit(TIM_TypeDef *TIMx, TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct);
void TIM_TimeBaseStructInit(TIM_TimeBaseInitTypeDef *TIM_TimeBaseInitStruct);
void TIM_OC1Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *TIM_OCInitStruct);
void TIM_OC2Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *TIM_OCInitStruct);
void TIM_OC3Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *TIM_OCInitStruct);
void TIM_OC4Init(TIM_TypeDef *TIMx, TIM_OCInitTypeDef *TIM_OCInitStruct);
void TIM_OCStructInit(TIM_OCInitTypeDef *TIM_OCInitStruct);
void TIM_OC1PreloadConfig(TIM_TypeDef *TIMx, uint16_t TIM_OCPreload);
void TIM_OC2PreloadConfig(TIM_TypeDef *TIMx, uint16_t TIM_OCPreload);
void TIM_OC3PreloadConfig(TIM_TypeDef *TIMx, uint16_t TIM_OCPreload);
void TIM_OC4PreloadConfig(TIM_TypeDef *TIMx, uint16_t TIM_OCPreload);
void TIM_ARRPreloadConfig(TIM_TypeDef *TIMx, FunctionalState NewState);
// New prescaler; with TIM_PSCReloadMode_Immediate an update event loads it at once
// (and sets the update flag), otherwise it takes effect at the next update.
void TIM_PrescalerConfig(TIM_TypeDef *TIMx, uint16_t Prescaler, uint16_t TIM_PSCReloadMode);
void TIM_Cmd(TIM_TypeDef *TIMx, FunctionalState NewState);
void TIM_ITConfig(TIM_TypeDef *TIMx, uint16_t TIM_IT, FunctionalState NewState);
void TIM_GenerateEvent(TIM_TypeDef *TIMx, uint16_t TIM_EventSource);
FlagStatus TIM_GetFlagStatus(TIM_TypeDef *TIMx, uint16_t TIM_FLAG);
void TIM_ClearFlag(TIM_TypeDef *TIMx, uint16_t TIM_FLAG);
// SET only if the interrupt's flag and its enable are both set.
ITStatus TIM_GetITStatus(TIM_TypeDef *TIMx, uint16_t TIM_IT);
void TIM_ClearITPendingBit(TIM_TypeDef *TIMx, uint16_t TIM_IT);
void TIM_SetCounter(TIM_TypeDef *TIMx, uint16_t Counter);
void TIM_SetAutoreload(TIM_TypeDef *TIMx, uint16_t Autoreload);
void TIM_SetCompare1(TIM_TypeDef *TIMx, uint16_t Compare1);
void TIM_SetCompare2(TIM_TypeDef *TIMx, uint16_t Compare2);
void TIM_SetCompare3(TIM_TypeDef *TIMx, uint16_t Compare3);
void TIM_SetCompare4(TIM_TypeDef *TIMx, uint16_t Compare4);
uint16_t TIM_GetCounter(TIM_TypeDef *TIMx);
uint16_t TIM_GetPrescaler(TIM_TypeDef *TIMx);

#ifdef __cplusplus
}
#endif

#endif  // STM32F10X_TIM_H
