// Which encodings are instructions: every 16-bit encoding and a sample of 32-bit ones, run
// once on both engines. An encoding Unicorn rejects as invalid must raise UsageFault
// (UNDEFINSTR, INVSTATE or NOCP) on the core, and one Unicorn runs must not; unpredictable
// forms are left out. Where Unicorn's Cortex-M3 model is wrong (it has the DSP,
// floating-point and other instructions a Cortex-M3 lacks) the core's answer is checked
// against the architecture instead.
#include "cpu_diff_fixture.hpp"

namespace {

using diff::Case;
using diff::Gen;

constexpr sim::Addr kCfsr = 0xE000ED28;
constexpr std::uint32_t kUndefinstr = 1u << 16, kInvstate = 1u << 17, kNocp = 1u << 19;

enum class Verdict { Runs, Undefined };

struct Both {
    Verdict unicorn, core;
    std::uint32_t cfsr;
};

Both classify(diff::Engines& e, Gen& g, std::vector<std::uint16_t> code) {
    Case c = g.base(code, "encoding", 1);
    // Accesses land in the window, and branches too: every word there is its own middle
    // address with the Thumb bit (as code: ldr r0, [pc, #4]; movs r0, #0), so a loaded PC,
    // a popped one or a branch into the window all run valid code.
    for (int i = 0; i < 13; ++i) c.r[i] = diff::kWinMid + 4 * g.below(64);
    c.r[14] = diff::kWinMid | 1;
    for (std::size_t i = 0; i < c.mem.size(); i += 4) {
        std::uint32_t w = diff::kWinMid | 1;
        std::memcpy(&c.mem[i], &w, 4);
    }
    c.max_steps = 2;  // a fault from the state an instruction left (INVSTATE) comes on the next
    std::string d = e.run(c);
    Both b;
    b.unicorn = d.find("UC_ERR_INSN_INVALID") != std::string::npos ? Verdict::Undefined : Verdict::Runs;
    b.cfsr = e.machine().read32(kCfsr);
    b.core = (b.cfsr & (kUndefinstr | kInvstate | kNocp)) ? Verdict::Undefined : Verdict::Runs;
    e.machine().write32(kCfsr, 0xFFFFFFFFu);
    // Whatever the case did to Unicorn (an exception taken, a stop), the next starts afresh.
    if (d.rfind("unicorn:", 0) == 0 && b.unicorn != Verdict::Undefined) e.open_unicorn();
    return b;
}

std::string hex16(std::uint32_t v) {
    char b[8];
    std::snprintf(b, sizeof b, "%04x", v);
    return b;
}

// 16-bit encodings where the two engines may rightly differ (unpredictable in the
// architecture) or where Unicorn is wrong, with what the core must do.
enum class Rule { Compare, Unpredictable, Runs, Undefined };
Rule rule16(std::uint32_t hw) {
    // BX/BLX with bits 2:0 not zero: unpredictable; the core takes them as undefined.
    if ((hw & 0xFF00) == 0x4700 && (hw & 7)) return Rule::Unpredictable;
    // CPS with bits 3:2 not zero: unpredictable; the core ignores them.
    if ((hw & 0xFFE0) == 0xB660 && (hw & 0xC)) return Rule::Unpredictable;
    // IT with the condition 1111: unpredictable; the core takes it as undefined.
    if ((hw & 0xFFF0) == 0xBFF0 && (hw & 0xF)) return Rule::Unpredictable;
    // SETEND is not an ARMv7-M instruction (Unicorn runs it).
    if ((hw & 0xFFF7) == 0xB650) return Rule::Undefined;
    // YIELD and WFE are hints a Cortex-M3 runs (Unicorn 2.0.1 rejects them; the core's WFE
    // sleeps until the next event, which the next case's reset ends).
    if (hw == 0xBF10 || hw == 0xBF20) return Rule::Runs;
    return Rule::Compare;
}

TEST(Encodings, EverySixteenBitEncodingIsDefinedAsOnUnicorn) {
    diff::Engines e;
    ASSERT_TRUE(e.ok());
    e.compare_memory = false;
    Gen g(16);
    int bad = 0, compared = 0;
    for (std::uint32_t hw = 0; hw < 0xE800; ++hw) {
        Rule r = rule16(hw);
        if (r == Rule::Unpredictable) continue;
        Both b = classify(e, g, {std::uint16_t(hw), diff::kNop});
        if (r != Rule::Compare) {
            EXPECT_EQ(b.core, r == Rule::Runs ? Verdict::Runs : Verdict::Undefined) << hex16(hw);
            continue;
        }
        ++compared;
        if (b.unicorn != b.core && ++bad <= 10)
            ADD_FAILURE() << hex16(hw) << ": unicorn " << (b.unicorn == Verdict::Undefined ? "undefined" : "runs")
                          << ", core " << (b.core == Verdict::Undefined ? "undefined" : "runs") << " (CFSR "
                          << diff::hex(b.cfsr) << ")";
    }
    EXPECT_EQ(bad, 0) << "of " << compared;
}

}  // namespace

