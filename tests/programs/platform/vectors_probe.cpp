// Test image for the vector-table checks: it defines its own handlers for a few vectors,
// and the host test reads back from the linked ELF that each one landed in its slot while
// the rest still point at the default handler.
#include "stm32f10x.h"

extern "C" {
volatile uint32_t probe_hits[6];
volatile uint32_t probe_ctor_ran;
volatile uint32_t probe_data = 0x5A5AA5A5u;

void SysTick_Handler(void) { probe_hits[0] = probe_hits[0] + 1; }
void TIM2_IRQHandler(void) { probe_hits[1] = probe_hits[1] + 1; }
void TIM4_IRQHandler(void) { probe_hits[2] = probe_hits[2] + 1; }
void USART1_IRQHandler(void) { probe_hits[3] = probe_hits[3] + 1; }
void USART2_IRQHandler(void) { probe_hits[4] = probe_hits[4] + 1; }
}

namespace {
struct CtorProbe {
  CtorProbe() { probe_ctor_ran = 0xC0FFEEu; }
};
CtorProbe ctor_probe;
}  // namespace

// probe_state ends 1 when the start-up code copied .data and ran the constructor, 2 if not.
extern "C" volatile uint32_t probe_state;
volatile uint32_t probe_state;

int main() {
  probe_state = (probe_data == 0x5A5AA5A5u && probe_ctor_ran == 0xC0FFEEu) ? 1u : 2u;
  if (SysTick_Config(SystemCoreClock / 1000u) != 0) {
    for (;;) {}
  }
  for (;;) {
    __WFI();
  }
}
