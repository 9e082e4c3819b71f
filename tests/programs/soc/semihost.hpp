// Semihosting for the chip's test programs: text output and exit with a code.
#pragma once
#include <stdint.h>

namespace semihost {

inline uint32_t call(uint32_t op, uint32_t arg) {
    register uint32_t r0 asm("r0") = op;
    register uint32_t r1 asm("r1") = arg;
    asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

inline void put(const char* s) { call(0x04, reinterpret_cast<uint32_t>(s)); }

inline void put_dec(uint32_t v) {
    char buf[11];
    int i = 10;
    buf[i] = 0;
    do {
        buf[--i] = char('0' + v % 10);
        v /= 10;
    } while (v);
    put(buf + i);
}

[[noreturn]] inline void exit(int code) {
    uint32_t block[2] = {0x20026, uint32_t(code)};
    call(0x20, reinterpret_cast<uint32_t>(block));
    for (;;) {
    }
}

}  // namespace semihost
