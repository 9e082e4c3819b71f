// Pin set-up of the car and the pin macros of its board actions.
#ifndef CAR_CONFIG_H
#define CAR_CONFIG_H

#include "Include.h"

// Motor driver direction inputs: motor A on PC6/PC7, motor B on PC8/PC9.
#define DIANJI_A_CON1_HIGH GPIO_SetBits(GPIOC, GPIO_Pin_6)
#define DIANJI_A_CON1_LOW  GPIO_ResetBits(GPIOC, GPIO_Pin_6)
#define DIANJI_A_CON2_HIGH GPIO_SetBits(GPIOC, GPIO_Pin_7)
#define DIANJI_A_CON2_LOW  GPIO_ResetBits(GPIOC, GPIO_Pin_7)
#define DIANJI_B_CON1_HIGH GPIO_SetBits(GPIOC, GPIO_Pin_8)
#define DIANJI_B_CON1_LOW  GPIO_ResetBits(GPIOC, GPIO_Pin_8)
#define DIANJI_B_CON2_HIGH GPIO_SetBits(GPIOC, GPIO_Pin_9)
#define DIANJI_B_CON2_LOW  GPIO_ResetBits(GPIOC, GPIO_Pin_9)

// Servo outputs; servo n is Angle entry n - 1. Servos 5 and 6 have no pin.
#define Servo1_High GPIO_SetBits(GPIOA, GPIO_Pin_7)
#define Servo1_Low  GPIO_ResetBits(GPIOA, GPIO_Pin_7)
#define Servo2_High GPIO_SetBits(GPIOB, GPIO_Pin_0)
#define Servo2_Low  GPIO_ResetBits(GPIOB, GPIO_Pin_0)
#define Servo3_High GPIO_SetBits(GPIOB, GPIO_Pin_1)
#define Servo3_Low  GPIO_ResetBits(GPIOB, GPIO_Pin_1)
#define Servo4_High GPIO_SetBits(GPIOA, GPIO_Pin_6)
#define Servo4_Low  GPIO_ResetBits(GPIOA, GPIO_Pin_6)
#define Servo7_High GPIO_SetBits(GPIOA, GPIO_Pin_2)
#define Servo7_Low  GPIO_ResetBits(GPIOA, GPIO_Pin_2)
#define Servo8_High GPIO_SetBits(GPIOA, GPIO_Pin_3)
#define Servo8_Low  GPIO_ResetBits(GPIOA, GPIO_Pin_3)

// Light on PC0 (also the temperature sensor's data line in the buffered build). Only the
// output latch changes; it reaches the pin while PC0 is an output.
#define Open_Light  GPIO_SetBits(GPIOC, GPIO_Pin_0)
#define Closs_Light GPIO_ResetBits(GPIOC, GPIO_Pin_0)

#ifdef __cplusplus
extern "C" {
#endif

void GPIO_ALL_Config(void);
void Wave_GPIO_Config(void);
void Infrared_GPIO_Config(void);
void DIANJI_GPIO_Config(void);
void Fllow_GPIO_Config(void);
void TIM2_Servo_GPIO_Config(void);
#if !CAR_BUFFERED
void Light_GPIO_Config(void);
#endif

#ifdef __cplusplus
}
#endif

#endif  // CAR_CONFIG_H
