// General-purpose I/O ports.
#ifndef STM32F10X_GPIO_H
#define STM32F10X_GPIO_H

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  GPIO_Speed_10MHz = 1,
  GPIO_Speed_2MHz = 2,
  GPIO_Speed_50MHz = 3
} GPIOSpeed_TypeDef;

// Mode codes: bits 3:2 are the pin's CNF field, bit 4 marks an output (MODE = speed),
// bits 5 and 6 select the pull-down or pull-up of a pulled input (through the ODR bit).
typedef enum {
  GPIO_Mode_AIN = 0x00,
  GPIO_Mode_IN_FLOATING = 0x04,
  GPIO_Mode_IPD = 0x28,
  GPIO_Mode_IPU = 0x48,
  GPIO_Mode_Out_OD = 0x14,
  GPIO_Mode_Out_PP = 0x10,
  GPIO_Mode_AF_OD = 0x1C,
  GPIO_Mode_AF_PP = 0x18
} GPIOMode_TypeDef;

typedef struct {
  uint16_t GPIO_Pin;             // GPIO_Pin_x mask of the pins to configure
  GPIOSpeed_TypeDef GPIO_Speed;  // output speed (ignored for inputs)
  GPIOMode_TypeDef GPIO_Mode;
} GPIO_InitTypeDef;

typedef enum { Bit_RESET = 0, Bit_SET = 1 } BitAction;

#define GPIO_Pin_0    ((uint16_t)0x0001)
#define GPIO_Pin_1    ((uint16_t)0x0002)
#define GPIO_Pin_2    ((uint16_t)0x0004)
#define GPIO_Pin_3    ((uint16_t)0x0008)
#define GPIO_Pin_4    ((uint16_t)0x0010)
#define GPIO_Pin_5    ((uint16_t)0x0020)
#define GPIO_Pin_6    ((uint16_t)0x0040)
#define GPIO_Pin_7    ((uint16_t)0x0080)
#define GPIO_Pin_8    ((uint16_t)0x0100)
#define GPIO_Pin_9    ((uint16_t)0x0200)
#define GPIO_Pin_10   ((uint16_t)0x0400)
#define GPIO_Pin_11   ((uint16_t)0x0800)
#define GPIO_Pin_12   ((uint16_t)0x1000)
#define GPIO_Pin_13   ((uint16_t)0x2000)
#define GPIO_Pin_14   ((uint16_t)0x4000)
#define GPIO_Pin_15   ((uint16_t)0x8000)
#define GPIO_Pin_All  ((uint16_t)0xFFFF)

// Configures the pins named in GPIO_Pin; the configuration of every other pin of the port
// is left unchanged. Pulled inputs get their resistor through the pin's ODR bit
// (pull-up: 1, pull-down: 0).
void GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_InitStruct);
void GPIO_StructInit(GPIO_InitTypeDef *GPIO_InitStruct);

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);   // Bit_SET if high
uint16_t GPIO_ReadInputData(GPIO_TypeDef *GPIOx);
uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
uint16_t GPIO_ReadOutputData(GPIO_TypeDef *GPIOx);

// One write of BSRR (set) or BRR (reset): only the given pins change, and the write cannot
// be torn by an interrupt that changes other pins of the port.
void GPIO_SetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void GPIO_ResetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin);
void GPIO_WriteBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, BitAction BitVal);
void GPIO_Write(GPIO_TypeDef *GPIOx, uint16_t PortVal);

#ifdef __cplusplus
}
#endif

#endif  // STM32F10X_GPIO_H
