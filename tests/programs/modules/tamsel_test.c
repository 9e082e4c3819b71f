/* Test image of the RS-232 port on USART1.
 *
 * Provides the USART1 receive handler the module leaves to the project (bytes go to
 * fixture_rx) and the USART1 channel of the interrupt controller. */
#include "rs232_port.h"
#include "fixture.h"

void USART1_IRQHandler(void)
{
    fixture_rx_log(USART1);
}

void SysTick_Handler(void)
{
    fixture_ticks++;
}

int main(void)
{
    fixture_start_tick_and_channel(USART1_IRQn);
    fixture_ready = 1;
    for (;;) {
    }
}
