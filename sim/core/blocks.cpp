// The fast engine: decoded blocks of operations, run op after op.
//
// A block starts at any address execution reaches and holds the decoded ops from there up to
// the first one that leaves straight-line flow for good (an unconditional or indirect branch,
// a write to the PC, an exception-raising or state-changing instruction), going on past
// conditional branches and CBZ/CBNZ, which leave only when taken, and through IT blocks. It
// stops before a hooked address. The ops are copies of the op cache's, with a BLOCK_END op
// after the last. Each instruction of an IT block gets an IT_COND op before it, which takes
// its condition from ITSTATE and advances it as the reference loop does, and the block's
// last one an IT_DONE after it; the 16-bit forms that set flags only outside an IT block are
// copied with their flag setting resolved. A block is entered only with ITSTATE clear, so
// the IT state at each of its ops is the one its own IT instruction gives; a run that stops
// inside an IT block goes on through the reference path up to the block's end.
//
// Exactness: each op runs the reference handler (exec.inc) and is committed the same way;
// after every op the cycle count is compared with the run's bound as in the reference loop,
// so a block that would cross the next event stops at the very instruction where the
// reference stops. What the fast path leaves out per instruction is the address lookup, the
// hook test and the commit's choice of the next slot. Writes to code drop the blocks
// (and end the run at that instruction, so the next op is decoded again).
//
// Poll loops: a block that branches back to its own start after loads and register
// arithmetic only, and is seen to go round from one state to the same state, is a loop
// waiting for memory to change; nothing can change it before the next event, so the rounds
// up to that event are counted without being run (poll_round): the same cycles, the same
// instruction count, the same state.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/cpu.hpp"
#include "core/hot.hpp"
#include "core/ops.hpp"
#include "core/semantics.hpp"

