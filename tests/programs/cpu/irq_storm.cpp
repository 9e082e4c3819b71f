// Interrupts every 50 to 100 cycles on average, in every relation the exception model has:
// SysTick with a reload that changes each tick; a lower-priority interrupt it pends, which tail-chains
// after it; a higher-priority one that pre-empts it and the lower one (nesting, returns to
// a handler); BASEPRI raised in a handler so a wrap waits and is taken when it drops;
// PRIMASK around a stretch of the main line; the main line first on the main stack, whose
// frames are the last 32 bytes of SRAM, then on the process stack; wait loops returned into.
#include <cstdint>

#include "bare.hpp"

namespace {
std::uint32_t process_stack[128] __attribute__((aligned(8)));

constexpr std::uint32_t kIspr0 = 0xE000E200, kIser0 = 0xE000E100, kIpr0 = 0xE000E400;
constexpr std::uint32_t kShpr3 = 0xE000ED20, kShcsr = 0xE000ED24;

std::uint32_t ipsr() {
    std::uint32_t v;
    asm volatile("mrs %0, ipsr" : "=r"(v));
    return v;
}
}  // namespace

extern "C" {
volatile std::uint32_t ticks, low_runs, high_runs, high_over_tick, tick_over_low, work;

void SysTick_Handler() {
    const std::uint32_t t = ticks + 1;
    ticks = t;
    bare::reg(0xE000E014) = 89 + ((t * 37) & 63);  // the next period: 90 to 153 cycles
    if ((t & 7) == 4) bare::reg(kIspr0) = 1;     // the low one, taken after this returns
    if ((t & 7) == 1) bare::reg(kIspr0) = 2;     // the high one, at once
}

void IRQ_Handler() {
    if (ipsr() == 16) {
        low_runs = low_runs + 1;
        // SysTick held off for a while, then let in over this handler.
        asm volatile("movs r0, #0x40\n msr basepri, r0" : : : "r0");
        const std::uint32_t before = ticks;
        for (int i = 0; i < 6; ++i) work = work + 1;
        asm volatile("movs r0, #0\n msr basepri, r0" : : : "r0");
        for (int i = 0; i < 2; ++i) work = work + 1;
        if (ticks != before) tick_over_low = tick_over_low + 1;
        if ((low_runs & 1) == 0) bare::reg(kIspr0) = 2;  // nests over this one
    } else {
        high_runs = high_runs + 1;
        if (bare::reg(kShcsr) & (1u << 11)) high_over_tick = high_over_tick + 1;
    }
}
}

static void wait_ticks(std::uint32_t n) {
    const std::uint32_t from = ticks;
    while (ticks - from < n) {
    }
}

static void phase() {
    for (int round = 0; round < 200; ++round) {
        wait_ticks(3);
        asm volatile("cpsid i" : : : "memory");
        for (int i = 0; i < 10; ++i) work = work + 3;
        asm volatile("cpsie i" : : : "memory");
        for (int i = 0; i < 10; ++i) work = work ^ (work << 1);
    }
}

// The phase on the process stack, back on the main one after it (the caller's frame is there).
__attribute__((noinline)) static void on_process_stack() {
    const std::uint32_t top = reinterpret_cast<std::uint32_t>(&process_stack[128]);
    asm volatile("msr psp, %0\n movs r0, #2\n msr control, r0\n isb" : : "r"(top) : "r0", "memory");
    phase();
    asm volatile("movs r0, #0\n msr control, r0\n isb" : : : "r0", "memory");
}

int main() {
    bare::reg(kShpr3) = 0x40u << 24;           // SysTick 0x40
    bare::reg(kIpr0) = 0x80 | (0x20 << 8);     // IRQ0 0x80 (below SysTick), IRQ1 0x20 (above)
    bare::reg(kIser0) = 3;
    bare::reg(0xE000E014) = 63;
    bare::reg(0xE000E018) = 0;
    bare::reg(0xE000E010) = 7;
    phase();  // on the main stack
    on_process_stack();
    bare::reg(0xE000E010) = 0;
    bare::put("ticks ");
    bare::put_dec(std::int32_t(ticks));
    bare::put(" low ");
    bare::put_dec(std::int32_t(low_runs));
    bare::put(" high ");
    bare::put_dec(std::int32_t(high_runs));
    bare::put(" high over SysTick ");
    bare::put_dec(std::int32_t(high_over_tick));
    bare::put(" SysTick over low ");
    bare::put_dec(std::int32_t(tick_over_low));
    bare::put("\n");
    // Every relation happened.
    return low_runs > 0 && high_over_tick > 0 && tick_over_low > 0 && high_runs > high_over_tick ? 0 : 1;
}
