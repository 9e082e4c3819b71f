#pragma once
// Differential testing of the core against Unicorn (QEMU's ARM translator) as the oracle.
//
// A case is a few Thumb instructions written into flash at `kCode` (or SRAM), a starting
// register file with random flags, and a random data window in SRAM that base registers
// point into. Both engines run the case from the same state: privileged thread mode on the
// main stack, nothing masked. The state (r0-r15, NZCVQ, the stack pointers, masks and
// CONTROL, and the data window) is compared before every instruction and at the end, for
// each of the core's engines. The
// IT state is not among them: Unicorn's xPSR reads without it. It shows in which
// instructions of a block run.
//
// How Unicorn 2.0.1 is driven here:
//  - its code hook is not called for an instruction of an IT block whose condition fails,
//    so records are matched by address and the core may have extra records only inside
//    an IT block;
//  - every uc_emu_start has a non-zero count (a call with count 0 after one with a count
//    drops every translation and becomes very slow);
//  - code is rewritten in place, so the translations of the case's range are dropped with
//    uc_ctl_remove_cache after each write;
//  - the system control space is plain memory to it, so cases never touch it, and never
//    fault: addresses stay inside the window, alignment is kept where the architecture
//    requires it.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/machine.hpp"

namespace diff {

inline constexpr std::uint32_t kFlash = 0x08000000;
inline constexpr std::uint32_t kFlashSize = 256 * 1024;
inline constexpr std::uint32_t kSram = 0x20000000;
inline constexpr std::uint32_t kSramSize = 64 * 1024;
inline constexpr std::uint32_t kCode = 0x08020000;      // middle of flash: branches reach both ways
inline constexpr std::uint32_t kTrap = 0x08000400;      // every vector leads here (b .)
inline constexpr std::uint32_t kWin = 0x20004000;       // the data window
inline constexpr std::uint32_t kWinSize = 4096;
inline constexpr std::uint32_t kWinMid = kWin + kWinSize / 2;
inline constexpr std::uint16_t kNop = 0xBF00;

struct Snap {
    std::uint32_t r[16];
    std::uint32_t psr;  // NZCVQ
    // MSP, PSP, PRIMASK, BASEPRI, FAULTMASK, CONTROL
    std::uint32_t sys[6];
    std::vector<std::uint8_t> mem;
};
inline const char* const kSysNames[6] = {"msp", "psp", "primask", "basepri", "faultmask", "control"};

struct Case {
    // Pieces of code: address and halfwords (the first piece starts the case at its address).
    std::vector<std::pair<std::uint32_t, std::vector<std::uint16_t>>> code;
    std::uint32_t r[15] = {};      // r0-r14
    std::uint32_t flags = 0;       // NZCVQ in bits 31..27
    std::uint32_t psp = kWinMid - 512;  // the process stack pointer (thread mode starts on MSP)
    std::vector<std::uint8_t> mem; // the window's contents (kWinSize bytes)
    std::uint32_t until = 0;       // both engines stop when the PC gets here
    int max_steps = 64;
    std::string what;              // a readable name of the instructions
    // Where Unicorn is wrong: what it runs instead, halfword for halfword in place of `code`
    // (an instruction the architecture defines as equivalent); empty: the same code.
    std::vector<std::pair<std::uint32_t, std::vector<std::uint16_t>>> oracle_code;
};

inline std::string hex(std::uint32_t v) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08" PRIx32, v);
    return b;
}

inline std::string describe(const Case& c) {
    std::string s = c.what + " [";
    for (auto& [a, hw] : c.code) {
        s += " @" + hex(a) + ":";
        for (auto h : hw) {
            char b[8];
            std::snprintf(b, sizeof b, " %04x", h);
            s += b;
        }
    }
    s += " ] in:";
    for (int i = 0; i < 15; ++i) s += " r" + std::to_string(i) + "=" + hex(c.r[i]);
    s += " flags=" + hex(c.flags);
    return s;
}

// The xPSR bits compared: N Z C V Q.
inline constexpr std::uint32_t kPsrMask = 0xF8000000u;

class Engines {
public:
    Engines() {
        // Flash: vectors to a trap, the rest NOPs.
        std::vector<std::uint16_t> nops(kFlashSize / 2, kNop);
        image_.resize(kFlashSize);
        std::memcpy(image_.data(), nops.data(), kFlashSize);
        for (int v = 1; v < 84; ++v) {
            std::uint32_t a = kTrap | 1;
            std::memcpy(&image_[4 * v], &a, 4);
        }
        std::uint32_t sp0 = kSram + kSramSize;
        std::memcpy(&image_[0], &sp0, 4);
        image_[kTrap - kFlash] = 0xFE;
        image_[kTrap - kFlash + 1] = 0xE7;
        m_.load_bytes(kFlash, image_.data(), image_.size());
        m_.reset();
        open_unicorn();
    }
    ~Engines() {
        if (uc_) uc_close(uc_);
    }
    Engines(const Engines&) = delete;
    Engines& operator=(const Engines&) = delete;

