#pragma once
// The interrupt-handler figure of the benchmarks: the cycles of one exception entry, counted
// from the instruction boundary where the exception is taken to the first instruction back
// in thread mode (entry and return included). The profile test checks carsim's profile
// against this same count.
#include <cstdint>

#include "core/machine.hpp"
#include "harness/car.hpp"

namespace bench {

// Steps until exception `exc` is taken from thread mode, then until the core is back in
// thread mode; returns the cycles in between (0 when it was not taken within the bound).
inline sim::Cycles one_entry(sim::harness::Car& car, unsigned exc, std::uint64_t max_steps = 50'000'000) {
    sim::Machine& m = car.machine();
    for (std::uint64_t n = 0; m.cpu().handler_mode() && n < max_steps; ++n) m.step();
    sim::Cycles before = m.now();
    for (std::uint64_t n = 0; n < max_steps; ++n) {
        before = m.now();
        m.step();
        if (m.cpu().ipsr() == exc) break;
        if (m.cpu().handler_mode()) {  // another exception: let it finish
            while (m.cpu().handler_mode()) m.step();
        }
        if (n + 1 == max_steps) return 0;
    }
    for (std::uint64_t n = 0; m.cpu().handler_mode() && n < max_steps; ++n) m.step();
    return m.now() - before;
}

}  // namespace bench
