#include "DuoJi-init.h"
#include "i2c_eeprom.h"

#define ANGLE_DEFAULT 60

void Init_Steer(void)
{
  I2C_EEPROM_Init();

  // A missing or silent EEPROM is not a setting: its reads would return failure codes as
  // data. Keep the values in force (at start-up those of the data image).
  if (!I2C_EEPROM_Probe()) return;

  I2C_EEPROM_BufferRead(Angle, EEPROM_ADDR_ANGLE, 8);
  // One blank cell means the angles were never saved: reset all eight and store them.
  for (u8 k = 0; k < 8; k++) {
    if (Angle[k] == 0xFF) {
      for (u8 n = 0; n < 8; n++) Angle[n] = ANGLE_DEFAULT;
      I2C_EEPROM_BufferWrite(Angle, EEPROM_ADDR_ANGLE, 8);
      break;
    }
  }

  u8 code = I2C_EEPROM_ReadByte(EEPROM_ADDR_ADJUST);
  adjust = code == 0xFF ? 1 : code;  // blank: as wired; not written back

  u8 l = I2C_EEPROM_ReadByte(EEPROM_ADDR_LEFT_SPEED);
  u8 r = I2C_EEPROM_ReadByte(EEPROM_ADDR_RIGHT_SPEED);
  if (l > 100 || r > 100) {
    l = 100;
    r = 100;
  }
  // TIM5 picks these up when it starts, or at the next drive primitive or speed command.
  speed_left = (u16)(200 + 8 * l);
  speed_right = (u16)(200 + 8 * r);
}
