// Data processing against Unicorn: every 16- and 32-bit encoding class with random operands
// and flags, as streams of a few instructions of one class, compared after each instruction.
#include "cpu_diff_fixture.hpp"

namespace {

using diff::Gen;
using Code = std::vector<std::uint16_t>;
using Make = Code (*)(Gen&);

std::uint16_t h(std::uint32_t v) { return std::uint16_t(v); }
// A general register other than SP and PC.
std::uint32_t reg(Gen& g) { return g.pick({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}); }
std::uint32_t lo(Gen& g) { return g.below(8); }

// ---- 16-bit ----
Code shift_imm(Gen& g) { return {h((g.below(3) << 11) | (g.below(32) << 6) | (lo(g) << 3) | lo(g))}; }
Code add_sub_reg_imm3(Gen& g) {
    return {h(0x1800 | (g.below(4) << 9) | (lo(g) << 6) | (lo(g) << 3) | lo(g))};
}
Code imm8(Gen& g) { return {h(0x2000 | (g.below(4) << 11) | (lo(g) << 8) | g.below(256))}; }
Code dp_reg16(Gen& g) { return {h(0x4000 | (g.below(16) << 6) | (lo(g) << 3) | lo(g))}; }
Code hi_reg(Gen& g) {
    // ADD, CMP, MOV on any registers but SP/PC (CMP of two low registers is unpredictable).
    std::uint32_t op = g.below(3), d = reg(g), m = reg(g);
    if (op == 1 && d < 8 && m < 8) m = 8 + g.below(5);
    return {h(0x4400 | (op << 8) | ((d >> 3) << 7) | (m << 3) | (d & 7))};
}
Code sp_pc_rel(Gen& g) {
    switch (g.below(4)) {
    case 0: return {h(0xA000 | (lo(g) << 8) | g.below(256))};           // adr rd, label
    case 1: return {h(0xA800 | (lo(g) << 8) | g.below(256))};           // add rd, sp, #imm
    case 2: return {h(0xB000 | (g.below(2) << 7) | g.below(128))};      // add/sub sp, sp, #imm
    default: return {h(0x4468 | lo(g))};                                 // add rd, sp, rd
    }
}
Code extend16(Gen& g) { return {h(0xB200 | (g.below(4) << 6) | (lo(g) << 3) | lo(g))}; }
Code rev16(Gen& g) { return {h(0xBA00 | (g.pick({0, 1, 3}) << 6) | (lo(g) << 3) | lo(g))}; }

// ---- 32-bit ----
// Modified immediate: AND/TST BIC ORR/MOV ORN/MVN EOR/TEQ ADD/CMN ADC SBC SUB/CMP RSB.
Code mod_imm(Gen& g) {
    std::uint32_t op = g.pick({0, 1, 2, 3, 4, 8, 10, 11, 13, 14});
    std::uint32_t s = g.below(2), rn = reg(g), rd = reg(g);
    if ((op == 2 || op == 3) && g.below(3) == 0) rn = 15;  // MOV / MVN
    if ((op == 0 || op == 4 || op == 8 || op == 13) && g.below(4) == 0) rd = 15, s = 1;  // TST TEQ CMN CMP
    std::uint32_t i = g.below(2), imm3 = g.below(8), imm8 = g.below(256);
    return {h(0xF000 | (i << 10) | (op << 5) | (s << 4) | rn), h((imm3 << 12) | (rd << 8) | imm8)};
}
// Plain binary immediate: ADDW SUBW MOVW MOVT ADR.W.
Code plain_imm(Gen& g) {
    std::uint32_t i = g.below(2), imm3 = g.below(8), imm8 = g.below(256), rd = reg(g);
    switch (g.below(5)) {
    case 0: return {h(0xF200 | (i << 10) | reg(g)), h((imm3 << 12) | (rd << 8) | imm8)};  // addw
    case 1: return {h(0xF2A0 | (i << 10) | reg(g)), h((imm3 << 12) | (rd << 8) | imm8)};  // subw
    case 2: return {h(0xF240 | (i << 10) | g.below(16)), h((imm3 << 12) | (rd << 8) | imm8)};  // movw
    case 3: return {h(0xF2C0 | (i << 10) | g.below(16)), h((imm3 << 12) | (rd << 8) | imm8)};  // movt
    default: return {h(0xF20F | (i << 10) | (g.below(2) ? 0x00A0 : 0)), h((imm3 << 12) | (rd << 8) | imm8)};  // adr.w
    }
}
// Shifted register: AND BIC ORR/MOV ORN/MVN EOR ADD ADC SBC SUB RSB and the compares.
Code shifted_reg(Gen& g) {
    std::uint32_t op = g.pick({0, 1, 2, 3, 4, 8, 10, 11, 13, 14});
    std::uint32_t s = g.below(2), rn = reg(g), rd = reg(g), rm = reg(g);
    if ((op == 2 || op == 3) && g.below(3) == 0) rn = 15;
    if ((op == 0 || op == 4 || op == 8 || op == 13) && g.below(4) == 0) rd = 15, s = 1;
    std::uint32_t imm3 = g.below(8), imm2 = g.below(4), type = g.below(4);
    return {h(0xEA00 | (op << 5) | (s << 4) | rn), h((imm3 << 12) | (rd << 8) | (imm2 << 6) | (type << 4) | rm)};
}
// LSL/LSR/ASR/ROR by a register.
Code reg_shift(Gen& g) {
    return {h(0xFA00 | (g.below(4) << 5) | (g.below(2) << 4) | reg(g)), h(0xF000 | (reg(g) << 8) | reg(g))};
}
Code bitfield(Gen& g) {
    std::uint32_t rd = reg(g), rn = reg(g);
    std::uint32_t lsb = g.below(32);
    std::uint32_t hw2 = 0;
    switch (g.below(5)) {
    case 0:
    case 1: {  // sbfx / ubfx
        std::uint32_t w = g.below(32 - lsb);
        hw2 = ((lsb >> 2) << 12) | (rd << 8) | ((lsb & 3) << 6) | w;
        return {h((g.below(2) ? 0xF340 : 0xF3C0) | rn), h(hw2)};
    }
    case 2:
    case 3: {  // bfi / bfc
        std::uint32_t msb = lsb + g.below(32 - lsb);
        hw2 = ((lsb >> 2) << 12) | (rd << 8) | ((lsb & 3) << 6) | msb;
        return {h(0xF360 | (g.below(4) ? rn : 15)), h(hw2)};
    }
    default: {  // ssat / usat with an optional shift (no ASR #0: that is the DSP's 16-bit form)
        std::uint32_t sh = g.below(2), imm5 = g.below(32);
        if (sh && imm5 == 0) imm5 = 1;
        return {h((g.below(2) ? 0xF300 : 0xF380) | (sh << 5) | rn),
                h(((imm5 >> 2) << 12) | (rd << 8) | ((imm5 & 3) << 6) | g.below(32))};
    }
    }
}
// SXTH UXTH SXTB UXTB with a rotation.
Code extend32(Gen& g) {
    return {h(g.pick({0xFA0F, 0xFA1F, 0xFA4F, 0xFA5F})), h(0xF080 | (reg(g) << 8) | (g.below(4) << 4) | reg(g))};
}
// REV REV16 RBIT REVSH CLZ.
Code misc32(Gen& g) {
    std::uint32_t rm = reg(g), rd = reg(g);
    if (g.below(5) == 0) return {h(0xFAB0 | rm), h(0xF080 | (rd << 8) | rm)};
    return {h(0xFA90 | rm), h(0xF080 | (rd << 8) | (g.below(4) << 4) | rm)};
}
Code multiply(Gen& g) {
    std::uint32_t rn = reg(g), rm = reg(g), rd = reg(g), ra = reg(g);
    switch (g.below(4)) {
    case 0: return {h(0xFB00 | rn), h(0xF000 | (rd << 8) | rm)};             // mul
    case 1: return {h(0xFB00 | rn), h((ra << 12) | (rd << 8) | rm)};         // mla
    case 2: return {h(0xFB00 | rn), h((ra << 12) | (rd << 8) | 0x10 | rm)};  // mls
    default: return {h(0x4340 | ((rn & 7) << 3) | (rd & 7))};                 // muls (16-bit)
    }
}
Code long_multiply(Gen& g) {
    std::uint32_t lo_ = reg(g), hi = reg(g);
    while (hi == lo_) hi = reg(g);
    return {h(g.pick({0xFB80, 0xFBA0, 0xFBC0, 0xFBE0}) | reg(g)), h((lo_ << 12) | (hi << 8) | reg(g))};
}
Code divide(Gen& g) {
    return {h((g.below(2) ? 0xFB90 : 0xFBB0) | reg(g)), h(0xF0F0 | (reg(g) << 8) | reg(g))};
}
// MSR APSR_nzcvq, rn / MRS rd, APSR.
Code apsr(Gen& g) {
    if (g.below(2)) return {h(0xF380 | reg(g)), h(0x8800)};
    return {h(0xF3EF), h(0x8000 | (reg(g) << 8))};
}

// MSR to APSR, MSP, PSP, PRIMASK, BASEPRI, BASEPRI_MAX, FAULTMASK and CONTROL, MRS of every
// special register, CPSIE/CPSID: privileged thread mode, so every write counts until
// CONTROL.nPRIV is set, after which the writes to the masks and stack pointers are ignored.
// Values written to BASEPRI and CONTROL are first cut to the bits this chip implements
// (priority bits 7:4; nPRIV and SPSEL): Unicorn models eight priority bits and keeps the
// floating-point bits of CONTROL; the core's handling of the other bits is checked below.
Code system_registers(Gen& g) {
    std::uint32_t rn = reg(g);
    switch (g.below(6)) {
    case 0:
        if (g.coin()) return {h(0xF380 | rn), h(0x8800 | g.pick({0, 16}))};
        // FAULTMASK only ever set here: clearing it by MSR is checked on the core below.
        return {h(0xF040 | rn), h((rn << 8) | 1), h(0xF380 | rn), h(0x8800 | 19)};  // orr #1
    // Stack pointers: bits 1:0 cleared first (writing them is unpredictable in the
    // architecture; a Cortex-M3 keeps them zero, as the core does: see below).
    case 1: return {h(0xF020 | rn), h((rn << 8) | 3), h(0xF380 | rn), h(0x8800 | g.pick({8, 9}))};  // bic #3
    case 2: return {h(0xF000 | rn), h((rn << 8) | 0xF0), h(0xF380 | rn), h(0x8800 | g.pick({17, 18}))};  // and #0xf0
    case 3: return {h(0xF000 | rn), h((rn << 8) | 3), h(0xF380 | rn), h(0x8800 | 20)};  // and #3; control
    case 4: return {0xF3EF, h(0x8000 | (reg(g) << 8) | g.pick({0, 1, 2, 3, 5, 6, 7, 8, 9, 16, 17, 18, 19, 20}))};
    default: return {h(g.pick({0xB672, 0xB662, 0xB671, 0xB661}))};  // cpsid/cpsie i/f
    }
}

struct Class {
    const char* name;
    Make make;
    int cases;
};
// Test names and messages show the class by name.
void PrintTo(const Class& k, std::ostream* os) { *os << k.name; }


// Operands with a few divisors that matter (zero, -1 with INT_MIN) in reach.
void divisor_edges(Gen& g, diff::Case& c) {
    for (int i = 0; i < 15; ++i)
        if (i != 13 && g.below(6) == 0) c.r[i] = g.pick({0, 0xFFFFFFFFu, 0x80000000u, 1});
}

// The comparison itself: a core that starts from a different state, or ends with a different
// window, is reported with what differs.
TEST(DiffHarness, ReportsRegisterFlagAndMemoryDifferences) {
    struct Row {
        const char* name;
        void (*spoil)(sim::Machine&);
        const char* expect;
    };
    const Row rows[] = {
        {"carry", [](sim::Machine& m) { m.cpu().set_xpsr(m.cpu().xpsr() ^ 0x20000000u); }, "psr"},
        {"register", [](sim::Machine& m) { m.cpu().set_r(5, m.cpu().r(5) + 1); }, "r5"},
        {"window", [](sim::Machine& m) { m.write8(diff::kWin + 77, std::uint8_t(m.read8(diff::kWin + 77) ^ 1)); },
         "mem[0x2000404d]"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        diff::Engines e;
        ASSERT_TRUE(e.ok());
        Gen g(7);
        diff::Case c = g.base({0x4148, 0x4148}, "adcs r0, r1 twice");  // r5 and the window are left alone
        ASSERT_EQ(e.run(c), "");
        e.before_core = row.spoil;
        std::string d = e.run(c);
        EXPECT_NE(d.find(row.expect), std::string::npos) << d;
    }
}

// The bits of BASEPRI, CONTROL and the stack pointers this chip does not implement: four
// priority bits (7:4), so BASEPRI's low nibble reads as zero; no floating point, so CONTROL
// has only nPRIV and SPSEL; the stack pointers are word-aligned, bits 1:0 always zero. The
// rest reads as zero and ignores writes. (Unicorn keeps them: see above.)
TEST(SystemRegisters, UnimplementedBitsReadAsZero) {
    struct Row {
        int sysm;
        std::uint32_t written, read;
    };
    const Row rows[] = {{17, 0xFFFFFFFFu, 0xF0}, {17, 0x3Fu, 0x30}, {18, 0x5Au, 0x50}, {20, 0xFFFFFFFCu, 0},
                       {20, 0x6u, 2},          {8, 0x20003FFFu, 0x20003FFC}, {9, 0x20001003u, 0x20001000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.sysm);
        diff::Engines e;
        sim::Machine& m = e.machine();
        // mov r0, #written (as movw/movt); msr <sysm>, r0; mrs r1, <sysm>
        std::uint16_t code[] = {h(0xF240 | ((row.written >> 1) & 0x0400) | ((row.written >> 12) & 0xF)),
                                h(((row.written >> 8) & 7) << 12 | (row.written & 0xFF)),
                                h(0xF2C0 | ((row.written >> 17) & 0x0400) | ((row.written >> 28) & 0xF)),
                                h(((row.written >> 24) & 7) << 12 | ((row.written >> 16) & 0xFF)),
                                h(0xF380), h(0x8800 | row.sysm), 0xF3EF, h(0x8100 | row.sysm)};
        ASSERT_TRUE(m.load_bytes(diff::kCode, code, sizeof code));
        m.reset();
        m.cpu().set_r(15, diff::kCode);
        for (int i = 0; i < 4; ++i) m.step();
        EXPECT_EQ(m.cpu().r(0), row.written);
        EXPECT_EQ(m.cpu().r(1), row.read);
    }
}

// ARMv7-M's MSR writes FAULTMASK only while the execution priority is above -1, and
// FAULTMASK set makes it -1: so thread code cannot clear FAULTMASK with MSR, only with
// CPSIE f (or an exception return). Unicorn 2.0.1 lets MSR clear it, as ARMv8-M does.
TEST(SystemRegisters, FaultmaskClearedByCpsieNotByMsr) {
    struct Row {
        const char* name;
        std::vector<std::uint16_t> code;  // ends with mrs r1, faultmask
        std::uint32_t faultmask;
    };
    const std::uint16_t movs0 = 0x2000, movs1 = 0x2001, msr_fm[2] = {0xF380, 0x8813}, mrs_fm[2] = {0xF3EF, 0x8113};
    const Row rows[] = {
        {"msr sets", {movs1, msr_fm[0], msr_fm[1], mrs_fm[0], mrs_fm[1]}, 1},
        {"msr cannot clear", {0xB671, movs0, msr_fm[0], msr_fm[1], mrs_fm[0], mrs_fm[1]}, 1},
        {"cpsie clears", {0xB671, 0xB661, mrs_fm[0], mrs_fm[1]}, 0},
        {"msr of zero while clear", {movs0, msr_fm[0], msr_fm[1], mrs_fm[0], mrs_fm[1]}, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        diff::Engines e;
        sim::Machine& m = e.machine();
        ASSERT_TRUE(m.load_bytes(diff::kCode, row.code.data(), row.code.size() * 2));
        m.reset();
        m.cpu().set_r(15, diff::kCode);
        m.cpu().set_r(1, 0xDEADBEEF);
        while (m.cpu().r(15) < diff::kCode + row.code.size() * 2) m.step();
        EXPECT_EQ(m.cpu().r(1), row.faultmask);
        EXPECT_EQ(m.cpu().faultmask(), row.faultmask);
    }
}

class DiffAlu : public ::testing::TestWithParam<Class> {};

TEST_P(DiffAlu, StreamsMatchUnicornAfterEveryInstruction) {
    const Class& k = GetParam();
    diff::Engines e;
    Gen g(0xC0DE0000u + std::uint32_t(std::hash<std::string>{}(k.name) & 0xFFFF));
    diff::check_cases(e, k.cases, [&](int) {
        Code code;
        int n = 1 + int(g.below(5));
        for (int i = 0; i < n; ++i) {
            Code one = k.make(g);
            code.insert(code.end(), one.begin(), one.end());
        }
        diff::Case c = g.base(code, k.name);
        divisor_edges(g, c);
        return c;
    });
}

const Class kClasses[] = {
    {"shift_imm16", shift_imm, 300},
    {"add_sub_reg_imm3", add_sub_reg_imm3, 300},
    {"mov_cmp_add_sub_imm8", imm8, 300},
    {"data_processing16", dp_reg16, 400},
    {"high_registers", hi_reg, 300},
    {"sp_pc_relative", sp_pc_rel, 200},
    {"extend16", extend16, 200},
    {"reverse16", rev16, 200},
    {"modified_immediate", mod_imm, 500},
    {"plain_immediate", plain_imm, 400},
    {"shifted_register", shifted_reg, 500},
    {"register_shift", reg_shift, 300},
    {"bitfield_saturate", bitfield, 400},
    {"extend32", extend32, 300},
    {"reverse_rbit_clz", misc32, 300},
    {"multiply", multiply, 300},
    {"long_multiply", long_multiply, 300},
    {"divide", divide, 300},
    {"apsr_access", apsr, 200},
    {"system_registers", system_registers, 400},
};

INSTANTIATE_TEST_SUITE_P(Classes, DiffAlu, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<Class>& i) { return std::string(i.param.name); });

}  // namespace
