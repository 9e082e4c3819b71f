// The interrupt load of the speed benchmark, shaped like the car's time base: SysTick every
// 72 core cycles (reload 71, 1 us at 72 MHz), a handler that counts a delay down, and the
// main line busy-waiting on it, for ever (or BENCH_DELAYS delays).
#include <cstdint>

#include "bare.hpp"

extern "C" {
volatile std::uint32_t delay_left;
volatile std::uint32_t delays_done;

void SysTick_Handler() {
    if (delay_left) delay_left = delay_left - 1;
}
}

int main() {
    bare::reg(0xE000E014) = 71;  // LOAD
    bare::reg(0xE000E018) = 0;   // VAL
    bare::reg(0xE000E010) = 7;   // core clock, interrupt, enable
    for (;;) {
        delay_left = 1000;
        while (delay_left) {
        }
        delays_done = delays_done + 1;
#ifdef BENCH_DELAYS
        if (delays_done == BENCH_DELAYS) return 0;  // a bounded run, for simulators timed from outside
#endif
    }
}
