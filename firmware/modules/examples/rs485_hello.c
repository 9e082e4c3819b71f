/* Example: the RS-485 port with its direction pin (Kolvane), sending a line of text on the
 * bus every 100 ms at 9600 baud.
 *
 *     carsim --modules-board --for 0.35 --no-status rs485_hello.elf
 *
 * shows the transceiver's driver enabled and disabled around each line (PC12) and each
 * byte the bus carried.
 */
#include "rs485_port.h"
#include "stm32f10x.h"

static volatile uint32_t ticks; /* milliseconds since start */

void SysTick_Handler(void) { ++ticks; }

int main(void)
{
    static const volatile uint8_t hello[] = {'h', 'e', 'l', 'l', 'o', ' ', 'b', 'u', 's', '\r', '\n'};
    USART2_GPIO_Config();
    USART2_MODE_Config(9600);
    SysTick_Config(SystemCoreClock / 1000);
    uint32_t next = 0;
    for (;;) {
        if (ticks >= next) {
            USART2_SEND_NBYTE(hello, sizeof hello);
            next += 100;
        }
    }
}
