// Exception entry and return: the stacked frame, its alignment, EXC_RETURN, the stacks,
// the cycles of entry, return and tail-chaining, and which exception goes first.
#include "core_fixture.hpp"

using namespace coretest;

namespace {

struct StackCase {
    const char* name;
    std::uint32_t sp;       // the thread's stack pointer when the interrupt comes
    bool on_psp;            // thread runs on the process stack
    std::uint32_t exc_return;
};

class EntryFrame : public Core, public ::testing::WithParamInterface<StackCase> {};

TEST_P(EntryFrame, StacksEightWordsReturnsAndRestores) {
    const StackCase& c = GetParam();
    // Thread: set MSP/PSP/CONTROL from r0..r2, then a run of NOPs.
    sim::Addr entry = emit(t::msr(t::kSysmPsp, 0));
    emit(t::msr(t::kSysmControl, 1));
    sim::Addr resume = emit_n(t::kNop, 40);
    emit({t::kBSelf});
    // The handler clobbers the caller-saved registers before it returns.
    handler(sim::kExcIrq0 + 3, "3", {t::movs(0, 0xEE), t::movs(1, 0xEE), t::movs(2, 0xEE), t::movs(3, 0xEE), 0x4684 /* mov r12, r0 */});
    place_stray();
    boot(entry);
    arm_stray();

    m.cpu().set_r(0, c.sp);
    m.cpu().set_r(1, c.on_psp ? 2 : 0);
    if (!c.on_psp) m.cpu().set_msp(c.sp);
    m.step();
    m.step();
    ASSERT_EQ(m.cpu().r(15), resume);
    ASSERT_EQ(m.cpu().r(13), c.sp);
    const std::uint32_t msp_before = m.cpu().msp();

    const std::uint32_t regs[] = {0x10, 0x11, 0x12, 0x13, 0x1C, 0x0800'1235};
    for (int i = 0; i < 4; ++i) m.cpu().set_r(i, regs[i]);
    m.cpu().set_r(12, regs[4]);
    m.cpu().set_r(14, regs[5]);
    m.cpu().set_r(5, 0x55);  // callee-saved: untouched by the hardware

    irq(3, 0x80);
    pend(3);
    const sim::Cycles t0 = m.now();
    m.step();  // the entry
    EXPECT_EQ(m.now() - t0, 12u) << "exception entry";
    EXPECT_EQ(m.cpu().ipsr(), std::uint32_t(sim::kExcIrq0 + 3));
    EXPECT_EQ(m.cpu().r(14), c.exc_return);
    EXPECT_EQ(m.cpu().r(5), 0x55u);

    const bool realign = c.sp & 4;
    const std::uint32_t frame = (c.sp - 32) & ~7u;
    EXPECT_EQ(frame, c.sp - (realign ? 36u : 32u));
    // The handler always runs on the main stack; the frame went to the thread's stack.
    EXPECT_EQ(m.cpu().r(13), c.on_psp ? msp_before : frame);
    EXPECT_EQ(c.on_psp ? m.cpu().psp() : m.cpu().msp(), frame);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(m.read32(frame + 4 * i), regs[i]) << "frame word " << i;
    EXPECT_EQ(m.read32(frame + 24), resume) << "return address";
    const std::uint32_t xpsr = m.read32(frame + 28);
    EXPECT_EQ(xpsr & (1u << 24), 1u << 24) << "Thumb bit";
    EXPECT_EQ((xpsr >> 9) & 1, realign ? 1u : 0u) << "stack realignment bit";
    EXPECT_EQ(xpsr & 0x1FF, 0u) << "thread mode IPSR";

    m.run_for(100);
    EXPECT_EQ(joined(), "in3 out3");
    EXPECT_EQ(m.cpu().ipsr(), 0u);
    EXPECT_EQ(m.cpu().r(13), c.sp) << "stack pointer after return";
    EXPECT_EQ(m.cpu().control() & 2, c.on_psp ? 2u : 0u) << "CONTROL.SPSEL after return";
    EXPECT_EQ(m.cpu().msp(), msp_before);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(m.cpu().r(i), regs[i]) << "r" << i;
    EXPECT_EQ(m.cpu().r(12), regs[4]);
    EXPECT_EQ(m.cpu().r(14), regs[5]);
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, EntryFrame,
    ::testing::Values(StackCase{"MainAligned", 0x20007000, false, 0xFFFFFFF9},
                      StackCase{"MainMisaligned", 0x20006FFC, false, 0xFFFFFFF9},
                      StackCase{"ProcessAligned", 0x20004000, true, 0xFFFFFFFD},
                      StackCase{"ProcessMisaligned", 0x20003FF4, true, 0xFFFFFFFD}),
    [](const auto& info) { return std::string(info.param.name); });

// Exception return takes 10 cycles from the returning instruction to the thread's next
// instruction; a tail-chain takes 6 from the returning instruction to the next handler,
// which then runs on the same frame.
TEST_F(Core, ReturnTenCyclesTailChainSix) {
    sim::Addr entry = emit_n(t::kNop, 60);
    emit({t::kBSelf});
    handler(sim::kExcIrq0 + 0, "0", {});
    handler(sim::kExcIrq0 + 1, "1", {});
    watch(entry + 4, "thread");
    place_stray();
    boot(entry);
    arm_stray();
    irq(0, 0x40);
    irq(1, 0x40);
    m.step();
    m.step();
    ASSERT_EQ(m.cpu().r(15), entry + 4);

    // Both pending at once, same priority: the lower number first, the other tail-chained.
    pend(1);
    pend(0);
    const sim::Cycles t0 = m.now();
    m.run_for(200);
    ASSERT_EQ(joined(), "in0 out0 in1 out1 thread");
    EXPECT_EQ(at("in0") - t0, 12u);
    EXPECT_EQ(at("in1") - at("out0"), 6u);
    EXPECT_EQ(at("thread") - at("out1"), 10u);
    EXPECT_EQ(sp_at("in1"), sp_at("in0")) << "tail-chaining does not stack again";
    EXPECT_EQ(lr_at("in1"), 0xFFFFFFF9u);
}

// Handler returning to a handler it pre-empted gets EXC_RETURN 0xFFFFFFF1.
TEST_F(Core, NestedHandlerReturnsToHandler) {
    sim::Addr entry = emit_n(t::kNop, 60);
    emit({t::kBSelf});
    // IRQ 0 pends IRQ 1 (r4 = ISPR, r5 = its bit) and then goes on.
    handler(sim::kExcIrq0 + 0, "0", {t::str(5, 4), t::kNop, t::kNop});
    handler(sim::kExcIrq0 + 1, "1", {});
    place_stray();
    boot(entry);
    arm_stray();
    m.cpu().set_r(4, kIspr);
    m.cpu().set_r(5, 1u << 1);
    irq(0, 0x80);
    irq(1, 0x40);
    pend(0);
    m.run_for(300);
    EXPECT_EQ(joined(), "in0 in1 out1 out0");
    EXPECT_EQ(lr_at("in1"), 0xFFFFFFF1u);
    EXPECT_EQ(sp_at("in1"), sp_at("in0") - 32) << "the inner frame goes on the main stack";
    EXPECT_EQ(m.cpu().ipsr(), 0u);
    EXPECT_EQ(m.cpu().r(13), kStackTop);
}

struct PrioCase {
    const char* name;
    int prigroup;
    int prio0, prio1;  // IRQ 0 runs and pends IRQ 1
    bool preempts;
};

class Preemption : public Core, public ::testing::WithParamInterface<PrioCase> {};

TEST_P(Preemption, ByGroupPriorityOnly) {
    const PrioCase& c = GetParam();
    sim::Addr entry = emit_n(t::kNop, 60);
    emit({t::kBSelf});
    handler(sim::kExcIrq0 + 0, "0", {t::str(5, 4), t::kNop, t::kNop});
    handler(sim::kExcIrq0 + 1, "1", {});
    place_stray();
    boot(entry);
    arm_stray();
    m.cpu().set_r(4, kIspr);
    m.cpu().set_r(5, 1u << 1);
    prigroup(c.prigroup);
    irq(0, c.prio0);
    irq(1, c.prio1);
    pend(0);
    m.run_for(300);
    EXPECT_EQ(joined(), c.preempts ? "in0 in1 out1 out0" : "in0 out0 in1 out1");
}

// Four priority bits (7:4). PRIGROUP n: group bits 7:n+1.
INSTANTIATE_TEST_SUITE_P(
    Groups, Preemption,
    ::testing::Values(PrioCase{"Higher", 0, 0x80, 0x40, true}, PrioCase{"Lower", 0, 0x40, 0x80, false},
                      PrioCase{"Equal", 0, 0x40, 0x40, false},
                      // PRIGROUP 5: groups 0x00/0x40/0x80/0xC0, bits 5:4 subpriority
                      PrioCase{"SameGroupLowerSub", 5, 0x70, 0x40, false},
                      PrioCase{"OtherGroup", 5, 0x70, 0x30, true},
                      // PRIGROUP 4: group bits 7:5
                      PrioCase{"FinerGroups", 4, 0x70, 0x40, true},
                      // PRIGROUP 7: no group bits at all, nothing pre-empts
                      PrioCase{"NoGroupBits", 7, 0xF0, 0x00, false},
                      // unimplemented low bits are ignored
                      PrioCase{"LowBitsIgnored", 0, 0x4F, 0x40, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Pending exceptions are taken by priority (group, then subpriority), then by number.
TEST_F(Core, PendingTakenInPriorityOrder) {
    sim::Addr entry = emit_n(t::kNop, 100);
    emit({t::kBSelf});
    for (int n : {2, 5, 7, 9, 40}) handler(sim::kExcIrq0 + n, std::to_string(n), {});
    place_stray();
    boot(entry);
    arm_stray();
    prigroup(5);
    irq(5, 0x80);
    irq(2, 0x80);
    irq(7, 0x40);
    irq(9, 0xC0);
    irq(40, 0x90);  // same group as 5 and 2, higher subpriority value
    for (int n : {9, 40, 5, 2, 7}) pend(n);
    EXPECT_EQ(m.read32(kIspr), (1u << 2) | (1u << 5) | (1u << 7) | (1u << 9));
    EXPECT_EQ(m.read32(kIspr + 4), 1u << 8);
    m.run_for(400);
    EXPECT_EQ(joined(), "in7 out7 in2 out2 in5 out5 in40 out40 in9 out9");
}

}  // namespace
