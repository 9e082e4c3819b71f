// Reports of a stopped core that say where: deliberately faulting programs on the bare chip,
// and the fault status words decoded.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "../support/carsim_child.hpp"
#include "debug/fault_report.hpp"

using namespace carsimtest;
using childproc::has;

namespace {

const std::string kPrograms = kImages + "/tests/programs/cpu/";

bool has_re(const std::string& s, const std::string& re) { return std::regex_search(s, std::regex(re)); }

TEST(FaultReport, LockUpNamesTheFaultingFunctionsAndLines) {
    // main's undefined instruction escalates to HardFault, whose handler faults again.
    const auto r = childproc::run(kCarsim, {"--bare", kPrograms + "lockup.elf"}, temp_dir().path());
    EXPECT_EQ(r.code, 66);
    const std::string& e = r.err;
    EXPECT_TRUE(has(e, "the core locked up at cycle")) << e;
    EXPECT_TRUE(has_re(e, R"(locked up at 0x[0-9a-f]{8} HardFault_Handler(\+0x[0-9a-f]+)? \(\S*lockup\.cpp:2\))")) << e;
    EXPECT_TRUE(has_re(e, R"(    pc 0x[0-9a-f]{8} main(\+0x[0-9a-f]+)? \(\S*lockup\.cpp:5\))")) << e;
    EXPECT_TRUE(has(e, "FORCED: a fault that could not be taken at its own priority")) << e;
    EXPECT_TRUE(has_re(e, R"(UNDEFINSTR: undefined instruction at 0x[0-9a-f]{8} main)")) << e;
    EXPECT_TRUE(has(e, "last taken branches, oldest first:")) << e;
}

TEST(FaultReport, BusFaultGivesTheAddressAndTheStore) {
    // A store to nothing, escalated to HardFault; the start-up's handler exits with 93.
    const auto r = childproc::run(kCarsim, {"--bare", kPrograms + "fault_bus.elf"}, temp_dir().path());
    EXPECT_EQ(r.code, 93);
    const std::string& e = r.err;
    EXPECT_TRUE(has(e, "the program exited with code 93 at")) << e;
    EXPECT_TRUE(has(e, "HardFault entered at cycle")) << e;
    EXPECT_TRUE(has_re(e, R"(    pc 0x[0-9a-f]{8} store_to_nowhere(\+0x[0-9a-f]+)? \(\S*fault_bus\.cpp:6\))")) << e;
    EXPECT_TRUE(has_re(e, R"(PRECISERR: precise data bus error, address 0x60000000 \(BFAR\), by the instruction at 0x[0-9a-f]{8} store_to_nowhere)"))
        << e;
    // The call into the faulting function is among the last branches.
    EXPECT_TRUE(has_re(e, R"(-> 0x[0-9a-f]{8} store_to_nowhere \()")) << e;
}

TEST(FaultReport, StatusWordsInWords) {
    struct Case {
        std::uint32_t cfsr, hfsr;
        const char* expect;
    };
    const Case cases[] = {
        {1u << 16, 0, "UNDEFINSTR: undefined instruction at here"},
        {1u << 17, 0, "INVSTATE: execution with the Thumb bit clear"},
        {1u << 18, 0, "INVPC: invalid EXC_RETURN"},
        {1u << 24, 0, "UNALIGNED: unaligned access at here"},
        {1u << 25, 0, "DIVBYZERO: division by zero at here"},
        {(1u << 9) | (1u << 15), 0, "PRECISERR: precise data bus error, address 0x40001234 (BFAR)"},
        {1u << 9, 0, "PRECISERR: precise data bus error, by the instruction at here"},
        {(1u << 1) | (1u << 7), 0, "DACCVIOL: data access that the memory map does not allow, address 0x20001000 (MMFAR)"},
        {1u << 12, 0, "STKERR: bus error while stacking"},
        {0, 1u << 1, "VECTTBL: bus fault reading the vector table"},
        {0, 0, "CFSR 0x00000000 (no configurable fault)"},
    };
    for (const Case& c : cases) {
        const std::string s = sim::debug::decode_fault_status(c.cfsr, c.hfsr, 0x20001000, 0x40001234, "here");
        EXPECT_TRUE(has(s, c.expect)) << s;
    }
    // The valid-address bits are said through the address, not as causes of their own.
    EXPECT_FALSE(has(sim::debug::decode_fault_status((1u << 9) | (1u << 15), 0, 0, 0, ""), "BFARVALID"));
}

}  // namespace
