// Decoded blocks to x86-64 code (Xbyak). See jit.hpp for what a translation covers.
//
// The generated code keeps the core's state where the interpreter keeps it (the Cpu's
// members, flags as the results that set them, so each op stores what its handler would).
// The guest registers a block uses most are also held in host registers within it (rbp, r14,
// r11, rsi, rdi), so a value goes from one op to the next without a trip through memory; those
// it writes reach their members only on the ways out of its code (an exit, a call, a jump into
// another translation: sync_members), so a loop round its own block stores none. The fixed host
// registers: rbx the core, r12 the cycle count, r13 the instruction count at entry, r15 SRAM;
// the poll and code-page marks are on the stack. Cycles are summed at translation time; an
// exit adds what its op index has run to.
#include "core/jit/jit.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <unordered_map>

#include "core/cpu.hpp"
#include "core/hot.hpp"
#include "core/ops.hpp"
#include "core/semantics.hpp"

#if defined(__x86_64__)
#include <xbyak/xbyak.h>
#endif

namespace sim::jit {

namespace {
std::unique_ptr<std::vector<std::uint64_t>> counts_if_asked() {
    static const bool asked = std::getenv("ROBOCAR_JIT_STATS") != nullptr;
    return asked ? std::make_unique<std::vector<std::uint64_t>>(op::KIND_COUNT) : nullptr;
}
}  // namespace

void Cache::print_counts() const {
    if (!counts_) return;
#define SIM_OP_NAME(k) #k,
    static const char* const kNames[op::KIND_COUNT] = {SIM_OPS(SIM_OP_NAME)};
#undef SIM_OP_NAME
    std::vector<std::pair<std::uint64_t, int>> v;
    std::uint64_t total = 0;
    for (int k = 0; k < op::KIND_COUNT; ++k)
        if ((*counts_)[k]) {
            v.emplace_back((*counts_)[k], k);
            total += (*counts_)[k];
        }
    if (!total) return;
    std::sort(v.rbegin(), v.rend());
    std::fprintf(stderr, "jit: %llu translations of %llu ops; handed back (op kind: times):",
                 static_cast<unsigned long long>(translations_), static_cast<unsigned long long>(translated_ops_));
    for (const auto& [n, k] : v) std::fprintf(stderr, " %s %llu", kNames[k], static_cast<unsigned long long>(n));
    std::fprintf(stderr, "\n");
}

Cache::Cache(const Cache& other) : threshold_(other.threshold_), counts_(counts_if_asked()) {}

Cache& Cache::operator=(const Cache& other) {
    if (this != &other) {
        drop();
        threshold_ = other.threshold_;
    }
    return *this;
}

#if !defined(__x86_64__)

bool available() { return false; }
class Code {};
Cache::Cache() : counts_(counts_if_asked()) {}
Cache::~Cache() { print_counts(); }
void Cache::drop() { entries_.clear(); }
void Cache::translate(Cpu&, std::size_t, Addr, Entry& e) { e.never = true; }

#else

bool available() { return true; }

namespace {

using namespace Xbyak;
using namespace Xbyak::util;
using namespace sim::op;

// Where the members the code touches lie in a Cpu.
struct Layout {
    std::int32_t r, nf, zf, c, vf, cycles, instret, last_ldr_at, last_ldr_rd, sram, flash, sram_window, flash_window,
        stop_at, branch_pairs, branch_count, loop_at, loop_ins, loop_cycles, itstate, cur_it;
    // What the translated exception return reads and writes: in the core, and in its NVIC.
    struct Return {
        std::int32_t nvic, ipsr, q, thumb, itstate, control, faultmask, excl_valid, event_reg, next_pc, attention,
            hooked, hook_filter;
        std::int32_t active, active_hi, pending, pending_hi, enabled, enabled_hi, level, scr, ccr;
    } ret;
};

// An exception return's cycles past the returning instruction's own (as exceptions.cpp
// counts them: 10 in all, the branch's 3 charged already).
constexpr unsigned kReturnExtra = 10 - 3;

// The carry out and value of a shift by a register amount, as the handlers have them.
std::uint64_t shift_by_register(std::uint32_t v, std::uint32_t type, std::uint32_t n, std::uint32_t c) {
    const std::uint32_t r = semantics::shift_c(v, type, n & 0xFF, c);
    return r | (std::uint64_t(c) << 32);
}

bool single_load(const Op& o) {
    return (o.kind >= LDR_I && o.kind <= LDRSH_I) || (o.kind >= LDR_R && o.kind <= LDRSH_R) ||
           (o.kind >= LDR_L && o.kind <= LDRSH_L);
}

// What one op of the block needs from the translator: whether it translates at all.
bool translatable(const Op& o) {
    if (o.to_pc) return false;
    switch (o.kind) {
    case AND_I: case EOR_I: case ORR_I: case ORN_I: case BIC_I: case MOV_I: case MVN_I: case TST_I: case TEQ_I:
    case ADD_I: case ADC_I: case SUB_I: case SBC_I: case RSB_I: case CMP_I: case CMN_I:
    case AND_R: case EOR_R: case ORR_R: case ORN_R: case BIC_R: case MOV_R: case MVN_R: case TST_R: case TEQ_R:
    case ADD_R: case ADC_R: case SUB_R: case SBC_R: case RSB_R: case CMP_R: case CMN_R:
    case LSL_RR: case LSR_RR: case ASR_RR: case ROR_RR:
    case ADR: case MUL: case MLA: case MLS:
    case CLZ: case REV: case REV16: case REVSH: case SXTB: case SXTH: case UXTB: case UXTH:
    case MOVT:
    case LDR_I: case LDRB_I: case LDRH_I: case LDRSB_I: case LDRSH_I: case STR_I: case STRB_I: case STRH_I:
    case LDR_R: case LDRB_R: case LDRH_R: case LDRSB_R: case LDRSH_R: case STR_R: case STRB_R: case STRH_R:
    case LDR_L: case LDRB_L: case LDRH_L: case LDRSB_L: case LDRSH_L:
    case BCC: case CBZ: case CBNZ: case NOP: case YIELD: case DMB: case DSB:
    case STM: case STMDB:
    case IT: case IT_COND: case IT_DONE:
        return true;
    case LDRD_I: case STRD_I:
        return o.rd != 15 && o.rd2 != 15 && o.rn != 15;
    case LDRD_L:
        return o.rd != 15 && o.rd2 != 15;
    case LDM: case LDMDB:
        return !(o.imm & 0x8000);
    case UBFX: case SBFX:
        return unsigned(o.sh_n) + o.imm <= 32;  // the others fault
    case BFI: case BFC:
        return o.imm >= o.sh_n;
    default:
        return false;
    }
}

// The register an op writes besides flags and memory (15 none).
bool writes_pc(const Op& o) {
    switch (o.kind) {
    case TST_I: case TEQ_I: case CMP_I: case CMN_I: case TST_R: case TEQ_R: case CMP_R: case CMN_R:
    case STR_I: case STRB_I: case STRH_I: case STR_R: case STRB_R: case STRH_R:
    case BCC: case CBZ: case CBNZ: case NOP: case YIELD: case DMB: case DSB:
    case LDM: case LDMDB: case STM: case STMDB:
    case IT: case IT_COND: case IT_DONE: case STRD_I:
        return false;
    default:
        return o.rd == 15;
    }
}

// The registers an op the translator knows may write (a superset is harmless).
std::uint32_t registers_written(const Op& o) {
    const std::uint32_t rd = 1u << o.rd, rn = 1u << o.rn;
    switch (o.kind) {
    case TST_I: case TEQ_I: case CMP_I: case CMN_I: case TST_R: case TEQ_R: case CMP_R: case CMN_R:
    case BCC: case CBZ: case CBNZ: case NOP: case YIELD: case DMB: case DSB: case IT: case IT_COND: case IT_DONE:
    case STR_R: case STRB_R: case STRH_R:
        return 0;
    case STR_I: case STRB_I: case STRH_I: case STRD_I:
        return (o.addressing & 1) ? rn : 0;
    case LDR_I: case LDRB_I: case LDRH_I: case LDRSB_I: case LDRSH_I:
        return rd | ((o.addressing & 1) ? rn : 0);
    case LDRD_I:
        return rd | (1u << o.rd2) | ((o.addressing & 1) ? rn : 0);
    case LDRD_L:
        return rd | (1u << o.rd2);
    case LDM: case LDMDB:
        return (o.imm & 0x7FFF) | (o.writeback ? rn : 0);
    case STM: case STMDB:
        return o.writeback ? rn : 0;
    default:
        return rd;
    }
}

}  // namespace

// Where a direct exit to `target` goes on: the body of the translation there (past its
// entry's register set-up) and the cycle bound it is entered under; empty until the target
// is translated.
struct Slot {
    const std::uint8_t* body = nullptr;
    std::uint64_t bound = 0;
};

class Code : public CodeGenerator {
public:
    static constexpr std::size_t kSize = 8u << 20;
    Code() : CodeGenerator(kSize) {}
    bool nearly_full() const { return getSize() + 64 * 1024 > kSize; }
    // The slot of the translation entered at `target` (one per address, never moved).
    Slot* link(Addr target) {
        Slot*& s = slot_of_[target];
        if (!s) s = &slots_.emplace_back();
        return s;
    }
    // Where an indirect branch finds its target's translation: one entry per address hash,
    // the latest translation there (pc 1, odd, is none).
    struct Indirect {
        std::uint32_t pc = 1;
        std::uint32_t bound = 0;
        const std::uint8_t* body = nullptr;
    };
    static constexpr std::size_t kIndirect = 1024;
    static std::size_t indirect_index(Addr pc) { return (pc >> 1) & (kIndirect - 1); }
    const Indirect* indirect() const { return indirect_; }
    void translated(Addr pc, const std::uint8_t* body, std::uint32_t bound) {
        *link(pc) = Slot{body, bound};
        indirect_[indirect_index(pc)] = Indirect{pc, bound, body};
    }
    void clear() {
        reset();
        slots_.clear();
        slot_of_.clear();
        std::fill(std::begin(indirect_), std::end(indirect_), Indirect{});
    }

private:
    std::deque<Slot> slots_;
    std::unordered_map<Addr, Slot*> slot_of_;
    Indirect indirect_[kIndirect];
};

namespace {

class Emitter {
public:
    // `record`: the core logs its stores (Cpu::set_store_log), and so does this translation.
    // `settles`: the poll mark's bit for a loop that settles in one round.
    Emitter(Code& c, const Layout& l, const std::uint32_t* poll, bool record, std::uint32_t settles,
            const std::uint8_t* flash, std::uint32_t flash_window)
        : c_(c), l_(l), poll_(poll), record_(record), settles_(settles), flash_(flash), flash_window_(flash_window) {}

