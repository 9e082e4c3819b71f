// RS-485 port on USART2 (direction pin PC12) with its one-call initialiser.

#include "rs485_port.h"

#include "stm32f10x.h"

#include "usart2_rs485.inc"

void Kolvane_Init(void)
{
    USART2_GPIO_Config();
    USART2_MODE_Config(115200);
    // A byte left from before, and an overrun behind it, would raise the receive
    // interrupt at once, and an overrun with no byte waiting is one that a handler
    // looking at RXNE never clears. The status read followed by the data read drops both.
    (void)USART2->SR;
    (void)USART2->DR;
    USART_ClearITPendingBit(USART2, USART_IT_RXNE);
    USART_ITConfig(USART2, USART_IT_RXNE, ENABLE);
}
