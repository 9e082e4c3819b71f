#include "i2c_eeprom.h"

void I2C_EEPROM_Init(void)
{
  GPIO_InitTypeDef init;
  RCC_APB2PeriphClockCmd(RCC_APB2Periph_GPIOB, ENABLE);
  init.GPIO_Pin = GPIO_Pin_6 | GPIO_Pin_7;
  init.GPIO_Speed = GPIO_Speed_50MHz;
  init.GPIO_Mode = GPIO_Mode_Out_OD;
  GPIO_Init(GPIOB, &init);
}

// The bus's only timing, some 120 clocks (1.7 us): the clock's low phase while reading is
// a single wait and must still cover the device's 1.3 us minimum.
void delay_i2c(void)
{
  volatile u8 n = 10;
  while (n != 0) {
    n = (u8)(n - 1);
  }
}

// About 1 ms per count at 72 MHz (a pass of the inner loop is some 7 clocks), longer when
// interrupts run meanwhile.
void DelayMs(uint16_t ms)
{
  while (ms != 0) {
    for (u16 n = 11998; n != 0; n--) {
      __asm volatile("nop");
    }
    ms = (uint16_t)(ms - 1);
  }
}

u8 I2C_EEPROM_Start(void)
{
  SDAH;
  // A repeated start comes straight after an acknowledge clock that ended with SCL pulled
  // low: this wait gives that low phase the device's minimum before SCL is released.
  delay_i2c();
  SCLH;
  delay_i2c();
  if (!SDAread) return 1;
  SDAL;
  delay_i2c();
  if (SDAread) return 2;
  SCLL;
  delay_i2c();
  return 0;
}

void I2C_EEPROM_Stop(void)
{
  SDAL;
  SCLL;
  delay_i2c();
  SCLH;
  delay_i2c();
  SDAH;
  delay_i2c();
}

void I2C_EEPROM_Ack(void)
{
  SCLL;
  delay_i2c();
  SDAL;
  delay_i2c();
  SCLH;
  delay_i2c();
  SCLL;
  delay_i2c();
}

void I2C_EEPROM_NoAck(void)
{
  SCLL;
  delay_i2c();
  SDAH;
  delay_i2c();
  SCLH;
  delay_i2c();
  SCLL;
  delay_i2c();
}

// SDA is sampled once, at the ninth clock.
uint8_t I2C_EEPROM_WaitAck(void)
{
  SCLL;
  delay_i2c();
  SDAH;
  delay_i2c();
  SCLH;
  delay_i2c();
  uint8_t released = SDAread ? 1 : 0;
  SCLL;
  return released ? 0 : 1;
}

void I2C_EEPROM_SendByte(u8 SendByte)
{
  for (u8 bit = 0; bit < 8; bit++) {
    SCLL;
    delay_i2c();
    if (SendByte & 0x80) {
      SDAH;
    } else {
      SDAL;
    }
    SendByte = (u8)(SendByte << 1);
    delay_i2c();
    SCLH;
    delay_i2c();
  }
  SCLL;
}

u8 I2C_EEPROM_ReceiveByte(void)
{
  u8 value = 0;
  SDAH;
  for (u8 bit = 0; bit < 8; bit++) {
    value = (u8)(value << 1);
    SCLL;
    delay_i2c();
    SCLH;
    delay_i2c();
    if (SDAread) value |= 0x01;
  }
  SCLL;
  return value;
}

// Start and device address 0xA0. kOwned when the device answered; otherwise the result
// the transaction returns: 1 or 2 from the start (no stop), 0 for no acknowledge (stop placed).
static constexpr u8 kOwned = 0xFF;

static u8 Address_Device(void)
{
  u8 start = I2C_EEPROM_Start();
  if (start != 0) return start;
  I2C_EEPROM_SendByte(ADDR_24CXX);
  if (!I2C_EEPROM_WaitAck()) {
    I2C_EEPROM_Stop();
    return 0;
  }
  return kOwned;
}

u8 I2C_EEPROM_Probe(void)
{
  if (I2C_EEPROM_Start() != 0) return 0;
  I2C_EEPROM_SendByte(ADDR_24CXX);
  u8 ack = I2C_EEPROM_WaitAck();
  I2C_EEPROM_Stop();
  return ack;
}

// Byte write without the wait for the write cycle: 3 when done, else the failure code.
static u8 Write_Cell(u8 data, u8 address)
{
  u8 addressed = Address_Device();
  if (addressed != kOwned) return addressed;
  I2C_EEPROM_SendByte(address);
  I2C_EEPROM_WaitAck();
  I2C_EEPROM_SendByte(data);
  I2C_EEPROM_WaitAck();
  I2C_EEPROM_Stop();
  return 3;
}

// Device, word address, repeated start, device for reading. Only the first acknowledge
// decides; kOwned when the device is ready to send.
static u8 Begin_Read(u8 address)
{
  u8 addressed = Address_Device();
  if (addressed != kOwned) return addressed;
  I2C_EEPROM_SendByte(address);
  I2C_EEPROM_WaitAck();
  I2C_EEPROM_Start();
  I2C_EEPROM_SendByte(ADDR_24CXX | 0x01);
  I2C_EEPROM_WaitAck();
  return kOwned;
}

u8 I2C_EEPROM_WriteByte(u8 SendByte, u8 WriteAddress)
{
  u8 written = Write_Cell(SendByte, WriteAddress);
  if (written != 3) return written;
  DelayMs(20);  // the device's internal write cycle; it does not answer meanwhile
  return 3;
}

u8 I2C_EEPROM_ReadByte(u8 ReadAddress)
{
  u8 begun = Begin_Read(ReadAddress);
  if (begun != kOwned) return begun;
  u8 value = I2C_EEPROM_ReceiveByte();
  I2C_EEPROM_NoAck();
  I2C_EEPROM_Stop();
  return value;
}

// One write transaction per byte, so a run may cross the device's page boundaries.
u8 I2C_EEPROM_BufferWrite(u8 *psrc_data, u8 adr, u8 nbyte)
{
  while (nbyte != 0) {
    u8 written = Write_Cell(*psrc_data, adr);
    if (written != 3) return written;
    psrc_data++;
    adr = (u8)(adr + 1);
    DelayMs(12);
    nbyte = (u8)(nbyte - 1);
  }
  return 0;
}

u8 I2C_EEPROM_BufferRead(u8 *pdin_data, u8 adr, u8 nbyte)
{
  if (nbyte == 0) return 0;
  u8 begun = Begin_Read(adr);
  if (begun != kOwned) return begun;
  while (nbyte != 1) {
    *pdin_data = I2C_EEPROM_ReceiveByte();
    I2C_EEPROM_Ack();
    pdin_data++;
    nbyte = (u8)(nbyte - 1);
  }
  *pdin_data = I2C_EEPROM_ReceiveByte();
  I2C_EEPROM_NoAck();
  I2C_EEPROM_Stop();
  return 0;
}
