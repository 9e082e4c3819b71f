// Control flow against Unicorn: every branch encoding, interworking branches and loads of the
// PC, CBZ/CBNZ, TBB/TBH, IT blocks with the instructions they make conditional, hints and
// barriers. Flash around the case is NOPs, so a branch lands on NOPs and both engines run a
// few of them before the states are compared again.
#include "cpu_diff_fixture.hpp"

namespace {

using diff::Case;
using diff::Gen;
using diff::kCode;
using Code = std::vector<std::uint16_t>;

std::uint16_t h(std::uint32_t v) { return std::uint16_t(v); }
std::uint32_t lo(Gen& g) { return g.below(8); }
std::uint32_t reg(Gen& g) { return g.pick({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}); }

// Branches run a fixed number of instructions: the branch, then NOPs where it went.
Case counted(Gen& g, Code code, const char* what, int steps) {
    Case c = g.base(std::move(code), what);
    c.until = 0xFFFFFFF0u;  // never reached: the run ends on the count
    c.max_steps = steps;
    return c;
}

// A signed even offset in (-range, range) from `from` to a NOP in flash, never into the
// case's own `len` bytes at kCode nor so close before them that the NOPs run into them
// (running half an instruction, or the case twice, is a different test).
std::int32_t offset(Gen& g, std::int32_t range, std::uint32_t from = kCode + 4, std::uint32_t len = 4) {
    for (;;) {
        std::int32_t off = (std::int32_t(g.below(std::uint32_t(range))) - range / 2) * 2;
        std::uint32_t to = from + std::uint32_t(off);
        if (to < kCode - 16 || to >= kCode + len) return off;
    }
}

Case b_cond16(Gen& g) {
    std::int32_t off = offset(g, 256);
    return counted(g, {h(0xD000 | (g.below(14) << 8) | ((off >> 1) & 0xFF))}, "b<c> (16-bit)", 3);
}
Case b16(Gen& g) {
    std::int32_t off = offset(g, 2048);
    return counted(g, {h(0xE000 | ((off >> 1) & 0x7FF))}, "b (16-bit)", 3);
}
Case b_cond32(Gen& g) {
    std::int32_t off = offset(g, 120 * 1024);
    std::uint32_t u = std::uint32_t(off);
    std::uint32_t s = (u >> 20) & 1, j2 = (u >> 19) & 1, j1 = (u >> 18) & 1;
    return counted(g,
                   {h(0xF000 | (s << 10) | (g.below(14) << 6) | ((u >> 12) & 0x3F)),
                    h(0x8000 | (j1 << 13) | (j2 << 11) | ((u >> 1) & 0x7FF))},
                   "b<c>.w", 3);
}
Code t4(std::int32_t off, bool link) {
    std::uint32_t u = std::uint32_t(off);
    std::uint32_t s = (u >> 24) & 1, i1 = (u >> 23) & 1, i2 = (u >> 22) & 1;
    std::uint32_t j1 = (~(i1 ^ s)) & 1, j2 = (~(i2 ^ s)) & 1;
    return {h(0xF000 | (s << 10) | ((u >> 12) & 0x3FF)),
            h((link ? 0xD000 : 0x9000) | (j1 << 13) | (j2 << 11) | ((u >> 1) & 0x7FF))};
}
Case b32(Gen& g) { return counted(g, t4(offset(g, 120 * 1024), false), "b.w", 3); }
Case bl(Gen& g) { return counted(g, t4(offset(g, 120 * 1024), true), "bl", 3); }
// BX/BLX to a Thumb address, MOV PC and ADD PC (bit 0 of the target ignored).
Case reg_branch(Gen& g) {
    std::uint32_t rm = reg(g), kind = g.below(4);
    std::uint32_t target = kCode + std::uint32_t(offset(g, 4096, kCode));
    Code code;
    if (kind == 0) code = {h(0x4700 | (rm << 3))};         // bx
    else if (kind == 1) code = {h(0x4780 | (rm << 3))};    // blx
    else if (kind == 2) code = {h(0x4687 | (rm << 3))};    // mov pc, rm
    else code = {h(0x4487 | (rm << 3))};                   // add pc, rm
    Case c = counted(g, code, "bx/blx/mov pc/add pc", 3);
    if (kind == 3) c.r[rm] = target - (kCode + 4) + (g.coin() ? 1 : 0);
    else c.r[rm] = target | (kind < 2 ? 1 : g.below(2));
    return c;
}
// LDR PC, POP {.., PC}, LDM with PC: the loaded word is the target with its Thumb bit.
Case load_pc(Gen& g) {
    Case c = counted(g, {}, "ldr pc / pop pc / ldm pc", 4);
    std::uint32_t target = (kCode + std::uint32_t(offset(g, 4096, kCode))) | 1;
    std::uint32_t at = diff::kWinMid + 4 * g.below(64);
    c.r[0] = at;
    auto put = [&](std::uint32_t a, std::uint32_t v) { std::memcpy(&c.mem[a - diff::kWin], &v, 4); };
    Code code;
    switch (g.below(4)) {
    case 0: code = {0xF8D0, 0xF000}; put(at, target); break;      // ldr.w pc, [r0]
    case 1: code = {0xBD10}; c.r[13] = at; put(at + 4, target); break;  // pop {r4, pc}
    case 2: code = {0xE8BD, 0x8030}; c.r[13] = at; put(at + 8, target); break;  // pop.w {r4, r5, pc}
    default: code = {0xE890, 0x8060}; put(at + 8, target); break;  // ldmia r0, {r5, r6, pc}
    }
    c.code.front().second = code;
    return c;
}
Case cbz(Gen& g) {
    std::uint32_t rn = lo(g), imm = g.below(64);
    Case c = counted(g, {h(0xB100 | (g.below(2) << 11) | ((imm >> 5) << 9) | ((imm & 31) << 3) | rn)}, "cbz/cbnz", 3);
    if (g.coin()) c.r[rn] = 0;
    return c;
}
// TBB/TBH on a table in the window, or TBB on a table just after the instruction.
Case table_branch(Gen& g) {
    bool half = g.coin();
    if (!half && g.below(3) == 0) {
        std::uint32_t n = 1 + g.below(8);  // entries after the instruction, padded to halfwords
        std::uint32_t rm = 1 + g.below(12);
        Code code = {0xE8DF, h(0xF000 | rm)};
        std::vector<std::uint8_t> table((n + 1) & ~1u);
        for (auto& e : table) e = std::uint8_t(table.size() / 2 + g.below(32));
        for (std::size_t i = 0; i < table.size(); i += 2) code.push_back(h(table[i] | (table[i + 1] << 8)));
        Case c = counted(g, code, "tbb [pc, rm]", 3);
        c.r[rm] = g.below(n);
        return c;
    }
    std::uint32_t rn = g.below(2), rm = 2 + g.below(2);
    Case c = counted(g, {h(0xE8D0 | rn), h(0xF000 | (half << 4) | rm)}, half ? "tbh" : "tbb", 3);
    c.r[rn] = diff::kWinMid - 256 + g.below(256);
    c.r[rm] = g.below(256);
    for (std::size_t i = 1; i < c.mem.size(); i += 2) c.mem[i] &= 0x7F;  // TBH targets stay in flash
    return c;
}

// ---- IT blocks ----
// Instructions that may stand in an IT block: 16-bit data processing (which does not set the
// flags there, except the compares), 32-bit with and without S, a load and a store.
Code in_it(Gen& g) {
    switch (g.below(6)) {
    case 0: return {h(0x4000 | (g.below(16) << 6) | (lo(g) << 3) | lo(g))};
    case 1: return {h(0x2000 | (g.below(4) << 11) | (lo(g) << 8) | g.below(256))};
    case 2: return {h(0x1800 | (g.below(4) << 9) | (lo(g) << 6) | (lo(g) << 3) | lo(g))};
    case 3: return {h((g.below(3) << 11) | (g.below(32) << 6) | (lo(g) << 3) | lo(g))};
    case 4: {
        std::uint32_t op = g.pick({0, 2, 4, 8, 10, 11, 13, 14});
        return {h(0xF000 | (g.below(2) << 10) | (op << 5) | (g.below(2) << 4) | reg(g)),
                h((g.below(8) << 12) | (reg(g) << 8) | g.below(256))};
    }
    default: return {h((g.coin() ? 0x9800 : 0x9000) | (lo(g) << 8) | g.below(64))};  // ldr/str rt, [sp, #imm]
    }
}
Case it_block(Gen& g) {
    std::uint32_t cond = g.below(14);
    std::uint32_t mask = 1 + g.below(15);
    int n = 4 - __builtin_ctz(mask);
    Code code = {h(0xBF00 | (cond << 4) | mask)};
    bool branch_last = g.below(4) == 0;
    for (int i = 0; i < n; ++i) {
        if (branch_last && i == n - 1) {
            std::uint32_t skip = 1 + g.below(16);  // forward onto the NOPs after the block
            code.push_back(h(0xE000 | skip));
            Case c = g.base(code, "it block ending in a branch", 0);
            c.until = kCode + 2 * std::uint32_t(code.size()) + 2 * skip + 4;
            c.max_steps = 64;
            return c;
        }
        Code one = in_it(g);
        code.insert(code.end(), one.begin(), one.end());
    }
    Case c = g.base(code, "it block");
    c.r[13] = diff::kWinMid;
    return c;
}
// Several IT blocks and flag-setting instructions in a row.
Case it_stream(Gen& g) {
    Code code;
    for (int b = 0; b < 3; ++b) {
        code.push_back(h(0x4280 | (lo(g) << 3) | lo(g)));  // cmp rn, rm
        std::uint32_t mask = 1 + g.below(15);
        int n = 4 - __builtin_ctz(mask);
        code.push_back(h(0xBF00 | (g.below(14) << 4) | mask));
        for (int i = 0; i < n; ++i) {
            Code one = in_it(g);
            code.insert(code.end(), one.begin(), one.end());
        }
    }
    return g.base(code, "it stream");
}
// NOP, YIELD, SEV, DMB, DSB, ISB, their 32-bit forms, and the preload hints PLD and PLI in
// every addressing form (they never access memory, so any address will do) leave
// everything but the PC alone.
Case hints(Gen& g) {
    Code code, oracle;
    auto add = [&](Code core, Code unicorn) {
        code.insert(code.end(), core.begin(), core.end());
        oracle.insert(oracle.end(), unicorn.begin(), unicorn.end());
    };
    for (int i = 0; i < 4; ++i) {
        std::uint32_t rn = reg(g), rm = reg(g);
        // YIELD is a hint that a Cortex-M3 executes as a NOP; Unicorn 2.0.1 stops on it with
        // "invalid instruction" (QEMU leaves its CPU loop for it), so it runs a NOP there.
        switch (g.below(10)) {
        case 0: add({0xBF10}, {diff::kNop}); break;                          // yield
        case 1: add({0xF3AF, 0x8001}, {0xF3AF, 0x8000}); break;              // yield.w
        case 2: { Code n = {h(g.pick({0xBF40, 0xBF00}))}; add(n, n); break; }  // sev, nop
        case 3: { Code w = {0xF3AF, h(g.pick({0x8000, 0x8004}))}; add(w, w); break; }  // nop.w, sev.w
        case 4: { Code w = {0xF3BF, h(g.pick({0x8F5F, 0x8F4F, 0x8F6F}))}; add(w, w); break; }  // dmb dsb isb
        case 5: { Code w = {h(g.pick({0xF890, 0xF990}) | rn), h(0xF000 | g.below(4096))}; add(w, w); break; }  // pld/pli imm12
        case 6: { Code w = {h(g.pick({0xF810, 0xF910}) | rn), h(0xFC00 | g.below(256))}; add(w, w); break; }  // pld/pli -imm8
        case 7: { Code w = {h(g.pick({0xF810, 0xF910}) | rn), h(0xF000 | (g.below(4) << 4) | rm)}; add(w, w); break; }  // reg
        default: { Code w = {h(g.pick({0xF81F, 0xF89F, 0xF91F, 0xF99F})), h(0xF000 | g.below(4096))}; add(w, w); break; }  // literal
        }
    }
    Case c = g.base(code, "hints, barriers and preloads");
    for (int i = 0; i < 13; ++i)
        if (g.coin()) c.r[i] = g.u32();  // preload addresses anywhere, mapped or not
    c.oracle_code = {{diff::kCode, oracle}};
    return c;
}

// Code in SRAM that rewrites an instruction it has already run (so its decode is cached),
// with DSB and ISB after the store as the architecture asks, then branches back to it: the
// second pass runs the new instruction.
//     movs r6, #2 / T: <old> / strh or str r4, [r0] / dsb / isb / subs r6, #1 / bne T
Case self_modifying(Gen& g) {
    const std::uint32_t base = 0x20008000;
    auto dst = [&] { return g.pick({1, 2, 3, 5, 7}); };
    auto narrow = [&]() -> Code {
        switch (g.below(3)) {
        case 0: return {h(0x4000 | (g.below(16) << 6) | (lo(g) << 3) | dst())};
        case 1: return {h(0x2000 | (g.pick({0, 2, 3}) << 11) | (dst() << 8) | g.below(256))};
        default: return {h((g.below(3) << 11) | (g.below(32) << 6) | (lo(g) << 3) | dst())};
        }
    };
    auto wide = [&]() -> Code {
        std::uint32_t op = g.pick({0, 2, 4, 8, 10, 11, 13, 14});
        return {h(0xF000 | (g.below(2) << 10) | (op << 5) | (g.below(2) << 4) | reg(g)),
                h((g.below(8) << 12) | (g.pick({1, 2, 3, 5, 7, 8, 9, 10, 11, 12}) << 8) | g.below(256))};
    };
    bool is_wide = g.coin();
    Code old_insn = is_wide ? wide() : narrow(), new_insn = is_wide ? wide() : narrow();
    Code code = {0x2602};
    code.insert(code.end(), old_insn.begin(), old_insn.end());
    code.push_back(is_wide ? 0x6004 : 0x8004);  // str / strh r4, [r0]
    code.insert(code.end(), {0xF3BF, 0x8F4F, 0xF3BF, 0x8F6F, 0x3E01});
    std::int32_t back = 2 - std::int32_t(2 * code.size() + 4);  // to T from the bne's PC
    code.push_back(h(0xD100 | ((back >> 1) & 0xFF)));
    Case c = g.base(code, is_wide ? "self-modifying code (32-bit)" : "self-modifying code (16-bit)");
    c.code.front().first = base;
    c.until = base + 2 * std::uint32_t(code.size()) + 4;
    c.r[0] = base + 2;
    c.r[4] = new_insn[0] | (is_wide ? std::uint32_t(new_insn[1]) << 16 : 0);
    return c;
}

struct Class {
    const char* name;
    Case (*make)(Gen&);
    int cases;
};
// Test names and messages show the class by name.
void PrintTo(const Class& k, std::ostream* os) { *os << k.name; }


class DiffFlow : public ::testing::TestWithParam<Class> {};

TEST_P(DiffFlow, MatchesUnicorn) {
    const Class& k = GetParam();
    diff::Engines e;
    Gen g(0xF10E0000u + std::uint32_t(std::hash<std::string>{}(k.name) & 0xFFFF));
    diff::check_cases(e, k.cases, [&](int) { return k.make(g); });
}

const Class kClasses[] = {
    {"b_cond16", b_cond16, 300},   {"b16", b16, 200},     {"b_cond32", b_cond32, 300},
    {"b32", b32, 200},             {"bl", bl, 200},       {"register_branches", reg_branch, 300},
    {"loads_of_pc", load_pc, 200}, {"cbz_cbnz", cbz, 300}, {"tbb_tbh", table_branch, 300},
    {"it_block", it_block, 600},   {"it_stream", it_stream, 300}, {"hints_barriers_preloads", hints, 200},
    {"self_modifying_code", self_modifying, 200},
};

INSTANTIATE_TEST_SUITE_P(Classes, DiffFlow, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<Class>& i) { return std::string(i.param.name); });

}  // namespace