    // Translates ops[0, count) of a block entered at `pc`; returns the entry (null when not a
    // single op could be translated) and the cycle bound.
    Fn emit(const Op* ops, std::size_t at, Addr pc, std::uint32_t& bound, const std::uint8_t*& body);
    std::size_t ops() const { return count_; }
    // Whether the entry takes runs its longest path does not fit (checked_body).
    bool checked() const { return body_ops_ > 0; }

private:
    Address reg(int n) { return c_.dword[c_.rbx + l_.r + 4 * n]; }
    // With the store log on, the `size` bytes just stored to SRAM at esi are noted, as SRAM
    // holds them now: the device call's way, without the device.
    void note_stores(unsigned size) {
        c_.mov(c_.dword[c_.rsp + 16], c_.r10d);
        c_.mov(c_.rdi, c_.rbx);
        c_.mov(c_.edx, size);
        c_.mov(c_.rax, reinterpret_cast<std::uintptr_t>(&Cache::note_store));
        c_.call(c_.rax);
        c_.mov(c_.r10d, c_.dword[c_.rsp + 16]);
        reload_scratch_cache();
    }
    Address member32(std::int32_t off) { return c_.dword[c_.rbx + off]; }
    // The host register that holds guest register n besides its member, or null. A cached
    // register the translation writes (lazy_) has its member written at the ways out of the
    // translation's code only (sync_members: every exit, call and jump into other code);
    // the others are written through.
    const Reg32* cached(int n) const { return n < 15 ? cache_[n] : nullptr; }
    bool lazy(int n) const { return n < 15 && ((lazy_ >> n) & 1); }
    void sync_members() {
        for (int n = 0; n < 15; ++n)
            if (lazy(n)) c_.mov(reg(n), *cache_[n]);
    }
    // Loads guest register n as an operand: the PC reads as the instruction's address + 4.
    void get(const Reg32& dst, int n) {
        if (n == 15) c_.mov(dst, pc_ + 4);
        else if (const Reg32* h = cached(n)) { if (h->getIdx() != dst.getIdx()) c_.mov(dst, *h); }
        else c_.mov(dst, reg(n));
    }
    void put(int n, const Reg32& v) {
        if (!lazy(n)) c_.mov(reg(n), v);
        if (const Reg32* h = cached(n); h && h->getIdx() != v.getIdx()) c_.mov(*h, v);
    }
    // Where an op that writes rd computes its result: rd's own host register when it is
    // written back lazily (nothing to move then), else eax.
    const Reg32& work(int rd) const { return lazy(rd) ? *cached(rd) : c_.eax; }
    void put(int n, std::uint32_t imm) {
        if (!lazy(n)) c_.mov(reg(n), imm);
        if (const Reg32* h = cached(n)) c_.mov(*h, imm);
    }
    // After a call: the caller-saved cache registers again from the members.
    void reload_scratch_cache() {
        for (int n = 0; n < 15; ++n)
            if (cache_[n] && cache_[n] != &ebp && cache_[n] != &r14d)
                c_.mov(*cache_[n], reg(n));
    }
    void pick_cache(std::size_t k);
    void set_nz(const Reg32& v) {
        c_.mov(member32(l_.nf), v);
        c_.mov(member32(l_.zf), v);
    }
    // add_c: eax = a, edx = b; cin 0, 1 or 2 (the carry flag). Leaves the result in ecx.
    void add_c(int cin, bool setf, int rd);
    // edx <- shift of edx by an immediate; with `carry`, r9d gets the carry out and the
    // return says whether there is one (false: the carry stays as it is).
    bool shift_imm(unsigned type, unsigned n, bool carry);
    void cond(unsigned cond);  // al <- condition passed
    void jump_if(unsigned cond, Label& to);
    bool jump_if_held(unsigned cond, Label& to);
    void op(const Op& o, std::size_t j);
    // Where a conditional branch at op j to `target` goes when taken: its chain, emitted after
    // the body; in the checked round the watched arrival (the branch back) or the exit
    // before it (a branch out of the loop, taken by the interpreter).
    Label& taken(std::size_t j, Addr target) {
        if (checking_) return polled_ && j == back_ ? *back_taken_ : exit_at(j);
        return chains_.emplace_back(Chain{Label(), j, target}).label;
    }
    // The exit before op j (the interpreter goes on from there).
    Label& exit_at(std::size_t j);
    // The same where the run's bound is reached before op j: SysTick's wrap is taken there
    // (Cache::bound_reached) and the code goes on into the handler's translation.
    Label& wrap_at(std::size_t j);
    // On to wrap_at(j) when the run's bound is reached after the ops before j.
    void check_bound(std::size_t j);
    // The translated ops 0..k-1 again with the interpreter's bound check after each, for a
    // run the bound falls in (entered when the longest path does not end before it, and a
    // watched poll loop's round the bound falls in): the run stops at the very op where the
    // interpreter stops, and the wrap is taken there. A branch taken in it, and the block's
    // last op, are the interpreter's (but a watched loop's branch back, its arrival).
    void checked_body(std::size_t k);
    // Address in eax; loads into edx (sign or zero extended) or stores edx; exits at j
    // when the access is not a plain one.
    // `tail` emits what the op does after the access (its register writes); the code goes on
    // after the op (after_op_) on every path.
    void access(unsigned size, bool load, bool sign, std::size_t j, const std::function<void()>& tail);
    void exit_if_into_code(const Reg32& a, const Reg32& b, const Reg64& pages, std::int32_t last, std::size_t j);
    // The first op's saving from a load before the translation (after it has run).
    void first_saving();
    void pipelined_first(const Op& o, bool rm_too);
    // A taken direct branch at op j (or the block's end, `branch` false) on to `target`:
    // straight into the target's translation when there is one and its longest path ends
    // before the bound, else the exit before op j.
    void chain(std::size_t j, Addr target, unsigned cyc, bool branch, bool link_register);
    void multiple(const Op& o, std::size_t j);
    // The block's last op, an indirect branch (BX, BLX, LDM with the PC) at op j: the target
    // computed here; one the interpreter must take (an exception return's value, a target
    // without the Thumb bit) is the exit before it.
    void indirect(const Op& o, std::size_t j);
    // A taken indirect branch from op j, the target in [rsp + 16], `ran` cycles and `n`
    // instructions from the entry: into the target's translation when the lookup has one
    // and its longest path ends before the bound, else back to the run loop (kBranched).
    void chain_indirect(std::size_t j, std::uint32_t ran, std::size_t n);
    // Leaves the exit before op j when the value in edx is a target the interpreter must take;
    // with `returns`, an EXC_RETURN value goes there instead (exception_return).
    void check_target(std::size_t j, Label* returns = nullptr);
    // The block's last op j, an indirect branch whose target is an EXC_RETURN value: the
    // return taken by a call at the interpreter's state before the op, then on into the
    // translation of the PC returned to (or the tail-chained handler's entry) as
    // chain_indirect goes on; else the exit before op j, the return left to the interpreter.
    void exception_return(std::size_t j);
    // The usual return of a BX at op j with EXC_RETURN F9 in edx (to thread mode on the main
    // stack from the one active exception, nothing pending after it, the frame in SRAM with a
    // thread-mode IPSR and the Thumb bit), checked before anything changes and taken in
    // translated code as return_fast takes it; anything else goes to `other`.
    void short_return(std::size_t j, Label& other);
    // Into the translation at the PC in r10d when the lookup has one and its longest path
    // ends before the bound (r12 the cycles, r13 the count at its entry); else on at `back`.
    void lookup_indirect(Label& back);
    // The last single load's count and register (op index, -1 none), r13 holding the count
    // at the translation's entry + `advanced`.
    void note_last_load(int last_load, std::size_t advanced);
    // An IT block's step at op j: the instruction after it runs under its condition, or
    // costs a cycle and is skipped (skip_).
    void it_cond(std::size_t j);
    // LDRD, STRD and LDRD (literal) at op j: both words in SRAM (loads: or the flash).
    void dual(const Op& o, std::size_t j);
    // TBB or TBH at op j, the block's last: the table in SRAM or the flash, the branch
    // taken as an indirect one.
    void table_branch(const Op& o, std::size_t j);
    // Whether op j is an instruction of an IT block (after its step).
    bool in_it(std::size_t j) const { return j > 0 && ops_[j - 1].kind == IT_COND; }
    // Around a device access from op j inside an IT block: the IT state the interpreter
    // has while it runs that op (a fault stacks it); outside one the members stay clear.
    void it_state_for_call(std::size_t j, bool before);
    // Takes the next entry of the core's ring of branches, as the run loop does: its index
    // in rax (edx clobbered), for the (from << 32 | to) pair to be stored at.
    void next_branch_slot();

