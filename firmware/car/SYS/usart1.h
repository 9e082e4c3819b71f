// Command link: USART1, PA9 transmit, PA10 receive, 9600 baud 8N1.
#ifndef CAR_USART1_H
#define CAR_USART1_H

#include "Include.h"

#ifdef __cplusplus
extern "C" {
#endif

void USART1_Config(void);

#ifdef __cplusplus
}
#endif

#endif  // CAR_USART1_H
