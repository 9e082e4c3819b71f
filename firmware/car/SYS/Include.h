// Common header of the car firmware: build switch, result codes and the shared globals.
#ifndef CAR_INCLUDE_H
#define CAR_INCLUDE_H

#include "stm32f10x.h"

// CAR_BUFFERED 1: bytes are queued by the receive interrupt and framed in the main loop,
// with the temperature and humidity sensor. CAR_BUFFERED 0: framed and decoded inside the
// receive interrupt, no sensor.
#ifndef CAR_BUFFERED
#error "CAR_BUFFERED must be defined as 1 (buffered build) or 0 (direct build)"
#endif

// Result codes of the ring buffer (the spelling is the established one).
#define TRUE  0
#define FLASE 1

#ifdef __cplusplus
extern "C" {
#endif

// Servo angles in degrees; entries 0-3, 6 and 7 drive the six servo pins, 4 and 5 are only
// stored. Single bytes, so the tick interrupt never sees one half-written.
extern u8 Angle[8];
// Motor speeds as TIM5 compare value plus one (200 + 8 x percent).
extern volatile u16 speed_left;
extern volatile u16 speed_right;
// Direction-mapping code 1..8 of the drive primitives.
extern volatile u8 adjust;
// Requested autonomous mode and the mode in force on the previous pass.
extern volatile int Cruising_Flag;
extern int Pre_Cruising_Flag;
// TIM4 overflows since last cleared: non-zero means the ultrasonic measurement timed out.
extern volatile int overcount;
// Last distance measured by the ultrasonic obstacle stop, in millimetres.
extern float result;
// Framer: payload of the frame being received (type, command, value) and its state
// (0 between frames, 1 inside one).
extern u8 buffer[3];
extern u8 rec_flag;

#ifdef __cplusplus
}
#endif

#endif  // CAR_INCLUDE_H
