#pragma once
// The core's system control space at 0xE000E000: the NVIC (68 external interrupts of the
// connectivity line, 4 implemented priority bits), the system control block and the
// SysTick registers. The exception state (pending, active, enabled, priorities) lives here;
// the core reads it to decide what to take and when.
#include <array>
#include <cstdint>

#include "core/mmio.hpp"
#include "base/types.hpp"

namespace sim {

class SysTick;
namespace jit {
class Cache;
}

inline constexpr int kIrqCount = 68;
inline constexpr int kExcCount = 16 + kIrqCount;

enum Exception : int {
    kExcReset = 1,
    kExcNmi = 2,
    kExcHardFault = 3,
    kExcMemManage = 4,
    kExcBusFault = 5,
    kExcUsageFault = 6,
    kExcSvcall = 11,
    kExcDebugMon = 12,
    kExcPendSV = 14,
    kExcSysTick = 15,
    kExcIrq0 = 16,
};

// Configurable fault status bits (CFSR).
namespace cfsr {
inline constexpr std::uint32_t IACCVIOL = 1u << 0, DACCVIOL = 1u << 1, MUNSTKERR = 1u << 3,
                               MSTKERR = 1u << 4, MMARVALID = 1u << 7;
inline constexpr std::uint32_t IBUSERR = 1u << 8, PRECISERR = 1u << 9, IMPRECISERR = 1u << 10,
                               UNSTKERR = 1u << 11, STKERR = 1u << 12, BFARVALID = 1u << 15;
inline constexpr std::uint32_t UNDEFINSTR = 1u << 16, INVSTATE = 1u << 17, INVPC = 1u << 18,
                               NOCP = 1u << 19, UNALIGNED = 1u << 24, DIVBYZERO = 1u << 25;
}  // namespace cfsr

namespace ccr {
inline constexpr std::uint32_t NONBASETHRDENA = 1u << 0, USERSETMPEND = 1u << 1, UNALIGN_TRP = 1u << 3,
                               DIV_0_TRP = 1u << 4, BFHFNMIGN = 1u << 8, STKALIGN = 1u << 9;
}

// 84 exception numbers as a bit set.
struct ExcSet {
    std::uint64_t lo = 0;  // exceptions 0..63
    std::uint32_t hi = 0;  // exceptions 64..83
    // Numbers outside 0..83 (an IPSR restored from a corrupt frame holds up to 511) are in
    // no set.
    template <class Io>
    void io_state(Io& io) {
        io(lo, hi);
    }
    static bool valid(int n) { return unsigned(n) < unsigned(kExcCount); }
    void set(int n) { if (valid(n)) n < 64 ? lo |= 1ull << n : hi |= 1u << (n - 64); }
    void clear(int n) { if (valid(n)) n < 64 ? lo &= ~(1ull << n) : hi &= ~(1u << (n - 64)); }
    bool test(int n) const { return valid(n) && (n < 64 ? (lo >> n) & 1 : (hi >> (n - 64)) & 1); }
    bool any() const { return lo | hi; }
    ExcSet operator&(const ExcSet& o) const { return {lo & o.lo, hi & o.hi}; }
    int count() const { return __builtin_popcountll(lo) + __builtin_popcount(hi); }
    bool several() const { return (lo & (lo - 1)) || (hi & (hi - 1)) || (lo && hi); }
    template <class F> void each(F f) const {
        for (std::uint64_t m = lo; m; m &= m - 1) f(__builtin_ctzll(m));
        for (std::uint32_t m = hi; m; m &= m - 1) f(64 + __builtin_ctz(m));
    }
};

class Nvic : public Mmio {
public:
    // What the NVIC asks of the core it serves (the core implements it): the exception it
    // runs for ICSR, the time for SysTick's registers, and a nudge to look at the exception
    // state again after a change.
    class Core {
    public:
        virtual std::uint32_t ipsr() const = 0;
        virtual Cycles cycles() const = 0;
        virtual void attention() = 0;

    protected:
        ~Core() = default;
    };

    static constexpr Addr kBase = 0xE000E000;
    static constexpr Addr kSize = 0x1000;
    static constexpr std::uint32_t kCpuid = 0x411FC231;  // Cortex-M3 r1p1

    Nvic();
    void reset();

    bool read(Addr offset, unsigned size, std::uint32_t& value) override;
    bool write(Addr offset, unsigned size, std::uint32_t value) override;

    // Level of external interrupt line `irq`; pending while high and not active.
    void set_irq(int irq, bool level);
    void set_pending(int exc);
    // Raises line `irq` as set_irq does on a rising edge (a line already high stays as it
    // is), without asking the core to look: for the lines SysTick's compared cycle raises,
    // where the core and the machine look at the exceptions straight after.
    // The same, asking the core to look (a source that raises the line itself).
    void raise_line(int irq) {
        if (irq < 0 || irq >= kIrqCount || level_.test(kExcIrq0 + irq)) return;
        set_irq(irq, true);
    }
    void raise_line_quietly(int irq) {
        const int e = kExcIrq0 + irq;
        if (level_.test(e)) return;
        level_.set(e);
        pending_.set(e);
    }
    // Pends without asking the core to look: for SysTick's wraps, which the core and the
    // machine deliver only where they look at the exceptions straight after.
    void set_pending_quietly(int exc) { pending_.set(exc); }
    void clear_pending(int exc) { pending_.clear(exc); }
    bool is_pending(int exc) const { return pending_.test(exc); }
    bool is_active(int exc) const { return active_.test(exc); }
    bool is_enabled(int exc) const { return enabled_.test(exc); }
    void set_enabled(int exc, bool on) { on ? enabled_.set(exc) : enabled_.clear(exc); }

