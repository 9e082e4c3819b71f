// The bare chip at work: SystemInit has set up the clocks before main. Prints the clock
// tree as the platform library reads it back from the RCC, starts a 1 kHz PWM on PA0
// (TIM5 channel 1, high for 599 of every 1000 counts of 1 us), sends "U\r\n" on USART1
// (PA9) at 9600 baud, toggles PB5 eight times, waits for the last frame to leave and for
// three PWM periods, then exits with code 0.
#include "semihost.hpp"
#include "stm32f10x.h"
#include "stm32f10x_gpio.h"
#include "stm32f10x_rcc.h"
#include "stm32f10x_tim.h"
#include "stm32f10x_usart.h"

namespace {

void print_clock(const char* name, uint32_t hz) {
    semihost::put(name);
    semihost::put(" ");
    semihost::put_dec(hz);
    semihost::put("\n");
}

void pin(GPIO_TypeDef* port, uint16_t pins, GPIOMode_TypeDef mode) {
    GPIO_InitTypeDef g;
    g.GPIO_Pin = pins;
    g.GPIO_Speed = GPIO_Speed_50MHz;
    g.GPIO_Mode = mode;
    GPIO_Init(port, &g);
}

}  // namespace

int main() {
    RCC_ClocksTypeDef clocks;
    RCC_GetClocksFreq(&clocks);
    print_clock("SYSCLK", clocks.SYSCLK_Frequency);
    print_clock("HCLK", clocks.HCLK_Frequency);
    print_clock("PCLK1", clocks.PCLK1_Frequency);
    print_clock("PCLK2", clocks.PCLK2_Frequency);

    RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOA | RCC_APB2Periph_GPIOB | RCC_APB2Periph_AFIO |
                               RCC_APB2Periph_USART1,
                           ENABLE);
    RCC_APB1PeriphClockCmd(RCC_APB1Periph_TIM5, ENABLE);
    pin(GPIOA, GPIO_Pin_0 | GPIO_Pin_9, GPIO_Mode_AF_PP);
    pin(GPIOB, GPIO_Pin_5, GPIO_Mode_Out_PP);

    TIM_TimeBaseInitTypeDef tb;
    TIM_TimeBaseStructInit(&tb);
    tb.TIM_Prescaler = 71;
    tb.TIM_Period = 999;
    tb.TIM_CounterMode = TIM_CounterMode_Up;
    TIM_TimeBaseInit(TIM5, &tb);
    TIM_OCInitTypeDef oc;
    TIM_OCStructInit(&oc);
    oc.TIM_OCMode = TIM_OCMode_PWM1;
    oc.TIM_OutputState = TIM_OutputState_Enable;
    oc.TIM_Pulse = 599;
    oc.TIM_OCPolarity = TIM_OCPolarity_High;
    TIM_OC1Init(TIM5, &oc);
    TIM_OC1PreloadConfig(TIM5, TIM_OCPreload_Enable);
    TIM_Cmd(TIM5, ENABLE);

    USART_InitTypeDef u;
    USART_StructInit(&u);
    u.USART_BaudRate = 9600;
    u.USART_WordLength = USART_WordLength_8b;
    u.USART_StopBits = USART_StopBits_1;
    u.USART_Parity = USART_Parity_No;
    u.USART_Mode = USART_Mode_Tx;
    USART_Init(USART1, &u);
    USART_Cmd(USART1, ENABLE);
    for (const char* s = "U\r\n"; *s; ++s) {
        while (USART_GetFlagStatus(USART1, USART_FLAG_TXE) == RESET) {}
        USART_SendData(USART1, uint16_t(*s));
    }

    for (int i = 0; i < 8; ++i) {
        GPIOB->ODR = GPIOB->ODR ^ GPIO_Pin_5;
        for (int d = 0; d < 100; ++d) __asm volatile("nop");
    }

    while (USART_GetFlagStatus(USART1, USART_FLAG_TC) == RESET) {}
    for (int periods = 0; periods < 3; ++periods) {
        TIM_ClearFlag(TIM5, TIM_FLAG_Update);
        while (TIM_GetFlagStatus(TIM5, TIM_FLAG_Update) == RESET) {}
    }
    semihost::put("done\n");
    semihost::exit(0);
}
