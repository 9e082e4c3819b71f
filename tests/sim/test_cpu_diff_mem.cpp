// Loads and stores against Unicorn: every addressing form of the single, dual, exclusive and
// multiple transfers, as streams compared (registers, flags, the data window) after each one.
//
// Register roles keep every address inside the window: r0, r1 and r8 are bases near its
// middle, r2 and r3 small indexes, the rest data. Loads only write data registers, so a
// stream never loses its bases.
#include "cpu_diff_fixture.hpp"

namespace {

using diff::Gen;
using Code = std::vector<std::uint16_t>;

std::uint16_t h(std::uint32_t v) { return std::uint16_t(v); }
std::uint32_t base16(Gen& g) { return g.below(2); }               // r0, r1
std::uint32_t base32(Gen& g) { return g.pick({0, 1, 8}); }
std::uint32_t index16(Gen& g) { return 2 + g.below(2); }          // r2, r3
std::uint32_t data16(Gen& g) { return 4 + g.below(4); }           // r4-r7
std::uint32_t data32(Gen& g) { return g.pick({4, 5, 6, 7, 9, 10, 11, 12, 14}); }
std::uint32_t any_lo(Gen& g) { return g.below(8); }
std::uint32_t any32(Gen& g) { return g.pick({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14}); }

// ---- 16-bit ----
Code ldst_reg16(Gen& g) {
    std::uint32_t op = g.below(8);  // STR STRH STRB LDRSB LDR LDRH LDRB LDRSH
    std::uint32_t rt = op < 3 ? any_lo(g) : data16(g);
    return {h(0x5000 | (op << 9) | (index16(g) << 6) | (base16(g) << 3) | rt)};
}
Code ldst_imm16(Gen& g) {
    std::uint32_t op = g.pick({0x6000, 0x6800, 0x7000, 0x7800, 0x8000, 0x8800});
    bool load = op & 0x0800;
    return {h(op | (g.below(32) << 6) | (base16(g) << 3) | (load ? data16(g) : any_lo(g)))};
}
Code ldst_sp16(Gen& g) {
    bool load = g.coin();
    return {h((load ? 0x9800 : 0x9000) | ((load ? data16(g) : any_lo(g)) << 8) | g.below(256))};
}
Code literal16(Gen& g) { return {h(0x4800 | (data16(g) << 8) | g.below(256))}; }
Code push_pop16(Gen& g) {
    if (g.coin()) return {h(0xB400 | (g.below(2) << 8) | (g.below(255) + 1))};  // push {..., lr}
    return {h(0xBC00 | ((g.below(15) + 1) << 4))};                               // pop {r4-r7 subset}
}
Code ldm_stm16(Gen& g) {
    std::uint32_t rn = base16(g);
    if (g.coin()) {  // stmia rn!, list without rn
        std::uint32_t list = (g.below(255) + 1) & ~(1u << rn);
        if (!list) list = 0x10;
        return {h(0xC000 | (rn << 8) | list)};
    }
    return {h(0xC800 | (rn << 8) | ((g.below(15) + 1) << 4))};  // ldmia rn!, {r4-r7 subset}
}

// ---- 32-bit single transfers ----
// Opcodes of the first halfword (without Rn) for STR STRB STRH LDR LDRB LDRH LDRSB LDRSH.
struct Single {
    std::uint32_t imm8_or_reg, imm12;
    bool load;
};
const Single kSingles[] = {
    {0xF840, 0xF8C0, false}, {0xF800, 0xF880, false}, {0xF820, 0xF8A0, false}, {0xF850, 0xF8D0, true},
    {0xF810, 0xF890, true},  {0xF830, 0xF8B0, true},  {0xF910, 0xF990, true},  {0xF930, 0xF9B0, true},
};
Code ldst_imm12(Gen& g) {
    const Single& s = kSingles[g.below(8)];
    return {h(s.imm12 | base32(g)), h(((s.load ? data32(g) : any32(g)) << 12) | g.below(768))};
}
// imm8 with negative offset, pre-index and post-index with writeback, and the unprivileged
// form (P=1 U=1 W=0), which in privileged code is an ordinary access.
Code ldst_imm8(Gen& g) {
    const Single& s = kSingles[g.below(8)];
    std::uint32_t puw = g.pick({0b100, 0b110, 0b101, 0b111, 0b001, 0b011});
    std::uint32_t imm = (puw & 1) ? g.below(128) : g.below(256);
    // With writeback the transferred register is never the base (unpredictable).
    std::uint32_t rt = s.load || (puw & 1) ? data32(g) : any32(g);
    return {h(s.imm8_or_reg | base32(g)), h((rt << 12) | 0x800 | (puw << 8) | imm)};
}
Code ldst_reg32(Gen& g) {
    const Single& s = kSingles[g.below(8)];
    return {h(s.imm8_or_reg | base32(g)), h(((s.load ? data32(g) : any32(g)) << 12) | (g.below(4) << 4) | index16(g))};
}
Code literal32(Gen& g) {
    // LDR LDRB LDRH LDRSB LDRSH (literal), either direction.
    std::uint32_t op = g.pick({0xF85F, 0xF81F, 0xF83F, 0xF91F, 0xF93F});
    return {h(op | (g.below(2) << 7)), h((data32(g) << 12) | g.below(4096))};
}

// ---- dual, exclusive, multiple ----
Code ldrd_strd(Gen& g) {
    bool load = g.coin();
    std::uint32_t pw = g.pick({0b10, 0b11, 0b01});  // offset, pre-index, post-index
    std::uint32_t u = g.below(2), rn = base32(g);
    bool free = !load && !(pw & 1);  // a store without writeback may store its base
    std::uint32_t rt = free ? any32(g) : data32(g), rt2 = free ? any32(g) : data32(g);
    while (rt2 == rt) rt2 = free ? any32(g) : data32(g);
    std::uint32_t imm = (pw & 1) ? g.below(32) : g.below(200);
    return {h(0xE840 | ((pw >> 1) << 8) | (u << 7) | ((pw & 1) << 5) | (load << 4) | rn),
            h((rt << 12) | (rt2 << 8) | imm)};
}
// LDREX/STREX pairs of one size on one address; STREX without a reservation, after CLREX,
// or twice in a row fails and writes nothing.
Code exclusive(Gen& g) {
    std::uint32_t rn = base32(g), rt = data32(g), rd = data32(g), rt2 = any32(g);
    while (rt2 == rn) rt2 = any32(g);
    while (rd == rt2 || rd == rn) rd = data32(g);
    Code c;
    auto ldrex = [&](int size, std::uint32_t imm) -> Code {
        if (size == 4) return {h(0xE850 | rn), h((rt << 12) | 0xF00 | imm)};
        return {h(0xE8D0 | rn), h((rt << 12) | (size == 1 ? 0xF4F : 0xF5F))};
    };
    auto strex = [&](int size, std::uint32_t imm) -> Code {
        if (size == 4) return {h(0xE840 | rn), h((rt2 << 12) | (rd << 8) | imm)};
        return {h(0xE8C0 | rn), h((rt2 << 12) | (size == 1 ? 0xF40 : 0xF50) | rd)};
    };
    int size = int(g.pick({1, 2, 4}));
    std::uint32_t imm = size == 4 ? g.below(64) : 0;
    auto add = [&](const Code& x) { c.insert(c.end(), x.begin(), x.end()); };
    add({0xF3BF, 0x8F2F});  // clrex: no reservation left from an earlier case
    switch (g.below(4)) {
    case 0: add(ldrex(size, imm)); add(strex(size, imm)); break;                      // succeeds
    case 1: add(strex(size, imm)); break;                                             // no reservation
    case 2: add(ldrex(size, imm)); add({0xF3BF, 0x8F2F}); add(strex(size, imm)); break;  // cleared
    default: add(ldrex(size, imm)); add(strex(size, imm)); add(strex(size, imm)); break;  // used up
    }
    return c;
}
std::uint32_t list_without(Gen& g, std::uint32_t mask_allowed, std::uint32_t min_regs) {
    for (;;) {
        std::uint32_t l = g.u32() & mask_allowed;
        if (std::uint32_t(__builtin_popcount(l)) >= min_regs) return l;
    }
}
Code ldm_stm32(Gen& g) {
    std::uint32_t rn = base32(g), w = g.below(2);
    bool db = g.coin(), load = g.coin();
    std::uint32_t data_mask = 0x5EF0;  // r4-r7, r9-r12, r14
    std::uint32_t list = load ? list_without(g, data_mask, 2) : list_without(g, 0x5FFF & ~(w ? 1u << rn : 0u), 2);
    std::uint32_t op = db ? (load ? 0xE910 : 0xE900) : (load ? 0xE890 : 0xE880);
    return {h(op | (w << 5) | rn), h(list)};
}
Code push_pop32(Gen& g) {
    switch (g.below(4)) {
    case 0: return {0xE92D, h(list_without(g, 0x5FFF, 2))};             // push.w
    case 1: return {0xE8BD, h(list_without(g, 0x1EF0, 2))};             // pop.w into data registers
    case 2: return {0xF84D, h((any32(g) << 12) | 0x0D04)};              // push.w {rt} (str rt, [sp, #-4]!)
    default: return {0xF85D, h((data32(g) << 12) | 0x0B04)};            // pop.w {rt} (ldr rt, [sp], #4)
    }
}

// The base register in the list: LDM without writeback loads it (16-bit LDM has no
// writeback then); STM stores its value at the start, including 16-bit STM (always
// writeback) when the base is the lowest register of the list. One per case: a loaded
// base points anywhere.
Code base_in_list(Gen& g) {
    switch (g.below(4)) {
    case 0: return {h(0xC800 | (0 << 8) | 1 | ((g.below(15) + 1) << 4))};           // ldmia r0, {r0, r4-r7 subset}
    case 1: return {h(0xC000 | (0 << 8) | 1 | (g.below(128) << 1))};                // stmia r0!, {r0, ...}
    case 2: return {h(g.pick({0xE890, 0xE910}) | 8), h(0x0100 | list_without(g, 0x5EF0, 1))};  // ldm(ia|db) r8, {r8, ..}
    default: return {h(g.pick({0xE880, 0xE900}) | 8), h(0x0100 | list_without(g, 0x5EFF, 1))};  // stm(ia|db) r8, {r8, ..}
    }
}

// Mixed streams: transfers of every kind, data processing that writes only data registers,
// compares, and IT blocks making transfers conditional (loads and stores leave the flags
// alone; a failed condition leaves memory alone).
// A single transfer with an 8-bit offset (indexed forms write the base back) moves by
// whole words.
void word_writeback(Code& t) {
    if (t.size() == 2 && (t[0] & 0xFE80) == 0xF800 && (t[1] & 0x0800)) t[1] &= 0xFFFC;
}

Code mixed(Gen& g) {
    static Code (*const transfers[])(Gen&) = {ldst_reg16, ldst_imm16, ldst_sp16, ldst_imm12, ldst_imm8,
                                              ldst_reg32, ldrd_strd, ldm_stm32, push_pop32};
    switch (g.below(5)) {
    case 0: return {h(0x4000 | (g.below(16) << 6) | (any_lo(g) << 3) | data16(g))};  // data processing, rd r4-r7
    case 1: return {h(0x2000 | (g.pick({0, 1, 2, 3}) << 11) | (data16(g) << 8) | g.below(256))};
    case 2: {
        std::uint32_t op = g.pick({0, 2, 4, 8, 10, 11, 13, 14});
        return {h(0xF000 | (g.below(2) << 10) | (op << 5) | (g.below(2) << 4) | any32(g)),
                h((g.below(8) << 12) | (data32(g) << 8) | g.below(256))};
    }
    case 3: {  // it block of one to four transfers
        std::uint32_t mask = 1 + g.below(15);
        int n = 4 - __builtin_ctz(mask);
        Code c = {h(0x4280 | (any_lo(g) << 3) | any_lo(g)), h(0xBF00 | (g.below(14) << 4) | mask)};
        for (int i = 0; i < n; ++i) {
            Code t = transfers[g.below(6)](g);  // single transfers, writeback by whole words
            word_writeback(t);
            c.insert(c.end(), t.begin(), t.end());
        }
        return c;
    }
    default: {
        Code t = transfers[g.below(9)](g);
        // Writeback by whole words only, so the dual and multiple transfers that follow see
        // word-aligned bases (they fault otherwise, which Unicorn does not do: see below).
        word_writeback(t);
        return t;
    }
    }
}

struct Class {
    const char* name;
    Code (*make)(Gen&);
    bool aligned;  // bases word-aligned (transfers that must be aligned)
    int cases;
    int longest = 4;  // instructions in a stream
};
// Test names and messages show the class by name.
void PrintTo(const Class& k, std::ostream* os) { *os << k.name; }


// LDRD, STRD, the exclusives and LDM/STM need aligned addresses whatever CCR.UNALIGN_TRP
// says: otherwise UsageFault with UNALIGNED. Unicorn 2.0.1 runs an unaligned LDRD or STRD.
TEST(Alignment, DualExclusiveAndMultipleTransfersFaultWhenUnaligned) {
    struct Row {
        const char* name;
        std::uint16_t hw1, hw2;
        std::uint32_t offset;  // of r0 from a word boundary
    };
    const Row rows[] = {
        {"ldrd r4, r5, [r0]", 0xE9D0, 0x4500, 2},  {"strd r4, r5, [r0]", 0xE9C0, 0x4500, 1},
        {"ldrex r4, [r0]", 0xE850, 0x4F00, 2},     {"strex r6, r4, [r0]", 0xE840, 0x4600, 3},
        {"ldrexh r4, [r0]", 0xE8D0, 0x4F5F, 1},    {"strexh r6, r4, [r0]", 0xE8C0, 0x4F56, 1},
        {"ldmia.w r0, {r4, r5}", 0xE890, 0x0030, 2}, {"stmdb r0, {r4, r5}", 0xE900, 0x0030, 1},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        diff::Engines e;
        sim::Machine& m = e.machine();
        const std::uint16_t code[] = {0xF3BF, 0x8F2F, row.hw1, row.hw2, diff::kNop};  // clrex first
        ASSERT_TRUE(m.load_bytes(diff::kCode, code, sizeof code));
        m.reset();
        m.cpu().set_r(15, diff::kCode);
        m.cpu().set_r(0, diff::kWinMid + row.offset);
        m.cpu().set_r(13, diff::kWinMid - 256);
        for (int i = 0; i < 3; ++i) m.step();
        EXPECT_EQ(m.read32(0xE000ED28), 1u << 24) << "CFSR.UNALIGNED";
        EXPECT_EQ(m.read32(m.cpu().r(13) + 24), diff::kCode + 4) << "stacked PC";
    }
}

class DiffMem : public ::testing::TestWithParam<Class> {};

TEST_P(DiffMem, StreamsMatchUnicornAfterEveryTransfer) {
    const Class& k = GetParam();
    diff::Engines e;
    Gen g(0x5EED0000u + std::uint32_t(std::hash<std::string>{}(k.name) & 0xFFFF));
    diff::check_cases(e, k.cases, [&](int) {
        Code code;
        int n = 1 + int(g.below(std::uint32_t(k.longest)));
        for (int i = 0; i < n; ++i) {
            Code one = k.make(g);
            code.insert(code.end(), one.begin(), one.end());
        }
        diff::Case c = g.base(code, k.name);
        for (int b : {0, 1, 8}) {
            std::uint32_t off = g.below(512);
            c.r[b] = diff::kWinMid - 256 + (k.aligned ? off & ~3u : off);
        }
        c.r[2] = g.below(64);
        c.r[3] = g.below(64);
        c.r[13] = diff::kWinMid - 64 + 4 * g.below(32);
        return c;
    });
}

const Class kClasses[] = {
    {"register_offset16", ldst_reg16, false, 400},
    {"immediate_offset16", ldst_imm16, false, 400},
    {"sp_relative16", ldst_sp16, true, 200},
    {"literal16", literal16, true, 100},
    {"push_pop16", push_pop16, true, 200},
    {"ldm_stm16", ldm_stm16, true, 200},
    {"immediate12", ldst_imm12, false, 400},
    {"immediate8_indexed_unprivileged", ldst_imm8, false, 500},
    {"register_offset32", ldst_reg32, false, 400},
    {"literal32", literal32, true, 200},
    {"ldrd_strd", ldrd_strd, true, 300},
    {"exclusive", exclusive, true, 300},
    {"ldm_stm32", ldm_stm32, true, 300},
    {"push_pop32", push_pop32, true, 200},
    {"base_in_list", base_in_list, true, 300, 1},
    {"mixed_with_it_blocks", mixed, true, 500, 6},
};

INSTANTIATE_TEST_SUITE_P(Classes, DiffMem, ::testing::ValuesIn(kClasses),
                         [](const ::testing::TestParamInfo<Class>& i) { return std::string(i.param.name); });

}  // namespace
