/*
 * Turns the state of a stopped core into readable text. stop_report writes a headline for the kind
 * of stop, then, where they apply, the frame stacked for HardFault, the decoded status registers
 * and the recent branches. The PC taken from that frame feeds decode_fault_status, which walks two
 * bit tables and attaches the address or instruction that suits the bit. The frame, status and
 * branch parts are complete lines that stop_report concatenates, so the order of its calls is the
 * order of the report.
 */
#include "debug/fault_report.hpp"

#include <cinttypes>
#include <cstdio>

namespace sim::debug {

namespace {

std::string hex32(std::uint32_t v) {
    char b[12];
    std::snprintf(b, sizeof b, "0x%08x", v);
    return b;
}

// One row of the tables below; a register bit is reported when it overlaps mask, and where selects
// the location that decode_fault_status appends.
struct Bit {
    std::uint32_t mask;
    const char* name;
    const char* words;
    enum Where : std::uint8_t { None, Pc, Mmfar, Bfar } where;
};

// The fault status bits of ARMv7-M (CFSR = MMFSR | BFSR << 8 | UFSR << 16).
constexpr Bit kCfsr[] = {
    {1u << 0, "IACCVIOL", "instruction fetch from a region that does not allow it", Bit::Pc},
    {1u << 1, "DACCVIOL", "data access that the memory map does not allow", Bit::Mmfar},
    {1u << 3, "MUNSTKERR", "MemManage fault while unstacking on exception return", Bit::None},
    {1u << 4, "MSTKERR", "MemManage fault while stacking on exception entry", Bit::None},
    {1u << 7, "MMARVALID", "MMFAR holds the faulting address", Bit::None},
    {1u << 8, "IBUSERR", "bus error on instruction fetch", Bit::Pc},
    {1u << 9, "PRECISERR", "precise data bus error", Bit::Bfar},
    {1u << 10, "IMPRECISERR", "imprecise data bus error", Bit::None},
    {1u << 11, "UNSTKERR", "bus error while unstacking on exception return", Bit::None},
    {1u << 12, "STKERR", "bus error while stacking on exception entry", Bit::None},
    {1u << 15, "BFARVALID", "BFAR holds the faulting address", Bit::None},
    {1u << 16, "UNDEFINSTR", "undefined instruction", Bit::Pc},
    {1u << 17, "INVSTATE", "execution with the Thumb bit clear (an ARM-state address or a bad vector)", Bit::Pc},
    {1u << 18, "INVPC", "invalid EXC_RETURN or exception return integrity check failed", Bit::Pc},
    {1u << 19, "NOCP", "coprocessor instruction (no coprocessor on this core)", Bit::Pc},
    {1u << 24, "UNALIGNED", "unaligned access", Bit::Pc},
    {1u << 25, "DIVBYZERO", "division by zero", Bit::Pc},
};

constexpr Bit kHfsr[] = {
    {1u << 1, "VECTTBL", "bus fault reading the vector table on exception entry", Bit::None},
    {1u << 30, "FORCED", "a fault that could not be taken at its own priority (or is disabled) escalated to HardFault",
     Bit::None},
    {1u << 31, "DEBUGEVT", "debug event", Bit::None},
};

// The eight words an exception entry stacks, from `sp`.
bool read_frame(Machine& m, Addr sp, std::uint32_t (&w)[8]) {
    // The words lie at sp to sp + 28 in the order r0 to r3, r12, lr, pc, xpsr, which is why
    // frame_lines takes w[6] as the faulting PC. One unreadable word rejects the frame.
    for (unsigned i = 0; i < 8; ++i)
        if (!m.peek(sp + 4 * i, 4, w[i])) return false;
    return true;
}

std::string frame_lines(Machine& m, const Image& image, Addr sp, std::uint32_t& stacked_pc) {
    std::uint32_t w[8];
    if (!read_frame(m, sp, w)) return "  stacked frame at " + hex32(sp) + ": not readable\n";
    stacked_pc = w[6];
    char b[160];
    std::string s = "  stacked frame at " + hex32(sp) + ":\n";
    std::snprintf(b, sizeof b, "    r0 0x%08x  r1 0x%08x  r2 0x%08x  r3 0x%08x  r12 0x%08x\n", w[0], w[1], w[2], w[3],
                  w[4]);
    s += b;
    s += "    lr " + image.describe(w[5]) + "\n";
    s += "    pc " + image.describe(w[6]) + "\n";
    std::snprintf(b, sizeof b, "    xpsr 0x%08x\n", w[7]);
    s += b;
    return s;
}

std::string branch_lines(const Image& image, const std::vector<Cpu::Branch>& v) {
    // No branches means no heading either.
    if (v.empty()) return "";
    std::string s = "  last taken branches, oldest first:\n";
    for (const auto& br : v) s += "    " + image.describe(br.from) + " -> " + image.describe(br.to) + "\n";
    return s;
}

std::string time_of(const Machine& m, Cycles c) {
    char b[96];
    std::snprintf(b, sizeof b, "cycle %" PRIu64 " (%.6f s)", std::uint64_t(c), m.circuit().clock.time_at(c).seconds());
    return b;
}

}  // namespace

std::string decode_fault_status(std::uint32_t cfsr, std::uint32_t hfsr, std::uint32_t mmfar, std::uint32_t bfar,
                                const std::string& where) {
    std::string s;
    auto add = [&](const Bit& bit) {
        s += std::string("    ") + bit.name + ": " + bit.words;
        switch (bit.where) {
        case Bit::Pc:
            if (!where.empty()) s += " at " + where;
            break;
        case Bit::Mmfar:
            // MMFAR holds a usable address only while MMARVALID is set. With cfsr 0x82, bits 1 and
            // 7 give one DACCVIOL line carrying the address; with 0x02 the address is left out.
            if (cfsr & (1u << 7)) s += ", address " + hex32(mmfar) + " (MMFAR)";
            if (!where.empty()) s += ", by the instruction at " + where;
            break;
        case Bit::Bfar:
            if (cfsr & (1u << 15)) s += ", address " + hex32(bfar) + " (BFAR)";
            if (!where.empty()) s += ", by the instruction at " + where;
            break;
        case Bit::None: break;
        }
        s += "\n";
    };
    s += "  HFSR " + hex32(hfsr) + (hfsr ? "\n" : " (no HardFault cause)\n");
    for (const Bit& b : kHfsr)
        if (hfsr & b.mask) add(b);
    s += "  CFSR " + hex32(cfsr) + (cfsr ? "\n" : " (no configurable fault)\n");
    // The two valid flags qualify other bits and are no faults themselves, so they get no line of
    // their own.
    for (const Bit& b : kCfsr)
        if ((cfsr & b.mask) && b.mask != (1u << 7) && b.mask != (1u << 15)) add(b);
    return s;
}

std::string stop_report(Machine& m, const Image& image, StopKind kind) {
    Cpu& cpu = m.cpu();
    const Nvic& nvic = m.nvic();
    std::string s;
    char b[160];
    // This tail closes the headline in the Lockup and HardFault cases; Breakpoint overwrites it
    // and Exit ignores it.
    std::snprintf(b, sizeof b, " at cycle %" PRIu64 " (%.9f s)\n", std::uint64_t(m.now()), m.time().seconds());
    // A lockup can also come from NMI, and then there is no HardFault frame to show.
    const bool in_hardfault = nvic.is_active(kExcHardFault);
    switch (kind) {
    case StopKind::Lockup: {
        s = std::string("the core locked up") + b;
        s += "  locked up at " + image.describe(cpu.lockup_pc()) + " (the PC now reads 0xfffffffe)\n";
        break;
    }
    case StopKind::HardFault:
        s = "HardFault entered at " + time_of(m, cpu.hardfault_cycle()) + ", the core is in its handler" + b;
        s += "  now at " + image.describe(cpu.r(15)) + "\n";
        break;
    case StopKind::Breakpoint:
        std::snprintf(b + 0, sizeof b, " at cycle %" PRIu64 "\n", std::uint64_t(m.now()));
        s = "breakpoint (BKPT) at " + image.describe(cpu.r(15)) + b;
        break;
    // Exit returns at once, so its report is this single line without fault status or branches.
    case StopKind::Exit:
        s = "the program exited with code " + std::to_string(m.exit_code()) + " at " + image.describe(cpu.r(15)) + "\n";
        return s;
    }
    std::uint32_t stacked_pc = 0;
    bool have_frame = false;
    if (in_hardfault && (kind == StopKind::Lockup || kind == StopKind::HardFault)) {
        s += "  HardFault's exception frame (the code that faulted):\n";
        s += frame_lines(m, image, cpu.hardfault_frame(), stacked_pc);
        have_frame = true;
    }
    // A breakpoint is no fault, so the status registers are left out; its report is the headline
    // and the branches.
    if (kind != StopKind::Breakpoint)
        s += decode_fault_status(nvic.cfsr, nvic.hfsr, nvic.mmfar, nvic.bfar, have_frame ? image.describe(stacked_pc) : "");
    // By the time of the report the handler may have run and filled the recent branches with its
    // own, so a HardFault stop uses the list kept from the entry.
    s += branch_lines(image, kind == StopKind::HardFault ? cpu.branches_at_hardfault() : cpu.last_branches());
    return s;
}

}  // namespace sim::debug
