#include "ChaoShengBo.h"
#include "SysTick.h"
#include <math.h>

static inline bool Echo_High(void) { return (GPIOC->IDR & GPIO_Pin_5) != 0; }

float Get_distance(void)
{
  float sum_distance = 0.0f;
  u8 i = 0;

  while (i != 5) {
    GPIO_SetBits(GPIOC, GPIO_Pin_4);
    Delay_us(12);
    GPIO_ResetBits(GPIOC, GPIO_Pin_4);

    // The counter resumes from where the last measurement stopped it and is zeroed only
    // when the echo begins, so the wait for the start is shorter after a long echo.
    TIM_Cmd(TIM4, ENABLE);
    while (!Echo_High() && overcount == 0) {
    }
    TIM4->CNT = 0;
    while (Echo_High() && overcount == 0) {
    }
    TIM_Cmd(TIM4, DISABLE);
    i = (u8)(i + 1);

    // Cleared only while TIM4 is stopped, so no overflow can slip in between.
    if (overcount != 0) {
      overcount = 0;
      return 0.0f;
    }

    u16 TIM = TIM_GetCounter(TIM4);
    // 1.7 mm per 10 us count, less the sender-receiver spacing, plus 12 mm.
    double x = (TIM / 10.0) * 17.0;
    double half = module_interval / 2.0;
    double square = x * x - half * half;
    float root = (float)(square < 0.0 ? 0.0 : sqrt(square));
    float distance = (float)(root + 12.0);
    sum_distance = sum_distance + distance;
  }
  return sum_distance / 5.0f;
}

void Send_Distance(void)
{
  // USART_SendData does not wait: the 5 ms pauses keep each byte (1.04 ms at 9600 baud)
  // from overwriting the one before it.
  USART_SendData(USART1, 0xFF);
  Delay_ms(5);
  USART_SendData(USART1, 0x03);
  Delay_ms(5);
  USART_SendData(USART1, 0x00);
  Delay_ms(5);
  USART_SendData(USART1, (u16)(u32)Get_distance());
  Delay_ms(5);
  USART_SendData(USART1, 0xFF);
  Delay_ms(1000);
}
