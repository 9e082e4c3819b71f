// Masking (PRIMASK, BASEPRI, BASEPRI_MAX, FAULTMASK), synchronous faults and their
// escalation to HardFault, lock-up, and EXC_RETURN values that do not fit.
#include <functional>

#include "core_fixture.hpp"

using namespace coretest;

namespace {

struct MaskCase {
    const char* name;
    int prigroup;
    std::uint32_t basepri;
    int prio;
    bool masked;
};

class BasepriMask : public Core, public ::testing::WithParamInterface<MaskCase> {};

// Thread: BASEPRI := r0, some NOPs, BASEPRI := 0, NOPs. A masked interrupt waits for the
// second write; an unmasked one comes straight away.
TEST_P(BasepriMask, MasksByGroupPriority) {
    const MaskCase& c = GetParam();
    sim::Addr entry = emit(t::msr(t::kSysmBasepri, 0));
    emit_n(t::kNop, 10);
    sim::Addr unmask = emit(t::msr(t::kSysmBasepri, 1));
    emit_n(t::kNop, 40);
    emit({t::kBSelf});
    handler(sim::kExcIrq0 + 4, "4");
    watch(unmask, "unmask");
    place_stray();
    boot(entry);
    arm_stray();
    m.cpu().set_r(0, c.basepri);
    m.cpu().set_r(1, 0);
    prigroup(c.prigroup);
    irq(4, c.prio);
    m.step();
    EXPECT_EQ(m.cpu().basepri(), c.basepri & 0xF0);
    pend(4);
    m.run_for(200);
    EXPECT_EQ(joined(), c.masked ? "unmask in4 out4" : "in4 out4 unmask");
}

INSTANTIATE_TEST_SUITE_P(
    Levels, BasepriMask,
    ::testing::Values(MaskCase{"Off", 0, 0x00, 0xF0, false}, MaskCase{"SameLevel", 0, 0x40, 0x40, true},
                      MaskCase{"LowerUrgency", 0, 0x40, 0x80, true}, MaskCase{"MoreUrgent", 0, 0x40, 0x30, false},
                      // BASEPRI compares group priorities: PRIGROUP 5 groups by bits 7:6
                      MaskCase{"GroupOfBasepriMasked", 5, 0x50, 0x40, true},
                      MaskCase{"UrgentGroupPasses", 5, 0x50, 0x30, false},
                      // the low bits of BASEPRI are not implemented
                      MaskCase{"LowBitsIgnored", 0, 0x0F, 0xF0, false}),
    [](const auto& info) { return std::string(info.param.name); });

// BASEPRI_MAX only ever raises the masking level; zero leaves it as it is.
TEST_F(Core, BasepriMaxOnlyRaises) {
    sim::Addr entry = emit(t::msr(t::kSysmBasepri, 0));
    for (int r = 1; r <= 4; ++r) emit(t::msr(t::kSysmBasepriMax, r));
    emit({t::kBSelf});
    place_stray();
    boot(entry);
    arm_stray();
    const std::uint32_t writes[] = {0x80, 0xA0, 0x40, 0x00, 0x60};
    const std::uint32_t after[] = {0x80, 0x80, 0x40, 0x40, 0x40};
    for (int r = 0; r < 5; ++r) m.cpu().set_r(r, writes[r]);
    for (int i = 0; i < 5; ++i) {
        m.step();
        EXPECT_EQ(m.cpu().basepri(), after[i]) << "after write " << i << " of " << writes[i];
    }
    // From zero, any non-zero value is a raise.
    m.cpu().set_r(0, 0);
    m.cpu().set_r(1, 0xC0);
    m.cpu().set_r(15, entry);
    m.step();
    m.step();
    EXPECT_EQ(m.cpu().basepri(), 0xC0u);
}

// PRIMASK holds back every exception with a configurable priority, not NMI; once it is
// cleared the waiting ones come in priority order (equal priority: lower number first).
TEST_F(Core, PrimaskLetsOnlyNmiThrough) {
    sim::Addr entry = emit({t::kCpsidI});
    emit_n(t::kNop, 10);
    sim::Addr unmask = emit({t::kCpsieI});
    emit_n(t::kNop, 40);
    emit({t::kBSelf});
    handler(sim::kExcNmi, "nmi");
    handler(sim::kExcSysTick, "systick");
    handler(sim::kExcIrq0 + 0, "0");
    watch(unmask, "unmask");
    place_stray();
    boot(entry);
    arm_stray();
    irq(0, 0x00);
    m.write32(kShpr3, 0u);  // SysTick at the most urgent configurable level
    m.step();
    ASSERT_EQ(m.cpu().primask(), 1u);
    pend(0);
    m.write32(kIcsr, (1u << 26) | (1u << 31));  // PENDSTSET, NMIPENDSET
    m.run_for(300);
    EXPECT_EQ(joined(), "innmi outnmi unmask insystick outsystick in0 out0");
}

// FAULTMASK holds back everything but NMI, and an exception return clears it (a handler
// that sets it does not leave it set for the code it returns to).
TEST_F(Core, FaultmaskHoldsAllButNmiAndEndsWithTheHandler) {
    sim::Addr entry = emit({t::kCpsidF});
    emit_n(t::kNop, 10);
    sim::Addr unmask = emit({0xB661 /* cpsie f */});
    emit_n(t::kNop, 40);
    emit({t::kBSelf});
    handler(sim::kExcNmi, "nmi");
    handler(sim::kExcIrq0 + 1, "1", {t::kCpsidF, t::kNop});
    watch(unmask, "unmask");
    place_stray();
    boot(entry);
    arm_stray();
    irq(1, 0x00);
    m.step();
    ASSERT_EQ(m.cpu().faultmask(), 1u);
    EXPECT_EQ(m.cpu().execution_priority(), -1);
    pend(1);
    m.write32(kIcsr, 1u << 31);  // NMIPENDSET
    m.run_for(100);
    EXPECT_EQ(joined(), "innmi outnmi unmask in1 out1");
    EXPECT_EQ(m.cpu().faultmask(), 0u) << "cleared by the return from IRQ 1";
    EXPECT_EQ(m.cpu().ipsr(), 0u);
}

struct FaultCase {
    const char* name;
    std::function<void(Core&)> setup;  // registers, CCR, SHCSR
    std::vector<std::uint16_t> code;    // the faulting instruction(s) start the thread
    int handler;                        // exception expected
    std::uint32_t cfsr;
    bool forced;                        // HFSR.FORCED
    std::uint32_t stacked_pc_offset;    // from the first instruction (~0: see target)
};

constexpr std::uint32_t kUsgEna = 1u << 18, kBusEna = 1u << 17;
constexpr std::uint32_t kForced = 1u << 30;

class Fault : public Core, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Fault, RaisedEscalatedAndStacked) {
    const FaultCase& c = GetParam();
    sim::Addr entry = here();
    for (auto h : c.code) emit({h});
    emit_n(t::kNop, 8);
    emit({t::kBSelf});
    // Fault handlers stop on their first instruction.
    for (int e : {sim::kExcHardFault, sim::kExcMemManage, sim::kExcBusFault, sim::kExcUsageFault}) {
        sim::Addr a = emit({t::kNop, t::kBSelf});
        vectors[e] = a | 1;
        watch(a, "exc" + std::to_string(e));
    }
    place_stray();
    boot(entry);
    arm_stray();
    c.setup(*this);
    m.run_for(200);
    EXPECT_EQ(joined(), "exc" + std::to_string(c.handler));
    EXPECT_EQ(m.cpu().ipsr(), std::uint32_t(c.handler));
    EXPECT_EQ(m.read32(kCfsr), c.cfsr);
    EXPECT_EQ(m.read32(kHfsr), c.forced ? kForced : 0u);
    const std::uint32_t sp = m.cpu().r(13);
    EXPECT_EQ(m.read32(sp + 24), entry + c.stacked_pc_offset) << "the return address is the faulting instruction";
    EXPECT_EQ(m.cpu().r(14), 0xFFFFFFF9u);
}

