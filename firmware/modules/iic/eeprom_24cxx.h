/* 24Cxx serial memory access over the IIC master of iic_master.h.
 *
 * Set up for a 16 Kbit part (2048 bytes, addresses 0 to 0x07FF) at device code 0xA0.
 * Address bits 8 to 10 go into the block bits of the address byte, as the 24C16 and
 * its relatives expect. One bus transaction per call; the IIC pins must have been
 * configured with ICC_Config first. The driver neither waits for the device's write
 * cycle nor splits runs at page boundaries: both are the caller's. Not reentrant. */
#ifndef EEPROM_24CXX_H
#define EEPROM_24CXX_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Part family in force. */
#define FM24CXX

#ifdef FM24CXX
#define EEPROM_BIT_SIZE  16        /* Kbit */
#define PAGE_BYTE_SIZE   16        /* bytes per page */
#define TOTAL_BYTE_SIZE  0x07ff    /* highest byte address */
#endif

#define EEPROM_ADD        0xA0                  /* device code */
#define EEPROM_Write_ADD  (EEPROM_ADD | 0x00)
#define EEPROM_Read_ADD   (EEPROM_ADD | 0x01)

/* Settings named for the chip's own I2C peripheral, which this driver does not use. */
#define I2C_Speed          400000
#define I2C1_OWN_ADDRESS7  0x0A

/* How many times a call tries its opening start condition while the bus is busy
 * before it gives up and returns 0. Each try lasts at least one bus delay (80 core
 * cycles), so the calls ride out a bus held for at least 11 ms at 72 MHz. */
#define I2C_24CXX_START_TRIES  10000u

/* Each returns 1 on success and 0 when the device refused a byte sent to it (as it
 * does while busy with its internal write cycle), when the repeated start of a read
 * failed, or when the bus stayed busy for I2C_24CXX_START_TRIES start attempts.
 *
 * Addresses above 0x07FF are not rejected: their bits 11 to 14 land in the device
 * code, so the transaction goes to another device. */
uint8_t I2C_24CXX_WriteOneByte(uint16_t WriteAddr, uint8_t pData);

/* The whole run goes out in one write transaction; NumByteToWrite 0 sends only the
 * address. Bytes acknowledged before a refusal stay written. */
uint8_t I2C_24CXX_WriteNByte(uint16_t WriteAddr, const uint8_t *pData, uint16_t NumByteToWrite);

/* Sequential read of NumByteToRead bytes into pData; every byte but the last is
 * acknowledged. NumByteToRead 0 stores nothing. */
uint8_t I2C_24CXX_ReadNByte(uint16_t ReadAddr, uint8_t *pData, uint16_t NumByteToRead);

#ifdef __cplusplus
}
#endif

#endif /* EEPROM_24CXX_H */
