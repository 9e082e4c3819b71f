// The fast and jit engines against the reference engine, side by side: two machines in the
// same state, one on the engine under test and one on the reference, run to the same cycle bounds in small random steps (so the
// bounds fall at block ends, in the middle of blocks and on interrupts alike); after every
// step registers, flags, masks, the cycle and instruction counts, the stop and the writes
// each core made to SRAM during the step (address, size, value, in order: the cores' store
// logs) must be the same, and the whole SRAM every thousand steps and at the end. Random
// code (biased towards loops, IT blocks, loads and stores that may hit the code itself,
// SysTick firing every few cycles) and both car images.
// Built twice: the short run in the suite, and with ROBOCAR_LOCKSTEP_LONG a long one (label fuzz).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "../fuzz/core_input.hpp"
#include "../support/chip_registers.hpp"
#include "chip/chip.hpp"
#include "core/machine.hpp"
#include "harness/car.hpp"

using namespace sim::time_literals;

#ifndef ROBOCAR_LOCKSTEP_LONG
#define ROBOCAR_LOCKSTEP_LONG 0
#endif

namespace {

constexpr bool kLong = ROBOCAR_LOCKSTEP_LONG;
// Steps between two comparisons of the whole SRAM: the backstop for a write to SRAM that no
// store log saw (the logs are compared at every step).
constexpr unsigned kWholeSramEvery = 1000;

using Stores = std::vector<sim::Cpu::StoreRecord>;

// The two machines' store logs, set for the life of the object.
class StoreLogs {
public:
    StoreLogs(sim::Machine& fast, sim::Machine& ref) : fast_(fast), ref_(ref) {
        fast_.cpu().set_store_log(&f);
        ref_.cpu().set_store_log(&r);
    }
    ~StoreLogs() {
        fast_.cpu().set_store_log(nullptr);
        ref_.cpu().set_store_log(nullptr);
    }
    StoreLogs(const StoreLogs&) = delete;
    StoreLogs& operator=(const StoreLogs&) = delete;
    void clear() {
        f.clear();
        r.clear();
    }
    Stores f, r;

private:
    sim::Machine &fast_, &ref_;
};

// Whether the two machines agree in everything difference() looks at: the SRAM through the
// stores logged since the last clear, and, with `whole_sram`, all of it. Checked after every
// step, so it builds no text.
bool same(sim::Machine& fast, sim::Machine& ref, const StoreLogs& logs, bool whole_sram) {
    const sim::Cpu &a = fast.cpu(), &b = ref.cpu();
    for (int i = 0; i < 16; ++i)
        if (a.r(i) != b.r(i)) return false;
    return a.xpsr() == b.xpsr() && a.msp() == b.msp() && a.psp() == b.psp() && a.primask() == b.primask() &&
           a.basepri() == b.basepri() && a.faultmask() == b.faultmask() && a.control() == b.control() &&
           a.cycles() == b.cycles() && a.instructions() == b.instructions() && a.sleeping() == b.sleeping() &&
           a.locked_up() == b.locked_up() && fast.last_stop() == ref.last_stop() && logs.f == logs.r &&
           (!whole_sram || std::memcmp(fast.bus().sram(), ref.bus().sram(), sim::kSramSize) == 0);
}

std::string store_text(const Stores& log, std::size_t i) {
    if (i >= log.size()) return "none";
    std::ostringstream o;
    o << std::hex << log[i].addr << " (" << log[i].size << " bytes) := " << log[i].value;
    return o.str();
}

// The first difference between the two machines, or "" when there is none.
std::string difference(sim::Machine& fast, sim::Machine& ref, const StoreLogs& logs, bool whole_sram) {
    if (same(fast, ref, logs, whole_sram)) return "";
    std::ostringstream o;
    const sim::Cpu &a = fast.cpu(), &b = ref.cpu();
    for (int i = 0; i < 16; ++i)
        if (a.r(i) != b.r(i)) o << "r" << i << " " << std::hex << a.r(i) << " vs " << b.r(i) << "; ";
    auto cmp = [&](const char* what, std::uint64_t x, std::uint64_t y) {
        if (x != y) o << what << " " << std::hex << x << " vs " << y << "; ";
    };
    cmp("xpsr", a.xpsr(), b.xpsr());
    cmp("msp", a.msp(), b.msp());
    cmp("psp", a.psp(), b.psp());
    cmp("primask", a.primask(), b.primask());
    cmp("basepri", a.basepri(), b.basepri());
    cmp("faultmask", a.faultmask(), b.faultmask());
    cmp("control", a.control(), b.control());
    cmp("cycles", a.cycles(), b.cycles());
    cmp("instructions", a.instructions(), b.instructions());
    cmp("sleeping", a.sleeping(), b.sleeping());
    cmp("locked up", a.locked_up(), b.locked_up());
    cmp("stop", int(fast.last_stop()), int(ref.last_stop()));
    if (logs.f != logs.r) {
        std::size_t i = 0;
        while (i < logs.f.size() && i < logs.r.size() && logs.f[i] == logs.r[i]) ++i;
        o << "store " << i << " of the step (" << logs.f.size() << " vs " << logs.r.size()
          << "): " << store_text(logs.f, i) << " vs " << store_text(logs.r, i) << "; ";
    }
    const std::uint8_t *ma = fast.bus().sram(), *mb = ref.bus().sram();
    if (whole_sram && std::memcmp(ma, mb, sim::kSramSize) != 0) {
        std::size_t i = 0;
        while (ma[i] == mb[i]) ++i;
        o << "SRAM at " << std::hex << (sim::kSramBase + i) << ": " << int(ma[i]) << " vs " << int(mb[i]) << "; ";
    }
    return o.str();
}

// Random code that runs: mostly valid 16- and 32-bit instructions, short conditional
// branches (loops), IT blocks, loads and stores through registers that point into SRAM,
// into the code when it is in SRAM, or at the system control space. `extra_it` (percent)
// adds IT instructions on top, so that most instructions run inside IT blocks, blocks start
// at IT instructions and bounds fall inside IT blocks. `translatable` draws instead from what
// the jit engine translates, each form with flags set and not: 16- and 32-bit data processing
// (immediates, shifted registers, shifts by a register), multiplies, loads and stores,
// LDM/STM/PUSH/POP (PC included now and then), LDRD/STRD (offset, pre- and post-indexed,
// literal), loops through backward branches and CBZ/CBNZ, BX and BLX through registers (into
// the code, or not: no Thumb bit, exception returns), literal loads of every size (the flash's
// are constants to the translator), IT blocks of every length and condition
// (a branch now and then as the last), TBB/TBH on tables after the instruction (in the flash
// or in SRAM, with the code) and on SRAM through a register.
// Pushes all but the last halfword of one instruction (an IT block: all of it) and returns
// the last; `in_it`: an instruction that may stand inside an IT block but not end it.
std::uint16_t translatable_halfword(std::mt19937& rng, std::vector<std::uint16_t>& code, bool in_it = false) {
    const unsigned pick = in_it ? rng() % 87 : rng() % 130;
    const std::uint16_t x = std::uint16_t(rng()), y = std::uint16_t(rng());
    auto two = [&](std::uint16_t h1, std::uint16_t h2) {
        code.push_back(h1);
        return h2;
    };
    if (pick >= 80 && pick < 87 && (in_it || rng() % 2)) {                             // LDRD, STRD
        static constexpr std::uint16_t kPW[] = {0x0100, 0x0020, 0x0120};  // offset, post-, pre-indexed
        const bool literal = x % 8 == 0;
        const std::uint16_t rn = literal ? 15 : std::uint16_t(x % 14), l = literal ? 0x10 : (x & 0x10);
        const std::uint16_t h1 = std::uint16_t(0xE840 | (literal ? 0x0100 : kPW[(x >> 5) % 3]) | (x & 0x80) | l | rn);
        return two(h1, std::uint16_t(((y % 13) << 12) | (((y >> 4) % 13) << 8) | (y & 0x3F)));
    }
    if (pick >= 124) {                                                                  // literal loads
        if (x & 1) return std::uint16_t(0x4800 | ((x >> 1) & 0x07FF));
        static constexpr std::uint16_t kForms[] = {0xF8DF, 0xF85F, 0xF89F, 0xF8BF, 0xF99F, 0xF9BF, 0xF93F};
        return two(kForms[(x >> 1) % 7], std::uint16_t(((y % 13) << 12) | (y >> 4 & 0x3FF)));
    }
    if (pick >= 104) {
        if (pick < 116) {                                                               // IT block
            const std::uint16_t mask = (x & 0xF) ? (x & 0xF) : 8;
            code.push_back(std::uint16_t(0xBF00 | (((x >> 4) % 15) << 4) | mask));
            const int n = 4 - __builtin_ctz(mask);
            for (int i = 1; i < n; ++i) code.push_back(translatable_halfword(rng, code, true));
            if (y % 8 == 0) return std::uint16_t(0xE000 | (y >> 5 & 0x3F));            // B, forwards
            return translatable_halfword(rng, code, true);
        }
        // TBB/TBH: the index register set small first; the table after the instruction,
        // its entries jumping over it, or in SRAM through a register.
        const bool half = x & 1, after = (x >> 1) % 4 != 0;
        const std::uint16_t rm = std::uint16_t((x >> 3) % 8), rn = after ? 15 : std::uint16_t(8 + (x >> 6) % 5);
        code.push_back(std::uint16_t(0x2000 | (rm << 8) | ((x >> 9) % 4)));              // MOVS rm, #0-3
        if (!after) return two(std::uint16_t(0xE8D0 | rn), std::uint16_t(0xF000 | (half ? 0x10 : 0) | rm));
        code.push_back(std::uint16_t(0xE8D0 | rn));
        code.push_back(std::uint16_t(0xF000 | (half ? 0x10 : 0) | rm));
        const unsigned over = half ? 4 : 2;  // the table's length in halfwords
        for (unsigned i = 0; i + 1 < over; ++i) {
            if (half) code.push_back(std::uint16_t(over + rng() % 6));
            else code.push_back(std::uint16_t((over + rng() % 6) | ((over + rng() % 6) << 8)));
        }
        if (half) return std::uint16_t(over + rng() % 6);
        return std::uint16_t((over + rng() % 6) | ((over + rng() % 6) << 8));
    }
    if (pick < 22) return std::uint16_t(x & 0x3FFF);                                    // shifts, add/sub, mov/cmp imm
    if (pick < 32) return std::uint16_t(0x4000 | (x & 0x03FF));                         // data processing (register)
    if (pick < 44) return two(std::uint16_t(0xEA00 | (x & 0x01FF)), std::uint16_t(y & 0x7FFF));  // shifted register
    if (pick < 52) return two(std::uint16_t(0xF000 | (x & 0x05FF)), std::uint16_t(y & 0x7FFF));  // modified immediate
    if (pick < 56) return two(std::uint16_t(0xFA00 | (x & 0x007F)), std::uint16_t(0xF000 | (y & 0x0F0F)));  // shift by register
    if (pick < 59) return two(std::uint16_t(0xFB00 | (x & 0x000F)), std::uint16_t(y & 0xFF0F));  // MUL, MLA, MLS
    if (pick < 70) return std::uint16_t(0x6000 + x % 0x3000);                           // loads and stores, immediate
    if (pick < 73) return std::uint16_t(0x5000 | (x & 0x0FFF));                         // loads and stores, register
    if (pick < 78) return std::uint16_t((x & 1 ? 0xC800 : 0xC000) | ((x >> 1) & 0x07FF));  // LDM, STM
    if (pick < 83) {                                                                    // PUSH, POP (PC rarely)
        const std::uint16_t list = std::uint16_t((x >> 2) & (x & 2 ? 0xFF : 0x1FF));
        return std::uint16_t((x & 1 ? 0xBC00 : 0xB400) | (list ? list : 1));
    }
    if (pick < 87) {                                                                    // 32-bit LDM/STM
        static constexpr std::uint16_t kForms[] = {0xE880, 0xE8A0, 0xE890, 0xE8B0, 0xE900, 0xE920, 0xE910, 0xE930};
        return two(std::uint16_t(kForms[x % 8] | ((x >> 3) & 0xF)), std::uint16_t(y & 0x5FFF ? y & 0x5FFF : 2));
    }
    if (pick < 96) return std::uint16_t(0xD000 | ((x % 14) << 8) | (0xF0 | (x >> 12)));  // b<cond> backwards
    if (pick < 100) return std::uint16_t(0xB100 | (x & 0x0AFF));                        // CBZ, CBNZ
    return std::uint16_t((x & 1 ? 0x4780 : 0x4700) | ((x >> 1) % 15) << 3);             // BX, BLX (register)
}

std::vector<std::uint8_t> make_input(std::mt19937& rng, unsigned extra_it = 0, bool translatable = false) {
    const unsigned halfwords = 16 + rng() % 400;
    std::vector<std::uint8_t> in(1 + 56 + 2 * halfwords);
    std::uint8_t options = std::uint8_t(rng());
    options &= ~8u;  // handlers return at once (random handlers mostly fault their way out)
    in[0] = options;
    const bool sram_code = options & 1;
    for (int reg = 0; reg < 13; ++reg) {
        std::uint32_t v;
        switch (rng() % 6) {
        case 0: case 1: case 2: v = 0x20001000 + (rng() % 1024) * 4; break;
        case 3: v = sram_code ? fuzzcore::kSramCode + (rng() % (2 * halfwords)) : std::uint32_t(rng() % 256); break;
        case 4: v = 0xE000E000 + (rng() % 64) * 4; break;
        default: v = std::uint32_t(rng()); break;
        }
        std::memcpy(&in[1 + 4 * reg], &v, 4);
    }
    const std::uint32_t flags = std::uint32_t(rng());
    std::memcpy(&in[1 + 52], &flags, 4);
    std::vector<std::uint16_t> code;
    while (code.size() < halfwords) {
        if (translatable) {
            const std::uint16_t h = translatable_halfword(rng, code);
            code.push_back(h);
            continue;
        }
        if (extra_it && rng() % 100 < extra_it) {
            const std::uint16_t x = std::uint16_t(rng());
            code.push_back(std::uint16_t(0xBF00 | (((x >> 4) % 15) << 4) | ((x & 0xF) ? (x & 0xF) : 8)));
            continue;
        }
        const unsigned pick = rng() % 100;
        const std::uint16_t x = std::uint16_t(rng());
        if (pick < 35) code.push_back(std::uint16_t(x & 0x3FFF));                      // shifts, add/sub, mov/cmp imm
        else if (pick < 45) code.push_back(std::uint16_t(0x4000 | (x & 0x03FF)));      // data processing (register)
        else if (pick < 57) code.push_back(std::uint16_t(0x6000 + x % 0x3000));        // loads and stores, immediate
        else if (pick < 67) code.push_back(std::uint16_t(0xD000 | ((x % 14) << 8) | (rng() % 2 ? (x >> 8) & 0x0F : 0xF0 | (x >> 12))));  // b<cond>, mostly backwards
        else if (pick < 72) code.push_back(std::uint16_t(0xBF00 | (((x >> 4) % 14) << 4) | ((x & 0xF) ? (x & 0xF) : 8)));  // IT
        else if (pick < 88) { code.push_back(std::uint16_t(0xE800 | (x & 0x17FF))); code.push_back(std::uint16_t(rng())); }  // 32-bit
        else if (pick < 92) code.push_back(std::uint16_t(0xB400 | (x & 0x1FF)));       // push / cbz
        else code.push_back(x);
    }
    code.resize(halfwords);
    std::memcpy(&in[57], code.data(), 2 * halfwords);
    return in;
}

// Runs both machines to the same bounds in steps of 1 to `max_step` cycles until `end`, or a
// stop other than the bound; fails at the first difference (of `more` too, when given).
void lockstep(sim::Machine& fast, sim::Machine& ref, sim::Cycles end, unsigned max_step, std::mt19937& rng,
              const std::string& what, const std::function<std::string()>& more = {}) {
    ASSERT_NE(fast.cpu().engine(), sim::Engine::Reference);
    ASSERT_EQ(ref.cpu().engine(), sim::Engine::Reference);
    StoreLogs logs(fast, ref);
    ASSERT_EQ(difference(fast, ref, logs, true), "") << what << " before the start";
    for (unsigned step = 1; fast.now() < end; ++step) {
        const sim::Cycles to = std::min(end, fast.now() + 1 + rng() % max_step);
        const sim::Stop sf = fast.run_until(to), sr = ref.run_until(to);
        const bool over = to == end || sf != sim::Stop::Limit || sr != sim::Stop::Limit;
        const std::string d = difference(fast, ref, logs, over || step % kWholeSramEvery == 0) +
                              (more ? more() : std::string());
        ASSERT_EQ(d, "") << what << ", run to cycle " << to;
        logs.clear();
        if (sf != sim::Stop::Limit || sr != sim::Stop::Limit) break;
    }
    ASSERT_EQ(difference(fast, ref, logs, true), "") << what << " at the end";
}

// SysTick counting down from `reload` on the core clock, its interrupt on.
void start_systick(sim::Machine& m, std::uint32_t reload) {
    m.write32(0xE000E014, reload);
    m.write32(0xE000E018, 0);
    m.write32(0xE000E010, 7);
}

// A thread's code and SysTick's handler in the flash with the vectors to them, the core reset.
void load_with_systick_handler(sim::Machine& m, sim::Addr code, const std::uint16_t* body, std::size_t halfwords,
                               sim::Addr handler, const std::uint16_t* handler_body, std::size_t handler_halfwords) {
    std::uint32_t vectors[16] = {0x20008000, code | 1};
    vectors[15] = handler | 1;
    ASSERT_TRUE(m.load_bytes(sim::kFlashBase, vectors, sizeof vectors));
    ASSERT_TRUE(m.load_bytes(handler, handler_body, 2 * handler_halfwords));
    ASSERT_TRUE(m.load_bytes(code, body, 2 * halfwords));
    m.reset();
}

// The engine under test against the reference. The jit engine translates every block on its
// first entry here (and on its second in half the inputs, so that blocks also run
// interpreted before their translation), so the translated code meets every bound the random
// steps make.
class EngineLockstep : public ::testing::TestWithParam<sim::Engine> {
protected:
    std::uint64_t translated_ = 0;
    void use(sim::Machine& m, unsigned jit_threshold = 1) {
        m.cpu().set_engine(GetParam());
        m.cpu().set_jit_threshold(jit_threshold);
    }
    // Random inputs, `extra_it` and `translatable` as for make_input.
    void random_lockstep(std::uint32_t seed, int inputs, unsigned extra_it, bool translatable = false) {
        std::mt19937 rng(seed);
        int instructions_seen = 0;
        for (int n = 0; n < inputs; ++n) {
            const std::vector<std::uint8_t> in = make_input(rng, extra_it, translatable);
            sim::Machine fast, ref;
            use(fast, 1 + n % 2);
            ref.cpu().set_engine(sim::Engine::Reference);
            const sim::Cycles t0 = fuzzcore::prepare(fast, in.data(), in.size());
            fuzzcore::prepare(ref, in.data(), in.size());
            lockstep(fast, ref, t0 + fuzzcore::kBudget, 1 + rng() % 200, rng, "input " + std::to_string(n));
            if (::testing::Test::HasFatalFailure()) return;
            instructions_seen += int(fast.cpu().instructions());
            count_translations(fast);
        }
        // The inputs do run code, not just fault at once.
        EXPECT_GT(instructions_seen, inputs * 50);
        EXPECT_GT(translated_, std::uint64_t(inputs));
    }
    // Counts what the jit engine translated (nothing is expected of the others).
    void count_translations(const sim::Machine& m) {
        if (GetParam() != sim::Engine::Jit) translated_ += 1'000'000;
        else translated_ += m.cpu().jit_cache().translated_ops();
    }
};

TEST_P(EngineLockstep, RandomCodeRunsTheSame) { random_lockstep(20261231, kLong ? 20000 : 400, 0); }

// Dense IT blocks (the AL condition included): instructions whose condition fails, 16-bit
// forms that set flags only outside an IT block, faults and interrupts taken inside one.
TEST_P(EngineLockstep, RandomITBlocksRunTheSame) { random_lockstep(4242, kLong ? 10000 : 300, 25); }

// Code made of what the translator covers, so that long translated runs, their chains and
// their exits at every kind of op meet random bounds.
TEST_P(EngineLockstep, RandomTranslatableCodeRunsTheSame) { random_lockstep(1807, kLong ? 20000 : 400, 0, true); }

// The same code on the chip, with registers pointing at device registers whose reads
// depend on the cycle count and whose writes post and move events: two running timers (one
// whose updates are events, and whose counter random stores restart and reload), a GPIO
// port's output and set/reset registers, SysTick. The translations' accesses to them are
// calls made at the interpreter's exact state, after which a translation goes on only while
// its bound still holds; the timers' and the port's registers are compared at every step.
TEST_P(EngineLockstep, RandomTranslatableCodeOnDevicesRunsTheSame) {
    namespace reg = chipreg;
    std::mt19937 rng(6502);
    const int inputs = kLong ? 5000 : 150;
    for (int n = 0; n < inputs; ++n) {
        const std::vector<std::uint8_t> in = make_input(rng, 0, true);
        sim::Chip fast, ref;
        use(fast.machine(), 1 + n % 2);
        ref.cpu().set_engine(sim::Engine::Reference);
        const sim::Cycles t0 = fuzzcore::prepare(fast.machine(), in.data(), in.size());
        fuzzcore::prepare(ref.machine(), in.data(), in.size());
        const std::uint32_t arr = 20 + rng() % 300;
        std::uint32_t regs[13];
        static constexpr sim::Addr kDevices[] = {reg::TIM2, reg::TIM3, reg::GPIOA, reg::GPIOA + reg::BSRR,
                                                 reg::kSysTickCtrl};
        for (std::uint32_t& v : regs) v = rng() % 3 == 0 ? kDevices[rng() % 5] : 0;
        for (sim::Chip* c : {&fast, &ref}) {
            c->write32(reg::RCC + reg::APB1ENR, reg::EN_TIM2 | 2 /* TIM3 */);
            c->write32(reg::RCC + reg::APB2ENR, reg::EN_GPIOA);
            c->write32(reg::GPIOA + reg::CRL, 0x33333333);  // outputs
            for (sim::Addr t : {reg::TIM2, reg::TIM3}) {
                c->write32(t + reg::ARR, arr);
                c->write32(t + reg::TCR1, 1);
            }
            c->write32(reg::TIM2 + reg::DIER, 1);  // its updates are events
            for (int i = 0; i < 13; ++i)
                if (regs[i]) c->cpu().set_r(i, regs[i]);
        }
        auto devices = [&] {
            std::ostringstream o;
            for (sim::Addr a : {reg::TIM2 + reg::TSR, reg::TIM2 + reg::CNT, reg::TIM2 + reg::TCR1, reg::TIM3 + reg::CNT,
                                reg::TIM3 + reg::ARR, reg::GPIOA + reg::ODR}) {
                const std::uint32_t x = fast.read32(a), y = ref.read32(a);
                if (x != y) o << "register " << std::hex << a << " " << x << " vs " << y << "; ";
            }
            return o.str();
        };
        lockstep(fast.machine(), ref.machine(), t0 + fuzzcore::kBudget, 1 + rng() % 200, rng,
                 "input " + std::to_string(n), devices);
        if (HasFatalFailure()) return;
        count_translations(fast.machine());
    }
    EXPECT_GT(translated_, std::uint64_t(inputs));
}

// A store to a device inside a translated block that makes an interrupt due a few cycles
// on, before the block's end: the run's bound moves during the store, and the interrupt is
// taken at the instruction the reference takes it at (its frame holds that PC and the count
// of adds done so far), not at the end of the translation.
TEST_P(EngineLockstep, ADeviceStoreThatBringsAnInterruptForwardEndsTheTranslationThere) {
    namespace reg = chipreg;
    struct Case {
        const char* what;
        sim::Addr at;
        std::uint32_t value;
        std::function<void(sim::Chip&)> setup;
    };
    const Case cases[] = {
        {"an interrupt pended through the NVIC", reg::kIspr, 1, [](sim::Chip& c) { c.write32(reg::kIser, 1); }},
        {"SysTick started with a short reload", reg::kSysTickCtrl, 7,
         [](sim::Chip& c) { c.write32(reg::kSysTickLoad, 3); }},
        {"a timer's counter set to its reload value", reg::TIM2 + reg::CNT, 500,
         [](sim::Chip& c) {
             c.write32(reg::RCC + reg::APB1ENR, reg::EN_TIM2);
             c.write32(reg::TIM2 + reg::ARR, 500);
             c.write32(reg::TIM2 + reg::DIER, 1);
             c.write32(reg::TIM2 + reg::TCR1, 1);
             c.write32(reg::kIser, 1u << reg::IRQ_TIM2);
         }},
    };
    constexpr sim::Addr kCode = 0x08000400, kHandler = 0x08000200;
    // str r1,[r0]; adds r2,#1 (twelve times); b .
    std::vector<std::uint16_t> code{0x6001};
    code.insert(code.end(), 12, 0x3201);
    code.push_back(0xE7FE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Chip fast, ref;
        use(fast.machine());
        ref.cpu().set_engine(sim::Engine::Reference);
        for (sim::Chip* m : {&fast, &ref}) {
            std::uint32_t vectors[sim::kExcCount];
            std::fill(std::begin(vectors), std::end(vectors), kHandler | 1);
            vectors[0] = 0x20008000;
            vectors[1] = kCode | 1;
            const std::uint16_t bx_lr = 0x4770;
            ASSERT_TRUE(m->machine().load_bytes(sim::kFlashBase, vectors, sizeof vectors));
            ASSERT_TRUE(m->machine().load_bytes(kHandler, &bx_lr, 2));
            ASSERT_TRUE(m->machine().load_bytes(kCode, code.data(), 2 * code.size()));
            m->reset();
            c.setup(*m);
            m->cpu().set_r(0, c.at);
            m->cpu().set_r(1, c.value);
        }
        std::mt19937 rng(1);
        lockstep(fast.machine(), ref.machine(), fast.now() + 400, 1000, rng, c.what);
        if (HasFatalFailure()) return;
        const std::uint32_t stacked_pc = ref.read32(0x20008000 - 32 + 24);
        EXPECT_TRUE(stacked_pc > kCode && stacked_pc < kCode + 2 * 13) << std::hex << stacked_pc << ": among the adds";
    }
}

// Bare programs whose main line polls memory that SysTick's handler changes every 72
// cycles (and, in bench_irq, with a delay-count update between the waits), to their exit or
// for a while, compared every few cycles; the compute kernels, whose blocks are the
// translator's main work; and irq_storm: interrupts every 50 to 100 cycles nesting,
// tail-chaining and held off by BASEPRI and PRIMASK, frames at the very end of SRAM and on
// the process stack.
TEST_P(EngineLockstep, BareProgramsRunTheSame) {
    for (const char* program : {"systick_wait", "bench_irq", "bench_compute", "irq_storm"}) {
        SCOPED_TRACE(program);
        const std::string path = std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/cpu/" + program + ".elf";
        sim::Machine fast, ref;
        use(fast);
        ref.cpu().set_engine(sim::Engine::Reference);
        for (sim::Machine* m : {&fast, &ref}) {
            m->load_elf(path);
            m->reset();
        }
        std::mt19937 rng(11);
        lockstep(fast, ref, kLong ? 20'000'000 : 1'000'000, 300, rng, program);
        if (HasFatalFailure()) return;
        EXPECT_GT(fast.cpu().instructions(), 10'000u);
        if (GetParam() == sim::Engine::Jit) {
            EXPECT_GT(fast.cpu().jit_cache().translated_ops(), 20u);
        }
    }
}

// Loops that wait on memory SysTick's handler counts up every 50 cycles, next to loops of
// the same shape whose registers do not settle in one round (a value passed on from round
// to round, a count): the rounds the fast engine counts without running them must leave
// every register as running them does, at whatever cycle the run stops (on the jit engine,
// with the loops translated while they are watched).
TEST_P(EngineLockstep, WaitLoopsAndLookAlikesRunTheSame) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> loop;  // from the loop's start; r2 holds the counted word
    };
    const Case cases[] = {
        // ldr r3,[r2]; cmp r3,#0; bne loop
        {"a wait", {0x6813, 0x2B00, 0xD1FC}},
        // ldr r3,[r2]; mov r4,r5; mov r5,r3; cmp r3,#0; bne loop
        {"a value passed on to the next round", {0x6813, 0x462C, 0x461D, 0x2B00, 0xD1FA}},
        // ldr r3,[r2]; adds r4,#1; cmp r3,#0; bne loop
        {"a count of rounds", {0x6813, 0x3401, 0x2B00, 0xD1FB}},
        // ldr r3,[r2]; lsrs r4,r3,#1; ldr r5,[r2]; cmp r5,#0; bne loop: two loads, carry set
        {"two loads", {0x6813, 0x085C, 0x6815, 0x2D00, 0xD1FA}},
    };
    constexpr sim::Addr kCode = 0x08000200, kHandler = 0x08000100, kWord = 0x20000100;
    // ldr r0,[r2]; adds r0,#1; str r0,[r2]; bx lr
    const std::uint16_t handler[] = {0x6810, 0x3001, 0x6010, 0x4770};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Machine fast, ref;
        use(fast);
        ref.cpu().set_engine(sim::Engine::Reference);
        for (sim::Machine* m : {&fast, &ref}) {
            load_with_systick_handler(*m, kCode, c.loop.data(), c.loop.size(), kHandler, handler, std::size(handler));
            if (HasFatalFailure()) return;
            m->write32(kWord, 1);
            m->cpu().set_r(2, kWord);
            m->cpu().set_r(5, 0x55);
            start_systick(*m, 49);  // every 50 cycles
        }
        std::mt19937 rng(3);
        lockstep(fast, ref, 200'000, 120, rng, c.what);
        if (HasFatalFailure()) return;
        EXPECT_GT(fast.read32(kWord), 1000u) << "the handler ran";
    }
}

