/* Serial display module port on USART1: PA9 transmit, PA10 receive, 115200 baud, 8N1.
 *
 * Besides the port functions the module defines the display command frames, a send
 * buffer preset with the frame header and a receive buffer with its time-out state.
 * None of its functions touch them: the linking project supplies what fills and
 * drains them, as for the RS-485 port of rs485_rxbuf.h -- a USART1_IRQHandler that
 * stores each byte at USART1_ReceBuf_Index, restarts USART1_ReceiveTimeCounter at
 * USART1_ReceiveOutTime and clears USART1_ReceBuf_OK_Flag; a tick every
 * SYSTERM_TIME_BASE_MS that counts the counter down and sets the flag at 0; a consumer
 * that takes the frame and sets the index back to 0. It also enables the receive
 * interrupt and the USART1 channel of the interrupt controller.
 *
 * Alternative to the RS-232 port of rs232_port.h (same function names) and to the
 * RS-485 port of rs485_rxbuf.h (same frame names): link one of them. */
#ifndef LCM_PORT_H
#define LCM_PORT_H

#include <stdint.h>
#include "serial_config.h"
#include "lcm_frames.h"

#ifdef __cplusplus
extern "C" {
#endif

#define RS232_LCM_BAUDRATE 115200

#define Usart1MaxReceiveDataNum  20
#define Usart1MaxSendDataNum     255
#define USART1_ReceiveOutTime    (2 / SYSTERM_TIME_BASE_MS)    /* 2 ms in ticks */

extern volatile uint8_t USART1_ReceBuf[Usart1MaxReceiveDataNum];
extern volatile uint8_t USART1_ReceBuf_Index;
extern volatile uint8_t USART1_ReceiveTimeCounter;
extern volatile uint8_t USART1_ReceBuf_OK_Flag;
extern volatile uint8_t USART1_SendBuf[Usart1MaxSendDataNum];

/* Clocks of USART1 and port A; PA9 and PA10. */
void USART1_GPIO_Config(void);

/* RS232_LCM_BAUDRATE, 8 data bits, no parity, 1 stop bit; receiver and transmitter on. */
void USART1_MODE_Config(void);

/* Sends sendCount bytes from sb and returns when the last one has left the line. The
 * receive interrupt is left as it is. */
void USART1_SEND_NBYTE(const volatile uint8_t *sb, uint8_t sendCount);

#ifdef __cplusplus
}
#endif

#endif /* LCM_PORT_H */
