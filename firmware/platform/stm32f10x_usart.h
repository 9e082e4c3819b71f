// Universal synchronous/asynchronous receiver-transmitters USART1 and USART2.
#ifndef STM32F10X_USART_H
#define STM32F10X_USART_H

#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  uint32_t USART_BaudRate;
  uint16_t USART_WordLength;           // USART_WordLength_x
  uint16_t USART_StopBits;             // USART_StopBits_x
  uint16_t USART_Parity;               // USART_Parity_x
  uint16_t USART_Mode;                 // USART_Mode_Rx | USART_Mode_Tx
  uint16_t USART_HardwareFlowControl;  // USART_HardwareFlowControl_x
} USART_InitTypeDef;

#define USART_WordLength_8b             ((uint16_t)0x0000)
#define USART_WordLength_9b             ((uint16_t)0x1000)

#define USART_StopBits_1                ((uint16_t)0x0000)
#define USART_StopBits_0_5              ((uint16_t)0x1000)
#define USART_StopBits_2                ((uint16_t)0x2000)
#define USART_StopBits_1_5              ((uint16_t)0x3000)

#define USART_Parity_No                 ((uint16_t)0x0000)
#define USART_Parity_Even               ((uint16_t)0x0400)
#define USART_Parity_Odd                ((uint16_t)0x0600)

#define USART_Mode_Rx                   ((uint16_t)0x0004)
#define USART_Mode_Tx                   ((uint16_t)0x0008)

#define USART_HardwareFlowControl_None     ((uint16_t)0x0000)
#define USART_HardwareFlowControl_RTS      ((uint16_t)0x0100)
#define USART_HardwareFlowControl_CTS      ((uint16_t)0x0200)
#define USART_HardwareFlowControl_RTS_CTS  ((uint16_t)0x0300)

// Interrupt codes: bits 4:0 the enable bit's position, bits 7:5 its control register
// (1 = CR1, 2 = CR2, 3 = CR3), bits 15:8 the position of its flag in SR.
#define USART_IT_PE                     ((uint16_t)0x0028)
#define USART_IT_TXE                    ((uint16_t)0x0727)
#define USART_IT_TC                     ((uint16_t)0x0626)
#define USART_IT_RXNE                   ((uint16_t)0x0525)
#define USART_IT_IDLE                   ((uint16_t)0x0424)
#define USART_IT_LBD                    ((uint16_t)0x0846)
#define USART_IT_CTS                    ((uint16_t)0x096A)

#define USART_FLAG_CTS                  ((uint16_t)0x0200)
#define USART_FLAG_LBD                  ((uint16_t)0x0100)
#define USART_FLAG_TXE                  ((uint16_t)0x0080)
#define USART_FLAG_TC                   ((uint16_t)0x0040)
#define USART_FLAG_RXNE                 ((uint16_t)0x0020)
#define USART_FLAG_IDLE                 ((uint16_t)0x0010)
#define USART_FLAG_ORE                  ((uint16_t)0x0008)
#define USART_FLAG_NE                   ((uint16_t)0x0004)
#define USART_FLAG_FE                   ((uint16_t)0x0002)
#define USART_FLAG_PE                   ((uint16_t)0x0001)

// Frame format, direction and flow control; the baud-rate divider is computed from the
// clock the port actually runs on, read from RCC: PCLK2 for USART1, PCLK1 for USART2.
void USART_Init(USART_TypeDef *USARTx, USART_InitTypeDef *USART_InitStruct);
void USART_StructInit(USART_InitTypeDef *USART_InitStruct);
void USART_Cmd(USART_TypeDef *USARTx, FunctionalState NewState);
void USART_ITConfig(USART_TypeDef *USARTx, uint16_t USART_IT, FunctionalState NewState);
// Writes the data register at once, without waiting for the transmitter.
void USART_SendData(USART_TypeDef *USARTx, uint16_t Data);
// The low nine bits of the data register. Reading SR and then DR clears an overrun.
uint16_t USART_ReceiveData(USART_TypeDef *USARTx);
FlagStatus USART_GetFlagStatus(USART_TypeDef *USARTx, uint16_t USART_FLAG);
// Clears one of the flags cleared by writing 0 (CTS, LBD, TC, RXNE).
void USART_ClearFlag(USART_TypeDef *USARTx, uint16_t USART_FLAG);
ITStatus USART_GetITStatus(USART_TypeDef *USARTx, uint16_t USART_IT);
void USART_ClearITPendingBit(USART_TypeDef *USARTx, uint16_t USART_IT);

#ifdef __cplusplus
}
#endif

#endif  // STM32F10X_USART_H
