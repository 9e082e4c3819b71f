#include "function.h"
#include "Config.h"
#include "DIANJI.h"
#include "Timer.h"
#include "DuoJi-init.h"
#include "i2c_eeprom.h"
#include "ChaoShengBo.h"
#if CAR_BUFFERED
#include "Dht11.h"
#endif

void Communication_Decode(void)
{
  const u8 type = buffer[0];
  const u8 command = buffer[1];
  const u8 value = buffer[2];

  switch (type) {
    case CMD_MOTION:
      // Fixed patterns, not through the direction mapping.
      switch (command) {
        case 1: DIANJI_GO_FORWARD; break;
        case 2: DIANJI_GO_BACK; break;
        case 3: DIANJI_GO_LEFT; break;
        case 4: DIANJI_GO_RIGHT; break;
        default: DIANJI_GO_STOP; break;
      }
      break;

    case CMD_SERVO:
      // Servos 1-4, 7 and 8; entries 4 and 5 are only changed by a reload.
      if (command == 1 || command == 2 || command == 3 || command == 4 || command == 7 ||
          command == 8) {
        Angle[command - 1] = value;
      }
      break;

    case CMD_SPEED:
      // Percent 0..100 as compare value plus one, 200..1000. The direction pins are not
      // touched, so a speed alone does not start a stopped motor.
      if (value > 100) break;
      if (command == 1) {
        speed_left = (u16)(200 + 8 * value);
#if CAR_BUFFERED
        TIM5->CCR1 = (u16)(speed_left - 1);
#else
        Set_Left_Speed(speed_left);
#endif
      } else if (command == 2) {
        speed_right = (u16)(200 + 8 * value);
#if CAR_BUFFERED
        TIM5->CCR2 = (u16)(speed_right - 1);
#else
        Set_Right_Speed(speed_right);
#endif
      }
      break;

    case CMD_LIGHT:
      if (command == 0) {
        Open_Light;
      } else {
        Closs_Light;
      }
      break;

    case CMD_MODE:
#if CAR_BUFFERED
      Cruising_Flag = (command >= 4 && command <= 6) ? command : 0;
#else
      Cruising_Flag = (command >= 1 && command <= 6) ? command : 0;
#endif
      break;

    case CMD_SAVE:
      I2C_EEPROM_BufferWrite(Angle, EEPROM_ADDR_ANGLE, 8);
      break;

    case CMD_RELOAD:
      Init_Steer();
      break;

    case CMD_MAPPING:
      // The code travels in the command byte; stored without range check.
      adjust = command;
      I2C_EEPROM_WriteByte(adjust, EEPROM_ADDR_ADJUST);
      break;

    default:
      break;
  }
}

void Cruising(void)
{
  // One read: in the direct build the decoder may change the flag in the middle of a pass,
  // and the stop rule and the dispatch must see the same mode.
  const int mode = Cruising_Flag;

  if (Pre_Cruising_Flag != mode) {
    if (Pre_Cruising_Flag != 0) DIANJI_GO_STOP;
    Pre_Cruising_Flag = mode;
  }

  switch (mode) {
    case 1: Follow_Track(); break;
    case 2: FollowLine(); break;
    case 3: Infrared_Avoiding(); break;
    case 4: Wave_Avoiding(); break;
    case 5: Send_Distance(); break;
#if CAR_BUFFERED
    case 6: Display_Dht11(); break;
#endif
    default: break;
  }
}
