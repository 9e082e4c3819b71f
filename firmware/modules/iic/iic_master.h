/* IIC bus master on PB6 (SCL) and PB7 (SDA), driven in software.
 *
 * Both lines are open-drain outputs written and read through their bit-band aliases;
 * the board needs pull-up resistors on both. Bus timing comes from fixed runs of
 * no-operation instructions and holds for a 72 MHz core clock. Not reentrant: one
 * caller owns the bus from IIC_Start to IIC_Stop. No interrupts are used.
 *
 * Call ICC_Config once before anything else. A transaction is IIC_Start, bytes sent
 * with IIC_SendByte and read with IIC_ReceiveByte (each read byte answered with
 * IIC_SendACK, or IIC_SendNoACK for the last one), then IIC_Stop. A second IIC_Start
 * without a stop in between is a repeated start. */
#ifndef IIC_MASTER_H
#define IIC_MASTER_H

#include <stdint.h>
#include "bitband.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Results of the functions that report anything. */
#define I2C_SUCESS 1
#define I2C_ERROR  0

/* The two lines. Writing 1 releases a line (the pull-up raises it), writing 0 drives
 * it low; SDA_read is the real level of SDA, 1 high and 0 low. */
#define SCL      PBout(6)
#define SDA      PBout(7)
#define SDA_read PBin(7)

/* Bus clock setting: 200 kHz nominal, the only one there is. */
#define IIC_SCL_FREQ_200KHz

/* Runs of no-operation instructions as assembler text, one statement per instruction,
 * so that the compiler also knows how long the run is when it lays out branches. */
#define IIC_NOP_X4  "nop\n\tnop\n\tnop\n\tnop\n\t"
#define IIC_NOP_X20 IIC_NOP_X4 IIC_NOP_X4 IIC_NOP_X4 IIC_NOP_X4 IIC_NOP_X4
#define IIC_NOP_X80 IIC_NOP_X20 IIC_NOP_X20 IIC_NOP_X20 IIC_NOP_X20

#ifdef IIC_SCL_FREQ_200KHz
/* One bus delay: exactly 80 no-operation instructions at any optimisation level,
 * about 1.11 us at 72 MHz. */
#define IIC_delay() __asm__ __volatile__(IIC_NOP_X80 ::: "memory")
#endif

/* Enables the GPIOB clock, makes PB6 and PB7 open-drain outputs and releases both
 * lines, SCL first (the bus sees a stop condition). */
void ICC_Config(void);

/* Start condition. I2C_SUCESS with SCL and SDA low; I2C_ERROR when SDA was held low
 * by another device (both lines left released) or did not follow the master (SDA
 * left driven low). */
uint8_t IIC_Start(void);

/* Stop condition; both lines released afterwards. */
void IIC_Stop(void);

/* Acknowledge a received byte (SDA left low) or refuse it (SDA left released). */
void IIC_SendACK(void);
void IIC_SendNoACK(void);

/* Sends dat, most significant bit first, and samples the receiver's acknowledge on
 * the ninth clock: I2C_SUCESS when acknowledged. Leaves SCL low, SDA released, and
 * never sends a stop itself. */
uint8_t IIC_SendByte(uint8_t dat);

/* Reads one byte, most significant bit first. The acknowledge is the caller's. */
uint8_t IIC_ReceiveByte(void);

#ifdef __cplusplus
}
#endif

#endif /* IIC_MASTER_H */
