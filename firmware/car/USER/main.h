// Main module of the car: start-up order and the main loop. The buffered build's module
// also carries a second decoder that reads a frame image instead of the framer's payload.
#ifndef CAR_MAIN_H
#define CAR_MAIN_H

#include "Include.h"

#if CAR_BUFFERED
#ifdef __cplusplus
extern "C" {
#endif

// Frame image: [1] type, [2] command, [3] value.
extern u8 chNpagUsrBuf[10];
// Decodes the frame image in chNpagUsrBuf. Nothing in the firmware calls it.
void Communication_Dcod1(void);

#ifdef __cplusplus
}
#endif
#endif  // CAR_BUFFERED

#endif  // CAR_MAIN_H
