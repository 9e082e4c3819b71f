#include "misc.h"

extern "C" {

void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup) {
  SCB->AIRCR = SCB_AIRCR_VECTKEY | (NVIC_PriorityGroup & SCB_AIRCR_PRIGROUP_Msk);
}

void NVIC_Init(NVIC_InitTypeDef *init) {
  uint32_t irq = init->NVIC_IRQChannel;
  uint32_t bit = 1u << (irq & 0x1Fu);
  if (init->NVIC_IRQChannelCmd != DISABLE) {
    NVIC->IP[irq] = nvic_priority_byte(SCB->AIRCR, init->NVIC_IRQChannelPreemptionPriority,
                                       init->NVIC_IRQChannelSubPriority);
    NVIC->ISER[irq >> 5] = bit;
  } else {
    NVIC->ICER[irq >> 5] = bit;
  }
}

void NVIC_SetVectorTable(uint32_t NVIC_VectTab, uint32_t Offset) {
  SCB->VTOR = NVIC_VectTab | (Offset & 0x1FFFFF80u);
}

}  // extern "C"
