// Interrupts of the chip's peripherals reaching their handlers: TIM2's update interrupt
// every 1 ms toggles PB0; USART1's receive interrupt (9600 baud, PA10) echoes each byte on
// PA9 and counts it. main sleeps between interrupts. A received 'q' ends the program
// (code 0) once its echo has left.
#include "misc.h"
#include "semihost.hpp"
#include "stm32f10x.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"
#include "stm32f10x_tim.h"
#include "stm32f10x_usart.h"

extern "C" {
volatile uint32_t irq_ticks = 0;
volatile uint32_t irq_received = 0;
// Set in the USART1 handler and polled by main; volatile makes the sleep loop read it again after
// each wake-up.
volatile uint8_t irq_quit = 0;

void TIM2_IRQHandler(void) {
    if (TIM_GetITStatus(TIM2, TIM_IT_Update) != RESET) {
        // The update flag stays set until software clears it, and the handler would be entered
        // again at once.
        TIM_ClearITPendingBit(TIM2, TIM_IT_Update);
        GPIOB->ODR = GPIOB->ODR ^ GPIO_Pin_0;
        irq_ticks = irq_ticks + 1;
    }
}

void USART1_IRQHandler(void) {
    if (USART_GetITStatus(USART1, USART_IT_RXNE) != RESET) {
        // Reading the data register also clears RXNE, which ends this interrupt request.
        const uint16_t c = USART_ReceiveData(USART1);
        USART_SendData(USART1, c);
        irq_received = irq_received + 1;
        if (c == 'q') irq_quit = 1;
    }
}
}

int main() {
    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_GPIOB | RCC_APB2Periph_USART1, ENABLE);
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM2, ENABLE);

    GPIO_InitTypeDef g;
    g.GPIO_Speed = GPIO_Speed_50MHz;
    g.GPIO_Pin = GPIO_Pin_0;
    g.GPIO_Mode = GPIO_Mode_Out_PP;
    GPIO_Init(GPIOB, &g);
    g.GPIO_Pin = GPIO_Pin_9;
    g.GPIO_Mode = GPIO_Mode_AF_PP;
    GPIO_Init(GPIOA, &g);
    g.GPIO_Pin = GPIO_Pin_10;
    g.GPIO_Mode = GPIO_Mode_IN_FLOATING;
    GPIO_Init(GPIOA, &g);

    TIM_TimeBaseInitTypeDef tb;
    TIM_TimeBaseStructInit(&tb);
    // Both values are one less than the count: 72 MHz / (71 + 1) gives 1 us steps, and 999 + 1 of
    // them make 1 ms.
    tb.TIM_Prescaler = 71;
    tb.TIM_Period = 999;
    TIM_TimeBaseInit(TIM2, &tb);
    // TIM_TimeBaseInit forces an update to load the prescaler, which sets the flag; left set, it
    // would count a tick before the timer starts.
    TIM_ClearFlag(TIM2, TIM_FLAG_Update);
    TIM_ITConfig(TIM2, TIM_IT_Update, ENABLE);

    USART_InitTypeDef u;
    USART_StructInit(&u);
    u.USART_BaudRate = 9600;
    u.USART_Mode = USART_Mode_Rx | USART_Mode_Tx;
    USART_Init(USART1, &u);
    USART_ITConfig(USART1, USART_IT_RXNE, ENABLE);
    USART_Cmd(USART1, ENABLE);

    NVIC_PriorityGroupConfig(NVIC_PriorityGroup_2);
    NVIC_InitTypeDef n;
    n.NVIC_IRQChannel = TIM2_IRQn;
    n.NVIC_IRQChannelPreemptionPriority = 2;
    n.NVIC_IRQChannelSubPriority = 0;
    n.NVIC_IRQChannelCmd = ENABLE;
    NVIC_Init(&n);
    n.NVIC_IRQChannel = USART1_IRQn;
    // Pre-emption 1 lets a received byte interrupt the TIM2 handler at 2; sub-priority and enable
    // carry over from above.
    n.NVIC_IRQChannelPreemptionPriority = 1;
    NVIC_Init(&n);

    TIM_Cmd(TIM2, ENABLE);
    semihost::put("ready\n");
    while (!irq_quit) __WFI();
    // The handler's status read and data write cleared TC, so it sets again only after the echo's
    // stop bit.
    while (USART_GetFlagStatus(USART1, USART_FLAG_TC) == RESET) {}
    semihost::exit(0);
}
