/* Busy-wait delays as straight runs of no-operation instructions.
 *
 * At a 72 MHz core clock one no-operation takes one cycle, so 72 of them make one
 * microsecond. The runs are written out in assembler, so their length does not depend
 * on the optimisation level. Nothing in the IIC master or the 24Cxx driver uses them;
 * they are here for code built on top of those modules. */
#ifndef IIC_DELAY_H
#define IIC_DELAY_H

/* Runs of no-operation instructions as assembler text, one statement per instruction,
 * so that the compiler also knows how long a run is when it lays out branches. */
#define DELAY_NOP_X4  "nop\n\tnop\n\tnop\n\tnop\n\t"
#define DELAY_NOP_X36 DELAY_NOP_X4 DELAY_NOP_X4 DELAY_NOP_X4 DELAY_NOP_X4 DELAY_NOP_X4 \
                      DELAY_NOP_X4 DELAY_NOP_X4 DELAY_NOP_X4 DELAY_NOP_X4

#define delay500ns() __asm__ __volatile__(DELAY_NOP_X36 ::: "memory")
#define delay1us()   __asm__ __volatile__(DELAY_NOP_X36 DELAY_NOP_X36 ::: "memory")

#define _nop_() delay1us()
#define _NOP()  delay1us()
#define NOP()   delay1us()

#endif /* IIC_DELAY_H */