const sim::Addr kThumbCode = kCodeBase + 0x10;

INSTANTIATE_TEST_SUITE_P(
    Kinds, Fault,
    ::testing::Values(
        FaultCase{"UndefinedToUsageFault", [](Core& f) { f.m.write32(kShcsr, kUsgEna); }, {t::kUdf},
                  sim::kExcUsageFault, sim::cfsr::UNDEFINSTR, false, 0},
        FaultCase{"UndefinedEscalates", [](Core&) {}, {t::kUdf}, sim::kExcHardFault, sim::cfsr::UNDEFINSTR, true, 0},
        FaultCase{"CoprocessorIsNocp", [](Core& f) { f.m.write32(kShcsr, kUsgEna); }, {0xEE00, 0x0A10},
                  sim::kExcUsageFault, sim::cfsr::NOCP, false, 0},
        FaultCase{"DivideByZeroTrapped",
                  [](Core& f) {
                      f.m.write32(kShcsr, kUsgEna);
                      f.m.write32(kCcr, f.m.read32(kCcr) | sim::ccr::DIV_0_TRP);
                      f.m.cpu().set_r(1, 7);
                      f.m.cpu().set_r(2, 0);
                  },
                  {t::kNop, t::sdiv(0, 1, 2)[0], t::sdiv(0, 1, 2)[1]}, sim::kExcUsageFault, sim::cfsr::DIVBYZERO, false, 2},
        FaultCase{"UnalignedWordTrapped",
                  [](Core& f) {
                      f.m.write32(kShcsr, kUsgEna);
                      f.m.write32(kCcr, f.m.read32(kCcr) | sim::ccr::UNALIGN_TRP);
                      f.m.cpu().set_r(1, 0x20000101);
                  },
                  {t::ldr(0, 1)}, sim::kExcUsageFault, sim::cfsr::UNALIGNED, false, 0},
        FaultCase{"UnalignedHalfwordTrapped",
                  [](Core& f) {
                      f.m.write32(kShcsr, kUsgEna);
                      f.m.write32(kCcr, f.m.read32(kCcr) | sim::ccr::UNALIGN_TRP);
                      f.m.cpu().set_r(1, 0x20000103);
                  },
                  {t::ldrh(0, 1)}, sim::kExcUsageFault, sim::cfsr::UNALIGNED, false, 0},
        FaultCase{"UnalignedMultipleAlwaysFaults",
                  [](Core& f) {
                      f.m.write32(kShcsr, kUsgEna);
                      f.m.cpu().set_r(1, 0x20000102);
                  },
                  {t::ldm1(1, 0)}, sim::kExcUsageFault, sim::cfsr::UNALIGNED, false, 0},
        FaultCase{"LoadFromNothingIsBusFault",
                  [](Core& f) {
                      f.m.write32(kShcsr, kBusEna);
                      f.m.cpu().set_r(1, 0x60000000);
                  },
                  {t::ldr(0, 1)}, sim::kExcBusFault, sim::cfsr::PRECISERR | sim::cfsr::BFARVALID, false, 0},
        FaultCase{"StoreToNothingEscalates", [](Core& f) { f.m.cpu().set_r(1, 0x30000000); }, {t::str(0, 1)},
                  sim::kExcHardFault, sim::cfsr::PRECISERR | sim::cfsr::BFARVALID, true, 0},
        FaultCase{"StoreToFlashIsBusFault",
                  [](Core& f) {
                      f.m.write32(kShcsr, kBusEna);
                      f.m.cpu().set_r(1, 0x08000100);
                  },
                  {t::str(0, 1)}, sim::kExcBusFault, sim::cfsr::PRECISERR | sim::cfsr::BFARVALID, false, 0},
        FaultCase{"BranchToArmStateIsInvstate",
                  [](Core& f) {
                      f.m.write32(kShcsr, kUsgEna);
                      f.m.cpu().set_r(0, kThumbCode);  // bit 0 clear
                  },
                  {t::bx(0)}, sim::kExcUsageFault, sim::cfsr::INVSTATE, false, kThumbCode - kCodeBase},
        FaultCase{"SvcUnderPrimaskEscalates", [](Core&) {}, {t::kCpsidI, t::kSvc0}, sim::kExcHardFault, 0, true, 4},
        // A fault no more urgent than the execution priority (BASEPRI here) escalates.
        FaultCase{"UsageFaultBelowBasepriEscalates",
                  [](Core& f) {
                      f.m.write32(kShcsr, kUsgEna);
                      f.m.write32(kShpr1, 0x80u << 16);  // UsageFault priority 0x80
                      f.m.cpu().set_r(0, 0x40);
                  },
                  {t::msr(t::kSysmBasepri, 0)[0], t::msr(t::kSysmBasepri, 0)[1], t::kUdf}, sim::kExcHardFault,
                  sim::cfsr::UNDEFINSTR, true, 4}),
    [](const auto& info) { return std::string(info.param.name); });

