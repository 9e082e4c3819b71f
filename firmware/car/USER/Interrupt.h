// Interrupt entries of the car and the receive ring buffer of the buffered build.
#ifndef CAR_INTERRUPT_H
#define CAR_INTERRUPT_H

#include "Include.h"

#define RINGBUFF_LEN 200

#ifdef __cplusplus
extern "C" {
#endif

#if CAR_BUFFERED
// First in, first out. Tail is written only by the receive interrupt, Head only by the main
// loop; both change Lenght.
typedef struct {
  u16 Head;
  u16 Tail;
  u16 Lenght;
  u8 Ring_Buff[RINGBUFF_LEN];
} RingBuff_t;

extern volatile RingBuff_t ringBuff;

// TRUE: stored. FLASE: buffer full, byte dropped (the newest byte is the one lost).
u8 Write_RingBuff(u8 data);
// TRUE: oldest byte taken into *rData. FLASE: empty, *rData untouched.
u8 Read_RingBuff(u8 *rData);
#endif

void SysTick_Handler(void);
void USART1_IRQHandler(void);
void TIM2_IRQHandler(void);
void TIM4_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif  // CAR_INTERRUPT_H
