#pragma once
// Basic types shared by every part of the simulator.
#include <cstdint>

namespace sim {

using Cycles = std::uint64_t;   // system-clock cycles since reset: the simulator's one clock
using Addr = std::uint32_t;

inline constexpr Cycles kNever = ~Cycles{0};

// An interrupt line raised at a computed cycle and every `period` cycles after it, by the
// core itself instead of by an event per period (a timer's update); `at` kNever for none.
struct PeriodicIrq {
    Cycles at = kNever, period = 0;
    bool operator==(const PeriodicIrq&) const = default;
};

}  // namespace sim
