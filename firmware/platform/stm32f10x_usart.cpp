/*
 * Configures the serial ports and moves single data words through their registers, without
 * buffering or waiting. USART_Init writes the frame format and derives the baud-rate divider from
 * the current clock tree, but leaves the port's enable bit to USART_Cmd. The interrupt functions
 * share one packed code that names both an enable bit and a status flag.
 */
#include "stm32f10x_usart.h"

extern "C" {

void USART_Init(USART_TypeDef *USARTx, USART_InitTypeDef *init) {
  USARTx->CR2 = (USARTx->CR2 & ~USART_CR2_STOP) | ((uint32_t)init->USART_StopBits & USART_CR2_STOP);

  uint32_t cr1 = USARTx->CR1;
  cr1 = cr1 & ~(USART_CR1_M | USART_CR1_PCE | USART_CR1_PS | USART_CR1_TE | USART_CR1_RE);
  cr1 = cr1 | (((uint32_t)init->USART_WordLength & USART_CR1_M) |
         ((uint32_t)init->USART_Parity & (USART_CR1_PCE | USART_CR1_PS)) |
         ((uint32_t)init->USART_Mode & (USART_CR1_TE | USART_CR1_RE)));
  USARTx->CR1 = cr1;

  USARTx->CR3 = (USARTx->CR3 & ~(USART_CR3_RTSE | USART_CR3_CTSE)) |
                ((uint32_t)init->USART_HardwareFlowControl & (USART_CR3_RTSE | USART_CR3_CTSE));

  RCC_ClocksTypeDef clocks;
  // The divider fits the bus clock of this moment, so the clock tree has to be set up first, and
  // the port initialised again after a change of bus frequency.
  RCC_GetClocksFreq(&clocks);
  uint32_t pclk = (USARTx == USART1) ? clocks.PCLK2_Frequency : clocks.PCLK1_Frequency;
  USARTx->BRR = usart_brr(pclk, init->USART_BaudRate);
}

void USART_StructInit(USART_InitTypeDef *init) {
  init->USART_BaudRate = 9600;
  init->USART_WordLength = USART_WordLength_8b;
  init->USART_StopBits = USART_StopBits_1;
  init->USART_Parity = USART_Parity_No;
  init->USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
  init->USART_HardwareFlowControl = USART_HardwareFlowControl_None;
}

void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState) {
  if (NewState != DISABLE)
    USARTx->CR1 = USARTx->CR1 | USART_CR1_UE;
  else
    USARTx->CR1 = USARTx->CR1 & ~USART_CR1_UE;
}

// Picks the control register from bits 7:5 of the code; null marks a code that names none, and the
// callers then do nothing or report RESET. USART_IT_CTS (0x096A) gives 3, so CR3, with enable bit
// 10 and flag bit 9.
static volatile uint32_t *it_control_register(USART_TypeDef *USARTx, uint16_t it) {
  switch ((it >> 5) & 7u) {
    case 1: return &USARTx->CR1;
    case 2: return &USARTx->CR2;
    case 3: return &USARTx->CR3;
    default: return nullptr;
  }
}

void USART_ITConfig(USART_TypeDef *USARTx, uint16_t USART_IT, FunctionalState NewState) {
  volatile uint32_t *reg = it_control_register(USARTx, USART_IT);
  if (reg == nullptr) return;
  uint32_t bit = 1u << (USART_IT & 0x1Fu);
  if (NewState != DISABLE)
    *reg = *reg | bit;
  else
    *reg = *reg & ~bit;
}

void USART_SendData(USART_TypeDef *USARTx, uint16_t Data) { USARTx->DR = Data & 0x1FFu; }

uint16_t USART_ReceiveData(USART_TypeDef *USARTx) { return (uint16_t)(USARTx->DR & 0x1FFu); }

FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, uint16_t USART_FLAG) {
  return (USARTx->SR & USART_FLAG) != 0 ? SET : RESET;
}

// The clearable flags are cleared by writing 0 and kept by writing 1; the other bits of SR
// ignore writes. One write of the complement therefore clears just the named flag.
void USART_ClearFlag(USART_TypeDef *USARTx, uint16_t USART_FLAG) {
  USARTx->SR = (uint16_t)~USART_FLAG;
}

ITStatus USART_GetITStatus(USART_TypeDef *USARTx, uint16_t USART_IT) {
  volatile uint32_t *reg = it_control_register(USARTx, USART_IT);
  if (reg == nullptr) return RESET;
  uint32_t enabled = *reg & (1u << (USART_IT & 0x1Fu));
  uint32_t flag = USARTx->SR & (1u << ((USART_IT >> 8) & 0x1Fu));
  return (enabled != 0 && flag != 0) ? SET : RESET;
}

void USART_ClearITPendingBit(USART_TypeDef *USARTx, uint16_t USART_IT) {
  // USART_IT_TC (0x0626) carries flag position 6, so the value written is 0xFFBF.
  USARTx->SR = (uint16_t)~(1u << ((USART_IT >> 8) & 0x1Fu));
}

}  // extern "C"
