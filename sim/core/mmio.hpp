#pragma once
// The interface a memory-mapped register block offers to the bus.
#include "base/types.hpp"

namespace sim {

class Mmio {
public:
    virtual ~Mmio() = default;
    // `offset` is relative to the block's base; `size` is 1, 2 or 4 bytes.
    // Returning false makes the access a bus error (BusFault on the core).
    virtual bool read(Addr offset, unsigned size, std::uint32_t& value) = 0;
    virtual bool write(Addr offset, unsigned size, std::uint32_t value) = 0;
    // A debugger's read: the value a read would give, without its side effects (a USART's
    // DR keeps RXNE). Blocks whose reads have no side effects need not override it.
    virtual bool peek(Addr offset, unsigned size, std::uint32_t& value) { return read(offset, size, value); }
};

}  // namespace sim
