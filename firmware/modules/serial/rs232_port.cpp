// RS-232 port on USART1 with its one-call initialiser.

#include "rs232_port.h"

#include "stm32f10x.h"

#include "usart1_port.inc"

void Tamsel_Init(void)
{
    USART1_GPIO_Config();
    USART1_MODE_Config();
    USART_ClearITPendingBit(USART1, USART_IT_RXNE);
    USART_ITConfig(USART1, USART_IT_RXNE, ENABLE);
}
