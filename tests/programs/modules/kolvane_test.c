/* Test image of the RS-485 port with one-call initialiser (PC12).
 *
 * Provides the USART2 receive handler the module leaves to the project (bytes go to
 * fixture_rx) and the USART2 channel of the interrupt controller. */
#include "rs485_port.h"
#include "fixture.h"

void USART2_IRQHandler(void)
{
    fixture_rx_log(USART2);
}

void SysTick_Handler(void)
{
    fixture_ticks++;
}

int main(void)
{
    fixture_start_tick_and_channel(USART2_IRQn);
    fixture_ready = 1;
    for (;;) {
    }
}