namespace {

// 32-bit encodings a Cortex-M3 does not have, which Unicorn's model runs: the DSP extension
// (parallel add and subtract, saturating arithmetic, 16-bit multiplies, SEL, SXTAB and the
// 16-bit saturates, PKHBT), floating point and every coprocessor instruction, the space
// where other profiles keep their SIMD element stores (11111001xxx0), BLX to ARM state. Each raises UsageFault on the core:
// UNDEFINSTR, or NOCP for the coprocessor space, with the fault's PC stacked.
TEST(Encodings, InstructionsOutsideTheCortexM3RaiseUsageFault) {
    struct Row {
        const char* name;
        std::uint16_t hw1, hw2;
        std::uint32_t cfsr;
    };
    const Row rows[] = {
        {"sadd16", 0xFA91, 0xF002, kUndefinstr},  {"uqsub8", 0xFAC1, 0xF052, kUndefinstr},
        {"qadd", 0xFA81, 0xF082, kUndefinstr},    {"sel", 0xFAA1, 0xF082, kUndefinstr},
        {"smulbb", 0xFB11, 0xF002, kUndefinstr},  {"smlad", 0xFB21, 0x3002, kUndefinstr},
        {"smmul", 0xFB51, 0xF002, kUndefinstr},   {"smlalbb", 0xFBC1, 0x2382, kUndefinstr},
        {"sxtab", 0xFA41, 0xF082, kUndefinstr},   {"uxtah", 0xFA11, 0xF082, kUndefinstr},
        {"ssat16", 0xF321, 0x0003, kUndefinstr},  {"usat16", 0xF3A1, 0x0003, kUndefinstr},
        {"pkhbt", 0xEAC1, 0x0002, kUndefinstr},   {"vst4.8 space", 0xF901, 0x2000, kUndefinstr},
        {"vst1.8 space", 0xF9C1, 0x2004, kUndefinstr}, {"blx to arm", 0xF000, 0xE800, kUndefinstr},
        {"vmov s0, r0", 0xEE00, 0x0A10, kNocp},   {"vadd.f32", 0xEE30, 0x0A00, kNocp},
        {"mcr p15", 0xEE01, 0x0F10, kNocp},       {"mrc2", 0xFE11, 0x0F10, kNocp},
        {"ldc", 0xED91, 0x0500, kNocp},           {"cdp", 0xEE11, 0x0200, kNocp},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        diff::Engines e;
        sim::Machine& m = e.machine();
        const std::uint16_t code[] = {row.hw1, row.hw2, diff::kNop};
        ASSERT_TRUE(m.load_bytes(diff::kCode, code, sizeof code));
        m.reset();
        m.cpu().set_r(15, diff::kCode);
        m.step();  // the instruction faults
        m.step();  // UsageFault, escalated to HardFault (not enabled in SHCSR), is entered
        EXPECT_EQ(m.read32(kCfsr), row.cfsr);
        EXPECT_EQ(m.cpu().ipsr(), 3u);
        EXPECT_EQ(m.read32(m.cpu().r(13) + 24), diff::kCode) << "stacked PC";
    }
}

}  // namespace

