/* Example: a start counter in the 24C16, with the IIC master (Skellin) and the 24Cxx
 * access (Wendrel).
 *
 * Each start reads the count at 0x0100, adds one, writes it back and leaves a line of text
 * at 0x0000 saying how often the board has started. Run it twice on the modules board with
 * the same EEPROM file and look at the file:
 *
 *     carsim --modules-board --for 0.2 --eeprom counter.bin eeprom_counter.elf
 *     carsim --modules-board --for 0.2 --eeprom counter.bin eeprom_counter.elf
 *     head -c 16 counter.bin        # started 2 times
 */
#include "eeprom_24cxx.h"
#include "iic_master.h"

#define COUNT_ADDR 0x0100u
#define TEXT_ADDR  0x0000u

/* The part answers nothing while it writes (about 5 ms): a read that succeeds says the
 * write cycle is over. */
static void wait_written(void)
{
    uint8_t b;
    while (I2C_24CXX_ReadNByte(COUNT_ADDR, &b, 1) != I2C_SUCESS) {
    }
}

int main(void)
{
    uint8_t c[4];
    ICC_Config();
    if (I2C_24CXX_ReadNByte(COUNT_ADDR, c, sizeof c) != I2C_SUCESS)
        for (;;) {
        }
    uint32_t count = (uint32_t)c[0] | (uint32_t)c[1] << 8 | (uint32_t)c[2] << 16 | (uint32_t)c[3] << 24;
    if (count == 0xFFFFFFFFu) count = 0; /* an erased part */
    ++count;
    for (int i = 0; i < 4; ++i) c[i] = (uint8_t)(count >> (8 * i));
    I2C_24CXX_WriteNByte(COUNT_ADDR, c, sizeof c);
    wait_written();

    /* "started N times", within one 16-byte page (a write does not cross one). */
    char text[16] = "started ";
    int n = 8;
    char digits[10];
    int d = 0;
    do {
        digits[d++] = (char)('0' + count % 10);
        count /= 10;
    } while (count && d < 10);
    while (d && n < 16) text[n++] = digits[--d];
    const char* tail = " times";
    for (int i = 0; tail[i] && n < 16; ++i) text[n++] = tail[i];
    I2C_24CXX_WriteNByte(TEXT_ADDR, (const uint8_t*)text, (uint16_t)n);
    wait_written();
    for (;;) {
    }
}
