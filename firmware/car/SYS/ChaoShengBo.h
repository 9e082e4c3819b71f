// Ultrasonic ranging (trigger PC4, echo PC5, timed by TIM4) and the distance report.
#ifndef CAR_CHAOSHENGBO_H
#define CAR_CHAOSHENGBO_H

#include "Include.h"

// Spacing of the module's sender and receiver, in millimetres.
#define module_interval 25

#ifdef __cplusplus
extern "C" {
#endif

// Average of five measurements in millimetres; 0.0 if any of them timed out.
float Get_distance(void);
// Report frame 0xFF 0x03 0x00 <distance mod 256> 0xFF, then a one-second pause.
void Send_Distance(void);

#ifdef __cplusplus
}
#endif

#endif  // CAR_CHAOSHENGBO_H