namespace {

// 32-bit encodings sorted for the comparison: the ones Unicorn is wrong about (it runs
// them; a Cortex-M3 has no such instruction), the unpredictable forms the engines may
// rightly treat differently, and the rest, compared.
enum class Kind { Compare, Unpredictable, NotOnM3 };
constexpr std::uint32_t bits(std::uint32_t v, int hi, int lo) { return (v >> lo) & ((1u << (hi - lo + 1)) - 1); }

Kind kind32(std::uint32_t a, std::uint32_t b) {
    if ((a >= 0xEC00 && a < 0xF000) || a >= 0xFC00) return Kind::NotOnM3;  // coprocessors, floating point
    if ((a >> 11) == 0x1E) {
        if (b >> 15) return (bits(b, 14, 12) == 4 || bits(b, 14, 12) == 6) ? Kind::NotOnM3 : Kind::Compare;  // BLX to ARM
        if (((a >> 9) & 1) && (bits(a, 8, 4) == 0x12 || bits(a, 8, 4) == 0x1A) && bits(b, 14, 12) == 0 && bits(b, 7, 6) == 0)
            return Kind::NotOnM3;  // SSAT16, USAT16
        return Kind::Compare;
    }
    if ((a >> 9) == 0x75) return bits(a, 8, 5) == 6 ? Kind::NotOnM3 : Kind::Compare;  // PKHBT/PKHTB
    if ((a >> 9) == 0x74) {
        const std::uint32_t rn = a & 15, w = (a >> 5) & 1, l = (a >> 4) & 1;
        if (!((a >> 6) & 1)) {  // LDM, STM
            if (bits(a, 8, 7) != 1 && bits(a, 8, 7) != 2) return Kind::Compare;
            if (!l && ((b >> 15) & 1 || (b >> 13) & 1)) return Kind::Unpredictable;  // PC or SP stored
            if (l && ((b >> 13) & 1 || ((b >> 15) & 1 && (b >> 14) & 1))) return Kind::Unpredictable;
            if (__builtin_popcount(b) < 2 || (w && ((b >> rn) & 1)) || rn == 15) return Kind::Unpredictable;
            return Kind::Compare;
        }
        const std::uint32_t p = (a >> 8) & 1, rt = bits(b, 15, 12), rt2 = bits(b, 11, 8);
        if (!p && !w) {  // exclusives, table branches
            // Byte and halfword exclusives and the table branches only: no doubleword
            // exclusives, nor the acquire/release forms of later architectures.
            const std::uint32_t op3 = bits(b, 7, 4);
            if (bits(a, 8, 4) == 0x0C && op3 != 4 && op3 != 5) return Kind::NotOnM3;
            if (bits(a, 8, 4) == 0x0D && op3 != 0 && op3 != 1 && op3 != 4 && op3 != 5) return Kind::NotOnM3;
            return Kind::Compare;
        }
        if (rt == 13 || rt == 15 || rt2 == 13 || rt2 == 15) return Kind::Unpredictable;  // LDRD, STRD
        if ((w && (rn == rt || rn == rt2)) || (rn == 15 && (w || !l)) || (l && rt == rt2)) return Kind::Unpredictable;
        return Kind::Compare;
    }
    if ((a >> 8) == 0xFB) {  // multiplies, divides
        const std::uint32_t op1 = bits(a, 6, 4);
        if (!((a >> 7) & 1)) return (op1 != 0 || bits(b, 5, 4) > 1) ? Kind::NotOnM3 : Kind::Compare;
        const std::uint32_t op2 = bits(b, 7, 4);
        if (op1 == 5 || op1 == 7 || ((op1 & 1) == 0 && op2 != 0)) return Kind::NotOnM3;
        if ((op1 == 1 || op1 == 3) && op2 != 15) return Kind::NotOnM3;
        return Kind::Compare;
    }
    if ((a >> 8) == 0xFA) {
        if (!((a >> 7) & 1)) return ((b >> 7) & 1) && (a & 15) != 15 ? Kind::NotOnM3 : Kind::Compare;  // SXTAB...
        if (bits(b, 7, 4) < 8) return Kind::NotOnM3;                                    // parallel add/subtract
        if (bits(b, 7, 6) == 2 && (bits(a, 6, 4) == 0 || bits(a, 6, 4) == 2)) return Kind::NotOnM3;  // QADD.., SEL
        return Kind::Compare;
    }
    if ((a >> 9) == 0x7C) {  // single loads and stores
        if ((a >> 8) & 1 && !((a >> 4) & 1)) return Kind::NotOnM3;  // no signed stores (other profiles' SIMD space)
        const std::uint32_t rn = a & 15, rt = bits(b, 15, 12);
        if (!((a >> 4) & 1) && rn == 15) return Kind::NotOnM3;  // a store with the PC as base is undefined
        if (((a >> 4) & 1) && rt == 15) return Kind::Unpredictable;  // loads of the PC, preloads: elsewhere
        const bool imm8 = !((a >> 7) & 1) && rn != 15 && ((b >> 11) & 1);
        if (imm8 && ((b >> 8) & 1) && rn == rt) return Kind::Unpredictable;  // writeback to the transferred register
        return Kind::Compare;
    }
    return Kind::Compare;
}

// A Cortex-M3 instruction the core rejects would stop a real program: every sampled
// encoding that Unicorn runs, and that is neither unpredictable nor outside the Cortex-M3,
// runs on the core; the ones outside the Cortex-M3 raise UsageFault there. (Unpredictable
// forms, and defined ones Unicorn rejects, are left out: the core runs some unpredictable
// forms Unicorn rejects.)
TEST(Encodings, SampledThirtyTwoBitEncodingsUnicornRunsRunOnTheCore) {
    diff::Engines e;
    ASSERT_TRUE(e.ok());
    e.compare_memory = false;
    Gen g(32);
    int rejected = 0, compared = 0, outside = 0;
    for (int n = 0; n < 20000; ++n) {
        const std::uint16_t a = std::uint16_t(0xE800 + g.below(0x1800)), b = std::uint16_t(g.u32());
        const Kind k = kind32(a, b);
        if (k == Kind::Unpredictable) continue;
        Both v = classify(e, g, {a, b, diff::kNop});
        if (k == Kind::NotOnM3) {
            ++outside;
            EXPECT_EQ(v.core, Verdict::Undefined) << hex16(a) << " " << hex16(b) << " is not a Cortex-M3 instruction";
            continue;
        }
        if (v.unicorn != Verdict::Runs) continue;
        ++compared;
        if (v.core == Verdict::Undefined && ++rejected <= 10)
            ADD_FAILURE() << hex16(a) << " " << hex16(b) << ": Unicorn runs it, the core faults (CFSR "
                          << diff::hex(v.cfsr) << ")";
    }
    EXPECT_EQ(rejected, 0) << "of " << compared;
    EXPECT_GT(compared, 5000);
    EXPECT_GT(outside, 2000);
}

}  // namespace