// Without the trap bits the same accesses just work.
TEST_F(Core, UnalignedAndDivideByZeroWithoutTraps) {
    sim::Addr entry = emit({t::ldr(0, 1)});
    emit(t::udiv(3, 1, 2));
    emit(t::sdiv(4, 1, 2));
    emit({t::kBSelf});
    place_stray();
    boot(entry);
    arm_stray();
    const std::uint8_t bytes[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    ASSERT_TRUE(m.load_bytes(0x20000100, bytes, sizeof bytes));
    m.cpu().set_r(1, 0x20000101);
    m.cpu().set_r(2, 0);
    m.cpu().set_r(3, 0xAAAA);
    m.cpu().set_r(4, 0xBBBB);
    m.run_for(20);
    EXPECT_EQ(m.cpu().r(0), 0x55443322u);
    EXPECT_EQ(m.cpu().r(3), 0u);
    EXPECT_EQ(m.cpu().r(4), 0u);
    EXPECT_EQ(joined(), "");
    EXPECT_EQ(m.read32(kCfsr), 0u);
}

// A fault while HardFault is active cannot be taken: the core locks up. Everything that
// still happens to the program happens from the lock-up address onwards, so the run stops.
TEST_F(Core, FaultInHardFaultLocksUp) {
    sim::Addr entry = emit({t::kUdf});
    sim::Addr hf = emit({t::kNop, t::kUdf});
    vectors[sim::kExcHardFault] = hf | 1;
    place_stray();
    boot(entry);
    arm_stray();
    EXPECT_EQ(m.run_for(1000), sim::Stop::Lockup);
    EXPECT_TRUE(m.cpu().locked_up());
    EXPECT_EQ(m.read32(kHfsr), kForced);
    // A locked-up core stays so.
    EXPECT_EQ(m.run_for(1000), sim::Stop::Lockup);
}

// An EXC_RETURN that does not fit: UsageFault (INVPC) with LR holding the value.
struct BadReturn {
    const char* name;
    std::uint32_t value;
};

class InvalidReturn : public Core, public ::testing::WithParamInterface<BadReturn> {};

TEST_P(InvalidReturn, TakesUsageFault) {
    sim::Addr entry = emit_n(t::kNop, 20);
    emit({t::kBSelf});
    handler(sim::kExcIrq0 + 0, "0", {t::bx(0)});
    sim::Addr uf = emit({t::kNop, t::kBSelf});
    vectors[sim::kExcUsageFault] = uf | 1;
    watch(uf, "usage");
    place_stray();
    boot(entry);
    arm_stray();
    m.write32(kShcsr, kUsgEna);
    m.cpu().set_r(0, GetParam().value);
    irq(0, 0x80);
    pend(0);
    m.run_for(200);
    EXPECT_EQ(joined(), "in0 usage");
    EXPECT_EQ(m.read32(kCfsr), sim::cfsr::INVPC);
    EXPECT_EQ(lr_at("usage"), GetParam().value);
    EXPECT_FALSE(m.nvic().is_active(sim::kExcIrq0)) << "the returning exception was deactivated";
    EXPECT_EQ(sp_at("usage"), sp_at("in0")) << "taken on the frame already stacked";
}

INSTANTIATE_TEST_SUITE_P(Values, InvalidReturn,
                         ::testing::Values(BadReturn{"ToHandlerWithNothingActive", 0xFFFFFFF1},
                                           BadReturn{"ReservedKind", 0xFFFFFFE9},
                                           BadReturn{"ReservedKindLow", 0xFFFFFFF5}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// A vector that cannot be read (the table moved to the end of SRAM, so that the entries of
// the higher interrupts lie beyond it) escalates to HardFault with HFSR.VECTTBL, whether the
// exception is entered from the thread or tail-chained from another handler's return.
class UnreadableVector : public Core, public ::testing::WithParamInterface<bool> {};

TEST_P(UnreadableVector, EscalatesToHardFault) {
    const bool chained = GetParam();
    constexpr sim::Addr kTable = 0x2000FF80;  // entries 0..31 in SRAM, 32 and up beyond it
    constexpr int kReadable = 0, kUnreadable = 20;  // exceptions 16 and 36
    constexpr std::uint32_t kVecttbl = 1u << 1;
    sim::Addr entry = emit({t::kBSelf});
    handler(sim::kExcHardFault, "HardFault");
    handler(sim::kExcIrq0 + kReadable, "Irq0");
    boot(entry);
    for (int e = 0; e < 32; ++e) m.write32(kTable + 4 * sim::Addr(e), vectors[e]);
    m.write32(kVtor, kTable);
    irq(kUnreadable, 0x80);
    if (chained) {
        irq(kReadable, 0x40);
        pend(kReadable);
    }
    pend(kUnreadable);
    EXPECT_EQ(m.run_for(1000), sim::Stop::Limit);
    EXPECT_FALSE(m.cpu().locked_up());
    EXPECT_EQ(joined(), chained ? "inIrq0 outIrq0 inHardFault outHardFault" : "inHardFault outHardFault");
    EXPECT_EQ(m.read32(kHfsr) & kVecttbl, kVecttbl);
}

INSTANTIATE_TEST_SUITE_P(Entry, UnreadableVector, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "TailChained" : "FromThread"; });