    // Raw 8-bit priority of an exception (Reset -3, NMI -2, HardFault -1 are fixed).
    int priority(int exc) const { return ExcSet::valid(exc) ? prio_[exc] : 256; }
    void set_priority(int exc, int value);
    // Group priority after AIRCR.PRIGROUP.
    int group_priority(int raw) const { return raw < 0 ? raw : (raw & group_mask_); }
    int prigroup() const { return prigroup_; }

    bool anything_pending() const { return (pending_ & enabled_).any(); }
    // Highest-priority pending and enabled exception, or 0 when none. Ties go to the
    // lower exception number.
    int best_pending() const {
        const ExcSet ready = pending_ & enabled_;
        if (!ready.any()) return 0;
        // A single candidate needs no comparison.
        if (!ready.several()) return ready.lo ? __builtin_ctzll(ready.lo) : 64 + __builtin_ctz(ready.hi);
        return best_of(ready);
    }
    // Lowest group priority among active exceptions (256 when none is active).
    int active_priority() const {
        if (!active_.any()) return 256;
        // One active exception (the usual case) needs no comparison.
        if (!active_.several())
            return group_priority(prio_[active_.lo ? __builtin_ctzll(active_.lo) : 64 + __builtin_ctz(active_.hi)]);
        return lowest_active_priority();
    }
    int active_count() const { return active_.count(); }
    bool several_active() const { return active_.several(); }
    void activate(int exc) {
        active_.set(exc);
        pending_.clear(exc);
    }
    // The fast entry's and return's forms of the two above, for exceptions below 64 (the
    // system ones and the first 48 lines). A return fits when `exc` is active and, returning
    // to thread mode, the only active one, or to a handler, not the only one.
    void activate_low(unsigned exc) {
        active_.lo |= 1ull << exc;
        pending_.lo &= ~(1ull << exc);
    }
    bool return_fits(unsigned exc, bool to_thread) const {
        const std::uint64_t bit = 1ull << (exc & 63);
        const bool alone = active_.lo == bit && !active_.hi;
        return exc < 64 && (active_.lo & bit) && alone == to_thread;
    }
    void deactivate_low(unsigned exc) {
        const std::uint64_t bit = 1ull << exc;
        active_.lo &= ~bit;
        if (exc >= kExcIrq0) pending_.lo |= level_.lo & bit;
    }
    // Clears the active bit; a still-asserted interrupt line pends again. `notify` tells the
    // core to look for an exception to take (the exception return does that itself).
    void deactivate(int exc, bool notify = true) {
        active_.clear(exc);
        if (exc >= kExcIrq0 && level_.test(exc)) pending_.set(exc);
        if (notify) changed();
    }

    // Fault status (the core sets the bits when it raises a fault).
    std::uint32_t cfsr = 0, hfsr = 0, mmfar = 0, bfar = 0, dfsr = 0, afsr = 0;
    std::uint32_t vtor = 0, scr = 0, ccr = ccr::STKALIGN;
    std::uint32_t demcr = 0;
    bool mem_fault_enabled() const { return shcsr_ena_ & (1u << 16); }
    bool bus_fault_enabled() const { return shcsr_ena_ & (1u << 17); }
    bool usage_fault_enabled() const { return shcsr_ena_ & (1u << 18); }
    // Whether a configurable fault handler is enabled (always true for the fixed ones).
    bool fault_enabled(int exc) const;

    // System reset requested through AIRCR.SYSRESETREQ; the machine acts on it.
    bool reset_requested = false;

    // Wired by the machine (and rewired by a copied machine).
    Core* core = nullptr;
    SysTick* systick = nullptr;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(pending_, active_, enabled_, level_, prio_, prigroup_, group_mask_, shcsr_ena_);
    }

private:
    friend class jit::Cache;  // translated code's exception return reads the sets
    int best_of(const ExcSet& ready) const;
    int lowest_active_priority() const;
    void changed();
    std::uint32_t shcsr_read() const;
    void shcsr_write(std::uint32_t v);
    std::uint32_t icsr_read() const;
    bool word_read(Addr off, std::uint32_t& v);
    bool word_write(Addr off, std::uint32_t v, std::uint32_t mask);

    ExcSet pending_, active_, enabled_;
    ExcSet level_;  // external lines currently asserted
    std::array<std::int16_t, kExcCount> prio_{};
    int prigroup_ = 0;
    int group_mask_ = 0xFF;
    std::uint32_t shcsr_ena_ = 0;
};

}  // namespace sim
