// The peripheral-library headers in one include, for code that names this file directly.
// stm32f10x.h already includes all of them.
#ifndef STM32F10X_CONF_H
#define STM32F10X_CONF_H
#include "stm32f10x.h"
#endif
