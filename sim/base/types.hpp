#pragma once
// Basic types shared by every part of the simulator.
#include <cstdint>

namespace sim {

using Cycles = std::uint64_t;   // system-clock cycles since reset: the simulator's one clock
using Addr = std::uint32_t;

inline constexpr Cycles kNever = ~Cycles{0};

}  // namespace sim
