#include "DIANJI.h"
#include "Timer.h"
#include "ChaoShengBo.h"

namespace {

enum Pattern : u8 { GO_FORWARD, GO_BACK, GO_LEFT, GO_RIGHT };
enum Direction : u8 { DIR_FORWARD, DIR_LEFT, DIR_RIGHT };

// Pattern per mapping code and logical direction. The eight codes are the combinations of
// reversing motor A, reversing motor B and exchanging the two turns.
constexpr Pattern kMapping[8][3] = {
    {GO_FORWARD, GO_LEFT, GO_RIGHT},     // 1 as wired
    {GO_FORWARD, GO_RIGHT, GO_LEFT},     // 2 turns exchanged
    {GO_BACK, GO_LEFT, GO_RIGHT},        // 3 both reversed, turns exchanged
    {GO_BACK, GO_RIGHT, GO_LEFT},        // 4 both reversed
    {GO_LEFT, GO_FORWARD, GO_BACK},      // 5 motor B reversed
    {GO_LEFT, GO_BACK, GO_FORWARD},      // 6 motor B reversed, turns exchanged
    {GO_RIGHT, GO_FORWARD, GO_BACK},     // 7 motor A reversed, turns exchanged
    {GO_RIGHT, GO_BACK, GO_FORWARD},     // 8 motor A reversed
};

void Write_Pattern(Pattern p)
{
  switch (p) {
    case GO_FORWARD: DIANJI_GO_FORWARD; break;
    case GO_BACK: DIANJI_GO_BACK; break;
    case GO_LEFT: DIANJI_GO_LEFT; break;
    case GO_RIGHT: DIANJI_GO_RIGHT; break;
  }
}

void Drive(int code, Direction dir)
{
  Set_Left_Speed(speed_left);
  Set_Right_Speed(speed_right);
  unsigned index = (unsigned)code - 1u;  // unsigned: 0 and negative codes fall outside too
  if (index < 8u) {
    Write_Pattern(kMapping[index][dir]);
  }
}

inline u8 Input(u16 pin) { return GPIO_ReadInputDataBit(GPIOC, pin); }

}  // namespace

void forward(int adjust) { Drive(adjust, DIR_FORWARD); }
void left(int adjust) { Drive(adjust, DIR_LEFT); }
void right(int adjust) { Drive(adjust, DIR_RIGHT); }

// PC1 reads 0 when the infrared sensor sees an obstacle.
void Follow_Track(void)
{
  if (Input(GPIO_Pin_1) == Bit_RESET) {
    DIANJI_GO_STOP;
    return;
  }
  // Four independent tests, pins read afresh: with steady inputs exactly one matches.
  if (Input(GPIO_Pin_10) == Bit_RESET && Input(GPIO_Pin_11) == Bit_RESET) DIANJI_GO_STOP;
  if (Input(GPIO_Pin_10) == Bit_RESET && Input(GPIO_Pin_11) == Bit_SET) left(adjust);
  if (Input(GPIO_Pin_10) == Bit_SET && Input(GPIO_Pin_11) == Bit_RESET) right(adjust);
  if (Input(GPIO_Pin_10) == Bit_SET && Input(GPIO_Pin_11) == Bit_SET) forward(adjust);
}

void FollowLine(void)
{
  if (Input(GPIO_Pin_2) == Bit_RESET && Input(GPIO_Pin_3) == Bit_RESET) {
    forward(adjust);
  } else if (Input(GPIO_Pin_2) == Bit_RESET && Input(GPIO_Pin_3) == Bit_SET) {
    right(adjust);
  } else if (Input(GPIO_Pin_2) == Bit_SET && Input(GPIO_Pin_3) == Bit_RESET) {
    left(adjust);
  } else if (Input(GPIO_Pin_2) == Bit_SET && Input(GPIO_Pin_3) == Bit_SET) {
    DIANJI_GO_STOP;
  }
}

void Infrared_Avoiding(void)
{
  if (Input(GPIO_Pin_1) == Bit_SET) {
    forward(adjust);
  } else {
    DIANJI_GO_STOP;
  }
}

// Stops closer than 150 mm; a timed-out measurement (0) stops too.
void Wave_Avoiding(void)
{
  result = Get_distance();
  if (result < 150.0f) {
    DIANJI_GO_STOP;
  } else {
    forward(adjust);
  }
}