    bool ok() const { return uc_ != nullptr; }

    // A new Unicorn engine. After its thread became unprivileged, register writes through
    // the API do not make it privileged again for the code it translates next (they bypass
    // the recomputation of its cached translation flags), so such a case gets a new engine.
    void open_unicorn() {
        if (uc_) uc_close(uc_);
        uc_ = nullptr;
        if (uc_open(UC_ARCH_ARM, uc_mode(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_) != UC_ERR_OK) {
            uc_ = nullptr;
            return;
        }
        uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M3);
        uc_mem_map(uc_, kFlash, kFlashSize, UC_PROT_ALL);
        uc_mem_map(uc_, kSram, kSramSize, UC_PROT_ALL);
        uc_mem_write(uc_, kFlash, image_.data(), image_.size());
        // Every address (begin > end): code runs from flash and from SRAM.
        uc_hook_add(uc_, &hook_, UC_HOOK_CODE, reinterpret_cast<void*>(&Engines::on_code), this, 1, 0);
    }
    sim::Machine& machine() { return m_; }

    // Runs `c` on both engines; returns an empty string when they agree, else what differs.
    std::string run(const Case& c) {
        place(c.code, true, !c.oracle_code.empty() ? false : true);
        if (!c.oracle_code.empty()) place(c.oracle_code, false, true);
        std::string err = run_unicorn(c);
        // Each of the core's engines against the oracle.
        std::string diff;
        std::vector<sim::Engine> engines{sim::Engine::Reference, sim::Engine::Fast};
        if (sim::jit::available()) engines.push_back(sim::Engine::Jit);
        for (sim::Engine e : engines) {
            m_.cpu().set_engine(e);
            m_.cpu().set_jit_threshold(1);  // translated at once
            if (e != sim::Engine::Reference) place(c.code, true, false);  // code the first run may have rewritten
            run_core(c);
            if (err.empty() && diff.empty()) {
                diff = compare(c);
                if (!diff.empty()) diff = std::string(sim::Cpu::engine_name(e)) + " engine: " + diff;
            }
        }
        unplace(c.code);
        if (!c.oracle_code.empty()) unplace(c.oracle_code);
        if (!uc_trace.empty() && (uc_trace.back().sys[5] & 1)) open_unicorn();
        if (!err.empty()) return "unicorn: " + err;
        return diff;
    }

    // Runs on the core's machine after the case is set up there (the harness's own tests
    // use it to make the engines disagree).
    std::function<void(sim::Machine&)> before_core;
    // The data window is compared (off: registers only, for runs that look at other things).
    bool compare_memory = true;

    std::vector<Snap> uc_trace, core_trace;
    std::vector<bool> core_in_it;  // the core was inside an IT block at that record

private:
    static void on_code(uc_engine*, std::uint64_t address, std::uint32_t, void* self) {
        auto* e = static_cast<Engines*>(self);
        e->uc_trace.push_back(e->uc_snap(std::uint32_t(address)));
    }

    Snap uc_snap(std::uint32_t pc) {
        Snap s;
        static const int regs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                     UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                     UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
        for (int i = 0; i < 15; ++i) uc_reg_read(uc_, regs[i], &s.r[i]);
        s.r[15] = pc;
        std::uint32_t x = 0;
        uc_reg_read(uc_, UC_ARM_REG_XPSR, &x);
        s.psr = x & kPsrMask;
        static const int sys[6] = {UC_ARM_REG_MSP,     UC_ARM_REG_PSP,       UC_ARM_REG_PRIMASK,
                                   UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK, UC_ARM_REG_CONTROL};
        for (int i = 0; i < 6; ++i) {
            s.sys[i] = 0;
            uc_reg_read(uc_, sys[i], &s.sys[i]);
        }
        if (compare_memory) {
            s.mem.resize(kWinSize);
            uc_mem_read(uc_, kWin, s.mem.data(), kWinSize);
        }
        return s;
    }

    Snap core_snap() {
        Snap s;
        auto& cpu = m_.cpu();
        for (int i = 0; i < 16; ++i) s.r[i] = cpu.r(i);
        s.psr = cpu.xpsr() & kPsrMask;
        const std::uint32_t sys[6] = {cpu.msp(), cpu.psp(), cpu.primask(), cpu.basepri(), cpu.faultmask(), cpu.control()};
        std::memcpy(s.sys, sys, sizeof sys);
        if (compare_memory)
            s.mem.assign(m_.bus().sram() + (kWin - kSram), m_.bus().sram() + (kWin - kSram) + kWinSize);
        return s;
    }

