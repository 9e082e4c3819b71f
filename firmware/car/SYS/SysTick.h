// 1 us time base: SysTick interrupt and the busy-wait delays it counts.
#ifndef CAR_SYSTICK_H
#define CAR_SYSTICK_H

#include "Include.h"

#ifdef __cplusplus
extern "C" {
#endif

void SysTick_Configuration(void);
void TimingDelay_Decrement(void);
// Delays count SysTick interrupts, so they last at least their nominal time. Main loop only;
// they share one counter and do not nest. n x 1000 and n x 1000000 must stay below 2^32.
void Delay_us(u32 nTime);
void Delay_ms(u32 nTime);
void Delay_s(u32 nTime);
// Non-blocking form of the same counter, for bounded polls: start a count of nTime ticks,
// then poll Timeout_Expired while doing other work. Shares the delays' counter.
void Timeout_Start(u32 nTime);
u8 Timeout_Expired(void);

#ifdef __cplusplus
}
#endif

#endif  // CAR_SYSTICK_H
