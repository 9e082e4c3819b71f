// 24Cxx serial memory access over the bit-band IIC master.

#include "eeprom_24cxx.h"

#include "iic_master.h"

// Local helpers keep C linkage too, so that they show under their own names in the
// symbol table and on a debugger.
extern "C" {

// Address bits 8 to 14 moved to bits 1 to 7 of the address byte; bit 15 is dropped.
static inline uint8_t block_bits(uint16_t addr)
{
    return (uint8_t)(((addr >> 8) & 0x7F) << 1);
}

// Start condition, device address for writing and the word address. On a refused
// byte the transaction is ended with a stop. A start that keeps failing (bus busy)
// is given up after I2C_24CXX_START_TRIES tries, with no stop: no start was made.
static uint8_t open_transaction(uint16_t addr, uint8_t temp)
{
    uint32_t tries = I2C_24CXX_START_TRIES;
    while (IIC_Start() != I2C_SUCESS) {
        if (--tries == 0) {
            return I2C_ERROR;
        }
    }
    if (!IIC_SendByte((uint8_t)(EEPROM_ADD | temp))) {
        IIC_Stop();
        return I2C_ERROR;
    }
    if (!IIC_SendByte((uint8_t)(addr & 0xFF))) {
        IIC_Stop();
        return I2C_ERROR;
    }
    return I2C_SUCESS;
}

static uint8_t I2C_24CXX_WritePage(uint16_t add, const uint8_t *p, uint16_t num)
{
    if (!open_transaction(add, block_bits(add))) {
        return I2C_ERROR;
    }
    while (num > 0) {
        if (!IIC_SendByte(*p)) {
            IIC_Stop();
            return I2C_ERROR;
        }
        p++;
        num--;
    }
    IIC_Stop();
    return I2C_SUCESS;
}

} // extern "C"

uint8_t I2C_24CXX_WriteOneByte(uint16_t WriteAddr, uint8_t pData)
{
    if (!open_transaction(WriteAddr, block_bits(WriteAddr))) {
        return I2C_ERROR;
    }
    if (!IIC_SendByte(pData)) {
        IIC_Stop();
        return I2C_ERROR;
    }
    IIC_Stop();
    return I2C_SUCESS;
}

uint8_t I2C_24CXX_WriteNByte(uint16_t WriteAddr, const uint8_t *pData, uint16_t NumByteToWrite)
{
    return I2C_24CXX_WritePage(WriteAddr, pData, NumByteToWrite);
}

uint8_t I2C_24CXX_ReadNByte(uint16_t ReadAddr, uint8_t *pData, uint16_t NumByteToRead)
{
    const uint8_t temp = block_bits(ReadAddr);

    if (!open_transaction(ReadAddr, temp)) {
        return I2C_ERROR;
    }
    if (!IIC_Start()) {                        // repeated start, tried once
        IIC_Stop();
        return I2C_ERROR;
    }
    if (!IIC_SendByte((uint8_t)(EEPROM_Read_ADD | temp))) {
        IIC_Stop();
        return I2C_ERROR;
    }

    if (NumByteToRead == 0) {
        // The device has taken the bus to send its first byte and may be holding SDA
        // low for its first bit, which would mask the stop and leave it mid-byte.
        // Clock that byte out and refuse it, so the device lets go before the stop.
        (void)IIC_ReceiveByte();
        IIC_SendNoACK();
    }
    while (NumByteToRead > 0) {
        *pData = IIC_ReceiveByte();
        if (NumByteToRead > 1) {
            IIC_SendACK();
            pData++;
        } else {
            IIC_SendNoACK();
        }
        NumByteToRead--;
    }
    IIC_Stop();
    return I2C_SUCESS;
}