    using Pieces = std::vector<std::pair<std::uint32_t, std::vector<std::uint16_t>>>;
    void place(const Pieces& code, bool core, bool unicorn) {
        for (auto& [a, hw] : code) {
            if (unicorn) {
                uc_mem_write(uc_, a, hw.data(), hw.size() * 2);
                uc_ctl_remove_cache(uc_, a, a + hw.size() * 2);
            }
            if (core) m_.load_bytes(a, hw.data(), hw.size() * 2);
        }
    }
    void unplace(const Pieces& code) {
        for (auto& [a, hw] : code) {
            std::vector<std::uint16_t> nops(hw.size(), kNop);
            uc_mem_write(uc_, a, nops.data(), nops.size() * 2);
            uc_ctl_remove_cache(uc_, a, a + nops.size() * 2);
            m_.load_bytes(a, nops.data(), nops.size() * 2);
        }
    }

    std::string run_unicorn(const Case& c) {
        static const int regs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3, UC_ARM_REG_R4,
                                     UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7,  UC_ARM_REG_R8, UC_ARM_REG_R9,
                                     UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
        // Privileged thread mode on the main stack, nothing masked; then the case's registers.
        // (The masks are written from handler mode, IPSR set through xPSR, as Unicorn's
        // register writes obey the privilege of the code.)
        std::uint32_t x = (1u << 24) | 3;
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &x);
        std::uint32_t zero = 0;
        for (int reg : {UC_ARM_REG_CONTROL, UC_ARM_REG_PRIMASK, UC_ARM_REG_BASEPRI, UC_ARM_REG_FAULTMASK})
            uc_reg_write(uc_, reg, &zero);
        x = (c.flags & 0xF8000000u) | (1u << 24);
        uc_reg_write(uc_, UC_ARM_REG_XPSR, &x);
        std::uint32_t psp = c.psp;
        uc_reg_write(uc_, UC_ARM_REG_PSP, &psp);
        for (int i = 0; i < 15; ++i) {
            std::uint32_t v = c.r[i];
            uc_reg_write(uc_, regs[i], &v);
        }
        uc_mem_write(uc_, kWin, c.mem.data(), kWinSize);
        uc_trace.clear();
        std::uint32_t start = c.code.front().first;
        uc_err e = uc_emu_start(uc_, start | 1, c.until, 0, std::size_t(c.max_steps));
        if (e != UC_ERR_OK) return uc_strerror(e);
        std::uint32_t pc = 0;
        uc_reg_read(uc_, UC_ARM_REG_PC, &pc);
        uc_trace.push_back(uc_snap(pc));
        return "";
    }

    void run_core(const Case& c) {
        auto& cpu = m_.cpu();
        m_.reset();  // privileged thread mode on the main stack, nothing masked, no reservation
        cpu.set_psp(c.psp);
        for (int i = 0; i < 15; ++i) cpu.set_r(i, c.r[i]);
        cpu.set_r(15, c.code.front().first);
        cpu.set_xpsr((c.flags & 0xF8000000u) | (1u << 24));
        m_.load_bytes(kWin, c.mem.data(), kWinSize);
        if (before_core) before_core(m_);
        core_trace.clear();
        core_in_it.clear();
        for (int n = 0; n <= c.max_steps; ++n) {
            core_trace.push_back(core_snap());
            core_in_it.push_back(cpu.itstate() != 0);
            if (cpu.r(15) == c.until || n == c.max_steps) break;
            // The fast and jit engines through their blocks: a run bounded one cycle on is one
            // instruction.
            sim::Stop s = cpu.engine() != sim::Engine::Reference ? m_.run_until(m_.now() + 1) : m_.step();
            if (s != sim::Stop::None && s != sim::Stop::Limit) {
                core_trace.push_back(core_snap());
                core_in_it.push_back(false);
                break;
            }
        }
    }

    static std::string diff_snap(const Snap& u, const Snap& k) {
        std::string s;
        for (int i = 0; i < 16; ++i)
            if (u.r[i] != k.r[i]) s += " r" + std::to_string(i) + ": unicorn " + hex(u.r[i]) + " core " + hex(k.r[i]);
        if (u.psr != k.psr) s += " psr: unicorn " + hex(u.psr) + " core " + hex(k.psr);
        // Unicorn reads its stack pointers and masks the way MRS does: as zero once the
        // thread is unprivileged. They are compared while it is privileged (r13 always is),
        // and MRS in the cases shows what unprivileged code reads.
        const bool privileged = !(u.sys[5] & 1) && !(k.sys[5] & 1);
        for (int i = privileged ? 0 : 5; i < 6; ++i)
            if (u.sys[i] != k.sys[i])
                s += std::string(" ") + kSysNames[i] + ": unicorn " + hex(u.sys[i]) + " core " + hex(k.sys[i]);
        for (std::size_t i = 0; i < u.mem.size(); ++i)
            if (u.mem[i] != k.mem[i]) {
                char b[96];
                std::snprintf(b, sizeof b, " mem[%s]: unicorn %02x core %02x", hex(kWin + std::uint32_t(i)).c_str(),
                              u.mem[i], k.mem[i]);
                s += b;
                break;
            }
        return s;
    }

    std::string compare(const Case&) {
        std::size_t k = 0;
        for (std::size_t i = 0; i < uc_trace.size(); ++i) {
            const Snap& u = uc_trace[i];
            // Skip the core's records of instructions the hook did not see (failed IT conditions).
            std::size_t j = k;
            while (j < core_trace.size() && core_trace[j].r[15] != u.r[15] && core_in_it[j]) ++j;
            if (j >= core_trace.size())
                return "core stopped before " + hex(u.r[15]) + " (record " + std::to_string(i) + ")";
            std::string d = diff_snap(u, core_trace[j]);
            if (!d.empty()) {
                std::string where = i == 0 ? "at the start" : "after the instruction before " + hex(u.r[15]);
                if (i + 1 == uc_trace.size()) where = "at the end";
                return where + ":" + d;
            }
            k = j + 1;
        }
        if (k != core_trace.size()) return "core ran on past unicorn's end, to " + hex(core_trace.back().r[15]);
        return "";
    }

    std::vector<std::uint8_t> image_;  // flash as both engines start a case
    uc_engine* uc_ = nullptr;
    uc_hook hook_ = 0;
    sim::Machine m_;
};

