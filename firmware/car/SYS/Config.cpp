#include "Config.h"

static void Pins_Init(GPIO_TypeDef *port, u16 pins, GPIOMode_TypeDef mode)
{
  GPIO_InitTypeDef init;
  init.GPIO_Pin = pins;
  init.GPIO_Speed = GPIO_Speed_50MHz;
  init.GPIO_Mode = mode;
  GPIO_Init(port, &init);
}

// Ultrasonic module: PC4 trigger (low at rest), PC5 echo.
void Wave_GPIO_Config(void)
{
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC, ENABLE);
  Pins_Init(GPIOC, GPIO_Pin_5, GPIO_Mode_IN_FLOATING);
  Pins_Init(GPIOC, GPIO_Pin_4, GPIO_Mode_Out_PP);
  GPIO_ResetBits(GPIOC, GPIO_Pin_4);
}

// Infrared obstacle (PC1) and line (PC2, PC3) sensors. Clearing the latch after the pulled
// input mode selects the pull-down, so an unconnected sensor reads 0.
void Infrared_GPIO_Config(void)
{
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC, ENABLE);
  Pins_Init(GPIOC, GPIO_Pin_1 | GPIO_Pin_2 | GPIO_Pin_3, GPIO_Mode_IPU);
  GPIO_ResetBits(GPIOC, GPIO_Pin_1 | GPIO_Pin_2 | GPIO_Pin_3);
}

// Motor direction pins, driven low: both motors start stopped.
void DIANJI_GPIO_Config(void)
{
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC, ENABLE);
  Pins_Init(GPIOC, GPIO_Pin_6 | GPIO_Pin_7 | GPIO_Pin_8 | GPIO_Pin_9, GPIO_Mode_Out_PP);
  GPIO_ResetBits(GPIOC, GPIO_Pin_6 | GPIO_Pin_7 | GPIO_Pin_8 | GPIO_Pin_9);
}

// Track sensors PC10, PC11, pulled down like the infrared ones.
void Fllow_GPIO_Config(void)
{
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC, ENABLE);
  Pins_Init(GPIOC, GPIO_Pin_10 | GPIO_Pin_11, GPIO_Mode_IPU);
  GPIO_ResetBits(GPIOC, GPIO_Pin_10 | GPIO_Pin_11);
}

// Servo outputs. No level is written: they are low from reset until the first pulse.
void TIM2_Servo_GPIO_Config(void)
{
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
  Pins_Init(GPIOB, GPIO_Pin_0 | GPIO_Pin_1, GPIO_Mode_Out_PP);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA, ENABLE);
  Pins_Init(GPIOA, GPIO_Pin_2 | GPIO_Pin_3 | GPIO_Pin_6 | GPIO_Pin_7, GPIO_Mode_Out_PP);
}

#if !CAR_BUFFERED
// This build has no temperature sensor on PC0, so PC0 is the light output, off at start.
void Light_GPIO_Config(void)
{
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOC, ENABLE);
  Pins_Init(GPIOC, GPIO_Pin_0, GPIO_Mode_Out_PP);
  GPIO_ResetBits(GPIOC, GPIO_Pin_0);
}
#endif

void GPIO_ALL_Config(void)
{
  Wave_GPIO_Config();
  Infrared_GPIO_Config();
  DIANJI_GPIO_Config();
  Fllow_GPIO_Config();
  TIM2_Servo_GPIO_Config();
#if !CAR_BUFFERED
  Light_GPIO_Config();
#endif
}
