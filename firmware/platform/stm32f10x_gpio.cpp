#include "stm32f10x_gpio.h"

extern "C" {

void GPIO_Init(GPIO_TypeDef *GPIOx, GPIO_InitTypeDef *GPIO_InitStruct) {
  uint32_t mode = (uint32_t)GPIO_InitStruct->GPIO_Mode;
  uint32_t pins = GPIO_InitStruct->GPIO_Pin;

  // The pin's 4-bit field: CNF from the mode code, MODE = speed for outputs, 00 for inputs.
  uint32_t field = mode & 0x0Cu;
  if (mode & 0x10u) field |= (uint32_t)GPIO_InitStruct->GPIO_Speed & 0x03u;

  if (pins & 0x00FFu) {
    uint32_t crl = GPIOx->CRL;
    for (uint32_t pin = 0; pin < 8; ++pin) {
      if (pins & (1u << pin)) {
        crl = crl & ~(0xFu << (pin * 4));
        crl = crl | (field << (pin * 4));
      }
    }
    GPIOx->CRL = crl;
  }
  if (pins & 0xFF00u) {
    uint32_t crh = GPIOx->CRH;
    for (uint32_t pin = 0; pin < 8; ++pin) {
      if (pins & (1u << (pin + 8))) {
        crh = crh & ~(0xFu << (pin * 4));
        crh = crh | (field << (pin * 4));
      }
    }
    GPIOx->CRH = crh;
  }

  // Pulled input: the ODR bit picks the resistor.
  if (mode == GPIO_Mode_IPU)
    GPIOx->BSRR = pins;
  else if (mode == GPIO_Mode_IPD)
    GPIOx->BRR = pins;
}

void GPIO_StructInit(GPIO_InitTypeDef *GPIO_InitStruct) {
  GPIO_InitStruct->GPIO_Pin = GPIO_Pin_All;
  GPIO_InitStruct->GPIO_Speed = GPIO_Speed_2MHz;
  GPIO_InitStruct->GPIO_Mode = GPIO_Mode_IN_FLOATING;
}

uint8_t GPIO_ReadInputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->IDR & GPIO_Pin) != 0 ? (uint8_t)Bit_SET : (uint8_t)Bit_RESET;
}

uint16_t GPIO_ReadInputData(GPIO_TypeDef *GPIOx) { return (uint16_t)GPIOx->IDR; }

uint8_t GPIO_ReadOutputDataBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) {
  return (GPIOx->ODR & GPIO_Pin) != 0 ? (uint8_t)Bit_SET : (uint8_t)Bit_RESET;
}

uint16_t GPIO_ReadOutputData(GPIO_TypeDef *GPIOx) { return (uint16_t)GPIOx->ODR; }

void GPIO_SetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) { GPIOx->BSRR = GPIO_Pin; }

void GPIO_ResetBits(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin) { GPIOx->BRR = GPIO_Pin; }

void GPIO_WriteBit(GPIO_TypeDef *GPIOx, uint16_t GPIO_Pin, BitAction BitVal) {
  if (BitVal != Bit_RESET)
    GPIOx->BSRR = GPIO_Pin;
  else
    GPIOx->BRR = GPIO_Pin;
}

void GPIO_Write(GPIO_TypeDef *GPIOx, uint16_t PortVal) { GPIOx->ODR = PortVal; }

}  // extern "C"