// ---- random cases ----

class Gen {
public:
    explicit Gen(std::uint32_t seed) : rng_(seed) {}
    std::uint32_t u32() { return std::uint32_t(rng_()); }
    std::uint32_t below(std::uint32_t n) { return n ? u32() % n : 0; }
    bool coin() { return u32() & 1; }
    // Values that find edge cases: zero, one, all ones, the sign bit, small, shifted.
    std::uint32_t value() {
        switch (below(10)) {
        case 0: return 0;
        case 1: return 0xFFFFFFFFu;
        case 2: return 0x80000000u;
        case 3: return 0x7FFFFFFFu;
        case 4: return below(64);
        case 5: return 0u - below(64);
        case 6: return 1u << below(32);
        default: return u32();
        }
    }
    std::uint32_t pick(std::initializer_list<std::uint32_t> l) { return *(l.begin() + below(std::uint32_t(l.size()))); }
    std::mt19937& rng() { return rng_; }

    // A case with random registers (r0-r12, LR), SP in the middle of the window, random flags
    // and window contents, code at kCode followed by `tail` NOPs.
    Case base(std::vector<std::uint16_t> code, const std::string& what, int tail = 2) {
        Case c;
        for (int i = 0; i < 13; ++i) c.r[i] = value();
        c.r[13] = kWinMid;
        c.r[14] = value();
        c.flags = u32() & 0xF8000000u;
        c.mem.resize(kWinSize);
        for (std::size_t i = 0; i < kWinSize; i += 4) {
            std::uint32_t w = u32();
            std::memcpy(&c.mem[i], &w, 4);
        }
        std::uint32_t end = kCode + std::uint32_t(code.size()) * 2 + 2 * std::uint32_t(tail);
        c.code.push_back({kCode, std::move(code)});
        c.until = end;
        c.what = what;
        return c;
    }

private:
    std::mt19937 rng_;
};

// Runs `count` cases made by `make` and reports the first few that differ. The environment
// variable ROBOCAR_DIFF_SCALE multiplies the count for a long run (the same seeds, more cases).
inline void check_cases(Engines& e, int count, const std::function<Case(int)>& make, int report = 6) {
    ASSERT_TRUE(e.ok()) << "Unicorn could not be opened";
    if (const char* env = std::getenv("ROBOCAR_DIFF_SCALE")) {
        long k = std::strtol(env, nullptr, 10);
        if (k > 1 && k <= 100000) count = int(std::min<long>(long(count) * k, 100'000'000L));
    }
    int bad = 0;
    for (int i = 0; i < count; ++i) {
        Case c = make(i);
        std::string d = e.run(c);
        if (!d.empty()) {
            if (++bad <= report) ADD_FAILURE() << describe(c) << "\n  " << d;
        }
    }
    EXPECT_EQ(bad, 0) << bad << " of " << count << " cases differ";
}

inline std::vector<std::uint16_t> w32(std::uint32_t first, std::uint32_t second) {
    return {std::uint16_t(first), std::uint16_t(second)};
}

}  // namespace diff
