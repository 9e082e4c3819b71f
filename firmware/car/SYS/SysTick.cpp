#include "SysTick.h"

// Ticks still to wait. Written by the delays to start a count and by the SysTick interrupt
// to count down; an aligned word, so no lock is needed.
static volatile u32 TimingDelay;

void SysTick_Configuration(void)
{
  // One interrupt per microsecond.
  if (SysTick_Config(SystemCoreClock / 1000000) != 0) {
    while (1) {
    }
  }
  // SysTick_Config leaves the lowest priority; the delays need the highest.
  NVIC_SetPriority(SysTick_IRQn, 0);
}

void TimingDelay_Decrement(void)
{
  if (TimingDelay != 0) {
    TimingDelay = TimingDelay - 1;
  }
}

static void Wait_Ticks(u32 ticks)
{
  TimingDelay = ticks;
  while (TimingDelay != 0) {
  }
}

void Delay_us(u32 nTime) { Wait_Ticks(nTime); }
void Delay_ms(u32 nTime) { Wait_Ticks(nTime * 1000u); }
void Delay_s(u32 nTime) { Wait_Ticks(nTime * 1000000u); }

void Timeout_Start(u32 nTime) { TimingDelay = nTime; }
u8 Timeout_Expired(void) { return TimingDelay == 0 ? 1 : 0; }