// A handler that counts in registers outside the exception frame (r4, r5), returning by
// BX LR into a loop at SysTick's every 37 cycles: the return taken in translated code keeps
// what the handler's translation holds in host registers.
TEST_P(EngineLockstep, AHandlersOwnRegistersOutliveItsReturn) {
    constexpr sim::Addr kCode = 0x08000200, kHandler = 0x08000100;
    const std::uint16_t handler[] = {0x3401, 0x4625, 0x3501, 0x4770};  // adds r4,#1; mov r5,r4; adds r5,#1; bx lr
    const std::uint16_t loop[] = {0x3001, 0xE7FD};                       // adds r0,#1; b loop
    sim::Machine fast, ref;
    use(fast);
    ref.cpu().set_engine(sim::Engine::Reference);
    for (sim::Machine* m : {&fast, &ref}) {
        load_with_systick_handler(*m, kCode, loop, std::size(loop), kHandler, handler, std::size(handler));
        if (HasFatalFailure()) return;
        start_systick(*m, 36);
    }
    std::mt19937 rng(11);
    lockstep(fast, ref, 50'000, 90, rng, "a handler's own registers");
    EXPECT_GT(fast.cpu().r(4), 500u) << "the handler ran";
}

// Literal loads of every size from a pool in the flash, signed and not, in a loop the jit
// engine translates on its first round (where the values are constants to the translator).
TEST_P(EngineLockstep, LiteralLoadsFromTheFlashRunTheSame) {
    constexpr sim::Addr kCode = 0x08000200, kWord = 0x20000100;
    const std::uint16_t code[] = {
        0xF99F, 0x001C,  // ldrsb.w r0, [pc, #28]: 0xFE
        0xF9BF, 0x101A,  // ldrsh.w r1, [pc, #26]: 0x8081
        0xF89F, 0x2015,  // ldrb.w r2, [pc, #21]: 0xF0
        0xF8BF, 0x3010,  // ldrh.w r3, [pc, #16]: 0xF0FE
        0x4C03,          // ldr r4, [pc, #12]
        0x1845,          // adds r5, r0, r1
        0x4415, 0x441D, 0x4425,  // add r5, r2; add r5, r3; add r5, r4
        0x6035,          // str r5, [r6]
        0xE7F0,          // b (the first load)
        0xBF00,
        0xF0FE, 0x8081,  // the pool
    };
    sim::Machine fast, ref;
    use(fast);
    ref.cpu().set_engine(sim::Engine::Reference);
    for (sim::Machine* m : {&fast, &ref}) {
        const std::uint32_t vectors[2] = {0x20008000, kCode | 1};
        ASSERT_TRUE(m->load_bytes(sim::kFlashBase, vectors, sizeof vectors));
        ASSERT_TRUE(m->load_bytes(kCode, code, sizeof code));
        m->reset();
        m->cpu().set_r(6, kWord);
    }
    std::mt19937 rng(5);
    lockstep(fast, ref, 20'000, 40, rng, "literal loads");
    EXPECT_EQ(fast.read32(kWord), 0xFFFFFFFEu + 0xFFFF8081u + 0xF0u + 0xF0FEu + 0x8081F0FEu);
    if (GetParam() == sim::Engine::Jit) {
        EXPECT_GT(fast.cpu().jit_cache().translated_ops(), 10u);
    }
}

// Handlers that end in BX LR or POP {r4, pc}, translated from their first entry, returning
// by SysTick every 101 cycles into a loop at every one of its instructions: to thread mode
// on the main stack and on the process stack, into an IT block (whose ITSTATE the frame
// restores), from a nested handler to the one it pre-empted, by tail-chaining into an
// interrupt the first handler pended below itself, and with SLEEPONEXIT set (the return
// the general way, after the POP's loads were undone).
TEST_P(EngineLockstep, ExceptionReturnsFromHandlersRunTheSame) {
    // adds r5,#3; eors r6,r5; lsls r7,r6,#1; adcs r4,r7; b loop: flags live across the return.
    const std::vector<std::uint16_t> computes{0x3503, 0x406E, 0x0077, 0x417C, 0xE7FA};
    // loop: adds r5,#1; lsls r0,r5,#31; ite ne; addne r6,#1; odd: addeq r7,#1; lsls r0,r7,#31;
    // bmi odd; b loop. The branch to `odd` makes a block (and its translation) start at an
    // instruction of the IT block: a return to it inside the IT block must not go there.
    const std::vector<std::uint16_t> it_block{0x3501, 0x07E8, 0xBF14, 0x3601, 0x3701, 0x07F8, 0xD4FC, 0xE7F7};
    // msr psp,r3; movs r0,#2; msr control,r0; isb; then the computing loop on the process stack
    std::vector<std::uint16_t> on_psp{0xF383, 0x8809, 0x2002, 0xF380, 0x8814, 0xF3BF, 0x8F6F};
    on_psp.insert(on_psp.end(), computes.begin(), computes.end());
    // ldr r0,[r2]; adds r0,#1; str r0,[r2]; bx lr
    const std::vector<std::uint16_t> bx_lr{0x6810, 0x3001, 0x6010, 0x4770};
    // push {r4,lr}; ldr r4,[r2]; adds r4,#1; str r4,[r2]; pop {r4,pc}
    const std::vector<std::uint16_t> pop_pc{0xB510, 0x6814, 0x3401, 0x6014, 0xBD10};
    // the same on the word after (IRQ0's count)
    const std::vector<std::uint16_t> pop_pc_irq{0xB510, 0x6854, 0x3401, 0x6054, 0xBD10};
    // ldr r0,[r2]; adds r0,#1; str r0,[r2]; movs r3,#1; str r3,[r1] (IRQ0 pended); bx lr
    const std::vector<std::uint16_t> pends_irq{0x6810, 0x3001, 0x6010, 0x2301, 0x600B, 0x4770};
    struct Case {
        const char* what;
        const std::vector<std::uint16_t>& main;
        const std::vector<std::uint16_t>& systick;
        int irq0_priority;  // -1: IRQ0 not enabled
        std::uint32_t scr;
    };
    const Case cases[] = {
        {"BX LR to thread mode", computes, bx_lr, -1, 0},
        {"POP {r4, pc} to thread mode", computes, pop_pc, -1, 0},
        {"POP {r4, pc} into an IT block", it_block, pop_pc, -1, 0},
        {"BX LR into an IT block", it_block, bx_lr, -1, 0},
        {"to the process stack", on_psp, bx_lr, -1, 0},
        {"from a nested handler to the one below it", computes, pends_irq, 0x20, 0},
        {"tail-chaining into the interrupt pended below", computes, pends_irq, 0x80, 0},
        {"with SLEEPONEXIT", computes, pop_pc, -1, 2},
    };
    constexpr sim::Addr kCode = 0x08000400, kSysTick = 0x08000200, kIrq0 = 0x08000300, kWord = 0x20000100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sim::Machine fast, ref;
        use(fast);
        ref.cpu().set_engine(sim::Engine::Reference);
        for (sim::Machine* m : {&fast, &ref}) {
            std::uint32_t vectors[17] = {0x20008000, kCode | 1};
            vectors[15] = kSysTick | 1;
            vectors[16] = kIrq0 | 1;
            ASSERT_TRUE(m->load_bytes(sim::kFlashBase, vectors, sizeof vectors));
            ASSERT_TRUE(m->load_bytes(kSysTick, c.systick.data(), 2 * c.systick.size()));
            ASSERT_TRUE(m->load_bytes(kIrq0, pop_pc_irq.data(), 2 * pop_pc_irq.size()));
            ASSERT_TRUE(m->load_bytes(kCode, c.main.data(), 2 * c.main.size()));
            m->reset();
            m->cpu().set_r(1, 0xE000E200);  // ISPR0
            m->cpu().set_r(2, kWord);
            m->cpu().set_r(3, 0x20006000);  // the process stack's top
            m->write32(0xE000ED20, 0x40u << 24);  // SysTick's priority
            if (c.irq0_priority >= 0) {
                m->write32(0xE000E400, std::uint32_t(c.irq0_priority));
                m->write32(0xE000E100, 1);
            }
            m->write32(0xE000ED10, c.scr);
            start_systick(*m, 100);  // every 101 cycles
        }
        std::mt19937 rng(5);
        lockstep(fast, ref, 200'000, 150, rng, c.what);
        if (HasFatalFailure()) return;
        EXPECT_GT(fast.read32(kWord), 1500u) << "SysTick's handler ran";
        if (c.irq0_priority >= 0) {
            EXPECT_GT(fast.read32(kWord + 4), 1500u) << "IRQ0's handler ran";
        }
        if (c.scr == 0) {
            EXPECT_GT(fast.cpu().r(5), 1000u) << "the main line ran between the interrupts";
        }
    }
}

// SysTick's wrap falling on every op of a translated wait loop: the jit engine takes the wrap
// and the exception entry from inside the translation, at the op where the interpreter
// reaches the bound, and goes on into the handler's translation. The reload is stepped
// through more than one round of the loop so the wrap meets each of its ops; the handler
// counts the stacked return addresses by their place in the loop, so a wrap taken an op
// early or late shows as another frame and another count, and the counts show every place
// was met. The same with the loop in a lower-priority handler SysTick nests over, with
// another interrupt pending (held off by BASEPRI) at every wrap, and with PRIMASK set (the
// wrap pends SysTick and the loop goes on).
TEST_P(EngineLockstep, AWrapOnEachOpOfAWaitLoopIsTakenThere) {
    namespace reg = chipreg;
    enum class Where { Thread, Handler, OtherPending, Masked };
    struct Case {
        const char* what;
        Where where;
    };
    const Case cases[] = {
        {"a wait in thread mode", Where::Thread},
        {"a wait in a handler SysTick nests over", Where::Handler},
        {"another interrupt pending, held off by BASEPRI", Where::OtherPending},
        {"PRIMASK set", Where::Masked},
    };
    constexpr sim::Addr kLoop = 0x08000200, kThread = 0x08000300, kHandler = 0x08000100, kWord = 0x20000100,
                        kPlaces = 0x20000200;
    // ldr r3,[r2]; ldr r4,[r2,#4]; lsls r5,r3,#2; ands r5,r4; cmp r3,#0; bne loop: 9 cycles a
    // round (the second load pipelined, the branch taken), six places.
    const std::uint16_t loop[] = {0x6813, 0x6854, 0x009D, 0x4025, 0x2B00, 0xD1F9};
    constexpr unsigned kRound = 9, kOps = 6;
    // ldr r0,[sp,#24]; lsls r0,#26; lsrs r0,#25 (the stacked PC's place, as a word offset);
    // adds r0,r6; ldr r1,[r0]; adds r1,#1; str r1,[r0]; ldr r1,[r2]; adds r1,#1; str r1,[r2]; bx lr
    const std::uint16_t handler[] = {0x9806, 0x0680, 0x0E40, 0x1980, 0x6801, 0x3101,
                                     0x6001, 0x6811, 0x3101, 0x6011, 0x4770};
    const std::uint16_t wait_here = 0xE7FE;  // b .
    for (const Case& c : cases) {
        std::uint32_t met[kOps] = {};  // wraps taken at each op of the loop, over the reloads
        for (std::uint32_t reload = 60; reload < 60 + 2 * kRound; ++reload) {
            SCOPED_TRACE(std::string(c.what) + ", reload " + std::to_string(reload));
            sim::Machine fast, ref;
            use(fast);
            ref.cpu().set_engine(sim::Engine::Reference);
            for (sim::Machine* m : {&fast, &ref}) {
                std::uint32_t vectors[32] = {0x20008000, (c.where == Where::Handler ? kThread : kLoop) | 1};
                vectors[15] = kHandler | 1;
                vectors[16] = kLoop | 1;      // IRQ0: the wait, in the handler case
                vectors[17] = kHandler | 1;   // IRQ1: never let in
                ASSERT_TRUE(m->load_bytes(sim::kFlashBase, vectors, sizeof vectors));
                ASSERT_TRUE(m->load_bytes(kHandler, handler, sizeof handler));
                ASSERT_TRUE(m->load_bytes(kLoop, loop, sizeof loop));
                ASSERT_TRUE(m->load_bytes(kThread, &wait_here, 2));
                m->reset();
                m->write32(kWord, 1);
                m->cpu().set_r(2, kWord);
                m->cpu().set_r(6, kPlaces);
                m->write32(reg::kShpr3, 0x40u << 24);  // SysTick above the interrupts
                m->write32(reg::kIpr, 0x8080);
                if (c.where == Where::Handler) {
                    m->write32(reg::kIser, 1);
                    m->write32(reg::kIspr, 1);
                } else if (c.where == Where::OtherPending) {
                    m->write32(reg::kIser, 2);
                    m->write32(reg::kIspr, 2);
                    m->cpu().set_basepri(0x80);
                } else if (c.where == Where::Masked) {
                    m->cpu().set_primask(1);
                }
                start_systick(*m, reload);
            }
            std::mt19937 rng(reload);
            lockstep(fast, ref, 40'000, 3000, rng, c.what);
            if (HasFatalFailure()) return;
            std::uint32_t places = 0;
            for (unsigned k = 0; k < kOps; ++k) {
                met[k] += fast.read32(kPlaces + 4 * k);
                places += fast.read32(kPlaces + 4 * k);
            }
            // Every run of the handler came from inside the loop (the last may have been cut
            // short between its two counts).
            const std::uint32_t runs = fast.read32(kWord) - 1;
            EXPECT_TRUE(places == runs || places == runs + 1) << places << " places, " << runs << " runs";
            if (c.where != Where::Masked) {
                EXPECT_GT(places, 300u);
            }
        }
        for (unsigned k = 0; k < kOps; ++k) {
            if (c.where == Where::Masked) {
                EXPECT_EQ(met[k], 0u) << "SysTick taken at op " << k << " under PRIMASK";
            } else {
                EXPECT_GT(met[k], 0u) << "no wrap taken at op " << k;
            }
        }
    }
}

// Both car images from reset, through the clock set-up, the start-up's delays and their
// SysTick time base, compared every few hundred cycles.
TEST_P(EngineLockstep, CarImagesRunTheSame) {
    for (const char* image : {"Tarvik", "Pemrod"}) {
        SCOPED_TRACE(image);
        sim::harness::Car fast(sim::harness::image_path(image)), ref(sim::harness::image_path(image));
        use(fast.machine());
        ref.machine().cpu().set_engine(sim::Engine::Reference);
        std::mt19937 rng(7);
        const double seconds = kLong ? 2.0 : 0.05;
        const sim::Cycles end = fast.machine().now() + sim::Cycles(seconds * 72e6);
        lockstep(fast.machine(), ref.machine(), end, 600, rng, image);
        if (HasFatalFailure()) return;
        EXPECT_GT(fast.machine().cpu().instructions(), 100'000u);
        if (GetParam() == sim::Engine::Jit) {
            EXPECT_GT(fast.machine().cpu().jit_cache().translated_ops(), 200u);
        }
    }
}

// The engines besides the reference: jit where this host translates.
std::vector<sim::Engine> engines_under_test() {
    std::vector<sim::Engine> v{sim::Engine::Fast};
    if (sim::jit::available()) v.push_back(sim::Engine::Jit);
    return v;
}

std::vector<sim::Engine> all_engines() {
    std::vector<sim::Engine> v = engines_under_test();
    v.push_back(sim::Engine::Reference);
    return v;
}

INSTANTIATE_TEST_SUITE_P(Engines, EngineLockstep, ::testing::ValuesIn(engines_under_test()),
                         [](const ::testing::TestParamInfo<sim::Engine>& i) {
                             return std::string(sim::Cpu::engine_name(i.param));
                         });

// Code that rewrites itself: the store patches an instruction of the block it is running in,
// and a debug write patches a block that ran before. Each engine runs what memory holds.
// A fault after an IT block whose last instruction ended its decoded block (skipped, or a
// branch taken), reached the third time round through the blocks' links: the fault's frame
// holds the IT state of the faulting instruction (none), not that of the IT block.
TEST(EngineITBlocks, AFaultAfterAnITBlockStacksNoITState) {
    struct Case {
        const char* what;
        std::vector<std::uint16_t> code;
    };
    const Case cases[] = {
        // movs r0,#1; movs r1,#3; loop: cmp r0,#0; it eq; bxeq lr (skipped); subs r1,#1; bne loop; udf
        {"the skipped bx", {0x2001, 0x2103, 0x2800, 0xBF08, 0x4770, 0x3901, 0xD1FA, 0xDE00}},
        // movs r0,#1; movs r1,#3; loop: cmp r0,#0; it ne; bne next (taken); nop; next: subs r1,#1; bne loop; udf
        {"the taken branch", {0x2001, 0x2103, 0x2800, 0xBF18, 0xE000, 0xBF00, 0x3901, 0xD1F9, 0xDE00}},
    };
    constexpr sim::Addr kCode = 0x08000400, kHandler = 0x08000200;
    for (const Case& c : cases)
        for (sim::Engine e : all_engines()) {
            SCOPED_TRACE(std::string(c.what) + ", " + sim::Cpu::engine_name(e));
            sim::Machine m;
            m.cpu().set_engine(e);
            m.cpu().set_jit_threshold(1);
            const std::uint32_t vectors[4] = {0x20008000, kCode | 1, kHandler | 1, kHandler | 1};
            const std::uint16_t spin = 0xE7FE;  // b .
            ASSERT_TRUE(m.load_bytes(sim::kFlashBase, vectors, sizeof vectors));
            ASSERT_TRUE(m.load_bytes(kHandler, &spin, 2));
            ASSERT_TRUE(m.load_bytes(kCode, c.code.data(), 2 * c.code.size()));
            m.reset();
            m.run_for(200);
            ASSERT_EQ(m.cpu().r(15), kHandler);
            EXPECT_EQ(m.cpu().ipsr(), 3u);
            const std::uint32_t stacked_xpsr = m.read32(m.cpu().r(13) + 28);
            EXPECT_EQ(stacked_xpsr & 0x0600FC00u, 0u) << std::hex << stacked_xpsr;
            EXPECT_EQ(m.read32(m.cpu().r(13) + 24), kCode + 2 * (c.code.size() - 1)) << "the udf faulted";
        }
}

// `m` on engine `e`, translating from a block's first entry, reset into `size` bytes of code
// placed in SRAM at `at`.
void start_in_sram(sim::Machine& m, sim::Engine e, sim::Addr at, const void* code, std::size_t size) {
    m.cpu().set_engine(e);
    m.cpu().set_jit_threshold(1);
    const std::uint32_t vectors[2] = {0x20008000, at | 1};
    ASSERT_TRUE(m.load_bytes(sim::kFlashBase, vectors, sizeof vectors));
    ASSERT_TRUE(m.load_bytes(at, code, size));
    m.reset();
}

// An STM whose stores overwrite the STM itself still writes its base back as an STM (the
// slot of the instruction running is marked undecoded by its own store).
TEST(EngineCodeWrites, AnStmOverwritingItselfWritesItsBaseBack) {
    constexpr sim::Addr kCode = 0x20000400;
    const std::uint16_t code[] = {0xC006, 0xE7FE};  // stmia r0!, {r1, r2}; b .
    for (sim::Engine e : all_engines()) {
        SCOPED_TRACE(sim::Cpu::engine_name(e));
        sim::Machine m;
        start_in_sram(m, e, kCode, code, sizeof code);
        if (HasFatalFailure()) return;
        m.cpu().set_r(0, kCode);
        m.cpu().set_r(1, 0xE7FEE7FE);  // b .; b .
        m.cpu().set_r(2, 0xE7FEE7FE);
        m.run_for(50);
        EXPECT_EQ(m.cpu().r(0), kCode + 8);
        EXPECT_EQ(m.cpu().r(15), kCode + 2) << "on in the code as written";
    }
}

TEST(EngineCodeWrites, PatchedInstructionsRunAsWritten) {
    constexpr sim::Addr kCode = 0x20000400, kPatched = kCode + 4;
    // strh r2, [r1]; nop; movs r3, #1 (patched to movs r3, #7); b .
    const std::uint16_t code[] = {0x800A, 0xBF00, 0x2301, 0xE7FE};
    for (sim::Engine e : all_engines()) {
        SCOPED_TRACE(sim::Cpu::engine_name(e));
        sim::Machine m;
        start_in_sram(m, e, kCode, code, sizeof code);
        if (HasFatalFailure()) return;
        auto run_from_start = [&](std::uint16_t patch) {
            m.cpu().set_r(1, kPatched);
            m.cpu().set_r(2, patch);
            m.cpu().set_r(15, kCode);
            m.run_for(100);
            return m.cpu().r(3);
        };
        EXPECT_EQ(run_from_start(0x2307), 7u) << "the store into the running block";
        EXPECT_EQ(run_from_start(0x2302), 2u) << "the same block again, patched once more";
        // A debug write into code that already ran (the block is cached): the strh puts
        // back what it was given, so patch the strh itself into a nop.
        m.write16(kCode, 0xBF00);
        EXPECT_EQ(run_from_start(0x2305), 2u) << "the strh was replaced by a nop";
    }
}

// The store log the lockstep compares: every way a core writes SRAM is in it, in order, on
// every engine (translated stores too), in code from flash and from SRAM whose data shares
// a page with the code (the code-page path): single stores of each size, STM and PUSH, a
// bit-band store (the word it changes) and the exception frame stacked for PendSV, set
// through the ICSR (a device store, which is not logged).
TEST(EngineStoreLog, EveryWriteToSramIsLoggedInOrder) {
    // str r1,[r0]; strh r1,[r0,#4]; strb r1,[r0,#7]; stmia r0!,{r1,r2}; push {r1,r2};
    // str r2,[r3] (bit-band); str r4,[r5] (ICSR.PENDSVSET); b .
    const std::uint16_t code[] = {0x6001, 0x8081, 0x71C1, 0xC006, 0xB406, 0x601A, 0x602C, 0xE7FE};
    const std::uint16_t spin = 0xE7FE;
    struct Case {
        const char* what;
        sim::Addr code, data;
    };
    const Case cases[] = {{"code in flash", 0x08000400, 0x20000100}, {"data in the code's SRAM page", 0x20000400, 0x20000480}};
    constexpr sim::Addr kHandler = 0x08000200;
    constexpr std::uint32_t kStack = 0x20008000;
    for (const Case& c : cases)
        for (sim::Engine e : all_engines()) {
            SCOPED_TRACE(std::string(c.what) + ", " + sim::Cpu::engine_name(e));
            sim::Machine m;
            m.cpu().set_engine(e);
            m.cpu().set_jit_threshold(1);
            std::uint32_t vectors[16] = {kStack, c.code | 1};
            vectors[14] = kHandler | 1;  // PendSV
            ASSERT_TRUE(m.load_bytes(sim::kFlashBase, vectors, sizeof vectors));
            ASSERT_TRUE(m.load_bytes(kHandler, &spin, 2));
            ASSERT_TRUE(m.load_bytes(c.code, code, sizeof code));
            m.reset();
            const sim::Addr flag = c.data + 0x10;  // its bit 5 set through the alias
            m.cpu().set_r(0, c.data);
            m.cpu().set_r(1, 0x11223344);
            m.cpu().set_r(2, 1);
            m.cpu().set_r(3, sim::kSramBitBand + (flag - sim::kSramBase) * 32 + 4 * 5);
            m.cpu().set_r(4, 1u << 28);
            m.cpu().set_r(5, 0xE000ED04);
            Stores log;
            m.cpu().set_store_log(&log);
            m.run_for(300);
            m.cpu().set_store_log(nullptr);
            ASSERT_EQ(m.cpu().ipsr(), 14u) << "PendSV taken";
            const Stores expected_first = {
                {c.data, 4, 0x11223344},     {c.data + 4, 2, 0x3344}, {c.data + 7, 1, 0x44},
                {c.data, 4, 0x11223344},     {c.data + 4, 4, 1},      {kStack - 8, 4, 0x11223344},
                {kStack - 4, 4, 1},          {flag, 4, 0x20},
            };
            ASSERT_EQ(log.size(), expected_first.size() + 8) << "and the frame's eight words";
            for (std::size_t i = 0; i < expected_first.size(); ++i)
                EXPECT_EQ(log[i], expected_first[i]) << "store " << i << ": " << store_text(log, i);
            const sim::Addr frame = m.cpu().r(13);
            for (std::size_t i = 0; i < 8; ++i) {
                const sim::Cpu::StoreRecord want{frame + 4 * sim::Addr(i), 4, m.read32(frame + 4 * sim::Addr(i))};
                EXPECT_EQ(log[expected_first.size() + i], want) << "frame word " << i;
            }
            if (e == sim::Engine::Jit && c.code < sim::kSramBase) {
                EXPECT_GT(m.cpu().jit_cache().translated_ops(), 5u) << "the stores ran translated";
            }
        }
}

}  // namespace
