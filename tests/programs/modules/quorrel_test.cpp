// Test image of the serial display port on USART1, linked from C++.
//
// Provides everything the module leaves to the project around its receive state: a
// USART1 receive handler that fills USART1_ReceBuf as the RS-485 port's own handler
// does, the 1 ms tick, the consumer (frames go to fixture_frame) and the USART1
// channel of the interrupt controller. fixture_start_rx enables the USART's receive
// interrupt (pending RXNE cleared first), as a project would after configuring the port.

#include "lcm_port.h"
#include "fixture.h"

namespace {

const fixture_rx_state rx = {
    USART1_ReceBuf, Usart1MaxReceiveDataNum,
    &USART1_ReceBuf_Index, &USART1_ReceiveTimeCounter, &USART1_ReceBuf_OK_Flag,
};

} // namespace

extern "C" void USART1_IRQHandler(void)
{
    const uint32_t sr = USART1->SR;
    if (sr & USART_FLAG_RXNE) {
        fixture_rx_store(&rx, static_cast<uint8_t>(USART1->DR & 0xFF), USART1_ReceiveOutTime);
    } else if (sr & USART_FLAG_ORE) {
        (void)USART1->DR;
    }
}

extern "C" void fixture_start_rx(void)
{
    USART_ClearITPendingBit(USART1, USART_IT_RXNE);
    USART_ITConfig(USART1, USART_IT_RXNE, ENABLE);
}

extern "C" void SysTick_Handler(void)
{
    fixture_rx_tick(&rx);
}

int main()
{
    fixture_start_tick_and_channel(USART1_IRQn);
    fixture_ready = 1;
    for (;;) {
        fixture_rx_consume(&rx);
    }
}
