#pragma once
// Helpers of the instruction semantics (exec.inc), shared by the two engines' run loops.
#include <cstdint>

#include "base/types.hpp"
#include "core/bus.hpp"

namespace sim::semantics {

constexpr unsigned kP = 2;  // pipeline refill after a taken branch

// Whether `pc` has an op slot in the array that holds its neighbours: flash or the flash's
// alias at 0 (flash's base is a single address bit: one test for the two).
static_assert((kFlashBase & (kFlashBase - 1)) == 0 && kFlashSize <= kFlashBase);
inline bool in_code(Addr pc) { return (pc & ~kFlashBase) < kFlashSize; }

inline std::uint32_t ror32(std::uint32_t v, unsigned n) {
    n &= 31;
    return n ? (v >> n) | (v << (32 - n)) : v;
}

// Shift_C: `c` is the carry in and receives the carry out.
inline std::uint32_t shift_c(std::uint32_t v, unsigned type, unsigned n, std::uint32_t& c) {
    // No shift at all, the usual case: the value and the carry pass unchanged.
    if (n == 0 && type != 4) return v;
    switch (type) {
    case 0:  // LSL
        if (n == 0) return v;
        if (n < 32) { c = (v >> (32 - n)) & 1; return v << n; }
        c = (n == 32) ? (v & 1) : 0;
        return 0;
    case 1:  // LSR
        if (n == 0) return v;
        if (n < 32) { c = (v >> (n - 1)) & 1; return v >> n; }
        c = (n == 32) ? (v >> 31) : 0;
        return 0;
    case 2:  // ASR
        if (n == 0) return v;
        if (n < 32) { c = (v >> (n - 1)) & 1; return std::uint32_t(std::int32_t(v) >> n); }
        c = v >> 31;
        return std::uint32_t(std::int32_t(v) >> 31);
    case 3: {  // ROR
        if (n == 0) return v;
        std::uint32_t r = ror32(v, n);
        c = r >> 31;
        return r;
    }
    default: {  // RRX
        std::uint32_t r = (c << 31) | (v >> 1);
        c = v & 1;
        return r;
    }
    }
}

inline std::uint32_t shift_n(std::uint32_t v, unsigned type, unsigned n, std::uint32_t c) {
    return shift_c(v, type, n, c);
}

// The divider stops early: 2 cycles, plus the quotient's length in bits scaled so that a
// full 32-bit quotient takes 12 in all.
inline unsigned div_cycles(std::uint32_t n, std::uint32_t d) {
    if (d == 0 || n < d) return 2;
    const unsigned qbits = 32 - unsigned(__builtin_clz(n / d));
    return 2 + (qbits * 10 + 31) / 32;
}

// Early termination of the long multiplier on the size of the multiplier operand.
inline unsigned mull_cycles(std::uint32_t m, bool is_signed, unsigned base) {
    std::uint32_t mag = is_signed && std::int32_t(m) < 0 ? ~m : m;
    if (mag < 0x100) return base;
    if (mag < 0x10000) return base + 1;
    return base + 2;
}


}  // namespace sim::semantics

// Flags are set by S forms, and by the 16-bit forms outside an IT block.
#define S_FLAGS (o.setflags == 1 || (o.setflags == 2 && !in_it))
#define NZ(r) (nf_ = (r), zf_ = (r))