    Code& c_;
    const Layout& l_;
    const std::uint32_t* poll_;  // the blocks' poll-loop marks
    bool record_;
    std::uint32_t settles_;
    // The flash as it is now: any write to it drops every translation, so a literal read
    // from it here is the one the load would read (while its window stays open).
    const std::uint8_t* flash_;
    std::uint32_t flash_window_;
    Addr pc_ = 0;  // the current op's address
    struct Exit {
        Label label;
        std::size_t j = 0;
        Addr pc = 0;
        std::uint32_t cycles = 0;  // cycles run before op j (dynamic corrections are in r12)
        std::uint32_t ins = 0;     // instructions before op j (IT steps are none)
        std::uint32_t it = 0;      // ITSTATE before op j (the block is entered with it clear)
        int last_load = -1;        // the last single load before op j
        bool used = false;
        Label wrap;
        bool wrap_used = false;
    };
    // The IT blocks' instructions whose condition failed: a cycle each, then on after them.
    struct Skip {
        Label label;
        std::size_t j;
    };
    std::deque<Skip> skips_;
    std::deque<Label> ends_;  // past each op
    // The exit's state in the core's members: the cached registers written back, cycles,
    // instruction count, PC, last load (`last_load`), IT state.
    void exit_state(const Exit& x, int last_load);
    void exit_state(const Exit& x) { exit_state(x, x.last_load); }
    // The return to the run loop before op `index` with the state of exit x.
    void leave(const Exit& x, std::size_t index, int last_load);
    std::vector<Exit> exits_;
    struct Chain {
        Label label;
        std::size_t j;
        Addr target;
    };
    std::deque<Chain> chains_;  // taken conditional branches, emitted after the body
    Addr block_pc_ = 0;
    std::size_t count_ = 0;
    std::size_t body_ops_ = 0;  // the ops before the last (k)
    std::uint32_t bound_ = 0;
    Label body_;
    Label done_;             // the return to the run loop, eax the op index to go on from
    Label diverted_;         // a call faulted: the exception is entered, nothing to write back
    Label returns_;          // the block's last op returns from an exception (exception_return)
    bool returning_ = false;
    Label wrap_call_;        // the call to Cache::bound_reached, esi the exit's op index
    // A watched poll loop: its branch back at op back_, the arrival's code, the checked round.
    std::size_t back_ = 0;
    bool polled_ = false;
    Label watched_, checked_, checked_entry_;
    bool wraps_ = false;  // some exit takes the wrap
    bool checking_ = false;  // emitting the checked round
    Label* back_taken_ = nullptr;
    Label* after_op_ = nullptr;  // past the current op
    std::size_t cur_ = 0;  // the op being emitted
    int flags_at_ = -2;    // the op whose add_c left the flags in registers
    const Reg32* cache_[15] = {};
    std::uint32_t lazy_ = 0;
    const Op* ops_ = nullptr;
    std::size_t at_ = 0;
};

Label& Emitter::exit_at(std::size_t j) {
    // Inside an IT block the interpreter goes on from the instruction's step.
    if (in_it(j)) --j;
    exits_[j].used = true;
    return exits_[j].label;
}

Label& Emitter::wrap_at(std::size_t j) {
    wraps_ = true;
    exits_[j].wrap_used = true;
    return exits_[j].wrap;
}

void Emitter::exit_state(const Exit& x, int last_load) {
    sync_members();
    if (x.cycles) c_.add(c_.r12, x.cycles);
    c_.mov(c_.qword[c_.rbx + l_.cycles], c_.r12);
    if (x.ins) c_.add(c_.r13, std::int32_t(x.ins));
    c_.mov(c_.qword[c_.rbx + l_.instret], c_.r13);
    c_.mov(reg(15), x.pc);
    note_last_load(last_load, x.ins);
    if (x.it) c_.mov(member32(l_.itstate), x.it);
}

void Emitter::check_bound(std::size_t j) {
    c_.lea(c_.rdx, c_.ptr[c_.r12 + std::int32_t(exits_[j].cycles)]);
    c_.cmp(c_.rdx, c_.qword[c_.rbx + l_.stop_at]);
    c_.jae(wrap_at(j), CodeGenerator::T_NEAR);
}

void Emitter::checked_body(std::size_t k) {
    Label back_taken;
    back_taken_ = &back_taken;
    // Entered when the longest path does not end before the bound: the cache registers first.
    c_.L(checked_entry_);
    for (int n = 0; n < 15; ++n)
        if (cache_[n]) c_.mov(*cache_[n], reg(n));
    c_.L(checked_);
    checking_ = true;
    flags_at_ = -2;
    for (std::size_t j = 0; j < k; ++j) {
        pc_ = exits_[j].pc;
        cur_ = j;
        if (flags_at_ < int(j) - 1) flags_at_ = -2;
        Label after;
        after_op_ = &after;
        op(ops_[j], j);
        c_.L(after);
        check_bound(j + 1);
    }
    checking_ = false;
    // The block's last op: a watched loop's branch back, else the interpreter's.
    if (polled_ && back_ == k) c_.jmp(back_taken, CodeGenerator::T_NEAR);
    else c_.jmp(exit_at(k), CodeGenerator::T_NEAR);
    if (!polled_) return;
    // The branch back taken: the arrival while the loop is watched, else the interpreter's.
    c_.L(back_taken);
    c_.mov(c_.rdx, c_.qword[c_.rsp]);
    c_.cmp(c_.dword[c_.rdx + std::int32_t(4 * (at_ + back_))], 0);
    c_.jne(watched_, CodeGenerator::T_NEAR);
    c_.jmp(exit_at(back_), CodeGenerator::T_NEAR);
}

void Emitter::add_c(int cin, bool setf, int rd) {
    // (eax and edx come from 32-bit operations: their upper halves are clear.)
    if (!setf && cin < 2 && rd >= 0 && lazy(rd)) {
        c_.lea(*cached(rd), c_.ptr[c_.rax + c_.rdx + cin]);
        return;
    }
    if (cin == 2) {
        c_.mov(c_.r8d, member32(l_.c));
        c_.lea(c_.rcx, c_.ptr[c_.rax + c_.rdx]);
        c_.add(c_.rcx, c_.r8);
    } else {
        c_.lea(c_.rcx, c_.ptr[c_.rax + c_.rdx + cin]);
    }
    if (rd >= 0) put(rd, c_.ecx);
    if (setf) {
        set_nz(c_.ecx);
        // The carry is 0 or 1 in all its writers, so its low byte is the whole of it.
        c_.bt(c_.rcx, 32);
        c_.setc(c_.byte[c_.rbx + l_.c]);
        c_.xor_(c_.eax, c_.ecx);
        c_.xor_(c_.edx, c_.ecx);
        c_.and_(c_.eax, c_.edx);
        c_.mov(member32(l_.vf), c_.eax);
        flags_at_ = int(cur_);  // N and Z in ecx, V in eax until the next op
    }
}

bool Emitter::shift_imm(unsigned type, unsigned n, bool carry) {
    auto& e = c_.edx;
    auto& k = c_.r9d;
    if (n == 0 && type != 4) return false;
    switch (type) {
    case 0:
        if (n < 32) {
            if (carry) { c_.mov(k, e); c_.shr(k, 32 - n); c_.and_(k, 1); }
            c_.shl(e, n);
        } else {
            if (carry) { c_.mov(k, e); c_.and_(k, n == 32 ? 1 : 0); }
            c_.xor_(e, e);
        }
        return carry;
    case 1:
        if (n < 32) {
            if (carry) { c_.mov(k, e); c_.shr(k, n - 1); c_.and_(k, 1); }
            c_.shr(e, n);
        } else {
            if (carry) { c_.mov(k, e); if (n == 32) c_.shr(k, 31); else c_.xor_(k, k); }
            c_.xor_(e, e);
        }
        return carry;
    case 2:
        if (n < 32) {
            if (carry) { c_.mov(k, e); c_.shr(k, n - 1); c_.and_(k, 1); }
            c_.sar(e, n);
        } else {
            if (carry) { c_.mov(k, e); c_.shr(k, 31); }
            c_.sar(e, 31);
        }
        return carry;
    case 3:
        if (n & 31) c_.ror(e, n & 31);
        if (carry) { c_.mov(k, e); c_.shr(k, 31); }
        return carry;
    default:  // RRX
        if (carry) { c_.mov(k, e); c_.and_(k, 1); }
        c_.mov(c_.r8d, member32(l_.c));
        c_.shl(c_.r8d, 31);
        c_.shr(e, 1);
        c_.or_(e, c_.r8d);
        return carry;
    }
}

void Emitter::jump_if(unsigned cc, Label& to) {
    const auto near = CodeGenerator::T_NEAR;
    switch (cc) {
    case 0: c_.cmp(member32(l_.zf), 0); c_.je(to, near); return;   // EQ
    case 1: c_.cmp(member32(l_.zf), 0); c_.jne(to, near); return;  // NE
    case 2: c_.cmp(member32(l_.c), 0); c_.jne(to, near); return;   // CS
    case 3: c_.cmp(member32(l_.c), 0); c_.je(to, near); return;    // CC
    case 4: c_.cmp(member32(l_.nf), 0); c_.js(to, near); return;   // MI
    case 5: c_.cmp(member32(l_.nf), 0); c_.jns(to, near); return;  // PL
    case 6: c_.cmp(member32(l_.vf), 0); c_.js(to, near); return;   // VS
    case 7: c_.cmp(member32(l_.vf), 0); c_.jns(to, near); return;  // VC
    case 10: case 11:  // GE, LT: N == V, N != V
        c_.mov(c_.eax, member32(l_.nf));
        c_.xor_(c_.eax, member32(l_.vf));
        if (cc == 10) c_.jns(to, near);
        else c_.js(to, near);
        return;
    default:
        cond(cc);
        c_.test(c_.al, c_.al);
        c_.jnz(to, near);
        return;
    }
}

bool Emitter::jump_if_held(unsigned cc, Label& to) {
    // Straight after the op that set them, the flags are still in the registers it computed
    // them in (the branch then waits for no store to be read back).
    const auto near = CodeGenerator::T_NEAR;
    switch (cc) {
    case 0: c_.test(c_.ecx, c_.ecx); c_.je(to, near); return true;
    case 1: c_.test(c_.ecx, c_.ecx); c_.jne(to, near); return true;
    case 2: c_.cmp(c_.byte[c_.rbx + l_.c], 0); c_.jne(to, near); return true;
    case 3: c_.cmp(c_.byte[c_.rbx + l_.c], 0); c_.je(to, near); return true;
    case 4: c_.test(c_.ecx, c_.ecx); c_.js(to, near); return true;
    case 5: c_.test(c_.ecx, c_.ecx); c_.jns(to, near); return true;
    case 6: c_.test(c_.eax, c_.eax); c_.js(to, near); return true;
    case 7: c_.test(c_.eax, c_.eax); c_.jns(to, near); return true;
    case 10: case 11:
        c_.xor_(c_.eax, c_.ecx);
        if (cc == 10) c_.jns(to, near);
        else c_.js(to, near);
        return true;
    default:
        return false;
    }
}

void Emitter::cond(unsigned cc) {
    auto& a = c_.eax;
    switch (cc >> 1) {
    case 0: c_.cmp(member32(l_.zf), 0); c_.sete(c_.al); break;
    case 1: c_.cmp(member32(l_.c), 0); c_.setne(c_.al); break;
    case 2: c_.cmp(member32(l_.nf), 0); c_.sets(c_.al); break;
    case 3: c_.cmp(member32(l_.vf), 0); c_.sets(c_.al); break;
    case 4:  // C set and Z clear
        c_.cmp(member32(l_.c), 0);
        c_.setne(c_.al);
        c_.cmp(member32(l_.zf), 0);
        c_.setne(c_.dl);
        c_.and_(c_.al, c_.dl);
        break;
    case 5:  // N == V
        c_.mov(a, member32(l_.nf));
        c_.xor_(a, member32(l_.vf));
        c_.setns(c_.al);
        break;
    case 6:  // N == V and Z clear
        c_.mov(a, member32(l_.nf));
        c_.xor_(a, member32(l_.vf));
        c_.setns(c_.al);
        c_.cmp(member32(l_.zf), 0);
        c_.setne(c_.dl);
        c_.and_(c_.al, c_.dl);
        break;
    default: c_.mov(c_.al, 1); return;
    }
    if (cc & 1) c_.xor_(c_.al, 1);
}

// A store into decoded code goes through the interpreter, which drops what it overwrites:
// leave before op j when the page of the store's first byte (its SRAM offset in ecx) or of
// the byte `last` past it holds decoded code (with the store log on, every page is marked).
void Emitter::exit_if_into_code(const Reg32& a, const Reg32& b, const Reg64& pages, std::int32_t last, std::size_t j) {
    c_.mov(a, c_.ecx);
    c_.shr(a, 8);
    c_.lea(b, c_.ptr[c_.ecx + last]);
    c_.shr(b, 8);
    c_.mov(pages, c_.qword[c_.rsp + 8]);
    c_.movzx(a, c_.byte[pages + a.cvt64()]);
    c_.or_(a.cvt8(), c_.byte[pages + b.cvt64()]);
    if (record_) c_.test(a.cvt8(), Cpu::kCodeMark);
    c_.jnz(exit_at(j), CodeGenerator::T_NEAR);
}

void Emitter::access(unsigned size, bool load, bool sign, std::size_t j, const std::function<void()>& tail) {
    Label flash, done, device;
    if (size > 1) {
        c_.test(c_.eax, size - 1);
        c_.jnz(exit_at(j), CodeGenerator::T_NEAR);
    }
    c_.lea(c_.ecx, c_.ptr[c_.eax - std::int32_t(kSramBase)]);
    c_.cmp(c_.ecx, member32(l_.sram_window));
    if (load) {
        c_.jae(flash, CodeGenerator::T_NEAR);
    } else {
        c_.jae(device, CodeGenerator::T_NEAR);
        exit_if_into_code(c_.r8d, c_.r9d, c_.rax, 3, j);
    }
    auto move = [&](const RegExp& base) {
        if (load) {
            if (size == 4) c_.mov(c_.edx, c_.dword[base]);
            else if (size == 2) sign ? c_.movsx(c_.edx, c_.word[base]) : c_.movzx(c_.edx, c_.word[base]);
            else sign ? c_.movsx(c_.edx, c_.byte[base]) : c_.movzx(c_.edx, c_.byte[base]);
        } else {
            if (size == 4) c_.mov(c_.dword[base], c_.edx);
            else if (size == 2) c_.mov(c_.word[base], c_.dx);
            else c_.mov(c_.byte[base], c_.dl);
        }
    };
    move(c_.r15 + c_.rcx);
    if (!load && record_) {
        sync_members();  // (before esi takes the address)
        c_.lea(c_.esi, c_.ptr[c_.ecx + std::int32_t(kSramBase)]);
        note_stores(size);
    }
    if (load) {
        c_.jmp(done, CodeGenerator::T_NEAR);
        c_.L(flash);
        Label alias;
        c_.lea(c_.ecx, c_.ptr[c_.eax - std::int32_t(kFlashBase)]);
        c_.cmp(c_.ecx, member32(l_.flash_window));
        c_.jae(alias, CodeGenerator::T_NEAR);
        c_.mov(c_.r9, c_.qword[c_.rbx + l_.flash]);
        move(c_.r9 + c_.rcx);
        c_.jmp(done, CodeGenerator::T_NEAR);
        // The flash's alias at 0 reads the flash too (the interpreter has the bus do it; the
        // window is closed while watching there as well).
        c_.L(alias);
        c_.cmp(c_.eax, member32(l_.flash_window));
        c_.jae(device, CodeGenerator::T_NEAR);
        c_.mov(c_.r9, c_.qword[c_.rbx + l_.flash]);
        move(c_.r9 + c_.rax);
    }
    c_.L(done);
    tail();
    if (j == 0) first_saving();
    c_.jmp(*after_op_, CodeGenerator::T_NEAR);

    // Anything else: the core's own access, with the state the interpreter has at this op
    // (a device reads the cycle count; a fault stacks the PC and counts).
    c_.L(device);
    const Exit& x = exits_[j];
    sync_members();  // (before esi and edi take the call's arguments)
    c_.mov(c_.dword[c_.rsp + 16], c_.r10d);
    c_.mov(c_.esi, c_.eax);
    c_.lea(c_.rcx, c_.ptr[c_.r12 + std::int32_t(x.cycles)]);
    c_.mov(c_.qword[c_.rbx + l_.cycles], c_.rcx);
    c_.lea(c_.rcx, c_.ptr[c_.r13 + std::int32_t(x.ins)]);
    c_.mov(c_.qword[c_.rbx + l_.instret], c_.rcx);
    c_.mov(reg(15), pc_ + 4);
    note_last_load(x.last_load, 0);
    it_state_for_call(j, true);
    c_.mov(c_.rdi, c_.rbx);
    if (load) {
        c_.mov(c_.edx, size);
        c_.mov(c_.rax, reinterpret_cast<std::uintptr_t>(&Cache::device_load));
        c_.call(c_.rax);
        c_.bt(c_.rax, 32);
        c_.jc(diverted_, CodeGenerator::T_NEAR);
        c_.mov(c_.edx, c_.eax);
        if (sign && size == 1) c_.movsx(c_.edx, c_.dl);
        if (sign && size == 2) c_.movsx(c_.edx, c_.dx);
    } else {
        c_.mov(c_.ecx, size);
        c_.mov(c_.rax, reinterpret_cast<std::uintptr_t>(&Cache::device_store));
        c_.call(c_.rax);
        c_.test(c_.al, c_.al);
        c_.jz(diverted_, CodeGenerator::T_NEAR);
    }
    c_.mov(c_.r10d, c_.dword[c_.rsp + 16]);
    it_state_for_call(j, false);
    reload_scratch_cache();
    tail();
    if (j == 0) first_saving();
    // The access may have moved the run's bound (an event posted, an interrupt pended, code
    // written): the rest goes on only while its longest path still ends before it.
    c_.lea(c_.rcx, c_.ptr[c_.r12 + std::int32_t(bound_)]);
    c_.cmp(c_.rcx, c_.qword[c_.rbx + l_.stop_at]);
    c_.jae(exit_at(j + 1), CodeGenerator::T_NEAR);
    c_.jmp(*after_op_, CodeGenerator::T_NEAR);
}

void Emitter::first_saving() {
    // The first op's saving depends on what ran before; it counts once the op has run
    // (an exit before it leaves the count as it was).
    const Op& first = ops_[0];
    if ((first.kind >= LDR_I && first.kind <= STRH_I) || (first.kind >= LDR_L && first.kind <= LDRSH_L))
        pipelined_first(first, false);
    else if (first.kind >= LDR_R && first.kind <= STRH_R)
        pipelined_first(first, true);
}

void Emitter::pipelined_first(const Op& o, bool rm_too) {
    // A load or store straight after a single load (before this translation) whose result
    // does not form its address saves a cycle.
    Label no;
    c_.lea(c_.rax, c_.ptr[c_.r13 - 1]);
    c_.cmp(c_.qword[c_.rbx + l_.last_ldr_at], c_.rax);
    c_.jne(no);
    if (o.kind < LDR_L) {
        c_.cmp(c_.byte[c_.rbx + l_.last_ldr_rd], o.rn);
        c_.je(no);
        if (rm_too) {
            c_.cmp(c_.byte[c_.rbx + l_.last_ldr_rd], o.rm);
            c_.je(no);
        }
    }
    c_.sub(c_.r12, 1);
    c_.L(no);
}

void Emitter::op(const Op& o, std::size_t j) {
    auto& a = c_.eax;
    auto& d = c_.edx;
    const bool s = o.setflags != 0;
    const unsigned ic = o.imm_carry;
    switch (o.kind) {
    case AND_I: case TST_I: case EOR_I: case TEQ_I: case ORR_I: case ORN_I: case BIC_I: case MOV_I: case MVN_I: {
        std::uint32_t imm = o.imm;
        const Reg32& a = o.kind == TST_I || o.kind == TEQ_I ? c_.eax : work(o.rd);
        if (o.kind == MOV_I) c_.mov(a, imm);
        else if (o.kind == MVN_I) c_.mov(a, ~imm);
        else {
            get(a, o.rn);
            if (o.kind == AND_I || o.kind == TST_I) c_.and_(a, imm);
            else if (o.kind == EOR_I || o.kind == TEQ_I) c_.xor_(a, imm);
            else if (o.kind == ORR_I) c_.or_(a, imm);
            else if (o.kind == ORN_I) c_.or_(a, ~imm);
            else c_.and_(a, ~imm);
        }
        if (o.kind != TST_I && o.kind != TEQ_I) put(o.rd, a);
        if (s) {
            set_nz(a);
            if (ic) c_.mov(member32(l_.c), ic - 1);
        }
        return;
    }
    case ADD_I: case ADC_I: case SUB_I: case SBC_I: case CMP_I: case CMN_I: {
        get(a, o.rn);
        const bool neg = o.kind == SUB_I || o.kind == SBC_I || o.kind == CMP_I;
        c_.mov(d, neg ? ~o.imm : o.imm);
        const int cin = (o.kind == ADC_I || o.kind == SBC_I) ? 2 : (o.kind == SUB_I || o.kind == CMP_I) ? 1 : 0;
        const bool cmp = o.kind == CMP_I || o.kind == CMN_I;
        add_c(cin, s || cmp, cmp ? -1 : o.rd);
        return;
    }
    case RSB_I:
        get(a, o.rn);
        c_.not_(a);
        c_.mov(d, o.imm);
        add_c(1, s, o.rd);
        return;
    case ADR:
        put(o.rd, ((pc_ + 4) & ~3u) + o.imm);
        return;
    case AND_R: case TST_R: case EOR_R: case TEQ_R: case ORR_R: case ORN_R: case BIC_R: case MOV_R: case MVN_R: {
        const Reg32& a = o.kind == TST_R || o.kind == TEQ_R ? c_.eax : work(o.rd);
        get(d, o.rm);
        const bool carry = shift_imm(o.sh_t, o.sh_n, s);
        if (o.kind == MOV_R) c_.mov(a, d);
        else if (o.kind == MVN_R) { c_.mov(a, d); c_.not_(a); }
        else {
            get(a, o.rn);
            if (o.kind == AND_R || o.kind == TST_R) c_.and_(a, d);
            else if (o.kind == EOR_R || o.kind == TEQ_R) c_.xor_(a, d);
            else if (o.kind == ORR_R) c_.or_(a, d);
            else if (o.kind == ORN_R) { c_.not_(d); c_.or_(a, d); }
            else { c_.not_(d); c_.and_(a, d); }
        }
        if (o.kind != TST_R && o.kind != TEQ_R) put(o.rd, a);
        if (s) {
            set_nz(a);
            if (carry) c_.mov(member32(l_.c), c_.r9d);
        }
        return;
    }
    case ADD_R: case ADC_R: case SUB_R: case SBC_R: case RSB_R: case CMP_R: case CMN_R: {
        get(d, o.rm);
        shift_imm(o.sh_t, o.sh_n, false);
        get(a, o.rn);
        if (o.kind == RSB_R) c_.not_(a);
        if (o.kind == SUB_R || o.kind == SBC_R || o.kind == CMP_R) c_.not_(d);
        const int cin = (o.kind == ADC_R || o.kind == SBC_R) ? 2 : (o.kind == SUB_R || o.kind == CMP_R || o.kind == RSB_R) ? 1 : 0;
        const bool cmp = o.kind == CMP_R || o.kind == CMN_R;
        add_c(cin, s || cmp, cmp ? -1 : o.rd);
        return;
    }
    case LSL_RR: case LSR_RR: case ASR_RR: case ROR_RR:
        sync_members();  // (the scratch cache comes back from the members after the call)
        get(c_.eax, o.rn);
        get(c_.edx, o.rm);
        c_.mov(c_.edi, c_.eax);
        c_.mov(c_.esi, unsigned(o.kind - LSL_RR));
        c_.mov(c_.ecx, member32(l_.c));
        c_.mov(c_.rax, reinterpret_cast<std::uintptr_t>(&shift_by_register));
        c_.call(c_.rax);
        reload_scratch_cache();
        put(o.rd, c_.eax);
        if (s) {
            set_nz(c_.eax);
            c_.shr(c_.rax, 32);
            c_.mov(member32(l_.c), c_.eax);
        }
        return;
    case MUL: case MLA: case MLS: {
        const Reg32& a = o.rd != o.rm && o.rd != o.rd2 ? work(o.rd) : c_.eax;
        get(a, o.rn);
        get(d, o.rm);
        c_.imul(a, d);
        if (o.kind == MLA) {
            get(d, o.rd2);
            c_.add(a, d);
        } else if (o.kind == MLS) {
            get(d, o.rd2);
            c_.sub(d, a);
            c_.mov(a, d);
        }
        put(o.rd, a);
        if (o.kind == MUL && s) set_nz(a);
        return;
    }
    case CLZ:
        get(a, o.rm);
        c_.mov(d, 63);
        c_.bsr(a, a);
        c_.cmovz(a, d);
        c_.xor_(a, 31);
        put(o.rd, a);
        return;
    case REV:
        get(a, o.rm);
        c_.bswap(a);
        put(o.rd, a);
        return;
    case REV16:
        get(a, o.rm);
        c_.bswap(a);
        c_.ror(a, 16);
        put(o.rd, a);
        return;
    case REVSH:
        get(a, o.rm);
        c_.xchg(c_.al, c_.ah);
        c_.movsx(a, c_.ax);
        put(o.rd, a);
        return;
    case SXTB: case SXTH: case UXTB: case UXTH:
        get(a, o.rm);
        if (o.sh_n & 31) c_.ror(a, o.sh_n & 31);
        if (o.kind == SXTB) c_.movsx(a, c_.al);
        else if (o.kind == SXTH) c_.movsx(a, c_.ax);
        else if (o.kind == UXTB) c_.movzx(a, c_.al);
        else c_.movzx(a, c_.ax);
        put(o.rd, a);
        return;
    case BFI: case BFC: {
        const unsigned lsb = o.sh_n, w = o.imm - lsb + 1;
        const std::uint32_t mask = (w >= 32 ? ~0u : ((1u << w) - 1)) << lsb;
        get(a, o.rd);
        c_.and_(a, ~mask);
        if (o.kind == BFI) {
            get(d, o.rn);
            if (lsb) c_.shl(d, lsb);
            c_.and_(d, mask);
            c_.or_(a, d);
        }
        put(o.rd, a);
        return;
    }
    case UBFX: case SBFX: {
        const unsigned lsb = o.sh_n, w = o.imm;
        const Reg32& a = work(o.rd);
        get(a, o.rn);
        if (w >= 32) {
            if (lsb) c_.shr(a, lsb);
        } else if (o.kind == UBFX) {
            if (lsb) c_.shr(a, lsb);
            c_.and_(a, (1u << w) - 1);
        } else {
            // Move the field to the top, then back down with its sign.
            c_.shl(a, 32 - lsb - w);
            c_.sar(a, 32 - w);
        }
        put(o.rd, a);
        return;
    }
    case MOVT: {
        const Reg32& a = work(o.rd);
        get(a, o.rd);
        c_.and_(a, 0xFFFF);
        c_.or_(a, o.imm << 16);
        put(o.rd, a);
        return;
    }
    case LDR_I: case LDRB_I: case LDRH_I: case LDRSB_I: case LDRSH_I:
    case STR_I: case STRB_I: case STRH_I: {
        static constexpr unsigned kSize[] = {4, 1, 2, 1, 2, 4, 1, 2};
        const unsigned k = unsigned(o.kind - LDR_I), size = kSize[k];
        const bool load = k < 5, sign = k == 3 || k == 4;
        get(c_.r10d, o.rn);
        if (o.addressing & 4) c_.lea(a, c_.ptr[c_.r10d + std::int32_t(o.imm)]);
        else c_.mov(a, c_.r10d);
        if (!load) get(d, o.rd);
        access(size, load, sign, j, [&] {
            if (o.addressing & 1) {
                c_.lea(c_.ecx, c_.ptr[c_.r10d + std::int32_t(o.imm)]);
                put(o.rn, c_.ecx);
            }
            if (load) put(o.rd, d);
        });
        return;
    }
    case LDR_R: case LDRB_R: case LDRH_R: case LDRSB_R: case LDRSH_R:
    case STR_R: case STRB_R: case STRH_R: {
        static constexpr unsigned kSize[] = {4, 1, 2, 1, 2, 4, 1, 2};
        const unsigned k = unsigned(o.kind - LDR_R), size = kSize[k];
        const bool load = k < 5, sign = k == 3 || k == 4;
        get(a, o.rm);
        if (o.sh_n) c_.shl(a, o.sh_n);
        get(d, o.rn);
        c_.add(a, d);
        if (!load) get(d, o.rd);
        access(size, load, sign, j, [&] {
            if (load) put(o.rd, d);
        });
        return;
    }
    case LDR_L: case LDRB_L: case LDRH_L: case LDRSB_L: case LDRSH_L: {
        static constexpr unsigned kSize[] = {4, 1, 2, 1, 2};
        const unsigned k = unsigned(o.kind - LDR_L), size = kSize[k];
        const Addr at = ((pc_ + 4) & ~3u) + o.imm;
        const Addr off = at - kFlashBase < kFlashSize ? at - kFlashBase : at;
        if (off < kFlashSize && off < flash_window_ && !(at & (size - 1))) {
            // A literal in the flash is a constant while the window is open (it closes for
            // watchpoints: then the load goes the way of any other).
            std::uint32_t v = 0;
            std::memcpy(&v, flash_ + off, size);
            if (k == 3) v = std::uint32_t(std::int32_t(std::int8_t(v)));
            if (k == 4) v = std::uint32_t(std::int32_t(std::int16_t(v)));
            Label watched;
            c_.cmp(member32(l_.flash_window), off);
            c_.jbe(watched, CodeGenerator::T_NEAR);
            put(o.rd, v);
            if (j == 0) first_saving();
            c_.jmp(*after_op_, CodeGenerator::T_NEAR);
            c_.L(watched);
        }
        c_.mov(a, at);
        access(size, true, k >= 3, j, [&] { put(o.rd, d); });
        return;
    }
    case BCC: {
        Label& to = taken(j, pc_ + 4 + o.imm);
        if (flags_at_ == int(j) - 1 && jump_if_held(o.cond, to)) return;
        jump_if(o.cond, to);
        return;
    }
    case CBZ: case CBNZ: {
        Label& to = taken(j, pc_ + 4 + o.imm);
        if (const Reg32* h = cached(o.rn)) c_.test(*h, *h);
        else c_.cmp(reg(o.rn), 0);
        if (o.kind == CBZ) c_.je(to, CodeGenerator::T_NEAR);
        else c_.jne(to, CodeGenerator::T_NEAR);
        return;
    }
    case LDM: case LDMDB: case STM: case STMDB:
        multiple(o, j);
        return;
    case LDRD_I: case STRD_I: case LDRD_L:
        dual(o, j);
        return;
    default:  // NOP, the hints that do nothing here, IT (its state is known at each op)
        return;
    }
}

void Emitter::pick_cache(std::size_t k) {
    // The guest registers the block names most, in the host registers the code leaves free
    // (rbp and r14 kept across calls, the others loaded again after one).
    static const Reg32* const kHosts[] = {&ebp, &r14d, &r11d, &esi, &edi};
    int uses[15] = {};
    for (std::size_t j = 0; j < k; ++j) {
        const Op& o = ops_[j];
        if (o.kind == IT || o.kind == IT_COND || o.kind == IT_DONE) continue;
        for (int n : {int(o.rd), int(o.rn), int(o.rm)})
            if (n < 15) ++uses[n];
    }
    std::fill(std::begin(cache_), std::end(cache_), nullptr);
    for (const Reg32* h : kHosts) {
        int best = -1;
        for (int n = 0; n < 15; ++n)
            if (!cache_[n] && uses[n] >= 2 && (best < 0 || uses[n] > uses[best])) best = n;
        if (best < 0) break;
        cache_[best] = h;
    }
    // (An op's register writes beyond these go through, so the mask need only be likely.)
    std::uint32_t written = 1u << 14;  // BL, BLX
    for (std::size_t j = 0; j < k; ++j) written |= registers_written(ops_[j]);
    lazy_ = 0;
    for (int n = 0; n < 15; ++n)
        if (cache_[n] && ((written >> n) & 1)) lazy_ |= 1u << n;
}

void Emitter::multiple(const Op& o, std::size_t j) {
    const std::uint32_t list = o.imm;
    const unsigned n = unsigned(__builtin_popcount(list));
    const bool load = o.kind == LDM || o.kind == LDMDB, up = o.kind == LDM || o.kind == STM;
    get(c_.r10d, o.rn);
    if (up) c_.mov(c_.eax, c_.r10d);
    else c_.lea(c_.eax, c_.ptr[c_.r10d - std::int32_t(4 * n)]);
    c_.test(c_.eax, 3);
    c_.jnz(exit_at(j), CodeGenerator::T_NEAR);
    // All the words in SRAM (the others go through the interpreter).
    c_.lea(c_.ecx, c_.ptr[c_.eax - std::int32_t(kSramBase)]);
    c_.cmp(c_.ecx, member32(l_.sram_window));
    c_.jae(exit_at(j), CodeGenerator::T_NEAR);
    c_.lea(c_.r8d, c_.ptr[c_.ecx + 4 * (n - 1)]);
    c_.cmp(c_.r8d, member32(l_.sram_window));
    c_.jae(exit_at(j), CodeGenerator::T_NEAR);
    if (!load) {
        exit_if_into_code(c_.r9d, c_.r8d, c_.rdx, std::int32_t(4 * (n - 1) + 3), j);  // at most 64 bytes apart
    }
    if (load && (list & 0x8000)) {
        // The PC's word (the last) first: nothing is written before it is known to be taken here.
        c_.mov(c_.edx, c_.dword[c_.r15 + c_.rcx + 4 * (n - 1)]);
        check_target(j, &returns_);
        c_.mov(c_.dword[c_.rsp + 16], c_.edx);
    }
    int m = 0;
    for (std::uint32_t bits = list & (load ? 0x7FFF : 0xFFFF); bits; bits &= bits - 1, ++m) {
        const int i = __builtin_ctz(bits);
        if (load) {
            c_.mov(c_.edx, c_.dword[c_.r15 + c_.rcx + 4 * m]);
            put(i, c_.edx);
        } else {
            get(c_.edx, i);
            c_.mov(c_.dword[c_.r15 + c_.rcx + 4 * m], c_.edx);
        }
    }
    if (!load && record_) {
        sync_members();  // (before esi takes the address)
        c_.mov(c_.esi, c_.eax);
        note_stores(4 * n);
        if (!up) c_.lea(c_.eax, c_.ptr[c_.r10d - std::int32_t(4 * n)]);
    }
    if (o.writeback && !(load && ((list >> o.rn) & 1))) {
        if (up) c_.lea(c_.eax, c_.ptr[c_.r10d + std::int32_t(4 * n)]);
        put(o.rn, c_.eax);
    }
}

void Emitter::it_cond(std::size_t j) {
    const unsigned cc = exits_[j].it >> 4;
    if (cc >= 14) return;  // runs whatever the flags (as the interpreter has 1111 too)
    Skip& sk = skips_.emplace_back(Skip{Label(), j + 1});
    if (flags_at_ == int(j) - 1 && jump_if_held(cc ^ 1, sk.label)) return;
    jump_if(cc ^ 1, sk.label);
}

void Emitter::it_state_for_call(std::size_t j, bool before) {
    if (!in_it(j)) return;
    c_.mov(member32(l_.cur_it), before ? exits_[j - 1].it : 0);
    c_.mov(member32(l_.itstate), before ? exits_[j].it : 0);
}

void Emitter::dual(const Op& o, std::size_t j) {
    const bool load = o.kind != STRD_I, write_back = o.kind != LDRD_L && (o.addressing & 1);
    if (o.kind == LDRD_L) {
        c_.mov(c_.eax, ((pc_ + 4) & ~3u) + o.imm);
    } else {
        get(c_.r10d, o.rn);
        if (o.addressing & 4) c_.lea(c_.eax, c_.ptr[c_.r10d + std::int32_t(o.imm)]);
        else c_.mov(c_.eax, c_.r10d);
    }
    // Word-aligned (else a fault), both words in SRAM or, for a load, in the flash; the
    // rest (devices, the flash's alias, watched memory) goes through the interpreter.
    c_.test(c_.eax, 3);
    c_.jnz(exit_at(j), CodeGenerator::T_NEAR);
    Label flash, done;
    c_.lea(c_.ecx, c_.ptr[c_.eax - std::int32_t(kSramBase)]);
    c_.cmp(c_.ecx, member32(l_.sram_window));
    if (load) c_.jae(flash, CodeGenerator::T_NEAR);
    else c_.jae(exit_at(j), CodeGenerator::T_NEAR);
    c_.lea(c_.r8d, c_.ptr[c_.ecx + 4]);
    c_.cmp(c_.r8d, member32(l_.sram_window));
    c_.jae(exit_at(j), CodeGenerator::T_NEAR);
    if (load) {
        c_.mov(c_.edx, c_.dword[c_.r15 + c_.rcx]);
        c_.mov(c_.r9d, c_.dword[c_.r15 + c_.rcx + 4]);
        c_.jmp(done, CodeGenerator::T_NEAR);
        c_.L(flash);
        c_.lea(c_.ecx, c_.ptr[c_.eax - std::int32_t(kFlashBase)]);
        c_.cmp(c_.ecx, member32(l_.flash_window));
        c_.jae(exit_at(j), CodeGenerator::T_NEAR);
        c_.lea(c_.r8d, c_.ptr[c_.ecx + 4]);
        c_.cmp(c_.r8d, member32(l_.flash_window));
        c_.jae(exit_at(j), CodeGenerator::T_NEAR);
        c_.mov(c_.r8, c_.qword[c_.rbx + l_.flash]);
        c_.mov(c_.edx, c_.dword[c_.r8 + c_.rcx]);
        c_.mov(c_.r9d, c_.dword[c_.r8 + c_.rcx + 4]);
        c_.L(done);
    } else {
        exit_if_into_code(c_.r9d, c_.r8d, c_.rdx, 7, j);
        get(c_.edx, o.rd);
        c_.mov(c_.dword[c_.r15 + c_.rcx], c_.edx);
        get(c_.edx, o.rd2);
        c_.mov(c_.dword[c_.r15 + c_.rcx + 4], c_.edx);
        if (record_) {
            sync_members();  // (before esi takes the address)
            c_.lea(c_.esi, c_.ptr[c_.ecx + std::int32_t(kSramBase)]);
            note_stores(8);
        }
    }
    // As the interpreter has it: the base written back first, then the loaded words.
    if (write_back) {
        c_.lea(c_.ecx, c_.ptr[c_.r10d + std::int32_t(o.imm)]);
        put(o.rn, c_.ecx);
    }
    if (load) {
        put(o.rd, c_.edx);
        put(o.rd2, c_.r9d);
    }
}

void Emitter::table_branch(const Op& o, std::size_t j) {
    const bool half = o.kind == TBH;
    get(c_.eax, o.rn);
    get(c_.edx, o.rm);
    if (half) {
        c_.lea(c_.eax, c_.ptr[c_.eax + c_.edx * 2]);
        c_.test(c_.eax, 1);
        c_.jnz(exit_at(j), CodeGenerator::T_NEAR);
    } else {
        c_.add(c_.eax, c_.edx);
    }
    // The table in SRAM or the flash (anywhere else: the interpreter).
    Label flash, got;
    auto entry = [&](const RegExp& at) {
        if (half) c_.movzx(c_.edx, c_.word[at]);
        else c_.movzx(c_.edx, c_.byte[at]);
    };
    c_.lea(c_.ecx, c_.ptr[c_.eax - std::int32_t(kSramBase)]);
    c_.cmp(c_.ecx, member32(l_.sram_window));
    c_.jae(flash, CodeGenerator::T_NEAR);
    entry(c_.r15 + c_.rcx);
    c_.jmp(got, CodeGenerator::T_NEAR);
    c_.L(flash);
    c_.lea(c_.ecx, c_.ptr[c_.eax - std::int32_t(kFlashBase)]);
    c_.cmp(c_.ecx, member32(l_.flash_window));
    c_.jae(exit_at(j), CodeGenerator::T_NEAR);
    c_.mov(c_.r9, c_.qword[c_.rbx + l_.flash]);
    entry(c_.r9 + c_.rcx);
    c_.L(got);
    c_.lea(c_.edx, c_.ptr[c_.edx + c_.edx + std::int32_t(pc_ + 4)]);
    c_.mov(c_.dword[c_.rsp + 16], c_.edx);
    chain_indirect(j, exits_[j].cycles + o.cyc, exits_[j].ins + 1);
}

void Emitter::leave(const Exit& x, std::size_t index, int last_load) {
    exit_state(x, last_load);
    c_.mov(c_.eax, std::uint32_t(at_ + index));
    c_.jmp(done_, CodeGenerator::T_NEAR);
}

void Emitter::note_last_load(int last_load, std::size_t advanced) {
    if (last_load < 0) return;
    c_.lea(c_.rax, c_.ptr[c_.r13 + (std::int32_t(exits_[std::size_t(last_load)].ins) - std::int32_t(advanced))]);
    c_.mov(c_.qword[c_.rbx + l_.last_ldr_at], c_.rax);
    c_.mov(c_.byte[c_.rbx + l_.last_ldr_rd], ops_[last_load].rd);
}

void Emitter::chain(std::size_t j, Addr target, unsigned cyc, bool branch, bool link_register) {
    const Exit& x = exits_[j];
    Label& fallback = exit_at(j);
    const std::uint32_t ran = x.cycles + cyc;
    // The target's translation: this one itself, one made before (translations are only
    // ever dropped all together, so it stays), or the slot that will hold one.
    const bool self = target == block_pc_;
    const Slot* slot = c_.link(target);
    const bool known = self || slot->body;
    if (!known) {
        c_.mov(c_.rax, reinterpret_cast<std::uintptr_t>(slot));
        c_.mov(c_.rcx, c_.qword[c_.rax]);
        c_.test(c_.rcx, c_.rcx);
        c_.jz(fallback, CodeGenerator::T_NEAR);
    }
    Label& watched = watched_;
    const bool may_poll = branch && self && poll_[at_ + j] && !polled_;
    if (may_poll) {
        polled_ = true;
        back_ = j;
        // A branch back to the block's start that may close a poll loop: while the loop is
        // watched, each arrival is the run loop's (below). (A mark once clear stays clear.)
        c_.mov(c_.rdx, c_.qword[c_.rsp]);
        c_.cmp(c_.dword[c_.rdx + std::int32_t(4 * (at_ + j))], 0);
        c_.jne(watched, CodeGenerator::T_NEAR);
    }
    if (known) {
        const std::uint64_t bound = ran + (self ? bound_ : slot->bound);
        c_.lea(c_.rdx, c_.ptr[c_.r12 + std::int32_t(bound)]);
    } else {
        c_.mov(c_.rdx, c_.qword[c_.rax + 8]);
        c_.lea(c_.rdx, c_.ptr[c_.r12 + c_.rdx + std::int32_t(ran)]);
    }
    c_.cmp(c_.rdx, c_.qword[c_.rbx + l_.stop_at]);
    c_.jae(fallback, CodeGenerator::T_NEAR);
    if (ran) c_.add(c_.r12, std::int32_t(ran));
    const std::size_t n = x.ins + (branch ? 1 : 0);
    if (n) c_.add(c_.r13, std::int32_t(n));
    if (link_register) put(14, (x.pc + ops_[j].len) | 1);
    if (branch) {
        next_branch_slot();
        c_.mov(c_.rdx, (std::uint64_t(x.pc) << 32) | target);
        c_.mov(c_.qword[c_.rbx + c_.rax * 8 + l_.branch_pairs], c_.rdx);
    }
    note_last_load(x.last_load, n);
    if (!self) sync_members();  // (the loop back keeps its registers where they are)
    if (self) c_.jmp(body_, CodeGenerator::T_NEAR);
    else if (known) c_.jmp(slot->body, CodeGenerator::T_NEAR);
    else c_.jmp(c_.rcx);
    if (!may_poll) return;

    // A watched loop's arrival, as the run loop has it after a taken branch: the branch
    // counted, then (below the bound) the round noted or the rounds up to the bound counted
    // at once. Round again while the longest way through still ends before the bound; else
    // out at the block's start (exit 0) with the branch done.
    c_.L(watched);
    c_.add(c_.r12, std::int32_t(ran));
    c_.add(c_.r13, std::int32_t(n));
    next_branch_slot();
    c_.mov(c_.rdx, (std::uint64_t(x.pc) << 32) | target);
    c_.mov(c_.qword[c_.rbx + c_.rax * 8 + l_.branch_pairs], c_.rdx);
    note_last_load(x.last_load, n);
    c_.cmp(c_.r12, c_.qword[c_.rbx + l_.stop_at]);
    c_.jae(wrap_at(0), CodeGenerator::T_NEAR);
    const std::uint32_t mark = poll_[at_ + j];
    Label noted, round;
    if (mark & settles_) {
        // A loop that settles (a mark that stays as it is): an arrival after anything but
        // one whole round (the first after an interrupt) is only noted, as poll_round does.
        c_.mov(c_.rax, std::uint64_t(at_ + j + 1));
        c_.cmp(c_.qword[c_.rbx + l_.loop_at], c_.rax);
        c_.jne(noted, CodeGenerator::T_NEAR);
        c_.mov(c_.rdx, c_.r13);
        c_.sub(c_.rdx, c_.qword[c_.rbx + l_.loop_ins]);
        c_.cmp(c_.rdx, std::int32_t(mark & 0xFF));
        c_.je(round, CodeGenerator::T_NEAR);
        c_.L(noted);
        c_.mov(c_.qword[c_.rbx + l_.loop_at], c_.rax);
        c_.mov(c_.qword[c_.rbx + l_.loop_ins], c_.r13);
        c_.mov(c_.qword[c_.rbx + l_.loop_cycles], c_.r12);
        c_.lea(c_.rdx, c_.ptr[c_.r12 + std::int32_t(bound_)]);
        c_.cmp(c_.rdx, c_.qword[c_.rbx + l_.stop_at]);
        c_.jae(checked_, CodeGenerator::T_NEAR);
        c_.jmp(body_, CodeGenerator::T_NEAR);
    }
    c_.L(round);
    const std::size_t k = mark & 0xFF, only = mark >> 24;
    const Op* load = (mark & settles_) && only && only <= k ? &ops_[j + 1 - k + only - 1] : nullptr;
    const bool offset = load && load->kind >= LDR_I && load->kind <= LDRSH_I;
    const bool indexed = load && load->kind >= LDR_R && load->kind <= LDRSH_R;
    Label counted;
    if (offset || indexed) {
        // A whole round of a loop that settles, reading memory through its one load: the
        // rounds up to the bound counted here, as poll_round counts them.
        Label note, in_memory, kept;
        c_.mov(c_.r8, c_.r12);
        c_.sub(c_.r8, c_.qword[c_.rbx + l_.loop_cycles]);  // the round's cycles
        c_.jz(note, CodeGenerator::T_NEAR);
        if (offset) {
            get(c_.ecx, load->rn);
            if ((load->addressing & 4) && load->imm) c_.add(c_.ecx, std::int32_t(load->imm));
        } else {
            get(c_.ecx, load->rm);
            if (load->sh_n) c_.shl(c_.ecx, load->sh_n);
            get(c_.edx, load->rn);
            c_.add(c_.ecx, c_.edx);
        }
        c_.lea(c_.edx, c_.ptr[c_.ecx - std::int32_t(kSramBase)]);
        c_.cmp(c_.edx, kSramSize - 4);
        c_.jbe(in_memory, CodeGenerator::T_NEAR);
        c_.lea(c_.edx, c_.ptr[c_.ecx - std::int32_t(kFlashBase)]);
        c_.cmp(c_.edx, kFlashSize - 4);
        c_.ja(note, CodeGenerator::T_NEAR);
        c_.L(in_memory);
        c_.mov(c_.rax, c_.qword[c_.rbx + l_.stop_at]);
        c_.sub(c_.rax, c_.r12);
        c_.xor_(c_.edx, c_.edx);
        c_.div(c_.r8);  // whole rounds up to the bound
        c_.mov(c_.r9, c_.rax);
        c_.imul(c_.r9, c_.r8);                    // their cycles
        c_.imul(c_.r10, c_.rax, std::int32_t(k));  // their instructions
        c_.mov(c_.rcx, c_.qword[c_.rbx + l_.last_ldr_at]);
        c_.cmp(c_.rcx, c_.qword[c_.rbx + l_.loop_ins]);
        c_.jb(kept, CodeGenerator::T_NEAR);
        c_.cmp(c_.rcx, c_.r13);
        c_.jae(kept, CodeGenerator::T_NEAR);
        c_.add(c_.rcx, c_.r10);
        c_.mov(c_.qword[c_.rbx + l_.last_ldr_at], c_.rcx);
        c_.L(kept);
        c_.add(c_.r12, c_.r9);
        c_.add(c_.r13, c_.r10);
        c_.L(note);
        c_.mov(c_.rax, std::uint64_t(at_ + j + 1));
        c_.mov(c_.qword[c_.rbx + l_.loop_at], c_.rax);
        c_.mov(c_.qword[c_.rbx + l_.loop_ins], c_.r13);
        c_.mov(c_.qword[c_.rbx + l_.loop_cycles], c_.r12);
        c_.jmp(counted, CodeGenerator::T_NEAR);
    }
    c_.mov(c_.qword[c_.rbx + l_.cycles], c_.r12);
    c_.mov(c_.qword[c_.rbx + l_.instret], c_.r13);
    c_.mov(reg(15), target);
    sync_members();
    c_.mov(c_.rdi, c_.rbx);
    c_.mov(c_.rsi, std::uint64_t(at_ + j));
    c_.mov(c_.rax, reinterpret_cast<std::uintptr_t>(&Cache::poll_arrival));
    c_.call(c_.rax);
    c_.mov(c_.r12, c_.qword[c_.rbx + l_.cycles]);
    c_.mov(c_.r13, c_.qword[c_.rbx + l_.instret]);
    reload_scratch_cache();
    c_.L(counted);
    // The rounds counted may end on the bound; else a round the bound falls in is the checked one.
    c_.cmp(c_.r12, c_.qword[c_.rbx + l_.stop_at]);
    c_.jae(wrap_at(0), CodeGenerator::T_NEAR);
    c_.lea(c_.rdx, c_.ptr[c_.r12 + std::int32_t(bound_)]);
    c_.cmp(c_.rdx, c_.qword[c_.rbx + l_.stop_at]);
    c_.jae(checked_, CodeGenerator::T_NEAR);
    c_.jmp(body_, CodeGenerator::T_NEAR);
}

void Emitter::check_target(std::size_t j, Label* returns) {
    // EXC_RETURN values (the call takes them in handler mode; in thread mode they are plain
    // branches, rare enough to leave to the interpreter) and targets without the Thumb bit.
    c_.mov(c_.r9d, c_.edx);  // (ecx holds an LDM's offset)
    c_.shr(c_.r9d, 28);
    c_.cmp(c_.r9d, 0xF);
    c_.je(returns ? *returns : exit_at(j), CodeGenerator::T_NEAR);
    c_.test(c_.dl, 1);
    c_.jz(exit_at(j), CodeGenerator::T_NEAR);
}

void Emitter::indirect(const Op& o, std::size_t j) {
    // BX and LDM with the PC return from exceptions; BLX to an EXC_RETURN value is the
    // interpreter's.
    returning_ = o.kind != BLX;
    if (o.kind == BX || o.kind == BLX) {
        get(c_.edx, o.rm);
        check_target(j, returning_ ? &returns_ : nullptr);
        c_.mov(c_.dword[c_.rsp + 16], c_.edx);
        if (o.kind == BLX) put(14, (pc_ + o.len) | 1);
    } else {
        multiple(o, j);
    }
    chain_indirect(j, exits_[j].cycles + o.cyc, exits_[j].ins + 1);
}

void Emitter::exception_return(std::size_t j) {
    const Exit& x = exits_[j];
    c_.L(returns_);
    // The host registers it clobbers cache guest ones: their members first.
    sync_members();
    Label call;
    if (ops_[j].kind == BX) short_return(j, call);
    c_.L(call);
    c_.lea(c_.rcx, c_.ptr[c_.r12 + std::int32_t(x.cycles)]);
    c_.mov(c_.qword[c_.rbx + l_.cycles], c_.rcx);
    c_.lea(c_.rcx, c_.ptr[c_.r13 + std::int32_t(x.ins)]);
    c_.mov(c_.qword[c_.rbx + l_.instret], c_.rcx);
    c_.mov(reg(15), x.pc);
    note_last_load(x.last_load, 0);
    c_.mov(c_.rdi, c_.rbx);
    c_.mov(c_.rsi, std::uint64_t(at_ + j));
    c_.mov(c_.rax, reinterpret_cast<std::uintptr_t>(&Cache::exception_return));
    c_.call(c_.rax);
    // 0: not the usual return, nothing changed; kBranched, kDiverted: back with that.
    Label taken;
    c_.test(c_.eax, c_.eax);
    c_.jnz(taken, CodeGenerator::T_NEAR);
    reload_scratch_cache();
    c_.jmp(exit_at(j), CodeGenerator::T_NEAR);
    c_.L(taken);
    c_.cmp(c_.eax, 1);
    c_.jne(done_, CodeGenerator::T_NEAR);
    c_.mov(c_.r12, c_.qword[c_.rbx + l_.cycles]);
    c_.mov(c_.r13, c_.qword[c_.rbx + l_.instret]);
    c_.mov(c_.r10d, reg(15));
    Label back;
    lookup_indirect(back);
    c_.L(back);
    c_.mov(c_.eax, kBranched);
    c_.jmp(done_, CodeGenerator::T_NEAR);
}

void Emitter::short_return(std::size_t j, Label& other) {
    const auto near = CodeGenerator::T_NEAR;
    const Exit& x = exits_[j];
    const Layout::Return& l = l_.ret;
    // The host registers this clobbers cache guest ones: every way on from here leaves the
    // translation or reads the members.
    c_.cmp(c_.edx, 0xFFFFFFF9u);
    c_.jne(other, near);
    c_.mov(c_.ecx, member32(l.ipsr));  // the returning exception, 3 to 63 (not NMI)
    c_.lea(c_.eax, c_.ptr[c_.ecx - 3]);
    c_.cmp(c_.eax, 60);
    c_.ja(other, near);
    c_.mov(c_.rax, c_.qword[c_.rbx + l.nvic]);
    c_.mov(c_.r8d, 1);
    c_.shl(c_.r8, c_.cl);
    c_.cmp(c_.qword[c_.rax + l.active], c_.r8);  // the only one active
    c_.jne(other, near);
    c_.cmp(c_.dword[c_.rax + l.active_hi], 0);
    c_.jne(other, near);
    c_.test(c_.dword[c_.rax + l.scr], 2);  // SLEEPONEXIT
    c_.jnz(other, near);
    // An interrupt's line still asserted pends it again; anything pending then may tail-chain.
    Label system;
    c_.xor_(c_.r9d, c_.r9d);
    c_.cmp(c_.ecx, kExcIrq0);
    c_.jb(system);
    c_.mov(c_.r9, c_.qword[c_.rax + l.level]);
    c_.and_(c_.r9, c_.r8);
    c_.L(system);
    c_.mov(c_.r10, c_.qword[c_.rax + l.pending]);
    c_.or_(c_.r10, c_.r9);
    c_.and_(c_.r10, c_.qword[c_.rax + l.enabled]);
    c_.jnz(other, near);
    c_.mov(c_.r10d, c_.dword[c_.rax + l.pending_hi]);
    c_.and_(c_.r10d, c_.dword[c_.rax + l.enabled_hi]);
    c_.jnz(other, near);
    // The frame: wholly in SRAM, its xPSR with the Thumb bit and a thread-mode IPSR.
    c_.mov(c_.r10d, reg(13));
    c_.lea(c_.r11d, c_.ptr[c_.r10d - std::int32_t(kSramBase)]);
    c_.cmp(c_.r11d, kSramSize - 32);
    c_.ja(other, near);
    c_.mov(c_.esi, c_.dword[c_.r15 + c_.r11 + 28]);
    c_.test(c_.esi, 1u << 24);
    c_.jz(other, near);
    c_.test(c_.esi, 0x1FF);
    c_.jnz(other, near);
    // Taken: the NVIC and the core's state as return_fast leaves them.
    c_.mov(c_.qword[c_.rax + l.active], 0);
    c_.or_(c_.qword[c_.rax + l.pending], c_.r9);
    c_.mov(member32(l.faultmask), 0);
    c_.mov(c_.byte[c_.rbx + l.excl_valid], 0);
    c_.mov(c_.byte[c_.rbx + l.event_reg], 1);
    c_.and_(member32(l.control), ~2u);
    c_.mov(c_.rcx, c_.qword[c_.r15 + c_.r11]);
    c_.mov(c_.qword[c_.rbx + l_.r], c_.rcx);
    c_.mov(c_.rcx, c_.qword[c_.r15 + c_.r11 + 8]);
    c_.mov(c_.qword[c_.rbx + l_.r + 8], c_.rcx);
    c_.mov(c_.ecx, c_.dword[c_.r15 + c_.r11 + 16]);
    c_.mov(reg(12), c_.ecx);
    c_.mov(c_.ecx, c_.dword[c_.r15 + c_.r11 + 20]);
    c_.mov(reg(14), c_.ecx);
    Label aligned;
    c_.lea(c_.ecx, c_.ptr[c_.r10d + 0x20]);
    c_.test(c_.dword[c_.rax + l.ccr], ccr::STKALIGN);
    c_.jz(aligned);
    c_.mov(c_.edx, c_.esi);  // the frame's realignment, bit 9
    c_.shr(c_.edx, 7);
    c_.and_(c_.edx, 4);
    c_.add(c_.ecx, c_.edx);
    c_.L(aligned);
    c_.mov(reg(13), c_.ecx);
    // set_xpsr
    c_.mov(c_.ecx, c_.esi);
    c_.and_(c_.ecx, 0x80000000u);
    c_.mov(member32(l_.nf), c_.ecx);
    c_.mov(c_.ecx, c_.esi);
    c_.not_(c_.ecx);
    c_.and_(c_.ecx, 1u << 30);
    c_.mov(member32(l_.zf), c_.ecx);
    c_.mov(c_.ecx, c_.esi);
    c_.shr(c_.ecx, 29);
    c_.and_(c_.ecx, 1);
    c_.mov(member32(l_.c), c_.ecx);
    c_.mov(c_.ecx, c_.esi);
    c_.shl(c_.ecx, 3);
    c_.and_(c_.ecx, 0x80000000u);
    c_.mov(member32(l_.vf), c_.ecx);
    c_.mov(c_.ecx, c_.esi);
    c_.shr(c_.ecx, 27);
    c_.and_(c_.ecx, 1);
    c_.mov(member32(l.q), c_.ecx);
    c_.mov(c_.byte[c_.rbx + l.thumb], 1);
    c_.mov(member32(l.ipsr), 0);
    c_.mov(c_.ecx, c_.esi);
    c_.shr(c_.ecx, 25);
    c_.and_(c_.ecx, 3);
    c_.mov(c_.edx, c_.esi);
    c_.shr(c_.edx, 8);
    c_.and_(c_.edx, 0xFC);
    c_.or_(c_.ecx, c_.edx);
    c_.mov(member32(l.itstate), c_.ecx);  // kept in ecx for the test below
    c_.mov(c_.r10d, c_.dword[c_.r15 + c_.r11 + 24]);
    c_.and_(c_.r10d, ~1u);
    c_.mov(member32(l.next_pc), c_.r10d);
    // The branch's end, as the interpreter's: its cycles and the return's, the count, the PC,
    // the branch ring, the last load.
    c_.add(c_.r12, std::int32_t(x.cycles + ops_[j].cyc + kReturnExtra));
    c_.add(c_.r13, std::int32_t(x.ins + 1));
    c_.mov(reg(15), c_.r10d);
    next_branch_slot();
    c_.mov(c_.rdx, std::uint64_t(x.pc) << 32);
    c_.or_(c_.rdx, c_.r10);
    c_.mov(c_.qword[c_.rbx + c_.rax * 8 + l_.branch_pairs], c_.rdx);
    note_last_load(x.last_load, x.ins + 1);
    // On into the translation there where the run loop would look for one (as the call's).
    Label back;
    c_.test(c_.ecx, c_.ecx);
    c_.jnz(back, near);
    c_.cmp(c_.byte[c_.rbx + l.attention], 0);
    c_.jne(back, near);
    Label unhooked;
    c_.cmp(c_.byte[c_.rbx + l.hooked], 0);
    c_.je(unhooked, near);
    c_.mov(c_.ecx, c_.r10d);  // maybe_hooked
    c_.shr(c_.ecx, 1);
    c_.and_(c_.ecx, 63);
    c_.mov(c_.rdx, c_.qword[c_.rbx + l.hook_filter]);
    c_.bt(c_.rdx, c_.rcx);
    c_.jc(back, near);
    c_.L(unhooked);
    lookup_indirect(back);
    c_.L(back);
    c_.mov(c_.qword[c_.rbx + l_.cycles], c_.r12);
    c_.mov(c_.qword[c_.rbx + l_.instret], c_.r13);
    c_.mov(c_.eax, kBranched);
    c_.jmp(done_, near);
}

void Emitter::lookup_indirect(Label& back) {
    c_.mov(c_.ecx, c_.r10d);
    c_.shr(c_.ecx, 1);
    c_.and_(c_.ecx, std::uint32_t(Code::kIndirect - 1));
    c_.shl(c_.rcx, 4);
    c_.mov(c_.rdx, reinterpret_cast<std::uintptr_t>(c_.indirect()));
    c_.add(c_.rdx, c_.rcx);
    c_.cmp(c_.dword[c_.rdx], c_.r10d);
    c_.jne(back, CodeGenerator::T_NEAR);
    c_.mov(c_.ecx, c_.dword[c_.rdx + 4]);
    c_.add(c_.rcx, c_.r12);
    c_.cmp(c_.rcx, c_.qword[c_.rbx + l_.stop_at]);
    c_.jae(back, CodeGenerator::T_NEAR);
    c_.jmp(c_.qword[c_.rdx + 8]);
}

void Emitter::next_branch_slot() {
    c_.mov(c_.eax, member32(l_.branch_count));
    c_.add(member32(l_.branch_count), 1);
    c_.and_(c_.eax, Cpu::kBranchRing - 1);
}

void Emitter::chain_indirect(std::size_t j, std::uint32_t ran, std::size_t n) {
    const Exit& x = exits_[j];
    sync_members();
    c_.mov(c_.r10d, c_.dword[c_.rsp + 16]);
    c_.and_(c_.r10d, ~1u);
    if (ran) c_.add(c_.r12, std::int32_t(ran));
    c_.add(c_.r13, std::int32_t(n));
    next_branch_slot();
    c_.mov(c_.rdx, std::uint64_t(x.pc) << 32);
    c_.or_(c_.rdx, c_.r10);
    c_.mov(c_.qword[c_.rbx + c_.rax * 8 + l_.branch_pairs], c_.rdx);
    note_last_load(x.last_load, n);
    Label back;
    lookup_indirect(back);
    // The branch is taken: the run loop goes on from its target.
    c_.L(back);
    c_.mov(c_.qword[c_.rbx + l_.cycles], c_.r12);
    c_.mov(c_.qword[c_.rbx + l_.instret], c_.r13);
    c_.mov(reg(15), c_.r10d);
    c_.mov(c_.eax, kBranched);
    c_.jmp(done_, CodeGenerator::T_NEAR);
}

Fn Emitter::emit(const Op* ops, std::size_t at, Addr pc, std::uint32_t& bound, const std::uint8_t*& body) {
    ops_ = ops;
    at_ = at;
    block_pc_ = pc;
    // How far the translation goes: up to the first op it hands back, or through the
    // block's last op when that is a direct branch.
    // An IT block's instruction goes with its step or not at all; the branches that may end
    // one are the interpreter's.
    std::size_t k = 0;
    while (ops[k].kind != BLOCK_END && translatable(ops[k]) && !writes_pc(ops[k])) {
        if (ops[k].kind == IT_COND) {
            const Op& n = ops[k + 1];
            if (!translatable(n) || writes_pc(n) || n.kind == BCC || n.kind == CBZ || n.kind == CBNZ) break;
        }
        ++k;
    }
    const Op& last = ops[k];
    const bool table = last.kind == TBB || last.kind == TBH;
    const bool ends_indirect = last.kind == BX || last.kind == BLX || table ||
                               ((last.kind == LDM || last.kind == LDMDB) && (last.imm & 0x8000));
    // (A direct branch or an indirect one taken here.)
    const bool ends_in_branch = last.kind == B || last.kind == BL || ends_indirect;
    if (k == 0 && !ends_in_branch) return nullptr;
    count_ = k + (ends_in_branch ? 1 : 0);
    // (The checked copy has no IT steps: a run under a bound that cuts an IT block short is
    // the interpreter's. A watched loop has none: its round is the copy of its own ops.)
    const bool it_ops = std::any_of(ops, ops + k, [](const Op& o) { return o.kind == IT || o.kind == IT_COND || o.kind == IT_DONE; });
    body_ops_ = it_ops ? 0 : k;
    exits_.clear();
    exits_.resize(k + 1);
    chains_.clear();
    skips_.clear();
    ends_.clear();
    ends_.resize(k);
    returning_ = false;
    // Per op: its address, the cycles before it (pipelining within the translation is
    // known here), the last single load before it. The bound: the cycles of the ops after
    // which the code goes on without looking at the bound (all but the last, and that one
    // too when a branch after it is taken here).
    std::uint32_t sum = 0, longest = 0, ins = 0, it = 0;
    int last_load = -1, prev_ins = -1;
    Addr a = pc;
    for (std::size_t j = 0; j <= k; ++j) {
        Exit& x = exits_[j];
        x.j = j;
        x.pc = a;
        x.cycles = sum;
        x.ins = ins;
        x.it = it;
        x.last_load = last_load;
        if (j == k) break;
        const Op& o = ops[j];
        if (o.kind == IT_COND) {
            it = (it & 7) ? ((it & 0xE0) | ((it << 1) & 0x1F)) : 0;
            continue;
        }
        if (o.kind == IT_DONE) continue;
        unsigned cyc = o.cyc;
        if (prev_ins >= 0 && single_load(ops[prev_ins])) {
            const std::uint8_t prev = ops[prev_ins].rd;
            if ((o.kind >= LDR_I && o.kind <= STRH_I && prev != o.rn) ||
                (o.kind >= LDR_R && o.kind <= STRH_R && prev != o.rn && prev != o.rm) ||
                (o.kind >= LDR_L && o.kind <= LDRSH_L))
                cyc -= 1;
        }
        if (j + 1 < k || ends_in_branch) longest += o.cyc;
        sum += cyc;
        if (single_load(o)) last_load = int(j);
        if (o.kind == IT) it = o.imm;
        prev_ins = int(j);
        ++ins;
        a += o.len;
    }
    bound = longest;
    bound_ = longest;

    c_.align(16);
    const Fn fn = c_.getCurr<Fn>();
    c_.push(c_.rbx);
    c_.push(c_.rbp);
    c_.push(c_.r12);
    c_.push(c_.r13);
    c_.push(c_.r14);
    c_.push(c_.r15);
    // The poll marks at [rsp], the code-page marks at [rsp + 8]; calls see an aligned stack.
    c_.sub(c_.rsp, 24);
    c_.mov(c_.qword[c_.rsp], c_.rdx);
    c_.mov(c_.qword[c_.rsp + 8], c_.rsi);
    c_.mov(c_.rbx, c_.rdi);
    c_.mov(c_.r12, c_.qword[c_.rbx + l_.cycles]);
    c_.mov(c_.r13, c_.qword[c_.rbx + l_.instret]);
    c_.mov(c_.r15, c_.qword[c_.rbx + l_.sram]);
    if (body_ops_ > 0) {
        // From the run loop under a bound the longest path does not end before: the ops
        // with the bound checked after each.
        c_.lea(c_.rdx, c_.ptr[c_.r12 + std::int32_t(bound_)]);
        c_.cmp(c_.rdx, c_.qword[c_.rbx + l_.stop_at]);
        c_.jae(checked_entry_, CodeGenerator::T_NEAR);
    }
    // Translations chained to this one come in here, r12 and r13 at this one's entry; its own
    // loop back to its start comes in after the cache is loaded.
    body = c_.getCurr();
    pick_cache(k);
    for (int n = 0; n < 15; ++n)
        if (cache_[n]) c_.mov(*cache_[n], reg(n));
    c_.L(body_);
    for (std::size_t j = 0; j < k; ++j) {
        pc_ = exits_[j].pc;
        cur_ = j;
        if (flags_at_ < int(j) - 1) flags_at_ = -2;
        after_op_ = &ends_[j];
        if (ops[j].kind == IT_COND) {
            it_cond(j);
        } else if (ops[j].kind == IT) {
            if (flags_at_ == int(j) - 1) flags_at_ = int(j);  // nothing emitted: still held
        } else {
            op(ops[j], j);  // a load or store as the first op counts its saving itself
            if (in_it(j)) flags_at_ = -2;  // (it may have been skipped)
        }
        c_.L(ends_[j]);
    }
    pc_ = exits_[k].pc;
    cur_ = k;
    if (table) table_branch(last, k);
    else if (ends_indirect) indirect(last, k);
    else if (ends_in_branch) chain(k, pc_ + 4 + last.imm, last.cyc, true, last.kind == BL);
    else if (last.kind == BLOCK_END && !exits_[k].it) chain(k, pc_, 0, false, false);
    else c_.jmp(exit_at(k), CodeGenerator::T_NEAR);  // (a block that ends inside an IT block too)
    for (Chain& ch : chains_) {
        c_.L(ch.label);
        chain(ch.j, ch.target, 1 + semantics::kP, true, false);
    }
    for (Skip& sk : skips_) {
        // A skipped instruction costs a cycle; one after a skipped load would not be
        // pipelined with it as the code after it counts, so the run loop goes on from there.
        c_.L(sk.label);
        const std::size_t j = sk.j;
        const std::int32_t counted = std::int32_t(exits_[j + 1].cycles - exits_[j].cycles);
        if (single_load(ops[j])) {
            Exit y;
            y.pc = exits_[j + 1].pc;
            y.cycles = exits_[j].cycles + 1;
            y.ins = exits_[j + 1].ins;
            y.it = exits_[j + 1].it;
            leave(y, j + 1, exits_[j].last_load);
        } else {
            if (counted != 1) c_.add(c_.r12, 1 - counted);
            c_.jmp(ends_[j], CodeGenerator::T_NEAR);
        }
    }
    if (returning_) exception_return(k);
    if (body_ops_ > 0) checked_body(k);
    else if (polled_) checked_body(back_ + 1);  // (a watched loop before an IT block: its round)
    Label& done = done_;
    c_.L(diverted_);
    c_.mov(c_.eax, kDiverted);
    c_.jmp(done, CodeGenerator::T_NEAR);
    for (std::size_t jj = k + 1; jj-- > 0;) {
        Exit& x = exits_[jj];
        if (x.wrap_used) {
            c_.L(x.wrap);
            exit_state(x);
            c_.mov(c_.esi, std::uint32_t(at_ + x.j));
            c_.jmp(wrap_call_, CodeGenerator::T_NEAR);
        }
        if (!x.used) continue;
        c_.L(x.label);
        leave(x, x.j, x.last_load);
    }
    if (wraps_) {
        // The bound reached: SysTick's wrap taken here, then on into the handler's
        // translation, or back to the run loop with what it goes on with.
        Label back;
        c_.L(wrap_call_);
        c_.mov(c_.rdi, c_.rbx);
        c_.mov(c_.rax, reinterpret_cast<std::uintptr_t>(&Cache::bound_reached));
        c_.call(c_.rax);
        c_.test(c_.rax, c_.rax);
        c_.jz(back, CodeGenerator::T_NEAR);
        c_.mov(c_.r12, c_.qword[c_.rbx + l_.cycles]);
        c_.mov(c_.r13, c_.qword[c_.rbx + l_.instret]);
        c_.jmp(c_.rax);
        c_.L(back);
        c_.mov(c_.eax, c_.edx);
        c_.jmp(done, CodeGenerator::T_NEAR);
    }
    c_.L(done);
    c_.add(c_.rsp, 24);
    c_.pop(c_.r15);
    c_.pop(c_.r14);
    c_.pop(c_.r13);
    c_.pop(c_.r12);
    c_.pop(c_.rbp);
    c_.pop(c_.rbx);
    c_.ret();
    return fn;
}

}  // namespace

Cache::Cache() : counts_(counts_if_asked()) {}
Cache::~Cache() { print_counts(); }

// The access is aligned (translated code checks that first) and outside SRAM and flash. A
// peripheral's register is called straight when no watchpoint is set; anything else, and a
// bus error, goes the core's way.
std::uint64_t Cache::device_load(Cpu* cpu, Addr a, unsigned size) {
    std::uint32_t v = 0;
    Addr off;
    if (Mmio* d = cpu->watches_.empty() ? cpu->bus_->device_at(a, size, off) : nullptr) [[likely]] {
        if (d->read(off, size, v)) [[likely]] return v;
        cpu->cur_pc_ = cpu->r_[15] - 4;
        cpu->bus_fault_data(a);
        return std::uint64_t(1) << 32;
    }
    if (!cpu->ld(a, size, v, false)) return std::uint64_t(1) << 32;
    return v;
}

bool Cache::device_store(Cpu* cpu, Addr a, std::uint32_t v, unsigned size) {
    Addr off;
    if (Mmio* d = cpu->watches_.empty() ? cpu->bus_->device_at(a, size, off) : nullptr) [[likely]] {
        if (d->write(off, size, v)) [[likely]] return true;
        cpu->cur_pc_ = cpu->r_[15] - 4;
        cpu->bus_fault_data(a);
        return false;
    }
    return cpu->st(a, size, v, false);
}

void Cache::note_store(Cpu* cpu, Addr a, unsigned size) { cpu->record_store(a, size, cpu->sram_ + (a - kSramBase)); }

const std::uint8_t* Cache::resume_at(Cpu* cpu) {
    const Addr pc = cpu->r_[15];
    const Code* code = cpu->jit_.code_.get();
    if (!code || cpu->itstate_ || cpu->observer_.p || (cpu->hooked_ && cpu->maybe_hooked(pc))) [[unlikely]]
        return nullptr;
    const Code::Indirect& x = code->indirect()[Code::indirect_index(pc)];
    if (x.pc != pc || cpu->cycles_ + x.bound >= cpu->stop_at_) return nullptr;
    return x.body;
}

Cache::Resume Cache::bound_reached(Cpu* cpu, std::uint64_t next) {
    if (!cpu->tick_reached()) return {nullptr, next};  // the run's limit, or a request to look
    // The run loop's own wrap from here on.
    if (!cpu->take_tick()) return {nullptr, kBranched};  // the entry went past the run's limit
    if (cpu->attention_ || cpu->lockup_ || cpu->diverted_ || !cpu->thumb_) [[unlikely]] return {nullptr, kRestart};
    if (const std::uint8_t* body = resume_at(cpu)) return {body, 0};
    return {nullptr, kEntered};
}

void Cache::drop() {
    entries_.clear();
    if (code_) code_->clear();
}

void Cache::translate(Cpu& cpu, std::size_t at, Addr pc, Entry& e) {
    if (!code_) code_ = std::make_unique<Code>();
    if (code_->nearly_full()) {
        // Start afresh: nothing runs translated code while the interpreter is here.
        for (Entry& x : entries_) x = Entry{};
        code_->clear();
    }
    auto off = [&cpu](const void* m) {
        return std::int32_t(reinterpret_cast<const char*>(m) - reinterpret_cast<const char*>(&cpu));
    };
    Layout l{off(&cpu.r_[0]),        off(&cpu.nf_),          off(&cpu.zf_),          off(&cpu.c_),
                   off(&cpu.vf_),          off(&cpu.cycles_),      off(&cpu.instret_),     off(&cpu.last_ldr_at_),
                   off(&cpu.last_ldr_rd_), off(&cpu.sram_),        off(&cpu.flash_),       off(&cpu.sram_window_),
                   off(&cpu.flash_window_), off(&cpu.stop_at_),    off(&cpu.branch_pairs_[0]),
                   off(&cpu.branch_count_),  off(&cpu.loop_at_),     off(&cpu.loop_ins_),
                   off(&cpu.loop_cycles_),   off(&cpu.itstate_),     off(&cpu.cur_it_), {}};
    {
        const Nvic& n = *cpu.nvic_;
        auto in_nvic = [&n](const void* m) {
            return std::int32_t(reinterpret_cast<const char*>(m) - reinterpret_cast<const char*>(&n));
        };
        l.ret = {off(&cpu.nvic_),        off(&cpu.ipsr_),       off(&cpu.q_),
                 off(&cpu.thumb_),       off(&cpu.itstate_),    off(&cpu.control_),
                 off(&cpu.faultmask_),   off(&cpu.excl_valid_), off(&cpu.event_reg_),
                 off(&cpu.next_pc_),     off(&cpu.attention_),  off(&cpu.hooked_),
                 off(&cpu.hook_filter_),
                 in_nvic(&n.active_.lo), in_nvic(&n.active_.hi), in_nvic(&n.pending_.lo),
                 in_nvic(&n.pending_.hi), in_nvic(&n.enabled_.lo), in_nvic(&n.enabled_.hi),
                 in_nvic(&n.level_.lo),  in_nvic(&n.scr),       in_nvic(&n.ccr)};
    }
    Emitter em(*code_, l, cpu.block_poll_.data(), cpu.store_log_.p != nullptr, Cpu::kPollSettles, cpu.flash_,
               cpu.flash_window_);
    std::uint32_t bound = 0;
    const std::uint8_t* body = nullptr;
    const Fn fn = em.emit(&cpu.block_ops_[at], at, pc, bound, body);
    e.hits = 0;
    if (!fn) {
        e.never = true;
        return;
    }
    e.fn = fn;
    e.pc = pc;
    e.bound = bound;
    e.checked = em.checked();
    code_->translated(pc, body, bound);
    // A developer's look at the host code: ROBOCAR_JIT_DUMP=DIR writes each translation's
    // bytes to DIR/<pc>-<op index>.bin (objdump -D -b binary -mi386:x86-64).
    static const char* const dump = std::getenv("ROBOCAR_JIT_DUMP");
    if (dump) {
        char name[512];
        std::snprintf(name, sizeof name, "%s/%08x-%zu.bin", dump, unsigned(pc), at);
        if (std::FILE* f = std::fopen(name, "wb")) {
            const auto* start = reinterpret_cast<const std::uint8_t*>(fn);
            std::fwrite(start, 1, std::size_t(code_->getCurr() - start), f);
            std::fclose(f);
        }
    }
    ++translations_;
    translated_ops_ += em.ops();
}

#endif

}  // namespace sim::jit
