// RS-232 port on USART1 with its one-call initialiser.

#include "rs232_port.h"

#include "stm32f10x.h"

#include "usart1_port.inc"

void Tamsel_Init(void)
{
    USART1_GPIO_Config();
    USART1_MODE_Config();
    // A byte left from before, and an overrun behind it, would raise the receive
    // interrupt at once, and an overrun with no byte waiting is one that a handler
    // looking at RXNE never clears. The status read followed by the data read drops both.
    (void)USART1->SR;
    (void)USART1->DR;
    USART_ClearITPendingBit(USART1, USART_IT_RXNE);
    USART_ITConfig(USART1, USART_IT_RXNE, ENABLE);
}
