// The system control block as a program sees it: the vector table moved with VTOR, AIRCR
// and its key, system reset, ICSR's view of pending and active exceptions, and the
// register fields that read back.
#include "core_fixture.hpp"

using namespace coretest;

namespace {

// A vector table in SRAM: exceptions go where it says once VTOR points at it.
TEST_F(Core, VectorTableMovedToSram) {
    sim::Addr entry = emit_n(t::kNop, 40);
    emit({t::kBSelf});
    handler(sim::kExcIrq0 + 5, "flash");
    sim::Addr ram_handler = emit({t::kNop, t::kBxLr});
    watch(ram_handler, "sram");
    place_stray();
    boot(entry);
    arm_stray();
    const sim::Addr table = 0x20000400;  // 84 vectors: aligned to 512 bytes
    for (int e = 0; e < sim::kExcCount; ++e) m.write32(table + 4 * e, m.read32(kFlash + 4 * e));
    m.write32(table + 4 * (sim::kExcIrq0 + 5), ram_handler | 1);
    m.write32(kVtor, table | 0x7F);  // the low bits are not implemented
    EXPECT_EQ(m.read32(kVtor), table);
    irq(5, 0x80);
    pend(5);
    m.run_for(100);
    EXPECT_EQ(joined(), "sram");
}

// AIRCR takes writes only with its key; PRIGROUP reads back, and so does the key's
// complement.
TEST_F(Core, AircrNeedsItsKey) {
    sim::Addr entry = emit_n(t::kNop, 4);
    place_stray();
    boot(entry);
    EXPECT_EQ(m.read32(kAircr), 0xFA050000u);
    m.write32(kAircr, 0x00000300);  // no key: ignored
    EXPECT_EQ(m.read32(kAircr) & 0x700, 0u);
    m.write32(kAircr, 0x05FA0500);
    EXPECT_EQ(m.read32(kAircr), 0xFA050500u);
    EXPECT_EQ(m.nvic().prigroup(), 5);
}

// SYSRESETREQ: the core and the system control space reset, the program starts again
// from the reset vector; SRAM keeps what it held.
TEST_F(Core, SystemResetRequest) {
    // cbz r0, over ; str r1, [r0]  with r0 = AIRCR, r1 = key | SYSRESETREQ (after the
    // reset r0 is 0 and the store is skipped)
    sim::Addr entry = emit({t::kNop, 0xB100, t::str(1, 0)});
    emit_n(t::kNop, 10);
    emit({t::kBSelf});
    watch(entry, "reset");
    place_stray();
    boot(entry);
    arm_stray();
    m.write32(0x20000800, 0xC0FFEE);
    irq(3, 0x40);
    m.write32(kVtor, 0x20000000);
    m.cpu().set_r(0, kAircr);
    m.cpu().set_r(1, 0x05FA0004);
    m.run_for(50);
    EXPECT_EQ(joined(), "reset reset") << "started once, then again after the request";
    EXPECT_EQ(m.read32(0x20000800), 0xC0FFEEu);
    EXPECT_EQ(m.read32(kVtor), 0u);
    EXPECT_EQ(m.read32(kIser), 0u) << "interrupt enables reset";
    EXPECT_EQ(m.read32(kIpr + 3), 0u) << "priorities reset";
    EXPECT_EQ(m.cpu().r(13) & ~3u, kStackTop) << "stack pointer from the vector table";
}

// ICSR: VECTACTIVE, VECTPENDING (the exception that would go next), ISRPENDING,
// RETTOBASE; SHCSR's active bits.
TEST_F(Core, IcsrShowsPendingAndActive) {
    sim::Addr entry = emit_n(t::kNop, 40);
    emit({t::kBSelf});
    // IRQ 2's handler stops (hook) so its state can be read.
    sim::Addr h2 = emit({t::kNop, t::kBSelf});
    vectors[sim::kExcIrq0 + 2] = h2 | 1;
    sim::Addr hsys = emit({t::kNop, t::kBSelf});
    vectors[sim::kExcSysTick] = hsys | 1;
    place_stray();
    boot(entry);
    arm_stray();
    irq(2, 0x80);
    irq(7, 0xC0);
    m.write32(kShpr3, 0x40u << 24);  // SysTick 0x40
    pend(7);
    pend(2);
    std::uint32_t icsr = m.read32(kIcsr);
    EXPECT_EQ((icsr >> 12) & 0x1FF, std::uint32_t(sim::kExcIrq0 + 2)) << "VECTPENDING: the more urgent one";
    EXPECT_TRUE(icsr & (1u << 22)) << "ISRPENDING";
    EXPECT_EQ(icsr & 0x1FF, 0u) << "VECTACTIVE in thread mode";
    m.on_address(h2, [](sim::Machine&) { return true; });
    ASSERT_EQ(m.run_for(100), sim::Stop::Hook);
    icsr = m.read32(kIcsr);
    EXPECT_EQ(icsr & 0x1FF, std::uint32_t(sim::kExcIrq0 + 2)) << "VECTACTIVE";
    EXPECT_EQ((icsr >> 12) & 0x1FF, std::uint32_t(sim::kExcIrq0 + 7));
    EXPECT_TRUE(icsr & (1u << 11)) << "RETTOBASE: only one active";
    EXPECT_EQ(m.read32(kIabr), 1u << 2) << "active bit of IRQ 2";
    // SysTick pended by software comes in on top of IRQ 2 (0x40 before 0x80).
    m.on_address(hsys, [](sim::Machine&) { return true; });
    m.write32(kIcsr, 1u << 26);
    EXPECT_TRUE(m.read32(kIcsr) & (1u << 26)) << "PENDSTSET reads back while pending";
    ASSERT_EQ(m.run_for(100), sim::Stop::Hook);
    icsr = m.read32(kIcsr);
    EXPECT_EQ(icsr & 0x1FF, std::uint32_t(sim::kExcSysTick));
    EXPECT_FALSE(icsr & (1u << 11)) << "RETTOBASE clear: two active";
    EXPECT_TRUE(m.read32(kShcsr) & (1u << 11)) << "SHCSR.SYSTICKACT";
    // Clearing a pending interrupt.
    m.write32(kIcpr, 1u << 7);
    EXPECT_EQ((m.read32(kIcsr) >> 12) & 0x1FF, 0u);
    EXPECT_FALSE(m.read32(kIcsr) & (1u << 22));
}

// Fields that read back as written, masked to what exists.
struct RegCase {
    const char* name;
    sim::Addr addr;
    unsigned size;
    std::uint32_t write, read;
};

class ScbRegister : public Core, public ::testing::WithParamInterface<RegCase> {};

TEST_P(ScbRegister, ReadsBackItsFields) {
    const RegCase& c = GetParam();
    emit_n(t::kNop, 4);
    boot(kCodeBase);
    ASSERT_TRUE(m.write(c.addr, c.size, c.write));
    std::uint32_t v = 0;
    ASSERT_TRUE(m.read(c.addr, c.size, v));
    EXPECT_EQ(v, c.read);
}

INSTANTIATE_TEST_SUITE_P(
    Fields, ScbRegister,
    ::testing::Values(RegCase{"CpuidIsCortexM3", 0xE000ED00, 4, 0, 0x411FC231},
                      RegCase{"IrqPriorityFourBits", kIpr + 10, 1, 0xFF, 0xF0},
                      RegCase{"IrqPriorityWord", kIpr + 8, 4, 0x12345678, 0x10305070},
                      RegCase{"Shpr2SvcallByte", kShpr2 + 3, 1, 0xA5, 0xA0},
                      RegCase{"Shpr3WordReservedByteReadsZero", kShpr3, 4, 0xFFFFFFFF, 0xF0F000F0},
                      RegCase{"CcrTrapBits", kCcr, 4, 0x18, 0x18},
                      RegCase{"SysTickReload24Bits", kSysTickLoad, 4, 0xFFFFFFFF, 0x00FFFFFF},
                      RegCase{"IserBeyondTheLines", kIser + 8, 4, 0xFFFFFFFF, 0x0000000F}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
