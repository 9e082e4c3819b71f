/*
 * Turns byte, half-word and word bus accesses into whole-word register calls on the derived
 * peripheral, gated by clock_: without its clock a peripheral still accepts the access, but its
 * register hooks are not called.
 */
#include "chip/peripheral.hpp"

namespace sim {

namespace {
std::uint32_t size_mask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }
}  // namespace

bool Peripheral::read(Addr offset, unsigned size, std::uint32_t& value) {
    if (!clock_) {
        value = 0;
        return true;
    }
    const Addr word = offset & ~Addr(3);
    const unsigned shift = 8 * (offset & 3);
    value = (read_reg(word) >> shift) & size_mask(size);
    return true;
}

bool Peripheral::peek(Addr offset, unsigned size, std::uint32_t& value) {
    value = clock_ ? (debug_reg(offset & ~Addr(3)) >> (8 * (offset & 3))) & size_mask(size) : 0;
    return true;
}

bool Peripheral::write(Addr offset, unsigned size, std::uint32_t value) {
    if (!clock_) return true;
    const Addr word = offset & ~Addr(3);
    if (size >= 4 && word == offset) {
        write_reg(word, value);
    } else {
        // A byte 0xAB written at offset 5 becomes word 4, shift 8 and mask 0xFF00. The other three
        // bytes come from peek_reg, so merging triggers no read side effects.
        const unsigned shift = 8 * (offset & 3);
        const std::uint32_t mask = size_mask(size) << shift;
        write_reg(word, (peek_reg(word) & ~mask) | ((value << shift) & mask));
    }
    return true;
}

void Peripheral::set_clock(bool on) {
    if (on == clock_) return;
    clock_changing(on);
    clock_ = on;
    clock_changed();
}

}  // namespace sim
