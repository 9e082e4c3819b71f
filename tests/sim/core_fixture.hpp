#pragma once
// A bare chip with a hand-made flash image: the vector table at the start of flash, code
// placed halfword by halfword, handlers that are a few instructions long. Hooks on handler
// addresses record what the core did and when, so tests can check the order of exceptions
// and the cycle they happened on.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "../support/chip_registers.hpp"
#include "core/machine.hpp"

namespace coretest {

// A few Thumb encodings the tests use.
namespace t {
inline constexpr std::uint16_t kNop = 0xBF00;
inline constexpr std::uint16_t kBxLr = 0x4770;
inline constexpr std::uint16_t kBSelf = 0xE7FE;   // b .
inline constexpr std::uint16_t kUdf = 0xDE00;     // udf #0
inline constexpr std::uint16_t kWfi = 0xBF30;
inline constexpr std::uint16_t kWfe = 0xBF20;
inline constexpr std::uint16_t kSev = 0xBF40;
inline constexpr std::uint16_t kSvc0 = 0xDF00;
inline constexpr std::uint16_t kCpsidI = 0xB672;
inline constexpr std::uint16_t kCpsieI = 0xB662;
inline constexpr std::uint16_t kCpsidF = 0xB671;
// str rt, [rn]
inline constexpr std::uint16_t str(int rt, int rn) { return std::uint16_t(0x6000 | (rn << 3) | rt); }
// ldr rt, [rn]
inline constexpr std::uint16_t ldr(int rt, int rn) { return std::uint16_t(0x6800 | (rn << 3) | rt); }
// ldrh rt, [rn]
inline constexpr std::uint16_t ldrh(int rt, int rn) { return std::uint16_t(0x8800 | (rn << 3) | rt); }
// ldm rn!, {rt}
inline constexpr std::uint16_t ldm1(int rn, int rt) { return std::uint16_t(0xC800 | (rn << 8) | (1 << rt)); }
// movs rd, #imm8
inline constexpr std::uint16_t movs(int rd, int imm) { return std::uint16_t(0x2000 | (rd << 8) | imm); }
// adds rd, #imm8
inline constexpr std::uint16_t adds(int rd, int imm) { return std::uint16_t(0x3000 | (rd << 8) | imm); }
// bx rm
inline constexpr std::uint16_t bx(int rm) { return std::uint16_t(0x4700 | (rm << 3)); }
// push {r4, lr} / pop {r4, pc}
inline constexpr std::uint16_t kPushR4Lr = 0xB510;
inline constexpr std::uint16_t kPopR4Pc = 0xBD10;
// 32-bit encodings as {first, second} halfword: msr <sysm>, rn ; mrs rd, <sysm> ; sdiv/udiv rd, rn, rm
using W = std::array<std::uint16_t, 2>;
inline constexpr W msr(int sysm, int rn) { return {std::uint16_t(0xF380 | rn), std::uint16_t(0x8800 | sysm)}; }
inline constexpr W mrs(int rd, int sysm) { return {0xF3EF, std::uint16_t(0x8000 | (rd << 8) | sysm)}; }
inline constexpr W sdiv(int rd, int rn, int rm) { return {std::uint16_t(0xFB90 | rn), std::uint16_t(0xF0F0 | (rd << 8) | rm)}; }
inline constexpr W udiv(int rd, int rn, int rm) { return {std::uint16_t(0xFBB0 | rn), std::uint16_t(0xF0F0 | (rd << 8) | rm)}; }
inline constexpr int kSysmMsp = 8, kSysmPsp = 9, kSysmPrimask = 16, kSysmBasepri = 17, kSysmBasepriMax = 18,
                     kSysmFaultmask = 19, kSysmControl = 20;
}  // namespace t

// System control space addresses.
using chipreg::kIser;
using chipreg::kIcer;
using chipreg::kIspr;
using chipreg::kIcpr;
using chipreg::kIabr;
using chipreg::kIpr;
using chipreg::kSysTickCtrl;
using chipreg::kSysTickLoad;
using chipreg::kSysTickVal;
using chipreg::kIcsr;
using chipreg::kVtor;
using chipreg::kAircr;
using chipreg::kScr;
using chipreg::kCcr;
using chipreg::kShpr1;
using chipreg::kShpr2;
using chipreg::kShpr3;
using chipreg::kShcsr;
using chipreg::kCfsr;
using chipreg::kHfsr;
using chipreg::kBfar;

inline constexpr sim::Addr kFlash = 0x08000000;
inline constexpr sim::Addr kCodeBase = 0x08000400;      // after the 84-entry vector table
inline constexpr sim::Addr kStackTop = 0x20008000;      // initial MSP

class Core : public ::testing::Test {
public:
    sim::Machine m;
    std::vector<std::uint16_t> code;
    std::uint32_t vectors[sim::kExcCount] = {};
    std::vector<std::string> log;  // what the hooks saw, in order
    std::vector<sim::Cycles> log_at;
    std::vector<std::uint32_t> log_sp, log_lr;  // SP and LR at each logged point

