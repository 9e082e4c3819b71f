// Command decoder, mode dispatcher and the framer step they share.
#ifndef CAR_FUNCTION_H
#define CAR_FUNCTION_H

#include "Include.h"

// Frame types.
#define CMD_MOTION  0x00
#define CMD_SERVO   0x01
#define CMD_SPEED   0x02
#define CMD_LIGHT   0x04
#define CMD_MODE    0x13
#define CMD_SAVE    0x32
#define CMD_RELOAD  0x33
#define CMD_MAPPING 0x40

#ifdef __cplusplus
extern "C" {
#endif

// Gives the frame in `buffer` (type, command, value) its effect. Nothing is sent back.
void Communication_Decode(void);
// One pass of the selected autonomous mode; leaving a running mode stops the motors once.
void Cruising(void);

#ifdef __cplusplus
}
#endif

// One received byte through the frame state machine (0xFF, type, command, value, 0xFF).
// `i` is the host's count of payload bytes since the opening 0xFF; it stops at 4, meaning
// "more than three", so an overlong frame stays dropped however long it grows. The decoder
// runs before anything can change `buffer` again.
static inline __attribute__((always_inline)) void Framer_Step(u8 &i, u8 b)
{
  if (rec_flag == 0) {
    if (b == 0xFF) {
      i = 0;
      rec_flag = 1;
    }
  } else if (b == 0xFF) {
    if (i == 3) Communication_Decode();
    i = 0;
    rec_flag = 0;
  } else {
    if (i < 3) buffer[i] = b;
    if (i < 4) i = (u8)(i + 1);
  }
}

#endif  // CAR_FUNCTION_H
