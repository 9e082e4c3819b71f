#pragma once
// One input of the core's robustness runs: random bytes become the starting registers and a
// block of code, run on a fresh bare chip for a bounded number of cycles. Whatever the bytes
// are, the host must neither crash nor read undefined state; the simulated core may fault,
// lock up, sleep or exit.
//
// Layout of an input:
//   byte 0      options: bit 0 code in SRAM (else flash), bit 1 CCR traps unaligned accesses
//               and division by zero, bit 2 SysTick interrupts every few cycles, bit 3 every
//               handler is the random code itself (else a handler that returns at once)
//   bytes 1-56  r0-r12 and the flags (little-endian words; missing bytes are zero)
//   the rest    code, placed at the start address (at most 4 KiB)
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/machine.hpp"

namespace fuzzcore {

inline constexpr sim::Addr kFlashCode = 0x08000400;
inline constexpr sim::Addr kSramCode = 0x20000400;
inline constexpr sim::Addr kReturnHandler = 0x08000200;  // bx lr
inline constexpr std::size_t kMaxCode = 4096;
inline constexpr sim::Cycles kBudget = 20'000;

struct Outcome {
    sim::Stop stop = sim::Stop::None;
    std::uint32_t r[16] = {};
    std::uint32_t xpsr = 0;
    sim::Cycles cycles = 0;
    std::uint64_t instructions = 0;
    std::uint64_t sram_hash = 0;
    bool pc_even = true;
};

// Sets `m` up for one input, a fresh machine or one used before: its SRAM and the low flash
// are cleared and the core and system control are reset first. Returns the start time.
inline sim::Cycles prepare(sim::Machine& m, const std::uint8_t* data, std::size_t size) {
    static const std::vector<std::uint8_t> zeros(sim::kSramSize);
    m.load_bytes(sim::kSramBase, zeros.data(), zeros.size());
    m.load_bytes(sim::kFlashBase, zeros.data(), kFlashCode + kMaxCode - sim::kFlashBase);
    std::uint8_t options = size ? data[0] : 0;
    std::uint32_t words[14] = {};
    if (size > 1) std::memcpy(words, data + 1, std::min<std::size_t>(size - 1, sizeof words));
    const std::size_t head = 1 + sizeof words;
    const std::uint8_t* code = size > head ? data + head : nullptr;
    std::size_t code_len = size > head ? std::min(size - head, kMaxCode) & ~std::size_t(1) : 0;

    const sim::Addr start = (options & 1) ? kSramCode : kFlashCode;
    std::uint32_t vectors[sim::kExcCount];
    vectors[0] = 0x20010000;
    for (int v = 1; v < sim::kExcCount; ++v) vectors[v] = ((options & 8) ? start : kReturnHandler) | 1;
    vectors[1] = start | 1;
    m.load_bytes(sim::kFlashBase, vectors, sizeof vectors);
    const std::uint16_t bx_lr = 0x4770;
    m.load_bytes(kReturnHandler, &bx_lr, 2);
    if (code_len) m.load_bytes(start, code, code_len);
    m.reset();
    for (int i = 0; i < 13; ++i) m.cpu().set_r(i, words[i]);
    m.cpu().set_xpsr((words[13] & 0xF8000000u) | (1u << 24));
    if (options & 2) m.write32(0xE000ED14, 0x18);  // CCR: DIV_0_TRP, UNALIGN_TRP
    if (options & 4) {
        m.write32(0xE000E014, 1u + (options >> 4));  // SysTick LOAD
        m.write32(0xE000E010, 7);
    }
    return m.now();  // a machine used before goes on from its own time
}

// Runs one input on `m` (as set up by `prepare`) for the budget.
inline Outcome run(sim::Machine& m, const std::uint8_t* data, std::size_t size) {
    Outcome o;
    const sim::Cycles t0 = prepare(m, data, size);
    o.stop = m.run_until(t0 + kBudget);
    for (int i = 0; i < 16; ++i) o.r[i] = m.cpu().r(i);
    o.xpsr = m.cpu().xpsr();
    o.cycles = m.now() - t0;
    o.instructions = m.cpu().instructions();
    o.pc_even = (o.r[15] & 1) == 0;
    std::uint64_t h = 1469598103934665603ull;
    const std::uint8_t* sram = m.bus().sram();
    for (std::size_t i = 0; i < sim::kSramSize; ++i) h = (h ^ sram[i]) * 1099511628211ull;
    o.sram_hash = h;
    return o;
}

inline Outcome run(const std::uint8_t* data, std::size_t size) {
    sim::Machine m;
    return run(m, data, size);
}

}  // namespace fuzzcore
