// RS-485 port on USART2 (direction pin PC2) with its receive buffer.

#include "rs485_rxbuf.h"

#include "stm32f10x.h"

volatile uint8_t USART2_ReceBuf[Usart2MaxReceiveDataNum] = {0};
volatile uint8_t USART2_ReceBuf_Index = 0;
volatile uint8_t USART2_ReceiveTimeCounter = 0;
volatile uint8_t USART2_ReceBuf_OK_Flag = 0;
volatile uint8_t USART2_SendBuf[Usart2MaxSendDataNum] = {LCM_Frame_Header_H, LCM_Frame_Header_L};

#include "lcm_frames.inc"
#include "usart2_rs485.inc"

void USART2_IRQHandler(void)
{
    const uint32_t sr = USART2->SR;

    if ((sr & USART_FLAG_RXNE) == 0) {
        // Nothing received. An overrun left behind with RXNE already cleared (by a
        // pending-bit clear) would keep this interrupt asserted for good; reading the
        // data register after the status read above ends it.
        if (sr & USART_FLAG_ORE) {
            (void)USART2->DR;
        }
        return;
    }

    const uint8_t byte = (uint8_t)(USART2->DR & 0xFF);

    // The index is shared with the consumer; read it once, and never store outside
    // the buffer even if it was given a value out of range.
    uint8_t index = USART2_ReceBuf_Index;
    if (index >= Usart2MaxReceiveDataNum) {
        index = 0;
    }
    USART2_ReceBuf[index] = byte;
    index++;
    if (index >= Usart2MaxReceiveDataNum) {
        index = 0;
    }
    USART2_ReceBuf_Index = index;

    USART2_ReceiveTimeCounter = USART2_ReceiveOutTime;
    USART2_ReceBuf_OK_Flag = 0;
}
