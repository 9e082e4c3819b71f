// Settings loader: servo angles, direction-mapping code and motor speeds from the EEPROM.
#ifndef CAR_DUOJI_INIT_H
#define CAR_DUOJI_INIT_H

#include "Include.h"

#ifdef __cplusplus
extern "C" {
#endif

void Init_Steer(void);

#ifdef __cplusplus
}
#endif

#endif  // CAR_DUOJI_INIT_H
