/* Configuration shared by the serial port modules. */
#ifndef SERIAL_CONFIG_H
#define SERIAL_CONFIG_H

/* Period of the system tick, in milliseconds, that counts the receive time-outs
 * down. The linking project provides that tick. */
#define SYSTERM_TIME_BASE_MS 1

#endif /* SERIAL_CONFIG_H */
