// The shared globals of the car firmware, with their power-on values.
#include "Include.h"

u8 Angle[8] = {48, 48, 48, 48, 48, 48, 86, 48};
volatile u16 speed_left = 1000;
volatile u16 speed_right = 1000;
volatile u8 adjust = 1;
volatile int Cruising_Flag = 0;
int Pre_Cruising_Flag = 0;
volatile int overcount = 0;
float result = 0.0f;
u8 buffer[3];
u8 rec_flag;
