// Motor direction patterns, drive primitives and the autonomous behaviours.
#ifndef CAR_DIANJI_H
#define CAR_DIANJI_H

#include "Config.h"

// Direction patterns: always the four pins in the order PC6, PC7, PC8, PC9.
#define DIANJI_GO_FORWARD do { DIANJI_A_CON1_HIGH; DIANJI_A_CON2_LOW;  DIANJI_B_CON1_HIGH; DIANJI_B_CON2_LOW;  } while (0)
#define DIANJI_GO_BACK    do { DIANJI_A_CON1_LOW;  DIANJI_A_CON2_HIGH; DIANJI_B_CON1_LOW;  DIANJI_B_CON2_HIGH; } while (0)
#define DIANJI_GO_RIGHT   do { DIANJI_A_CON1_LOW;  DIANJI_A_CON2_HIGH; DIANJI_B_CON1_HIGH; DIANJI_B_CON2_LOW;  } while (0)
#define DIANJI_GO_LEFT    do { DIANJI_A_CON1_HIGH; DIANJI_A_CON2_LOW;  DIANJI_B_CON1_LOW;  DIANJI_B_CON2_HIGH; } while (0)
#define DIANJI_GO_STOP    do { DIANJI_A_CON1_LOW;  DIANJI_A_CON2_LOW;  DIANJI_B_CON1_LOW;  DIANJI_B_CON2_LOW;  } while (0)

#ifdef __cplusplus
extern "C" {
#endif

// Apply both motor speeds, then the pattern that the direction-mapping code (1..8) gives
// for the logical direction; any other code leaves the direction pins as they are.
void forward(int adjust);
void left(int adjust);
void right(int adjust);

void Follow_Track(void);
void FollowLine(void);
void Infrared_Avoiding(void);
void Wave_Avoiding(void);

#ifdef __cplusplus
}
#endif

#endif  // CAR_DIANJI_H
