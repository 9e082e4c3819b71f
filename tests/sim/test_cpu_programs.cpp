// Whole programs built with arm-none-eabi-gcc, run to their end on the core and on Unicorn
// from the same loaded image, then compared: console output, exit code, registers, flags and
// every byte of SRAM (data, bss, heap and stack).
//
// Unicorn runs the program with semihosting done in its interrupt hook: BKPT arrives as
// interrupt 7 with the PC still on the BKPT, so the hook carries out the call and moves the
// PC past it. The programs never touch the system control space (plain memory to Unicorn).
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/machine.hpp"

namespace {

const std::string kPrograms = std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/cpu/";

struct Outcome {
    std::string console;
    int exit_code = -1;
    bool exited = false;
    std::uint32_t r[16] = {};
    std::uint32_t apsr = 0;
    std::vector<std::uint8_t> sram;
    std::string error;
};

Outcome run_core(const std::string& elf) {
    Outcome o;
    sim::Machine m;
    m.load_elf(elf);
    m.reset();
    sim::Stop s = m.run_until(2'000'000'000);
    o.exited = m.exited();
    o.exit_code = m.exit_code();
    o.console = m.console();
    if (s != sim::Stop::Exit) o.error = "stopped with " + std::to_string(int(s));
    for (int i = 0; i < 16; ++i) o.r[i] = m.cpu().r(i);
    o.apsr = m.cpu().apsr() & 0xF8000000u;
    o.sram.assign(m.bus().sram(), m.bus().sram() + sim::kSramSize);
    return o;
}

// Semihosting for Unicorn: the calls the programs make.
struct UcHost {
    uc_engine* uc;
    Outcome* out;
    std::uint64_t calls = 0;
};

std::string uc_string(uc_engine* uc, std::uint32_t a) {
    std::string s;
    char c;
    while (s.size() < 4096 && uc_mem_read(uc, a + std::uint32_t(s.size()), &c, 1) == UC_ERR_OK && c) s += c;
    return s;
}

void uc_interrupt(uc_engine* uc, std::uint32_t intno, void* user) {
    auto* host = static_cast<UcHost*>(user);
    std::uint32_t pc = 0, r0 = 0, r1 = 0;
    uc_reg_read(uc, UC_ARM_REG_PC, &pc);
    std::uint16_t insn = 0;
    uc_mem_read(uc, pc, &insn, 2);
    if (intno != 7 || insn != 0xBEAB) {
        host->out->error = "unicorn: interrupt " + std::to_string(intno) + " at " + std::to_string(pc);
        uc_emu_stop(uc);
        return;
    }
    ++host->calls;
    uc_reg_read(uc, UC_ARM_REG_R0, &r0);
    uc_reg_read(uc, UC_ARM_REG_R1, &r1);
    std::uint32_t ret = 0;
    switch (r0) {
    case 0x03: {  // SYS_WRITEC
        char c = 0;
        uc_mem_read(uc, r1, &c, 1);
        host->out->console += c;
        break;
    }
    case 0x04: host->out->console += uc_string(uc, r1); break;  // SYS_WRITE0
    case 0x18:                                                  // SYS_EXIT
    case 0x20: {                                                // SYS_EXIT_EXTENDED
        std::uint32_t block[2] = {r1, 0};
        if (r0 == 0x20 || r1 != 0x20026) uc_mem_read(uc, r1, block, 8);
        host->out->exited = true;
        host->out->exit_code = int(block[1]);
        uc_emu_stop(uc);
        return;  // the PC stays on the BKPT, as on the core
    }
    default: ret = 0xFFFFFFFFu; break;
    }
    uc_reg_write(uc, UC_ARM_REG_R0, &ret);
    pc += 2;
    pc |= 1;
    uc_reg_write(uc, UC_ARM_REG_PC, &pc);
}

Outcome run_unicorn(const std::string& elf) {
    Outcome o;
    sim::Machine m;  // our loader lays the image out; Unicorn gets the same bytes
    m.load_elf(elf);
    uc_engine* uc = nullptr;
    if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK) {
        o.error = "unicorn: cannot open";
        return o;
    }
    uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M3);
    uc_mem_map(uc, sim::kFlashBase, sim::kFlashSize, UC_PROT_READ | UC_PROT_EXEC);
    uc_mem_map(uc, sim::kSramBase, sim::kSramSize, UC_PROT_ALL);
    uc_mem_write(uc, sim::kFlashBase, m.bus().flash(), sim::kFlashSize);
    uc_mem_write(uc, sim::kSramBase, m.bus().sram(), sim::kSramSize);
    std::uint32_t sp = m.read32(sim::kFlashBase), pc = m.read32(sim::kFlashBase + 4);
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    std::uint32_t lr = 0xFFFFFFFFu;  // the Cortex-M3's value after reset (Unicorn starts with 0)
    uc_reg_write(uc, UC_ARM_REG_LR, &lr);
    UcHost host{uc, &o};
    uc_hook hook;
    uc_hook_add(uc, &hook, UC_HOOK_INTR, reinterpret_cast<void*>(&uc_interrupt), &host, 1, 0);
    // Count 0: run to the end (no earlier counted run on this engine, so nothing is flushed);
    // a program that never ends is stopped after 60 s of host time.
    uc_err e = uc_emu_start(uc, pc | 1, 0xFFFFFFFF, 60'000'000, 0);
    if (e != UC_ERR_OK && o.error.empty()) o.error = std::string("unicorn: ") + uc_strerror(e);
    static const int regs[16] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                 UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                 UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                 UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR, UC_ARM_REG_PC};
    for (int i = 0; i < 16; ++i) uc_reg_read(uc, regs[i], &o.r[i]);
    o.r[15] &= ~1u;
    std::uint32_t x = 0;
    uc_reg_read(uc, UC_ARM_REG_XPSR, &x);
    o.apsr = x & 0xF8000000u;
    o.sram.resize(sim::kSramSize);
    uc_mem_read(uc, sim::kSramBase, o.sram.data(), sim::kSramSize);
    uc_close(uc);
    return o;
}

