// Exception entry and return, fault escalation, lock-up.
#include <algorithm>
#include <cstring>

#include "core/cpu.hpp"
#include "core/hot.hpp"
#include "core/ops.hpp"

namespace sim {

namespace {
constexpr unsigned kEntryCycles = 12;
// An exception return costs 10 cycles and a tail-chain 6, counted from the returning
// instruction; that instruction is already charged as a taken branch (1 + P = 3).
constexpr unsigned kReturnExtra = 10 - 3;
constexpr unsigned kTailChainExtra = 6 - 3;
}  // namespace

bool Cpu::wake_condition() const {
    if (event_reg_ && !sleep_is_wfi_) return true;
    int e = nvic_->best_pending();
    if (!e) return false;
    // WFI wakes for an exception that would pre-empt were PRIMASK clear.
    return nvic_->group_priority(nvic_->priority(e)) < execution_priority(!sleep_is_wfi_);
}

bool Cpu::take_exception() {
    if (lockup_) return false;
    int e = nvic_->best_pending();
    if (!e) return false;
    if (nvic_->group_priority(nvic_->priority(e)) >= execution_priority()) return false;
    sleeping_ = false;
    if (engine_ == Engine::Reference || !enter_fast(e, r_[15])) enter_exception(e, r_[15]);
    return true;
}

// enter_exception's usual case: a handler in Thumb code whose vector is in flash, the frame
// wholly in SRAM away from decoded code, nothing watching entries, not HardFault.
bool Cpu::enter_fast(int exc, std::uint32_t return_addr) {
    if (observer_.p || exc == kExcHardFault || exc >= 64) [[unlikely]] return false;
    const Addr va = nvic_->vtor + 4 * std::uint32_t(exc);
    const Addr vf = va - kFlashBase < kFlashSize ? va - kFlashBase : va;
    if (vf > kFlashSize - 4) [[unlikely]] return false;
    std::uint32_t vec;
    std::memcpy(&vec, flash_ + vf, 4);
    const std::uint32_t sp = r_[13];
    const bool realigned = (nvic_->ccr & ccr::STKALIGN) && (sp & 4);
    const std::uint32_t frame = (sp - 0x20) & ~(realigned ? 4u : 0u);
    const std::uint32_t off = frame - kSramBase;
    if (!(vec & 1) || off > kSramSize - 32) [[unlikely]] return false;
    // Decoded code under the frame: the general way drops what it overwrites. The store log's
    // mark alone: this way, then the frame logged (a tail call, so no frame here for it).
    if (const std::uint8_t marks = sram_code_pages_[off >> 8] | sram_code_pages_[(off + 31) >> 8]) [[unlikely]]
        return !(marks & kCodeMark) && enter_fast_logged(exc, return_addr);
    // r0-r3 lie together in the core as in the frame.
    const std::uint32_t upper[4] = {r_[12], r_[14], return_addr, (xpsr() & ~(1u << 9)) | (realigned ? 1u << 9 : 0u)};
    std::memcpy(sram_ + off, r_, 16);
    std::memcpy(sram_ + off + 16, upper, 16);
    r_[13] = frame;
    if (ipsr_ != 0) {
        r_[14] = 0xFFFFFFF1;
    } else if (control_ & 2) {
        r_[14] = 0xFFFFFFFD;
        std::swap(r_[13], sp_other_);  // to the main stack
        control_ &= ~2u;
    } else {
        r_[14] = 0xFFFFFFF9;
    }
    ipsr_ = std::uint32_t(exc);
    itstate_ = 0;
    nvic_->activate_low(unsigned(exc));
    excl_valid_ = false;
    event_reg_ = true;
    sleeping_ = false;
    cycles_ += kEntryCycles;
    thumb_ = true;
    r_[15] = vec & ~1u;
    next_pc_ = r_[15];
    branch_pairs_[branch_count_++ & (kBranchRing - 1)] = (std::uint64_t(return_addr) << 32) | r_[15];
    return true;
}

// enter_fast with the store log on, the frame's pages marked for it alone: their marks
// lifted for the entry, and the frame it stacked logged.
__attribute__((noinline, cold)) bool Cpu::enter_fast_logged(int exc, std::uint32_t return_addr) {
    const std::uint32_t sp = r_[13];
    const bool realigned = (nvic_->ccr & ccr::STKALIGN) && (sp & 4);
    const std::uint32_t frame = (sp - 0x20) & ~(realigned ? 4u : 0u), off = frame - kSramBase;
    std::uint8_t &first = sram_code_pages_[off >> 8], &last = sram_code_pages_[(off + 31) >> 8];
    first &= std::uint8_t(~kRecordMark);
    last &= std::uint8_t(~kRecordMark);
    const bool entered = enter_fast(exc, return_addr);
    first |= kRecordMark;
    last |= kRecordMark;
    if (entered) record_store(frame, 32, sram_ + off);
    return entered;
}

// exception_return's usual case: a valid EXC_RETURN for the state (to thread mode from the
// one active exception, or to the handler under it), the frame wholly in SRAM holding an
// IPSR that fits the return and the Thumb bit, no SLEEPONEXIT. All of that is looked at
// before anything changes. Inlined into its two callers: the interpreter's interworking
// branch and translated code's return.
SIM_HOT bool Cpu::return_fast(std::uint32_t exc_return) {
    Nvic& nv = *nvic_;
    const unsigned returning = ipsr_;
    const bool to_thread = exc_return != 0xFFFFFFF1;
    const bool psp = exc_return == 0xFFFFFFFD;
    if ((to_thread && !psp && exc_return != 0xFFFFFFF9) || !nv.return_fits(returning, to_thread) ||
        (to_thread && (nv.scr & 2))) [[unlikely]]
        return false;
    const std::uint32_t sp = psp ? sp_other_ : r_[13];
    const std::uint32_t off = sp - kSramBase;
    if (off > kSramSize - 32) [[unlikely]] return false;
    std::uint32_t w[8];
    std::memcpy(w, sram_ + off, sizeof w);
    const std::uint32_t xp = w[7];
    if (!(xp & (1u << 24)) || ((xp & 0x1FF) == 0) != to_thread) [[unlikely]] return false;
    // (Read before the stores below, which the compiler cannot tell from the NVIC's.)
    const std::uint32_t unstacked = sp + 0x20 + (((nv.ccr & ccr::STKALIGN) && (xp & (1u << 9))) ? 4u : 0u);
    nv.deactivate_low(returning);
    if (returning != kExcNmi) faultmask_ = 0;
    excl_valid_ = false;
    event_reg_ = true;
    if (nv.anything_pending()) [[unlikely]] {
        // Tail-chaining, as the general return decides it.
        const int e = nv.best_pending();
        if (e && nv.group_priority(nv.priority(e)) < execution_priority()) {
            r_[14] = exc_return;
            chain_to(e);
            return true;
        }
    }
    if (psp) {
        sp_other_ = r_[13];  // the handler's main stack
        control_ |= 2;
    } else {
        control_ &= ~2u;
    }
    std::memcpy(r_, w, 16);
    r_[12] = w[4];
    r_[13] = unstacked;
    r_[14] = w[5];
    set_xpsr(xp);
    next_pc_ = w[6] & ~1u;
    cycles_ += kReturnExtra;
    return true;
}

void Cpu::bx_write_pc(std::uint32_t v) {
    if (ipsr_ != 0 && (v >> 28) == 0xF) {
        // The reference engine always takes the general path: it is what the others are
        // compared with.
        if (engine_ == Engine::Reference || !return_fast(v)) exception_return(v);
        return;
    }
    thumb_ = v & 1;
    next_pc_ = v & ~1u;
    if (!thumb_) attention();
}

std::uint32_t jit::Cache::exception_return(Cpu* cpu, std::size_t at) {
    if (cpu->ipsr_ == 0) return 0;  // a plain branch in thread mode
    std::uint32_t* const r = cpu->r_;
    const Op& o = cpu->block_ops_[at];
    const Addr pc = r[15];
    if (o.kind == op::BX) {
        if (!cpu->return_fast(r[o.rm])) return 0;
    } else {
        // The LDM as the interpreter has it before its write to the PC (its words lie in SRAM,
        // aligned: the translation looked), undone when the return is not the usual one.
        auto multiple = [](Cpu* c, const Op& m) __attribute__((noinline)) {
            std::uint32_t* const g = c->r_;
            const std::uint32_t list = m.imm, n = std::uint32_t(__builtin_popcount(list)), base = g[m.rn];
            const std::uint32_t addr = m.kind == op::LDM ? base : base - 4 * n;
            std::uint32_t vals[16], saved[15];
            std::uint32_t off = addr - kSramBase;
            for (std::uint32_t b = list; b; b &= b - 1, off += 4) std::memcpy(&vals[__builtin_ctz(b)], c->sram_ + off, 4);
            std::memcpy(saved, g, sizeof saved);
            if (m.writeback && !((list >> m.rn) & 1)) g[m.rn] = m.kind == op::LDM ? base + 4 * n : addr;
            for (std::uint32_t b = list & 0x7FFF; b; b &= b - 1) g[__builtin_ctz(b)] = vals[__builtin_ctz(b)];
            if (c->return_fast(vals[15])) return true;
            std::memcpy(g, saved, sizeof saved);
            return false;
        };
        if (!multiple(cpu, o)) return 0;
    }
    if (cpu->diverted_) [[unlikely]] return kDiverted;  // a tail-chain that locked up
    // The branch's end, as the run loop's `jump` has it.
    const Addr to = cpu->next_pc_;
    r[15] = to;
    cpu->cycles_ += o.cyc;
    ++cpu->instret_;
    cpu->branch_pairs_[cpu->branch_count_++ & (Cpu::kBranchRing - 1)] = (std::uint64_t(pc) << 32) | to;
    // On into a translation only where the run loop would look for one: outside an IT block
    // (a return into one runs it on the reference path), at an address without a hook.
    if (cpu->itstate_ | cpu->attention_ | (cpu->hooked_ && cpu->maybe_hooked(to))) [[unlikely]] return kBranched;
    return 1;
}

// Used only here: inlined into the entry.
SIM_HOT bool Cpu::push_frame(std::uint32_t return_addr, std::uint32_t& frame_sp, bool& realigned) {
    std::uint32_t sp = r_[13];
    realigned = (nvic_->ccr & ccr::STKALIGN) && (sp & 4);
    std::uint32_t frame = (sp - 0x20) & ~(realigned ? 4u : 0u);
    std::uint32_t xp = xpsr() & ~(1u << 9);
    if (realigned) xp |= 1u << 9;
    const std::uint32_t words[8] = {r_[0], r_[1], r_[2], r_[3], r_[12], r_[14], return_addr, xp};
    frame_sp = frame;
    const std::uint32_t off = frame - kSramBase;
    if (off <= kSramSize - 32) {
        // The usual case: the whole frame in SRAM.
        std::memcpy(sram_ + off, words, sizeof words);
        if (sram_code_pages_[off >> 8] | sram_code_pages_[(off + 31) >> 8]) [[unlikely]]
            store_marked(frame, 32);
        return true;
    }
    for (int i = 0; i < 8; ++i)
        if (!store(frame + 4 * unsigned(i), 4, words[i])) return false;
    return true;
}

SIM_HOT bool Cpu::read_vector(int exc, std::uint32_t& vec) {
    const Addr a = nvic_->vtor + 4 * std::uint32_t(exc);
    if (a <= kFlashSize - 4) {
        std::memcpy(&vec, flash_ + a, 4);  // flash at its boot alias
        return true;
    }
    return load(a, 4, vec);
}

// The vector of `exc` (active and in IPSR) could not be read, on an entry or a tail-chain
// alike: that escalates to HardFault (HFSR.VECTTBL), whose vector is taken instead (true);
// HardFault or NMI itself, or a HardFault vector that cannot be read either, locks the core
// up (false).
bool Cpu::vector_fault(int exc, std::uint32_t& vec) {
    nvic_->hfsr |= 1u << 1;  // VECTTBL
    if (exc == kExcHardFault || exc == kExcNmi) {
        lockup();
        return false;
    }
    nvic_->deactivate(exc);
    nvic_->activate(kExcHardFault);
    ipsr_ = kExcHardFault;
    if (read_vector(kExcHardFault, vec)) return true;
    lockup();
    return false;
}

void Cpu::enter_exception(int exc, std::uint32_t return_addr) {
    const Cycles at = cycles_;
    std::uint32_t frame = 0;
    bool realigned = false;
    bool ok = push_frame(return_addr, frame, realigned);
    r_[13] = frame;
    std::uint32_t exc_return;
    if (ipsr_ != 0) exc_return = 0xFFFFFFF1;
    else if (control_ & 2) exc_return = 0xFFFFFFFD;
    else exc_return = 0xFFFFFFF9;
    if (ipsr_ == 0 && (control_ & 2)) std::swap(r_[13], sp_other_);  // to the main stack
    control_ &= ~2u;
    r_[14] = exc_return;
    ipsr_ = std::uint32_t(exc);
    itstate_ = 0;
    nvic_->activate(exc);
    excl_valid_ = false;
    event_reg_ = true;
    sleeping_ = false;
    cycles_ += kEntryCycles;
    std::uint32_t vec;
    if (!read_vector(exc, vec) && !vector_fault(exc, vec)) return;
    thumb_ = vec & 1;
    r_[15] = vec & ~1u;
    next_pc_ = r_[15];
    if (!thumb_) attention();
    branch_pairs_[branch_count_++ & (kBranchRing - 1)] = (std::uint64_t(return_addr) << 32) | r_[15];
    if (ipsr_ == kExcHardFault) [[unlikely]] note_hardfault(at, frame);
    if (observer_.p) [[unlikely]] observer_.p->exception_entered(*this, int(ipsr_), at);
    if (!ok) {
        // Stacking failed: a derived BusFault.
        cur_pc_ = r_[15];
        cur_it_ = 0;
        fault(kExcBusFault, cfsr::STKERR);
    }
}

void Cpu::exception_return(std::uint32_t exc_return) {
    int returning = int(ipsr_);
    unsigned kind = exc_return & 0xF;
    bool valid = (exc_return & 0x0FFFFFF0u) == 0x0FFFFFF0u && (kind == 1 || kind == 9 || kind == 0xD);
    bool to_thread = kind != 1;
    if (valid && !nvic_->is_active(returning)) valid = false;
    const bool nested = nvic_->several_active();
    if (valid && to_thread && nested && !(nvic_->ccr & ccr::NONBASETHRDENA)) valid = false;
    if (valid && !to_thread && !nested) valid = false;
    if (!valid) {
        // An EXC_RETURN that does not fit the state: the returning exception is deactivated
        // and UsageFault (INVPC) is taken at once, on the frame already stacked, with LR
        // holding the EXC_RETURN value.
        nvic_->deactivate(returning);
        nvic_->cfsr |= cfsr::INVPC;
        r_[14] = 0xF0000000u | (exc_return & 0x0FFFFFFFu);
        const int target = escalate(kExcUsageFault, execution_priority());
        if (!target) {
            lockup();
            return;
        }
        itstate_ = 0;
        chain_to(target);
        return;
    }
    nvic_->deactivate(returning, false);  // what may follow is decided here
    if (returning != kExcNmi) faultmask_ = 0;
    excl_valid_ = false;
    event_reg_ = true;

    // Tail-chaining: a pending exception that may pre-empt what we return to is taken
    // without unstacking.
    int e = nvic_->best_pending();
    if (e) {
        // The priority returned to: the returning exception is no longer active.
        if (nvic_->group_priority(nvic_->priority(e)) < execution_priority()) {
            r_[14] = exc_return;
            chain_to(e);
            return;
        }
    }

    // Back to the stack the frame is on.
    if (kind == 0xD) {
        std::swap(r_[13], sp_other_);  // handler ran on MSP; thread uses PSP
        control_ |= 2;
    } else {
        control_ &= ~2u;
    }
    std::uint32_t sp = r_[13];
    std::uint32_t w[8];
    const std::uint32_t off = sp - kSramBase;
    if (off <= kSramSize - 32) [[likely]] {
        std::memcpy(w, sram_ + off, sizeof w);
    } else for (int i = 0; i < 8; ++i) {
        if (!load(sp + 4 * unsigned(i), 4, w[i])) {
            nvic_->cfsr |= cfsr::UNSTKERR;
            ipsr_ = to_thread ? 0 : ipsr_;
            cur_pc_ = 0;
            cur_it_ = 0;
            fault(kExcBusFault, cfsr::UNSTKERR);
            next_pc_ = r_[15];
            diverted_ = true;
            return;
        }
    }
    r_[0] = w[0]; r_[1] = w[1]; r_[2] = w[2]; r_[3] = w[3]; r_[12] = w[4]; r_[14] = w[5];
    std::uint32_t xp = w[7];
    r_[13] = sp + 0x20 + (((nvic_->ccr & ccr::STKALIGN) && (xp & (1u << 9))) ? 4u : 0u);
    set_xpsr(xp);
    next_pc_ = w[6] & ~1u;
    cycles_ += kReturnExtra;
    bool bad_ipsr = to_thread ? (ipsr_ != 0) : (ipsr_ == 0);
    if (bad_ipsr) {
        // The stacked IPSR does not agree with the return kind.
        ipsr_ = to_thread ? 0 : ipsr_;
        r_[15] = next_pc_;
        cur_pc_ = next_pc_;
        cur_it_ = itstate_;
        usage_fault(cfsr::INVPC);
        next_pc_ = r_[15];
        diverted_ = true;
        return;
    }
    if (!thumb_) attention();
    if (to_thread && (nvic_->scr & 2)) {  // SLEEPONEXIT
        sleeping_ = true;
        sleep_is_wfi_ = true;
        attention();
    }
}

void Cpu::fault(int exc, std::uint32_t bits) {
    diverted_ = true;
    itstate_ = cur_it_;
    nvic_->cfsr |= bits;
    const int target = escalate(exc, execution_priority());
    if (!target) {
        lockup();
        return;
    }
    r_[15] = cur_pc_;
    enter_exception(target, cur_pc_);
}

int Cpu::escalate(int exc, int prio) {
    int target = exc;
    if (exc != kExcHardFault && (!nvic_->fault_enabled(exc) || nvic_->group_priority(nvic_->priority(exc)) >= prio)) {
        target = kExcHardFault;
        nvic_->hfsr |= 1u << 30;  // FORCED
    }
    return target == kExcHardFault && prio <= -1 ? 0 : target;
}

void Cpu::bus_fault_data(Addr a) {
    nvic_->bfar = a;
    fault(kExcBusFault, cfsr::PRECISERR | cfsr::BFARVALID);
}

void Cpu::lockup() {
    lockup_pc_ = cur_pc_;
    lockup_ = true;
    diverted_ = true;
    r_[15] = 0xFFFFFFFE;
    pending_stop_ = Stop::Lockup;
    attention();
}

// Enters `exc` straight from a return, without unstacking (tail-chaining, or the fault a
// bad return raises on the frame already stacked): only the vector is fetched.
void Cpu::chain_to(int exc) {
    ipsr_ = std::uint32_t(exc);
    nvic_->activate(exc);
    if (exc == kExcHardFault) [[unlikely]] note_hardfault(cycles_, r_[13]);  // on the frame already stacked
    cycles_ += kTailChainExtra;
    std::uint32_t vec;
    if (!read_vector(exc, vec) && !vector_fault(exc, vec)) return;
    thumb_ = vec & 1;
    next_pc_ = vec & ~1u;
    if (!thumb_) attention();
}

}  // namespace sim
