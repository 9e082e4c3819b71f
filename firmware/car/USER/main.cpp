#include "main.h"
#include "Config.h"
#include "DIANJI.h"
#include "Timer.h"
#include "DuoJi-init.h"
#include "ChaoShengBo.h"
#include "SysTick.h"
#include "usart1.h"
#include "function.h"
#include "i2c_eeprom.h"
#if CAR_BUFFERED
#include "Interrupt.h"
#endif

int main(void)
{
#if !CAR_BUFFERED
  SystemInit();
#endif
  SysTick_Configuration();
  Delay_s(38);  // only the time base runs meanwhile
  GPIO_ALL_Config();
  Init_Steer();
  TIM2_PWM_Init();
  TIM4_Init();
  TIM5_PWM_Init();  // after Init_Steer: starts at the loaded speeds
  USART1_Config();  // last: commands may arrive from here on

#if CAR_BUFFERED
  static u8 i;  // framer: payload bytes since the opening 0xFF
  while (1) {
    // One byte per pass; a pass lasts over a second, the ring buffer carries the rest.
    u8 data;
    if (Read_RingBuff(&data) == TRUE) {
      Framer_Step(i, data);
    }
    Send_Distance();
    Cruising();
  }
#else
  while (1) {
    Cruising();
  }
#endif
}

#if CAR_BUFFERED
u8 chNpagUsrBuf[10];

// The buffered command table on a frame image, with its own rows: servos 7 and 8 only,
// speeds through the speed setters, no light, mode 4 only.
void Communication_Dcod1(void)
{
  const u8 type = chNpagUsrBuf[1];
  const u8 command = chNpagUsrBuf[2];
  const u8 value = chNpagUsrBuf[3];

  switch (type) {
    case CMD_MOTION:
      switch (command) {
        case 1: DIANJI_GO_FORWARD; break;
        case 2: DIANJI_GO_BACK; break;
        case 3: DIANJI_GO_LEFT; break;
        case 4: DIANJI_GO_RIGHT; break;
        default: DIANJI_GO_STOP; break;
      }
      break;

    case CMD_SERVO:
      if (command == 7 || command == 8) Angle[command - 1] = value;
      break;

    case CMD_SPEED:
      if (value > 100) break;
      if (command == 1) {
        speed_left = (u16)(200 + 8 * value);
        Set_Left_Speed(speed_left);
      } else if (command == 2) {
        speed_right = (u16)(200 + 8 * value);
        Set_Right_Speed(speed_right);
      }
      break;

    case CMD_MODE:
      Cruising_Flag = command == 4 ? 4 : 0;
      break;

    case CMD_SAVE:
      I2C_EEPROM_BufferWrite(Angle, EEPROM_ADDR_ANGLE, 8);
      break;

    case CMD_RELOAD:
      Init_Steer();
      break;

    case CMD_MAPPING:
      adjust = command;
      I2C_EEPROM_WriteByte(adjust, EEPROM_ADDR_ADJUST);
      break;

    default:
      break;
  }
}
#endif
