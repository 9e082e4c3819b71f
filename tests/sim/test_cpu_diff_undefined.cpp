// Which encodings are instructions: every 16-bit encoding and a sample of 32-bit ones, run
// once on both engines. An encoding Unicorn rejects as invalid must raise UsageFault with
// UNDEFINSTR (or NOCP) on the core, and one Unicorn runs must not. Where Unicorn's
// Cortex-M3 model is wrong (it has the DSP and floating-point instructions a Cortex-M3
// lacks) the core's answer is checked against the architecture instead.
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
