// Cycle counts of instruction sequences, after the Cortex-M3 timings (P, the refill after a
// taken branch, is 2): the things Unicorn cannot check.
#include "core_fixture.hpp"

using namespace coretest;

namespace {

constexpr sim::Addr kData = 0x20001000;  // r1 points here; the words hold their own index
constexpr std::uint32_t kZ = 1u << 30, kT = 1u << 24;

struct CycleCase {
    const char* name;
    std::vector<std::uint16_t> code;
    int instructions;                 // how many to step
    sim::Cycles cycles;               // what they cost together
    std::vector<std::pair<int, std::uint32_t>> regs = {};
    std::uint32_t xpsr = kT;
};

class Cycles : public Core, public ::testing::WithParamInterface<CycleCase> {};

TEST_P(Cycles, OfSequence) {
    const CycleCase& c = GetParam();
    sim::Addr entry = here();
    for (auto h : c.code) emit({h});
    emit_n(t::kNop, 8);
    emit({t::kBSelf});
    place_stray();
    boot(entry);
    arm_stray();
    // Data: word i at kData + 4i holds kData + 4(i+1), so a loaded value is a valid address.
    for (std::uint32_t i = 0; i < 16; ++i) m.write32(kData + 4 * i, kData + 4 * (i + 1));
    // A stack with a return address for POP {..., pc}.
    m.cpu().set_msp(0x20002000);
    m.write32(0x20002004, (entry + 2 * sim::Addr(c.code.size())) | 1);
    m.cpu().set_r(1, kData);
    for (auto [reg, v] : c.regs) m.cpu().set_r(reg, v);
    m.cpu().set_xpsr(c.xpsr);
    const sim::Cycles t0 = m.now();
    for (int i = 0; i < c.instructions; ++i) ASSERT_NE(m.step(), sim::Stop::Hook) << "ran into a stray exception";
    EXPECT_EQ(m.now() - t0, c.cycles);
    EXPECT_EQ(joined(), "") << "no exception expected";
    EXPECT_EQ(m.cpu().instructions(), std::uint64_t(c.instructions));
}

// Encodings used below (Thumb):
//  0x2001 movs r0,#1    0x1888 adds r0,r1,r2    0x4348 muls r0,r1,r0
//  0x6808 ldr r0,[r1]   0x684a ldr r2,[r1,#4]   0x6802 ldr r2,[r0]     0x604a str r2,[r1,#4]
//  0x600a str r2,[r1]   0x6848 ldr r0,[r1,#4]   0xc93c ldm r1!,{r2-r5}  0xb5f0 push {r4-r7,lr}
//  0xbd01 pop {r0,pc}   0xe000 b (+4)           0xd000 beq (+4)         0xb100 cbz r0,(+4)
//  0xbf08 it eq         0xe8df 0xf000 tbb [pc,r0]
//  0xfba2 0x0103 umull r0,r1,r2,r3   0xfbb2 0xf0f3 udiv r0,r2,r3   0xe9d1 0x2300 ldrd r2,r3,[r1]
INSTANTIATE_TEST_SUITE_P(
    Timings, Cycles,
    ::testing::Values(
        CycleCase{"AluOne", {0x2001, 0x1888}, 2, 2},
        CycleCase{"MulOne", {0x4348}, 1, 1},
        CycleCase{"LoadTwo", {0x6808}, 1, 2},
        CycleCase{"LoadAfterLoadPipelines", {0x6808, 0x684A}, 2, 3},
        CycleCase{"StoreAfterLoadPipelines", {0x6808, 0x604A}, 2, 3},
        CycleCase{"LoadUsingLoadedAddressWaits", {0x6808, 0x6802}, 2, 4},
        CycleCase{"NothingPipelinesAfterStore", {0x600A, 0x6848}, 2, 4},
        CycleCase{"LoadAfterAluWaits", {0x2001, 0x6848}, 2, 3},
        CycleCase{"LoadMultipleOnePlusN", {0xC93C}, 1, 5},
        CycleCase{"PushOnePlusN", {0xB5F0}, 1, 6, {{13, 0x20003000}}},
        CycleCase{"PopPcOnePlusNPlusP", {0xBD01}, 1, 1 + 2 + 2, {{13, 0x20002000}}},
        CycleCase{"LoadDoubleThree", {0xE9D1, 0x2300}, 1, 3},
        CycleCase{"BranchTaken", {0xE000}, 1, 3},
        CycleCase{"CondBranchNotTaken", {0xD000}, 1, 1},
        CycleCase{"CondBranchTaken", {0xD000}, 1, 3, {}, kT | kZ},
        CycleCase{"CbzTaken", {0xB100}, 1, 3, {{0, 0}}},
        CycleCase{"CbzNotTaken", {0xB100}, 1, 1, {{0, 5}}},
        CycleCase{"TableBranchTwoPlusP", {0xE8DF, 0xF000, 0x0202}, 1, 4, {{0, 0}}},
        CycleCase{"ItAndSkippedInstruction", {0xBF08, 0x2001}, 2, 2},
        CycleCase{"ItAndExecutedInstruction", {0xBF08, 0x2001}, 2, 2, {}, kT | kZ},
        CycleCase{"LongMultiplySmallOperand", {0xFBA2, 0x0103}, 1, 3, {{2, 0x12345678}, {3, 0x7F}}},
        CycleCase{"LongMultiplyHalfwordOperand", {0xFBA2, 0x0103}, 1, 4, {{2, 0x12345678}, {3, 0x7FFF}}},
        CycleCase{"LongMultiplyWordOperand", {0xFBA2, 0x0103}, 1, 5, {{2, 0x12345678}, {3, 0x7FFFFFF}}},
        CycleCase{"DivideSmallerDividend", {0xFBB2, 0xF0F3}, 1, 2, {{2, 5}, {3, 7}}},
        CycleCase{"DivideFullQuotient", {0xFBB2, 0xF0F3}, 1, 12, {{2, 0xFFFFFFFF}, {3, 1}}},
        CycleCase{"MsrTwo", {t::msr(t::kSysmBasepri, 0)[0], t::msr(t::kSysmBasepri, 0)[1]}, 1, 2, {{0, 0}}},
        CycleCase{"MrsTwo", {t::mrs(0, t::kSysmPrimask)[0], t::mrs(0, t::kSysmPrimask)[1]}, 1, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Division gets no faster as the quotient grows: 2 cycles up to 12, never less for a
// longer quotient.
TEST_F(Core, DivideCyclesGrowWithTheQuotient) {
    sim::Addr entry = emit(t::udiv(0, 2, 3));
    emit({t::kBSelf});
    place_stray();
    boot(entry);
    arm_stray();
    sim::Cycles last = 0;
    for (int bits = 1; bits <= 32; ++bits) {
        m.cpu().set_r(15, entry);
        m.cpu().set_r(2, bits == 32 ? 0xFFFFFFFFu : (1u << bits) - 1);
        m.cpu().set_r(3, 1);
        const sim::Cycles t0 = m.now();
        m.step();
        const sim::Cycles c = m.now() - t0;
        EXPECT_EQ(m.cpu().r(0), m.cpu().r(2)) << "quotient";
        EXPECT_GE(c, last) << bits << "-bit quotient";
        EXPECT_GE(c, 2u);
        EXPECT_LE(c, 12u);
        last = c;
    }
    EXPECT_EQ(last, 12u);
}

}  // namespace
