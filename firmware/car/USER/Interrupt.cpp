#include "Interrupt.h"
#include "Config.h"
#include "SysTick.h"
#include "function.h"

// Servo tick within the 20 ms frame, 0..3599. Only the TIM2 handler touches it.
static u16 pwmcount;

#if CAR_BUFFERED
volatile RingBuff_t ringBuff;

u8 Write_RingBuff(u8 data)
{
  if (ringBuff.Lenght >= RINGBUFF_LEN) return FLASE;
  ringBuff.Ring_Buff[ringBuff.Tail] = data;
  ringBuff.Tail = (u16)((ringBuff.Tail + 1) % RINGBUFF_LEN);
  ringBuff.Lenght = (u16)(ringBuff.Lenght + 1);
  return TRUE;
}

u8 Read_RingBuff(u8 *rData)
{
  // The interrupt only adds bytes, so a non-zero length cannot shrink under us.
  if (ringBuff.Lenght == 0) return FLASE;
  *rData = ringBuff.Ring_Buff[ringBuff.Head];
  ringBuff.Head = (u16)((ringBuff.Head + 1) % RINGBUFF_LEN);
  // The receive interrupt increments Lenght too: hold it off across our decrement.
  u32 primask = __get_PRIMASK();
  __disable_irq();
  ringBuff.Lenght = (u16)(ringBuff.Lenght - 1);
  __set_PRIMASK(primask);
  return TRUE;
}
#endif

void SysTick_Handler(void) { TimingDelay_Decrement(); }

#if CAR_BUFFERED
// Bytes only go into the ring buffer; the main loop frames them.
void USART1_IRQHandler(void)
{
  if (USART_GetFlagStatus(USART1, USART_FLAG_ORE) != RESET) {
    // Status then data read clears the overrun; the waiting byte is lost with it.
    (void)USART_ReceiveData(USART1);
  }
  if (USART1->SR & USART_FLAG_RXNE) {
    USART_ClearITPendingBit(USART1, USART_IT_RXNE);
    // A byte that finds the buffer full is dropped.
    (void)Write_RingBuff((u8)USART_ReceiveData(USART1));
  }
}
#else
// Bytes are framed here and a complete frame is decoded at once, inside the interrupt.
void USART1_IRQHandler(void)
{
  static u8 i;  // payload bytes since the opening 0xFF

  if (USART_GetFlagStatus(USART1, USART_FLAG_RXNE) == RESET) {
    USART_ClearFlag(USART1, USART_FLAG_LBD);
    return;
  }
  USART_ClearFlag(USART1, USART_FLAG_RXNE);
  // After an overrun this status-then-data read clears it; the byte that was waiting is
  // taken, the ones that overran are lost.
  Framer_Step(i, (u8)USART_ReceiveData(USART1));
}
#endif

// 180 kHz tick. All servo pins rise together at tick 500; each falls when the tick equals
// its entry's end, 2 x angle + 590 (590..1100, always after the rise).
void TIM2_IRQHandler(void)
{
  if (TIM_GetITStatus(TIM2, TIM_IT_Update) == RESET) return;
  TIM_ClearITPendingBit(TIM2, TIM_IT_Update);

  pwmcount = (u16)(pwmcount + 1);
  if (pwmcount == 3600) pwmcount = 0;

  if (pwmcount == 500) {
    Servo4_High;  // PA6
    Servo1_High;  // PA7
    Servo2_High;  // PB0
    Servo3_High;  // PB1
    Servo7_High;  // PA2
    Servo8_High;  // PA3
  }
  // Equality, not "reached": an entry lowered past its end keeps the pin high until the
  // new end tick of the next frame.
  if (2 * Angle[0] + 590 == pwmcount) Servo1_Low;
  if (2 * Angle[1] + 590 == pwmcount) Servo2_Low;
  if (2 * Angle[2] + 590 == pwmcount) Servo3_Low;
  if (2 * Angle[3] + 590 == pwmcount) Servo4_Low;
  if (2 * Angle[6] + 590 == pwmcount) Servo7_Low;
  if (2 * Angle[7] + 590 == pwmcount) Servo8_Low;
}

// Counts overflows: a non-zero count ends the current ultrasonic measurement.
void TIM4_IRQHandler(void)
{
  if (TIM_GetITStatus(TIM4, TIM_IT_Update) != RESET) {
    TIM_ClearITPendingBit(TIM4, TIM_IT_Update);
    overcount = overcount + 1;
  }
}
