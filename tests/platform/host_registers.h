// Host stand-in for the chip's register blocks. Force-included into the host build of the
// platform library and into its tests: every peripheral instance (GPIOB, USART1, NVIC, ...)
// then points at zero-initialised memory owned by the test instead of its bus address.
// The memory is plain storage: writes stay as written, nothing reacts to them.
#ifndef HOST_REGISTERS_H
#define HOST_REGISTERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif
void *host_register_block(uint32_t base);
void host_registers_clear(void);
#ifdef __cplusplus
}
#endif

#define STM32F10X_REGISTER_BLOCK(type, base) ((type *)host_register_block(base))

#endif
