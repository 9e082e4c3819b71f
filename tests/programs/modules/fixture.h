/* Pieces shared by the driver-module test images.
 *
 * Each image boots, sets up what the module leaves to the linking project, sets
 * fixture_ready and then idles; the harness calls the module's functions by name and
 * watches the pins. fixture_buf is scratch memory for arguments (bytes to send, a
 * buffer to read into). */
#ifndef FIXTURE_H
#define FIXTURE_H

#include <stdint.h>
#include "stm32f10x.h"

#ifdef __cplusplus
extern "C" {
#endif

#define FIXTURE_BUF_SIZE 256
#define FIXTURE_RX_SIZE  64

extern volatile uint8_t fixture_ready;
extern volatile uint8_t fixture_buf[FIXTURE_BUF_SIZE];

/* Receive cycle of a port module with a receive buffer and time-out counter, as a
 * project using it would run it. */
typedef struct {
    volatile uint8_t *buf;        /* the module's receive buffer */
    uint8_t size;                 /* its number of elements */
    volatile uint8_t *index;
    volatile uint8_t *counter;
    volatile uint8_t *ok_flag;
} fixture_rx_state;

/* Bytes of the last frame taken by the consumer, how many there were and how many
 * frames have been taken. fixture_tick_enabled and fixture_consumer_enabled (both 1
 * at start) switch the 1 ms tick's count-down and the consumer off, so the module's
 * own handling of the state can be looked at alone. */
extern volatile uint8_t fixture_frame[FIXTURE_RX_SIZE];
extern volatile uint8_t fixture_frame_len;
extern volatile uint32_t fixture_frames;
extern volatile uint32_t fixture_ticks;
extern volatile uint8_t fixture_tick_enabled;
extern volatile uint8_t fixture_consumer_enabled;

/* One tick: counts the time-out down while it is above 0; reaching 0 marks the frame
 * complete. Call from a handler at the same pre-emption level as the receive handler,
 * so neither interrupts the other's read-modify-write. */
void fixture_rx_tick(const fixture_rx_state *s);

/* Takes a completed frame (if any): copies it out, then sets the index back to 0 and
 * clears the flag, so the next frame begins at element 0. Call from the main loop. */
void fixture_rx_consume(const fixture_rx_state *s);

/* Stores one byte the way the RS-485 port's receive handler does; for a project's own
 * handler on a port module that has none. */
void fixture_rx_store(const fixture_rx_state *s, uint8_t byte, uint8_t timeout);

/* Starts the 1 ms SysTick at sub-priority 0 under priority group 1 and enables the
 * given USART channel at pre-emption 0, sub-priority 1. */
void fixture_start_tick_and_channel(IRQn_Type channel);

/* Bytes taken by a project's own receive handler, in arrival order (wrapping). */
extern volatile uint8_t fixture_rx[FIXTURE_RX_SIZE];
extern volatile uint32_t fixture_rx_count;
void fixture_rx_log(USART_TypeDef *usart);

#ifdef __cplusplus
}
#endif

#endif /* FIXTURE_H */
