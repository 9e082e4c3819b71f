// Interrupt controller set-up: priority grouping and per-interrupt priority and enable.
#ifndef MISC_H
#define MISC_H

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint8_t NVIC_IRQChannel;                     // an IRQn_Type value of a device interrupt
  uint8_t NVIC_IRQChannelPreemptionPriority;
  uint8_t NVIC_IRQChannelSubPriority;
  FunctionalState NVIC_IRQChannelCmd;          // ENABLE: set priority and enable; DISABLE: disable
} NVIC_InitTypeDef;

// Priority grouping (AIRCR.PRIGROUP): pre-emption bits / sub-priority bits.
#define NVIC_PriorityGroup_0  ((uint32_t)0x700)  // 0 / 4
#define NVIC_PriorityGroup_1  ((uint32_t)0x600)  // 1 / 3
#define NVIC_PriorityGroup_2  ((uint32_t)0x500)  // 2 / 2
#define NVIC_PriorityGroup_3  ((uint32_t)0x400)  // 3 / 1
#define NVIC_PriorityGroup_4  ((uint32_t)0x300)  // 4 / 0

#define NVIC_VectTab_RAM      ((uint32_t)0x20000000)
#define NVIC_VectTab_FLASH    ((uint32_t)0x08000000)

// Writes the grouping to AIRCR (with its write key).
void NVIC_PriorityGroupConfig(uint32_t NVIC_PriorityGroup);
// ENABLE: writes the interrupt's priority, composed from the pre-emption and sub-priority
// under the grouping now in force, and enables it. DISABLE: disables it.
void NVIC_Init(NVIC_InitTypeDef *NVIC_InitStruct);
void NVIC_SetVectorTable(uint32_t NVIC_VectTab, uint32_t Offset);

#ifdef __cplusplus
}
#endif

#endif  // MISC_H
