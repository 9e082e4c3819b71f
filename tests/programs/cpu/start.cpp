// Start-up of the bare test programs: vector table, data/bss set-up, constructors, main,
// exit through semihosting with main's result. Handlers are weak; a fault that nobody
// handles ends the program with a code that names it.
#include <cstdint>

#include "bare.hpp"

extern "C" {
// Symbols from the linker script: only their addresses have meaning, not the words stored there.
extern std::uint32_t _sidata, _sdata, _edata, _sbss, _ebss, _stack_top;
extern void (*__init_array_start[])();
extern void (*__init_array_end[])();
int main();
void Reset_Handler();

[[noreturn]] static void unhandled(int code) { bare::exit(code); }
void Default_Handler() { unhandled(99); }
// These exit codes are 90 plus the exception number, from NMI (2) to UsageFault (6). A program
// that defines a handler of the same name replaces the weak one at link time.
__attribute__((weak)) void NMI_Handler() { unhandled(92); }
__attribute__((weak)) void HardFault_Handler() { unhandled(93); }
__attribute__((weak)) void MemManage_Handler() { unhandled(94); }
__attribute__((weak)) void BusFault_Handler() { unhandled(95); }
__attribute__((weak)) void UsageFault_Handler() { unhandled(96); }
void SVC_Handler() __attribute__((weak, alias("Default_Handler")));
void DebugMon_Handler() __attribute__((weak, alias("Default_Handler")));
void PendSV_Handler() __attribute__((weak, alias("Default_Handler")));
void SysTick_Handler() __attribute__((weak, alias("Default_Handler")));
void IRQ_Handler() __attribute__((weak, alias("Default_Handler")));
}

using Handler = void (*)();

// At reset the core loads the stack pointer from entry 0 and starts at entry 1; after that the
// index is the exception number, so the order is fixed. All 68 interrupts share IRQ_Handler, which
// has to read IPSR to tell them apart. Nothing refers to the table by name, so used keeps it in
// the image.
__attribute__((section(".vectors"), used)) const Handler vectors[16 + 68] = {
    reinterpret_cast<Handler>(&_stack_top),
    Reset_Handler, NMI_Handler, HardFault_Handler, MemManage_Handler, BusFault_Handler,
    UsageFault_Handler, nullptr, nullptr, nullptr, nullptr, SVC_Handler, DebugMon_Handler,
    nullptr, PendSV_Handler, SysTick_Handler,
#define I IRQ_Handler
    I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I,
    I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I, I,
#undef I
};

// Initialised data and zeroed bss must be in place before the constructors run, and the
// constructors before main, since both may use static objects.
extern "C" void Reset_Handler() {
    std::uint32_t* src = &_sidata;
    for (std::uint32_t* dst = &_sdata; dst < &_edata;) *dst++ = *src++;
    for (std::uint32_t* dst = &_sbss; dst < &_ebss;) *dst++ = 0;
    for (auto f = __init_array_start; f < __init_array_end; ++f) (*f)();
    bare::exit(main());
}

namespace bare {

void put_hex(std::uint32_t v) {
    char buf[11] = "0x";
    // Takes the top four bits first and keeps leading zeros: 42 prints as 0x0000002a.
    for (int i = 0; i < 8; ++i) buf[2 + i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    buf[10] = 0;
    put(buf);
}

void put_dec(std::int32_t v) {
    // Room for a sign, ten digits and the terminator; the digits are filled in from the end.
    char buf[12];
    int i = 11;
    buf[i] = 0;
    // Negating as unsigned also works for the lowest value, whose magnitude 2147483648 does not
    // fit in int32_t.
    std::uint32_t u = v < 0 ? 0u - std::uint32_t(v) : std::uint32_t(v);
    // Runs at least once, so zero prints as 0.
    do {
        buf[--i] = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) buf[--i] = '-';
    put(buf + i);
}

}  // namespace bare
