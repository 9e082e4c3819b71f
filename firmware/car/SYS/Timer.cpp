#include "Timer.h"

static void Priority_Init(u8 irq, u8 preemption, u8 sub)
{
  NVIC_InitTypeDef nvic;
  nvic.NVIC_IRQChannel = irq;
  nvic.NVIC_IRQChannelPreemptionPriority = preemption;
  nvic.NVIC_IRQChannelSubPriority = sub;
  nvic.NVIC_IRQChannelCmd = ENABLE;
  NVIC_Init(&nvic);
}

// 72 MHz / 400: an update every 50/9 us, 180 kHz; 3600 ticks make the 20 ms servo frame.
void TIM2_PWM_Init(void)
{
  TIM_TimeBaseInitTypeDef tb{};

  RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, ENABLE);
  TIM_DeInit(TIM2);
  tb.TIM_Prescaler = 0;
  tb.TIM_CounterMode = TIM_CounterMode_Up;
  tb.TIM_Period = 399;
  tb.TIM_ClockDivision = TIM_CKD_DIV1;
  TIM_TimeBaseInit(TIM2, &tb);
  TIM_ClearFlag(TIM2, TIM_FLAG_Update);
  TIM_ITConfig(TIM2, TIM_IT_Update, ENABLE);
  TIM_Cmd(TIM2, ENABLE);
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
  Priority_Init(TIM2_IRQn, 0, 2);
}

// 10 us per count, overflow after 5001 counts (50.01 ms): the echo time-out. The counter
// runs only during a measurement. The update flag left by the set-up is not cleared, so the
// first interrupt marks the first measurement as timed out.
void TIM4_Init(void)
{
  TIM_TimeBaseInitTypeDef tb{};

  RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM4, ENABLE);
  TIM_DeInit(TIM4);
  tb.TIM_Prescaler = 0;
  tb.TIM_CounterMode = TIM_CounterMode_Up;
  tb.TIM_Period = 5000;
  tb.TIM_ClockDivision = TIM_CKD_DIV1;
  TIM_TimeBaseInit(TIM4, &tb);
  TIM_PrescalerConfig(TIM4, 719, TIM_PSCReloadMode_Immediate);
  TIM_ARRPreloadConfig(TIM4, DISABLE);
  TIM_ITConfig(TIM4, TIM_IT_Update, ENABLE);
  TIM_Cmd(TIM4, DISABLE);
  NVIC_PriorityGroupConfig(NVIC_PriorityGroup_1);
  Priority_Init(TIM4_IRQn, 1, 3);
}

void TIM5_GPIO_Config(void)
{
  GPIO_InitTypeDef init;

  RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM5, ENABLE);
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA, ENABLE);
  init.GPIO_Pin = GPIO_Pin_0 | GPIO_Pin_1;
  init.GPIO_Speed = GPIO_Speed_50MHz;
  init.GPIO_Mode = GPIO_Mode_AF_PP;
  GPIO_Init(GPIOA, &init);
}

// PWM mode 1, active high: the enable pin is high for (speed - 1) us of each period.
static void PWM_Channel_Init(TIM_OCInitTypeDef *oc, u16 speed)
{
  oc->TIM_OCMode = TIM_OCMode_PWM1;
  oc->TIM_OutputState = TIM_OutputState_Enable;
  oc->TIM_Pulse = (u16)(speed - 1);
  oc->TIM_OCPolarity = TIM_OCPolarity_High;
}

// 1 MHz counter, 1000 counts: 1 kHz PWM on PA0 (channel 1) and PA1 (channel 2). Compare
// preload makes a new speed take effect at the next period, never inside one.
void TIM5_Mode_Config(void)
{
  TIM_TimeBaseInitTypeDef tb{};
  TIM_OCInitTypeDef oc{};

  tb.TIM_Prescaler = 71;
  tb.TIM_CounterMode = TIM_CounterMode_Up;
  tb.TIM_Period = 999;
  tb.TIM_ClockDivision = TIM_CKD_DIV1;
  TIM_TimeBaseInit(TIM5, &tb);

  PWM_Channel_Init(&oc, speed_left);
  TIM_OC1Init(TIM5, &oc);
  TIM_OC1PreloadConfig(TIM5, TIM_OCPreload_Enable);

  PWM_Channel_Init(&oc, speed_right);
  TIM_OC2Init(TIM5, &oc);
  TIM_OC2PreloadConfig(TIM5, TIM_OCPreload_Enable);

  TIM_Cmd(TIM5, ENABLE);
}

void TIM5_PWM_Init(void)
{
  TIM5_GPIO_Config();
  TIM5_Mode_Config();
}

void Set_Left_Speed(u16 Speed_Left)
{
  TIM_OCInitTypeDef oc{};
  PWM_Channel_Init(&oc, Speed_Left);
  TIM_OC1Init(TIM5, &oc);
  TIM_OC1PreloadConfig(TIM5, TIM_OCPreload_Enable);
}

void Set_Right_Speed(u16 Speed_Right)
{
  TIM_OCInitTypeDef oc{};
  PWM_Channel_Init(&oc, Speed_Right);
  TIM_OC2Init(TIM5, &oc);
  TIM_OC2PreloadConfig(TIM5, TIM_OCPreload_Enable);
}
