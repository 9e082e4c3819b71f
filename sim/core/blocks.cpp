// The fast engine: decoded blocks of operations, run op after op.
//
// A block starts at any address execution reaches and holds the decoded ops from there up to
// the first one that leaves straight-line flow for good (an unconditional or indirect branch,
// a write to the PC, an exception-raising or state-changing instruction), going on past
// conditional branches and CBZ/CBNZ, which leave only when taken. It stops before an IT
// instruction and before a hooked address. The ops are copies of the op cache's, with a
// BLOCK_END op after the last.
//
// Exactness: each op runs the reference handler (exec.inc) and is committed the same way;
// after every op the cycle count is compared with the run's bound as in the reference loop,
// so a block that would cross the next event stops at the very instruction where the
// reference stops. What the fast path leaves out per instruction is the address lookup, the
// hook and IT tests and the commit's choice of the next slot. Writes to code drop the blocks
// (and end the run at that instruction, so the next op is decoded again).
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

Engine Cpu::default_engine() {
    static const Engine e = [] {
        const char* v = std::getenv("ROBOCAR_ENGINE");
        return v && std::strcmp(v, "reference") == 0 ? Engine::Reference : Engine::Fast;
    }();
    return e;
}

namespace {

// Ops after which a block ends: they leave straight-line flow whatever the flags, or change
// state the next instructions depend on (masks, CONTROL, sleep), or fault.
bool ends_block(const Op& o) {
    switch (o.kind) {
    case B: case BL: case BX: case BLX: case TBB: case TBH:
    case SVC: case BKPT: case WFI: case WFE: case MSR: case CPS: case IT:
    case UNDEF: case NOCP: case IFAULT: case NONE:
        return true;
    case LDM: case LDMDB:
        return (o.imm & 0x8000) != 0;
    default:
        return o.pad != 0;  // a result written to the PC
    }
}

}  // namespace

std::uint32_t* Cpu::block_entry(Addr pc) {
    const Addr f = pc & ~kFlashBase;  // flash and its alias share the blocks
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
    Addr a = pc;
    for (unsigned n = 0; n < kMaxBlockOps; ++n) {
        if (n > 0 && hooked_ && maybe_hooked(a) && has_hook(a)) break;
        // Stay in the memory the block started in.
        if ((a - kSramBase < kSramSize) != in_sram) break;
        Op* s = op_slot(a);
        if (!s) break;
        if (s->kind == NONE) decode(a, *s);
        if (s->kind == IT) break;  // IT blocks run on the reference path
        block_ops_.push_back(*s);
        block_links_.push_back(0);
        if (in_sram) {
            const Addr off = a - kSramBase;
            sram_block_pages_[off >> 8] = 1;
            sram_block_pages_[std::min<Addr>(off + 3, kSramSize - 1) >> 8] = 1;
        }
        a += s->len;
        if (ends_block(*s)) break;
    }
    if (block_ops_.size() == first) return 0;
    Op end;
    end.kind = BLOCK_END;
    end.len = 0;
    end.cyc = 0;
    block_ops_.push_back(end);
    block_links_.push_back(0);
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
    attention_ = false;
    if (lockup_) return Stop::Lockup;
    if (!thumb_) return execute(run_limit_);  // INVSTATE on the next instruction
    faulted_ = false;
    std::uint32_t* const r = r_;
    std::uint64_t ins = instret_;
#define SIM_RETURN(x) do { instret_ = ins; return (x); } while (0)
    // Inside a block the IT state is always clear.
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
    dispatch:
        const Op& o = *op;
        r[15] = pc + 4;
        unsigned cyc = o.cyc;
        goto *kHandlers[o.kind];
#include "core/exec.inc"
    L_BLOCK_END:
        link_from = std::size_t(op - block_ops_.data());
        if (const std::uint32_t next = block_links_[link_from]) [[likely]] {
            link_from = kNoLink;
            op = &block_ops_[next - 1];
            goto dispatch;
        }
        goto next_block;
    slow:
        {
            if (!faulted_) {
                if (o.pad == 1) next_pc_ = r[15] & ~1u;
                else bx_write_pc(r[15]);
            }
            if (faulted_) {
                faulted_ = false;
                if (pending_stop_ != Stop::None) SIM_RETURN(take_stop());
                continue;
            }
        }
    jump:
        r[15] = next_pc_;
        cycles_ += cyc;
        ++ins;
        continue;
    branch:
        pc = target;
        r[15] = pc;
        now += cyc;
        cycles_ = now;
        ++ins;
        if (now < stop_at_) [[likely]] {
            link_from = std::size_t(op - block_ops_.data());
            if (const std::uint32_t next = block_links_[link_from]) [[likely]] {
                link_from = kNoLink;
                op = &block_ops_[next - 1];
                goto dispatch;
            }
            goto next_block;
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
    SIM_RETURN(attention_ ? Stop::Attention : Stop::Limit);
#undef SIM_RETURN
}

}  // namespace sim
