// The time base of the car in miniature: SysTick every 72 core cycles (1 us at 72 MHz), a
// handler that counts a delay down, the main line busy-waiting on it.
#include <cstdint>

#include "bare.hpp"

namespace {
volatile std::uint32_t delay_left;
}

extern "C" {
volatile std::uint32_t ticks;  // read by the tests

void SysTick_Handler() {
    ticks = ticks + 1;
    if (delay_left) delay_left = delay_left - 1;
}
}

static void delay_us(std::uint32_t n) {
    delay_left = n;
    while (delay_left) {
    }
}

int main() {
    bare::reg(0xE000E014) = 71;     // LOAD
    bare::reg(0xE000E018) = 0;      // VAL
    bare::reg(0xE000E010) = 7;      // core clock, interrupt, enable
    for (int i = 0; i < 100; ++i) delay_us(1000);
    bare::reg(0xE000E010) = 0;
    bare::put("ticks ");
    bare::put_dec(std::int32_t(ticks));
    bare::put("\n");
    return ticks >= 100'000 && ticks <= 100'000 + 100 ? 0 : 1;
}
