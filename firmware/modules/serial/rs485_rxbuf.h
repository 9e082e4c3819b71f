/* RS-485 port on USART2 with a receive buffer, and the serial display module's frames.
 *
 * PA2 transmit, PA3 receive, PC2 the transceiver's direction pin (0 receive, 1
 * transmit). The module owns USART2_IRQHandler, which collects received bytes into
 * USART2_ReceBuf and restarts the receive time-out on every byte. The linking project
 * provides the rest of the receive cycle:
 *   - a tick every SYSTERM_TIME_BASE_MS that counts USART2_ReceiveTimeCounter down
 *     while it is above 0 and sets USART2_ReceBuf_OK_Flag when it reaches 0, so that a
 *     frame ends after USART2_ReceiveOutTime ticks without a byte;
 *   - a consumer that takes USART2_ReceBuf_Index bytes once the flag is set and sets
 *     the index back to 0 (it must stay within 0 to Usart2MaxReceiveDataNum - 1);
 *   - the USART2 channel of the interrupt controller, enabled, with its priority.
 * The receive interrupt of the USART itself is enabled at the end of every send; to
 * receive before the first send, clear the pending RXNE and enable USART_IT_RXNE once.
 *
 * Alternative to the RS-485 port of rs485_port.h (same function names), and to the
 * USART1 display port of lcm_port.h (same frame names): link one of them. */
#ifndef RS485_RXBUF_H
#define RS485_RXBUF_H

#include <stdint.h>
#include "bitband.h"
#include "serial_config.h"
#include "lcm_frames.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RS485_RX_Enable  0
#define RS485_TX_Enable  (!RS485_RX_Enable)

#define USART2_RS485_EN      PCout(2)
#define USART2_RS485_EN_PIN  GPIO_Pin_2

#define Usart2MaxReceiveDataNum  20
#define Usart2MaxSendDataNum     255
#define USART2_ReceiveOutTime    (2 / SYSTERM_TIME_BASE_MS)    /* 2 ms in ticks */

extern volatile uint8_t USART2_ReceBuf[Usart2MaxReceiveDataNum];
extern volatile uint8_t USART2_ReceBuf_Index;        /* where the next byte goes */
extern volatile uint8_t USART2_ReceiveTimeCounter;   /* time-out left, in ticks */
extern volatile uint8_t USART2_ReceBuf_OK_Flag;      /* frame complete (set by the tick) */
/* Send buffer preset with the display frame header; the module does not touch it. */
extern volatile uint8_t USART2_SendBuf[Usart2MaxSendDataNum];

/* Clocks of USART2 and ports A and C; PA2, PA3 and the direction pin, left low. */
void USART2_GPIO_Config(void);

/* 8 data bits, no parity, 1 stop bit at baud_t; receiver and transmitter on. */
void USART2_MODE_Config(uint32_t baud_t);

/* Sends sendCount bytes from sb and returns when the last one has left the line. The
 * direction pin is high during the send and the receive interrupt off; the interrupt
 * is on afterwards whatever it was before. */
void USART2_SEND_NBYTE(const volatile uint8_t *sb, uint8_t sendCount);

void USART2_IRQHandler(void);

#ifdef __cplusplus
}
#endif

#endif /* RS485_RXBUF_H */
