// Settings EEPROM (24Cxx, one-byte word addresses) on a software two-wire bus:
// PB6 clock, PB7 data, both open-drain.
//
// Settings layout: cells 0-7 the servo angles, 9 and 10 the stored left and right motor
// speeds in percent, 16 the direction-mapping code. An erased cell reads 0xFF.
#ifndef CAR_I2C_EEPROM_H
#define CAR_I2C_EEPROM_H

#include "Include.h"

// Line actions; writing 1 releases a line to the pull-up, 0 pulls it low.
#define SCLH    (GPIOB->BSRR = GPIO_Pin_6)
#define SCLL    (GPIOB->BRR = GPIO_Pin_6)
#define SDAH    (GPIOB->BSRR = GPIO_Pin_7)
#define SDAL    (GPIOB->BRR = GPIO_Pin_7)
#define SCLread (GPIOB->IDR & GPIO_Pin_6)
#define SDAread (GPIOB->IDR & GPIO_Pin_7)

#define ADDR_24CXX 0xA0

#define EEPROM_ADDR_ANGLE       0
#define EEPROM_ADDR_LEFT_SPEED  9
#define EEPROM_ADDR_RIGHT_SPEED 10
#define EEPROM_ADDR_ADJUST      16

#ifdef __cplusplus
extern "C" {
#endif

void I2C_EEPROM_Init(void);
void delay_i2c(void);
void DelayMs(uint16_t ms);
// 0: start placed, bus owned; 1: bus busy (SDA low when released); 2: SDA stuck high.
u8 I2C_EEPROM_Start(void);
void I2C_EEPROM_Stop(void);
void I2C_EEPROM_Ack(void);
void I2C_EEPROM_NoAck(void);
// 1 if the receiver acknowledged, 0 if not.
uint8_t I2C_EEPROM_WaitAck(void);
void I2C_EEPROM_SendByte(u8 SendByte);
u8 I2C_EEPROM_ReceiveByte(void);
// 1 if the device acknowledges its address, 0 if it is absent, busy or the bus is stuck.
u8 I2C_EEPROM_Probe(void);

// Transactions. 0: address 0xA0 not acknowledged (stop placed); 1 or 2: start failed (no
// stop). Otherwise: WriteByte 3, ReadByte the byte read, BufferWrite / BufferRead 0.
u8 I2C_EEPROM_WriteByte(u8 SendByte, u8 WriteAddress);
u8 I2C_EEPROM_ReadByte(u8 ReadAddress);
u8 I2C_EEPROM_BufferWrite(u8 *psrc_data, u8 adr, u8 nbyte);
u8 I2C_EEPROM_BufferRead(u8 *pdin_data, u8 adr, u8 nbyte);

#ifdef __cplusplus
}
#endif

#endif  // CAR_I2C_EEPROM_H