namespace sim {

using namespace op;
using namespace semantics;

bool Cpu::engine_named(const char* name, Engine& e) {
    for (Engine x : {Engine::Fast, Engine::Reference, Engine::Jit})
        if (std::strcmp(name, engine_name(x)) == 0) {
            e = x;
            return true;
        }
    return false;
}

const char* Cpu::engine_name(Engine e) {
    switch (e) {
    case Engine::Reference: return "reference";
    case Engine::Jit: return "jit";
    default: return "fast";
    }
}

Engine Cpu::default_engine() {
    static const Engine e = [] {
        const char* v = std::getenv("ROBOCAR_ENGINE");
        // The translator where this host has one; the interpreter's blocks elsewhere.
        Engine x = jit::available() ? Engine::Jit : Engine::Fast;
        if (v) engine_named(v, x);
        return x;
    }();
    return e;
}

namespace {

// Ops after which a block ends: they leave straight-line flow whatever the flags, or change
// state the next instructions depend on (masks, CONTROL, sleep), or fault.
bool ends_block(const Op& o) {
    switch (o.kind) {
    case B: case BL: case BX: case BLX: case TBB: case TBH:
    case SVC: case BKPT: case WFI: case WFE: case MSR: case CPS:
    case UNDEF: case NOCP: case IFAULT: case NONE:
        return true;
    case LDM: case LDMDB:
        return (o.imm & 0x8000) != 0;
    default:
        return o.to_pc != 0;  // a result written to the PC
    }
}

}  // namespace

// Inlined into the engine for flash, where code runs; the tables' allocation and SRAM
// out of line.
SIM_HOT std::uint32_t* Cpu::block_entry(Addr pc) {
    const Addr f = pc & ~kFlashBase;  // flash and its alias share the blocks
    if (f < kFlashSize && !flash_blocks_.empty()) [[likely]] return &flash_blocks_[f >> 1];
    return block_table_entry(pc);
}

std::uint32_t* Cpu::block_table_entry(Addr pc) {
    const Addr f = pc & ~kFlashBase;
    if (f < kFlashSize) {
        if (flash_blocks_.empty()) flash_blocks_.assign(kFlashSize / 2, 0);
        return &flash_blocks_[f >> 1];
    }
    if (pc - kSramBase < kSramSize - 2) {
        if (sram_blocks_.empty()) {
            sram_blocks_.assign(kSramSize / 2, 0);
            sram_block_pages_.assign(kSramSize / 256, 0);
        }
        return &sram_blocks_[(pc - kSramBase) >> 1];
    }
    return nullptr;
}

std::uint32_t Cpu::build_block(Addr pc) {
    const bool in_sram = pc - kSramBase < kSramSize;
    const std::size_t first = block_ops_.size();
    auto push_op = [this](std::uint8_t kind) {
        Op x;
        x.kind = kind;
        x.len = 0;
        x.cyc = 0;
        block_ops_.push_back(x);
        block_links_.push_back(0);
        block_poll_.push_back(0);
    };
    // The IT state the next instruction will run in, as the block's own IT instruction left it.
    std::uint32_t it = 0;
    Addr a = pc;
    for (unsigned n = 0; n < kMaxBlockOps; ++n) {
        if (n > 0 && hooked_ && maybe_hooked(a) && has_hook(a)) break;
        // Stay in the memory the block started in.
        if ((a - kSramBase < kSramSize) != in_sram) break;
        Op* s = op_slot(a);
        if (!s) break;
        if (s->kind == NONE) decode(a, *s);
        Op o = *s;
        // An IT inside an IT block may or may not run: the reference path takes it from there.
        if (o.kind == IT && it) break;
        if (it) {
            // Inside an IT block: its condition is worked out when it runs, and the 16-bit
            // forms that set flags outside one do not here.
            push_op(IT_COND);
            if (o.setflags == 2 && ((o.kind >= AND_I && o.kind <= ROR_RR) || o.kind == MUL)) o.setflags = 0;
        }
        block_ops_.push_back(o);
        block_links_.push_back(0);
        block_poll_.push_back(0);
        if (in_sram) {
            const Addr off = a - kSramBase;
            sram_block_pages_[off >> 8] = 1;
            sram_block_pages_[std::min<Addr>(off + 3, kSramSize - 1) >> 8] = 1;
        }
        a += s->len;
        if (ends_block(o)) break;
        if (o.kind == IT) {
            it = o.imm;
        } else if (it) {
            it = (it & 7) ? ((it & 0xE0) | ((it << 1) & 0x1F)) : 0;
            if (!it) push_op(IT_DONE);
        }
    }
    if (block_ops_.size() == first) return 0;
    push_op(BLOCK_END);
    mark_poll_loops(first, pc);
    block_starts_.push_back(in_sram ? ((pc - kSramBase) >> 1) | kSramTag : (pc & ~kFlashBase) >> 1);
    return std::uint32_t(first + 1);
}

void Cpu::drop_blocks() {
    for (std::uint32_t e : block_starts_) {
        if (e & kSramTag) sram_blocks_[e & ~kSramTag] = 0;
        else flash_blocks_[e] = 0;
    }
    block_starts_.clear();
    block_ops_.clear();
    block_links_.clear();
    block_poll_.clear();
    jit_.drop();
    loop_at_ = 0;
    std::fill(sram_block_pages_.begin(), sram_block_pages_.end(), 0);
}

void Cpu::blocks_written(Addr a, unsigned size) {
    if (a - kSramBase < kSramSize) {
        const Addr off = a - kSramBase;
        const Addr first = off >= 2 ? off - 2 : 0, last = std::min<Addr>(off + size, kSramSize - 1);
        bool hit = false;
        for (Addr p = first >> 8; p <= last >> 8 && p < sram_block_pages_.size(); ++p) hit |= sram_block_pages_[p] != 0;
        if (!hit) return;
    } else if ((a & ~kFlashBase) >= kFlashSize) {
        return;
    }
    // Rare: drop them all, and end the run here so the next instruction is decoded afresh.
    drop_blocks();
    attention();
}

namespace {

// Ops a poll loop may hold: they write at most their rd and read memory only through single
// loads without write-back; nothing else they do outlives the iteration.
bool poll_safe(const Op& o) {
    if (o.to_pc) return false;
    if (o.kind >= AND_I && o.kind <= MOVT) return o.kind < UMULL || o.kind > SMLAL;  // the long ones write two
    if (o.kind >= LDR_I && o.kind <= LDRSH_I) return !(o.addressing & 1);
    if (o.kind >= LDR_R && o.kind <= LDRSH_R) return true;
    if (o.kind >= LDR_L && o.kind <= LDRSH_L) return true;
    return o.kind == NOP || o.kind == BCC || o.kind == CBZ || o.kind == CBNZ;
}

bool is_load(const Op& o) {
    return (o.kind >= LDR_I && o.kind <= LDRSH_I) || (o.kind >= LDR_R && o.kind <= LDRSH_R) ||
           (o.kind >= LDR_L && o.kind <= LDRSH_L);
}

bool writes_rd(const Op& o) {
    switch (o.kind) {
    case TST_I: case TEQ_I: case CMP_I: case CMN_I: case TST_R: case TEQ_R: case CMP_R: case CMN_R:
    case NOP: case BCC: case CBZ: case CBNZ: case B:
        return false;
    default:
        return true;
    }
}

// What an op of a poll loop reads and writes, for the proof that one round leaves the loop
// in a state the next round keeps: registers as a mask, flags as N, Z, C, V in bits 0-3.
// `reads` may hold more than the op reads, `writes` more than it surely writes and `sets`
// only what it always writes; ops it does not know it leaves to the round-by-round check.
struct PollEffects {
    std::uint32_t reads = 0, writes = 0, flags_read = 0, flags_set = 0, flags_written = 0;
    bool known = true;
};

PollEffects poll_effects(const Op& o) {
    constexpr std::uint32_t kNZ = 3, kC = 4, kNZCV = 15;
    PollEffects e;
    const std::uint32_t rn = 1u << o.rn, rm = 1u << o.rm;
    const bool s = o.setflags != 0;  // in a block outside IT blocks, 2 sets flags too
    auto logic = [&](std::uint32_t carry) {
        if (!s) return;
        e.flags_set = kNZ | carry;
        e.flags_written = kNZ | carry;
    };
    switch (o.kind) {
    case AND_I: case EOR_I: case ORR_I: case ORN_I: case BIC_I: case TST_I: case TEQ_I:
        e.reads = rn;
        logic(o.imm_carry ? kC : 0);
        break;
    case MOV_I: case MVN_I: logic(o.imm_carry ? kC : 0); break;
    case ADD_I: case SUB_I: case RSB_I:
        e.reads = rn;
        if (s) e.flags_set = e.flags_written = kNZCV;
        break;
    case CMP_I: case CMN_I: e.reads = rn; e.flags_set = e.flags_written = kNZCV; break;
    case AND_R: case EOR_R: case ORR_R: case ORN_R: case BIC_R: case TST_R: case TEQ_R: case MOV_R: case MVN_R:
        e.reads = (o.kind == MOV_R || o.kind == MVN_R ? 0 : rn) | rm;
        // The shifter's carry: kept as it was by a shift of 0, from the old C through RRX.
        if (o.sh_t == 4) e.flags_read = kC;
        if (s) {
            e.flags_read |= kC;
            e.flags_set = kNZ;
            e.flags_written = kNZ | kC;
        }
        break;
    case ADD_R: case SUB_R: case RSB_R: case CMP_R: case CMN_R:
        e.reads = rn | rm;
        if (o.sh_t == 4) e.flags_read = kC;
        if (s || o.kind == CMP_R || o.kind == CMN_R) e.flags_set = e.flags_written = kNZCV;
        break;
    case LSL_RR: case LSR_RR: case ASR_RR: case ROR_RR:
        e.reads = rn | rm;
        if (s) {
            e.flags_read = kC;
            e.flags_set = kNZ;
            e.flags_written = kNZ | kC;
        }
        break;
    case ADR: break;
    case MUL:
        e.reads = rn | rm;
        if (s) e.flags_set = e.flags_written = kNZ;
        break;
    case CLZ: case RBIT: case REV: case REV16: case REVSH: case SXTB: case SXTH: case UXTB: case UXTH:
        e.reads = rm;
        break;
    case UBFX: case SBFX: e.reads = rn; break;
    case MOVT: e.reads = 1u << o.rd; break;
    case LDR_I: case LDRB_I: case LDRH_I: case LDRSB_I: case LDRSH_I: e.reads = rn; break;
    case LDR_R: case LDRB_R: case LDRH_R: case LDRSB_R: case LDRSH_R: e.reads = rn | rm; break;
    case LDR_L: case LDRB_L: case LDRH_L: case LDRSB_L: case LDRSH_L: break;
    case BCC: e.flags_read = kNZCV; break;
    case CBZ: case CBNZ: e.reads = rn; break;
    case NOP: case B: break;
    default: e.known = false; break;
    }
    if (writes_rd(o)) e.writes = 1u << o.rd;
    return e;
}

}  // namespace

// Marks the ops of the block just built (from `first`) that branch back to its start after a
// body that may be a poll loop: only loads from loop-invariant addresses and register
// arithmetic. The mark is the body's length in ops, with kPollSettles when nothing the body
// reads before writing it is written by the body: then any one whole round leaves registers
// and flags as every later round leaves them (memory staying as it is), so a round run from
// the start settles the loop without a second round to compare it with.
void Cpu::mark_poll_loops(std::size_t first, Addr pc) {
    std::uint32_t written = 0;
    std::uint32_t live_in = 0, flags_live_in = 0, flags_set = 0, flags_written = 0;
    bool known = true;
    bool loads = false;
    unsigned addressed = 0, first_addressed = 0;  // loads through registers: count, first's offset
    Addr a = pc;
    for (std::size_t i = first; i < block_ops_.size(); ++i) {
        const Op& o = block_ops_[i];
        const bool back = (o.kind == BCC || o.kind == CBZ || o.kind == CBNZ || o.kind == B) && a + 4 + o.imm == pc;
        const PollEffects e = poll_effects(o);
        known = known && e.known;
        live_in |= e.reads & ~written;
        flags_live_in |= e.flags_read & ~flags_set;
        if (back && loads) {
            const bool settles = known && !(live_in & written) && !(flags_live_in & flags_written);
            block_poll_[i] = std::uint32_t(i - first + 1) | (settles ? kPollSettles : 0);
            // The usual body reads memory through one register-addressed load: its offset + 1
            // in bits 24-31 spares the round the search for the loads whose addresses it checks.
            if (addressed == 1 && first_addressed < 255) block_poll_[i] |= std::uint32_t(first_addressed + 1) << 24;
            return;
        }
        if (!poll_safe(o) || o.kind == B) return;
        if (is_load(o)) {
            if (o.kind < LDR_L && ((written >> o.rn) & 1)) return;
            if (o.kind >= LDR_R && o.kind <= LDRSH_R && ((written >> o.rm) & 1)) return;
            loads = true;
            if (o.kind < LDR_L && addressed++ == 0) first_addressed = unsigned(i - first);
        }
        written |= e.writes;
        flags_set |= e.flags_set;
        flags_written |= e.flags_written;
        a += o.len;
    }
}

// A taken branch back to its block's start. When the body has just run from the same state
// to the same state (registers and flags as they were one round before, no interrupt in
// between), or has run once whole from its start when it settles (kPollSettles), and reads
// only SRAM and flash, every further round until the next event runs the same: those rounds
// are counted at once, all but the last whole one before the bound, which runs as usual, so
// the bound is met at the instruction the reference reaches. A whole round since the last
// arrival here is one of exactly the body's count of instructions: anything else run in
// between (an interrupt, another way into the loop) adds instructions.
SIM_HOT bool Cpu::poll_round(std::size_t at, Cycles now, std::uint64_t ins) {
    const std::uint32_t mark = block_poll_[at];
    if ((mark & kPollSettles) && (loop_at_ != at + 1 || ins - loop_ins_ != (mark & 0xFF))) [[likely]] {
        // Not a whole round since the last arrival (the first after an interrupt): only noted.
        loop_at_ = at + 1;
        loop_ins_ = ins;
        loop_cycles_ = now;
        return false;
    }
    if ((mark & kPollSettles) && (mark >> 24)) {
        // A whole round of a loop that settles, reading memory through its one load: the
        // usual case of poll_rounds, inline.
        const Op& o = block_ops_[at + 1 - (mark & 0xFF) + (mark >> 24) - 1];
        const Cycles per = now - loop_cycles_;
        Addr addr;
        if (o.kind >= LDR_I && o.kind <= LDRSH_I) addr = (o.addressing & 4) ? r_[o.rn] + o.imm : r_[o.rn];
        else if (o.kind >= LDR_R && o.kind <= LDRSH_R) addr = r_[o.rn] + (r_[o.rm] << o.sh_n);
        else return poll_rounds(at, now, ins);
        loop_at_ = at + 1;
        if (per == 0 || (addr - kSramBase > kSramSize - 4 && addr - kFlashBase > kFlashSize - 4)) {
            loop_ins_ = ins;
            loop_cycles_ = now;
            return false;
        }
        const std::uint64_t rounds = (stop_at_ - now) / per;
        skip_cycles_ = rounds * per;
        skip_ins_ = rounds * (mark & 0xFF);
        if (last_ldr_at_ >= loop_ins_ && last_ldr_at_ < ins) last_ldr_at_ += skip_ins_;
        loop_ins_ = ins + skip_ins_;
        loop_cycles_ = now + skip_cycles_;
        cycles_ = loop_cycles_;
        return true;
    }
    return poll_rounds(at, now, ins);
}

// (Here, where the run loop's inlined arrival is.)
void jit::Cache::poll_arrival(Cpu* cpu, std::size_t at) {
    if (cpu->poll_round(at, cpu->cycles_, cpu->instret_)) cpu->instret_ += cpu->skip_ins_;
}

bool Cpu::poll_rounds(std::size_t at, Cycles now, std::uint64_t ins) {
    bool skipped = false;
    std::uint32_t& mark = block_poll_[at];
    const unsigned k = mark & 0xFF;
    const bool settles = mark & kPollSettles;
    if (loop_at_ == at + 1) {
        // All the registers: those the body does not write are the same anyway after one
        // round without an interrupt, so comparing them all costs less than picking.
        const bool same = ins - loop_ins_ == k &&
                          (settles || (loop_flags_[0] == nf_ && loop_flags_[1] == zf_ && loop_flags_[2] == c_ &&
                                       loop_flags_[3] == vf_ && loop_flags_[4] == q_ &&
                                       std::memcmp(loop_regs_, r_, sizeof loop_regs_) == 0));
        if (same) {
            mark &= ~0xFF00u;
            const Cycles per = now - loop_cycles_;
            bool memory = per > 0;
            const std::size_t body = at + 1 - k, only = mark >> 24;
            const std::size_t from = only ? body + only - 1 : body, to = only ? from + 1 : at;
            for (std::size_t i = from; i < to && memory; ++i) {
                const Op& o = block_ops_[i];
                Addr addr;
                if (o.kind >= LDR_I && o.kind <= LDRSH_I) {
                    const std::uint32_t base = r_[o.rn];
                    const std::uint32_t off = base + o.imm;
                    addr = (o.addressing & 4) ? off : base;
                } else if (o.kind >= LDR_R && o.kind <= LDRSH_R) {
                    addr = r_[o.rn] + (r_[o.rm] << o.sh_n);
                } else {
                    continue;  // literals: code memory
                }
                memory = addr - kSramBase <= kSramSize - 4 || addr - kFlashBase <= kFlashSize - 4;
            }
            if (memory) {
                // Whole rounds up to the bound: the reference ends the last of them on the bound
                // exactly, or goes on into the next one, as the caller does from here.
                const std::uint64_t rounds = (stop_at_ - now) / per;
                skip_cycles_ = rounds * per;
                skip_ins_ = rounds * k;
                if (last_ldr_at_ >= loop_ins_ && last_ldr_at_ < ins) last_ldr_at_ += skip_ins_;
                now += skip_cycles_;
                ins += skip_ins_;
                cycles_ = now;
                skipped = true;
            }
        } else if (settles) {
            // Not a whole round: the next one is.
        } else if (((mark >> 8) & 0xFF) >= 15) {
            // Round after round in another state: a loop that computes, not one that waits.
            mark = 0;
        } else {
            mark += 0x100;
        }
    }
    loop_at_ = at + 1;
    loop_ins_ = ins;
    loop_cycles_ = now;
    if (!settles) {
        std::memcpy(loop_regs_, r_, sizeof loop_regs_);
        loop_flags_[0] = nf_;
        loop_flags_[1] = zf_;
        loop_flags_[2] = c_;
        loop_flags_[3] = vf_;
        loop_flags_[4] = q_;
    }
    return skipped;
}

Stop Cpu::reference_one() {
    const Cycles bound = stop_at_;
    stop_at_ = cycles_ + 1;  // the reference loop runs one instruction
    const Stop s = execute(cycles_ + 1);
    if (attention_) {
        stop_at_ = 0;
        return s;
    }
    // Events posted meanwhile lowered the run's limit or moved SysTick's wrap.
    stop_at_ = std::min(bound, run_bound());
    return s;
}

Stop Cpu::execute_blocks() {
#define SIM_OP_LABEL(k) &&L_##k,
    static void* const kHandlers[KIND_COUNT] = {SIM_OPS(SIM_OP_LABEL)};
#undef SIM_OP_LABEL
    // Back here after a SysTick taken without leaving the engine.
restart:
    attention_ = false;
    if (lockup_) return Stop::Lockup;
    if (!thumb_) return execute(run_limit_);  // INVSTATE on the next instruction
    diverted_ = false;
    std::uint32_t* const r = r_;
    std::uint64_t ins = instret_;
    const bool jit_on = engine_ == Engine::Jit;
#define SIM_RETURN(x) do { instret_ = ins; return (x); } while (0)
    // The handlers' test for flag setting inside an IT block: a block's copies of those ops
    // have it resolved already.
    constexpr std::uint32_t in_it = 0;
    Addr pc;
    Addr target = 0;
    Cycles now;
    Op* op;
    Op*& slot = op;  // the handlers' name for the current op
    // The op whose exit (a direct branch taken, or the fall-through at a block's end) led
    // here, to be linked to the block found for its destination; kNoLink when none.
    constexpr std::size_t kNoLink = ~std::size_t(0);
    std::size_t link_from = kNoLink;
    // As in the reference loop: at least one instruction, then on while below the bound.
    do {
        pc = r[15];
        now = cycles_;
    next_block:
        {
            std::uint32_t* entry = nullptr;
            // The rare cases go through the reference path one instruction at a time.
            if (!(itstate_ | (hooked_ && maybe_hooked(pc))) ) [[likely]] entry = block_entry(pc);
            if (entry && !*entry) [[unlikely]] *entry = build_block(pc);
            if (!entry || !*entry) [[unlikely]] {
                link_from = kNoLink;
                r[15] = pc;
                instret_ = ins;
                const Stop s = reference_one();
                ins = instret_;
                if (s != Stop::Limit && s != Stop::Attention) return s;
                continue;
            }
            if (link_from != kNoLink) {
                // Direct exits always lead to the same block (TBB and TBH compute theirs).
                const std::uint8_t k = block_ops_[link_from].kind;
                if (k != TBB && k != TBH) block_links_[link_from] = *entry;
                link_from = kNoLink;
            }
            op = &block_ops_[*entry - 1];
            cur_it_ = 0;
        }
    block_start:
        if (jit_on && !observer_.p) {
            // A translation runs the block's leading ops when the longest way through them
            // ends before the bound; the op it stops at runs here, as after a commit.
            const std::size_t at = std::size_t(op - block_ops_.data());
            const jit::Cache::Entry* e = jit_.find(*this, at, pc);
            if (jit_.counting() && !e) [[unlikely]] jit_.count(op->kind);
            if (e && (e->checked || now + e->bound < stop_at_)) {
                cycles_ = now;
                instret_ = ins;
                const std::uint32_t next = e->fn(this, sram_code_pages_.data(), block_poll_.data());
                ins = instret_;
                if (next >= jit::kRestart) [[unlikely]] {
                    if (next == jit::kDiverted) {
                        // A fault, as an op's `slow` end has it.
                        diverted_ = false;
                        if (pending_stop_ != Stop::None) SIM_RETURN(take_stop());
                    } else if (next == jit::kEntered) {
                        // SysTick's wrap taken in translated code: on as after the loop's own.
                        pc = r[15];
                        now = cycles_;
                        goto next_block;
                    } else if (next == jit::kRestart) {
                        goto restart;
                    }
                    continue;  // on from the PC, as after an op's `jump` end
                }
                // (A device access that wrote code dropped the ops: the bound is 0 then.)
                op = block_ops_.data() + next;
                if (jit_.counting() && attention_ == false) [[unlikely]] jit_.count(op->kind);
                pc = r[15];
                now = cycles_;
                if (now < stop_at_) [[likely]] goto dispatch;
                continue;
            }
        }
    dispatch:
        const Op& o = *op;
        r[15] = pc + 4;
        unsigned cyc = o.cyc;
        goto *kHandlers[o.kind];
#include "core/exec.inc"
    L_IT_COND: {
        // The instruction after this step, in the IT state it runs in; as in the reference
        // loop, one that fails its condition costs a cycle and does nothing (BKPT runs anyway).
        const std::uint32_t it = itstate_;
        cur_it_ = it;
        itstate_ = (it & 7) ? ((it & 0xE0) | ((it << 1) & 0x1F)) : 0;
        ++op;
        if (cond_passed(it >> 4) || op->kind == BKPT) goto dispatch;
        pc += op->len;
        now += 1;
        cycles_ = now;
        ++ins;
        ++op;
        if (now < stop_at_) [[likely]] goto dispatch;
        r[15] = pc;
        continue;
    }
    L_IT_DONE:
        cur_it_ = 0;
        ++op;
        goto dispatch;
    L_BLOCK_END:
        link_from = std::size_t(op - block_ops_.data());
    follow_link:
        if (const std::uint32_t next = block_links_[link_from]) [[likely]] {
            link_from = kNoLink;
            op = &block_ops_[next - 1];
            cur_it_ = 0;  // the block may have ended with the last instruction of an IT block
            goto block_start;
        }
        goto next_block;
#include "core/exec_exits.inc"
        if (now < stop_at_) [[likely]] {
            link_from = std::size_t(op - block_ops_.data());
            if (block_poll_[link_from]) [[unlikely]] {
                // The loop's state in registers stays there: the rounds counted come back in members.
                if (poll_round(link_from, now, ins)) {
                    now += skip_cycles_;
                    ins += skip_ins_;
                }
                if (now >= stop_at_) {
                    link_from = kNoLink;
                    continue;
                }
            }
            goto follow_link;
        }
        continue;
    commit:
        pc += o.len;
        now += cyc;
        cycles_ = now;
        ++ins;
        ++op;
        if (now < stop_at_) [[likely]] goto dispatch;
        r[15] = pc;
        continue;
    } while (cycles_ < stop_at_);
    instret_ = ins;
    if (attention_) return Stop::Attention;
    if (tick_in_loop()) {
        // The exception is entered: on at its handler's block, unless the entry went an
        // unusual way (a fault, lock-up, a vector without the Thumb bit).
        if (attention_ || lockup_ || diverted_ || !thumb_) goto restart;
        pc = r[15];
        now = cycles_;
        link_from = kNoLink;
        goto next_block;
    }
    return Stop::Limit;
#undef SIM_RETURN
}

}  // namespace sim
