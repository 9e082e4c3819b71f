// The C library's string and memory routines at every alignment and length (newlib's
// versions use LDRD/STRD, LDM/STM and unaligned words), atomics (LDREX/STREX loops), and a
// small byte-code interpreter whose switch compiles to a branch table. The exit code counts
// wrong results; the buffers are left in SRAM for comparison.
#include <atomic>
#include <initializer_list>
#include <cstdint>
#include <cstring>

#include "bare.hpp"

extern "C" {
std::uint8_t src[600], dst[600], ref[600];
volatile std::uint32_t seed = 0x1234567;
std::atomic<std::uint32_t> counter;
volatile std::int32_t vm_result;
}

namespace {
std::uint32_t lcg;
std::uint8_t next_byte() {
    lcg = lcg * 1664525u + 1013904223u;
    return std::uint8_t(lcg >> 24);
}

int check_copy(int wrong) {
    for (unsigned s = 0; s < 8; ++s)
        for (unsigned d = 0; d < 8; ++d)
            for (unsigned n : {0u, 1u, 3u, 4u, 7u, 8u, 15u, 16u, 31u, 33u, 64u, 129u, 255u}) {
                for (unsigned i = 0; i < sizeof src; ++i) src[i] = next_byte(), dst[i] = ref[i] = 0xA5;
                std::memcpy(dst + d, src + s, n);
                for (unsigned i = 0; i < n; ++i) ref[d + i] = src[s + i];
                if (std::memcmp(dst, ref, sizeof dst) != 0) ++wrong;
            }
    return wrong;
}

int check_move_set(int wrong) {
    for (int shift : {-9, -4, -1, 1, 3, 8, 17}) {
        for (unsigned i = 0; i < sizeof src; ++i) src[i] = ref[i] = next_byte();
        const unsigned from = 100, n = 300;
        std::memmove(src + from + shift, src + from, n);
        for (unsigned i = 0; i < n; ++i) dst[i] = ref[from + i];
        for (unsigned i = 0; i < n; ++i) ref[from + shift + i] = dst[i];
        if (std::memcmp(src, ref, sizeof src) != 0) ++wrong;
    }
    for (unsigned at = 0; at < 8; ++at)
        for (unsigned n : {0u, 1u, 5u, 12u, 40u, 100u}) {
            std::memset(dst, 0x11, sizeof dst);
            std::memset(dst + at, int(n), n);
            for (unsigned i = 0; i < sizeof dst; ++i)
                if (dst[i] != ((i >= at && i < at + n) ? n : 0x11)) ++wrong;
        }
    return wrong;
}

int check_strings(int wrong) {
    char a[80], b[80];
    for (unsigned off = 0; off < 8; ++off) {
        std::strcpy(a + off, "the quick brown fox jumps over the lazy dog");
        if (std::strlen(a + off) != 43) ++wrong;
        std::strcpy(b, a + off);
        if (std::strcmp(a + off, b) != 0) ++wrong;
        b[20] = 'X';  // below the 'j' there
        if (std::strcmp(a + off, b) <= 0) ++wrong;
        if (std::strchr(a + off, 'z') != a + off + 37) ++wrong;
        if (std::strncmp(a + off, b, 20) != 0) ++wrong;
    }
    return wrong;
}

// A stack machine whose dispatch compiles to a branch table.
enum : std::uint8_t { PUSH, ADD, MUL, SUB, DUP, SWAP, DROP, ACC, DEC, JNZ, HALT };
std::int32_t run_vm(const std::uint8_t* code) {
    std::int32_t stack[16];
    int sp = 0, pc = 0;
    for (int steps = 0; steps < 10000; ++steps) {
        switch (code[pc++]) {
        case PUSH: stack[sp++] = std::int8_t(code[pc++]); break;
        case ADD: --sp; stack[sp - 1] += stack[sp]; break;
        case MUL: --sp; stack[sp - 1] *= stack[sp]; break;
        case SUB: --sp; stack[sp - 1] -= stack[sp]; break;
        case DUP: stack[sp] = stack[sp - 1]; ++sp; break;
        case SWAP: { std::int32_t t = stack[sp - 1]; stack[sp - 1] = stack[sp - 2]; stack[sp - 2] = t; break; }
        case DROP: --sp; break;
        case ACC: stack[0] += stack[--sp]; break;  // adds the top to the bottom of the stack
        case DEC: stack[sp - 1] -= 1; break;
        case JNZ: { std::uint8_t to = code[pc++]; if (stack[sp - 1]) pc = to; break; }
        case HALT: return stack[sp - 1];
        default: return -1;
        }
    }
    return -2;
}
}  // namespace

int main() {
    lcg = seed;
    int wrong = 0;
    wrong = check_copy(wrong);
    wrong = check_move_set(wrong);
    wrong = check_strings(wrong);
    for (int i = 0; i < 1000; ++i) counter.fetch_add(std::uint32_t(i), std::memory_order_relaxed);
    std::uint32_t expected = 499500, old = expected;
    if (counter.load() != expected) ++wrong;
    if (!counter.compare_exchange_strong(old, 7) || counter.load() != 7) ++wrong;
    // The sum of the squares of 1..10, and of 1..10 minus 3*(1..10): 385 and 220.
    static const std::uint8_t squares[] = {PUSH, 0, PUSH, 10,        // 0: acc n
                                           DUP, DUP, MUL, ACC,       // 4: acc += n*n
                                           DEC, JNZ, 4, DROP, HALT};  // 8: while --n
    static const std::uint8_t minus[] = {PUSH, 0, PUSH, 10,                          // 0: acc n
                                          DUP, DUP, MUL, ACC,                        // 4: acc += n*n
                                          DUP, PUSH, 3, MUL, PUSH, 0, SWAP, SUB, ACC,  // 8: acc -= 3n
                                          DEC, JNZ, 4, DROP, HALT};
    std::uint8_t code[sizeof minus];
    std::memcpy(code, squares, sizeof squares);
    if (run_vm(code) != 385) ++wrong;
    std::memcpy(code, minus, sizeof minus);
    vm_result = run_vm(code);
    if (vm_result != 220) ++wrong;
    bare::put(wrong ? "libc kernels: wrong\n" : "libc kernels done\n");
    return wrong;
}
