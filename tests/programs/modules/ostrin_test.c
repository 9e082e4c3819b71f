/* Test image of the RS-485 port with receive buffer (PC2).
 *
 * Provides what the module leaves to the project: the USART2 channel of the interrupt
 * controller, a 1 ms tick that counts the receive time-out down and a consumer that
 * takes each completed frame into fixture_frame. The port itself is left to the
 * harness (USART2_GPIO_Config, USART2_MODE_Config; the receive interrupt comes on at
 * the end of the first USART2_SEND_NBYTE, or with fixture_start_rx, which does what a
 * project that receives before its first send does). */
#include "rs485_rxbuf.h"
#include "fixture.h"

static const fixture_rx_state rx = {
    USART2_ReceBuf, Usart2MaxReceiveDataNum,
    &USART2_ReceBuf_Index, &USART2_ReceiveTimeCounter, &USART2_ReceBuf_OK_Flag,
};

void fixture_start_rx(void)
{
    USART_ClearITPendingBit(USART2, USART_IT_RXNE);
    USART_ITConfig(USART2, USART_IT_RXNE, ENABLE);
}

void SysTick_Handler(void)
{
    fixture_rx_tick(&rx);
}

int main(void)
{
    fixture_start_tick_and_channel(USART2_IRQn);
    fixture_ready = 1;
    for (;;) {
        fixture_rx_consume(&rx);
    }
}
