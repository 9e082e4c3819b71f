#pragma once
// Reports of a stopped core that say where: the PC as function+offset and source line,
// the exception frame stacked for HardFault, CFSR and HFSR decoded into words with the
// fault addresses (MMFAR, BFAR) where they are valid, and the last taken branches.
#include <string>

#include "core/machine.hpp"
#include "debug/image.hpp"

namespace sim::debug {

enum class StopKind {
    Lockup,      // a fault while HardFault or NMI was active
    HardFault,   // the core is in HardFault (the handler may have run since it was entered)
    Breakpoint,  // a BKPT other than semihosting
    Exit,        // the program exited (semihosting)
};

// Several lines, each ending in '\n'; the first one is the headline ("the core locked up
// at cycle 41 (0.000005125 s)"), the others are indented.
std::string stop_report(Machine& m, const Image& image, StopKind kind);

// CFSR and HFSR bits in words, one line each ("UNDEFINSTR: undefined instruction at ...").
// `where` describes the stacked PC, the instruction that faulted for the precise faults.
std::string decode_fault_status(std::uint32_t cfsr, std::uint32_t hfsr, std::uint32_t mmfar, std::uint32_t bfar,
                                const std::string& where);

}  // namespace sim::debug
