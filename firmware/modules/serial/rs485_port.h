/* RS-485 port on USART2 with a one-call initialiser.
 *
 * PA2 transmit, PA3 receive, PC12 the transceiver's direction pin (0 receive, 1
 * transmit). Kolvane_Init sets 115200 baud and enables the USART's receive interrupt;
 * the linking project supplies USART2_IRQHandler and enables the USART2 channel of the
 * interrupt controller. Alternative to the RS-485 port of rs485_rxbuf.h (same function
 * names): link one of them. */
#ifndef RS485_PORT_H
#define RS485_PORT_H

#include <stdint.h>
#include "bitband.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RS485_RX_Enable  0
#define RS485_TX_Enable  (!RS485_RX_Enable)

#define USART2_RS485_EN      PCout(12)
#define USART2_RS485_EN_PIN  GPIO_Pin_12

/* Clocks of USART2 and ports A and C; PA2, PA3 and the direction pin, left low. */
void USART2_GPIO_Config(void);

/* 8 data bits, no parity, 1 stop bit at baud_t; receiver and transmitter on. */
void USART2_MODE_Config(uint32_t baud_t);

/* Sends sendCount bytes from sb and returns when the last one has left the line. The
 * direction pin is high during the send and the receive interrupt off; the interrupt
 * is on afterwards whatever it was before. */
void USART2_SEND_NBYTE(const volatile uint8_t *sb, uint8_t sendCount);

/* Pins, 115200 baud, then the receive interrupt enabled with nothing stale to raise it:
 * a byte left waiting and an overrun are dropped first. */
void Kolvane_Init(void);

#ifdef __cplusplus
}
#endif

#endif /* RS485_PORT_H */
