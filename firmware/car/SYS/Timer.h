// Timers: TIM2 servo tick, TIM4 ultrasonic timing, TIM5 motor PWM and the speed setters.
#ifndef CAR_TIMER_H
#define CAR_TIMER_H

#include "Include.h"

#ifdef __cplusplus
extern "C" {
#endif

void TIM2_PWM_Init(void);
void TIM4_Init(void);
void TIM5_GPIO_Config(void);
void TIM5_Mode_Config(void);
void TIM5_PWM_Init(void);
// Speed as compare value plus one; they do not write speed_left / speed_right.
void Set_Left_Speed(u16 Speed_Left);
void Set_Right_Speed(u16 Speed_Right);

#ifdef __cplusplus
}
#endif

#endif  // CAR_TIMER_H
