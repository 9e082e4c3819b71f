// Support for the bare test programs: semihosting output and exit, core registers.
#pragma once
#include <cstdint>

namespace bare {

// The operation number must be in r0 and its argument in r1 when the breakpoint is hit, and the
// host's answer comes back in r0. The memory clobber makes the compiler finish earlier stores,
// such as exit's block, before the host reads them.
inline std::uint32_t semihost(std::uint32_t op, std::uint32_t arg) {
    register std::uint32_t r0 asm("r0") = op;
    register std::uint32_t r1 asm("r1") = arg;
    asm volatile("bkpt 0xAB" : "+r"(r0) : "r"(r1) : "memory");
    return r0;
}

inline void put(const char* s) { semihost(0x04, reinterpret_cast<std::uint32_t>(s)); }

[[noreturn]] inline void exit(int code) {
    std::uint32_t block[2] = {0x20026, std::uint32_t(code)};
    semihost(0x20, reinterpret_cast<std::uint32_t>(block));
    // Keeps the noreturn promise even if the host resumes the program.
    for (;;) {
    }
}

void put_hex(std::uint32_t v);
void put_dec(std::int32_t v);

inline volatile std::uint32_t& reg(std::uint32_t addr) { return *reinterpret_cast<volatile std::uint32_t*>(addr); }

}  // namespace bare