    sim::Addr here() const { return kCodeBase + sim::Addr(2 * code.size()); }
    // Appends halfwords; returns the address of the first.
    sim::Addr emit(std::initializer_list<std::uint16_t> hw) {
        sim::Addr a = here();
        code.insert(code.end(), hw.begin(), hw.end());
        return a;
    }
    sim::Addr emit(t::W w) { return emit({w[0], w[1]}); }
    sim::Addr emit_n(std::uint16_t hw, int n) {
        sim::Addr a = here();
        for (int i = 0; i < n; ++i) code.push_back(hw);
        return a;
    }
    // A handler `nop ... bx lr` for `exc`, logging "in<name>" on entry and "out<name>" at its return.
    sim::Addr handler(int exc, const std::string& name, std::initializer_list<std::uint16_t> body = {t::kNop}) {
        sim::Addr a = emit(body);
        sim::Addr ret = emit({t::kBxLr});
        vectors[exc] = a | 1;
        watch(a, "in" + name);
        watch(ret, "out" + name);
        return a;
    }
    void watch(sim::Addr a, const std::string& what) {
        hooks_.push_back({a, what});
    }
    // Loads the image and resets the core; the thread starts at `entry`.
    void boot(sim::Addr entry) {
        vectors[0] = kStackTop;
        vectors[1] = entry | 1;
        for (int e = 2; e < sim::kExcCount; ++e)
            if (!vectors[e]) vectors[e] = stray_ | 1;
        ASSERT_TRUE(m.load_bytes(kFlash, vectors, sizeof vectors));
        ASSERT_TRUE(m.load_bytes(kCodeBase, code.data(), code.size() * 2));
        m.reset();
        // One hook per address, logging every name watched there in the order given.
        std::map<sim::Addr, std::vector<std::string>> at_addr;
        for (auto& h : hooks_) at_addr[h.first].push_back(h.second);
        for (auto& [a, names] : at_addr) {
            m.on_address(a, [this, names](sim::Machine& mm) {
                for (const auto& what : names) {
                    log.push_back(what);
                    log_at.push_back(mm.now());
                    log_sp.push_back(mm.cpu().r(13));
                    log_lr.push_back(mm.cpu().r(14));
                }
                return false;
            });
        }
    }
    // Code every unexpected exception lands on: a hook stops the run there.
    void place_stray() {
        stray_ = emit({t::kBSelf});
        hooks_stop_.push_back(stray_);
    }
    void arm_stray() {
        for (sim::Addr a : hooks_stop_)
            m.on_address(a, [this](sim::Machine&) {
                log.push_back("stray");
                return true;
            });
    }
    // Enables external interrupt `irq` with priority `prio`.
    void irq(int n, int prio) {
        m.write8(kIpr + sim::Addr(n), std::uint8_t(prio));
        m.write32(kIser + 4 * sim::Addr(n / 32), 1u << (n % 32));
    }
    void pend(int n) { m.write32(kIspr + 4 * sim::Addr(n / 32), 1u << (n % 32)); }
    void prigroup(int g) { m.write32(kAircr, 0x05FA0000u | (std::uint32_t(g) << 8)); }
    std::string joined() const {
        std::string s;
        for (auto& e : log) s += (s.empty() ? "" : " ") + e;
        return s;
    }
    std::size_t index(const std::string& what, int nth = 0) const {
        for (std::size_t i = 0; i < log.size(); ++i)
            if (log[i] == what && nth-- == 0) return i;
        ADD_FAILURE() << "no '" << what << "' in the log: " << joined();
        return log.size();
    }
    sim::Cycles at(const std::string& what, int nth = 0) const {
        std::size_t i = index(what, nth);
        return i < log.size() ? log_at[i] : 0;
    }
    std::uint32_t sp_at(const std::string& what, int nth = 0) const {
        std::size_t i = index(what, nth);
        return i < log.size() ? log_sp[i] : 0;
    }
    std::uint32_t lr_at(const std::string& what, int nth = 0) const {
        std::size_t i = index(what, nth);
        return i < log.size() ? log_lr[i] : 0;
    }

    sim::Addr stray_ = 0;

private:
    std::vector<std::pair<sim::Addr, std::string>> hooks_;
    std::vector<sim::Addr> hooks_stop_;
};

}  // namespace coretest
