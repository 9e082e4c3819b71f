/* Test image of the IIC master and the 24Cxx driver, linked from C.
 *
 * Nothing is configured at boot, so the harness sees the pins as reset left them and
 * calls ICC_Config itself. fixture_buf holds the bytes to write or receives those
 * read.
 */
#include "iic_master.h"
#include "eeprom_24cxx.h"
#include "iic_delay.h"
#include "fixture.h"

/* The companion delays, one per function, for the harness and the build's check of
 * their lengths. */
void iic_test_delay500ns(void) { delay500ns(); }
void iic_test_delay1us(void) { delay1us(); }

int main(void)
{
    fixture_ready = 1;
    for (;;) {
    }
}
