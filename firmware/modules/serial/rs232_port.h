/* RS-232 port on USART1: PA9 transmit, PA10 receive, 115200 baud, 8N1.
 *
 * Tamsel_Init configures the port and enables its receive interrupt; the linking
 * project supplies USART1_IRQHandler and enables the USART1 channel of the interrupt
 * controller. Alternative to the display port of lcm_port.h (same function names):
 * link one of them. */
#ifndef RS232_PORT_H
#define RS232_PORT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define RS232_LCM_BAUDRATE 115200

/* Clocks of USART1 and port A; PA9 and PA10. */
void USART1_GPIO_Config(void);

/* RS232_LCM_BAUDRATE, 8 data bits, no parity, 1 stop bit; receiver and transmitter on. */
void USART1_MODE_Config(void);

/* Sends sendCount bytes from sb and returns when the last one has left the line. The
 * receive interrupt is left as it is. */
void USART1_SEND_NBYTE(const volatile uint8_t *sb, uint8_t sendCount);

/* Pins and format, then the receive interrupt enabled with nothing stale to raise it: a
 * byte left waiting and an overrun are dropped first. */
void Tamsel_Init(void);

#ifdef __cplusplus
}
#endif

#endif /* RS232_PORT_H */
