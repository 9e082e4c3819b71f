// Starts like the firmware (start-up code, SystemInit), then sleeps with interrupts masked.
#include "stm32f10x.h"

int main() {
    __disable_irq();
    for (;;) __WFI();
}