struct Program {
    const char* name;
    const char* says;  // a line of its output
};
// Test names and messages show the class by name.
void PrintTo(const Program& k, std::ostream* os) { *os << k.name; }


class WholeProgram : public ::testing::TestWithParam<Program> {};

TEST_P(WholeProgram, EndsAsOnUnicorn) {
    const std::string elf = kPrograms + GetParam().name + ".elf";
    Outcome core = run_core(elf);
    Outcome uc = run_unicorn(elf);
    ASSERT_EQ(uc.error, "") << "the reference run failed";
    ASSERT_TRUE(uc.exited) << "the reference run did not end";
    EXPECT_EQ(core.error, "");
    ASSERT_TRUE(core.exited);
    // The program's own checks of known answers.
    EXPECT_EQ(core.exit_code, 0) << core.console;
    EXPECT_NE(core.console.find(GetParam().says), std::string::npos) << core.console;
    EXPECT_EQ(core.console, uc.console);
    EXPECT_EQ(core.exit_code, uc.exit_code);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(core.r[i], uc.r[i]) << "r" << i;
    EXPECT_EQ(core.apsr, uc.apsr);
    std::size_t differ = 0, first = 0;
    for (std::size_t i = 0; i < core.sram.size(); ++i)
        if (core.sram[i] != uc.sram[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "SRAM bytes differ, first at 0x" << std::hex << (sim::kSramBase + first) << ": core "
                          << int(core.sram[first]) << " unicorn " << int(uc.sram[first]);
}

INSTANTIATE_TEST_SUITE_P(Programs, WholeProgram,
                         ::testing::Values(Program{"kernels_int", "integer kernels done"},
                                           Program{"kernels_int64", "64-bit arithmetic: "},
                                           Program{"kernels_double", "double math done"},
                                           Program{"sorting", "sorting done"},
                                           Program{"kernels_libc", "libc kernels done"},
                                           Program{"formatting", "-42|  -42|42   |"}),
                         [](const ::testing::TestParamInfo<Program>& i) { return std::string(i.param.name); });

}  // namespace
