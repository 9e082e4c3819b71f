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
};

}  // namespace sim
