// The core's execution loop and instruction semantics.
#include "core/cpu.hpp"

#include <algorithm>

#include "core/hot.hpp"
#include "core/ops.hpp"
#include "core/semantics.hpp"

namespace sim {

using namespace op;

using namespace semantics;

Cpu::Cpu(Bus* bus, Nvic* nvic)
    : bus_(bus), nvic_(nvic), flash_(bus->flash()), sram_(bus->sram()),
      flash_ops_(kFlashSize / 2), sram_ops_(kSramSize / 2), sram_code_pages_(kSramSize / 256, 0) {}

void Cpu::rewire(Bus* bus, Nvic* nvic) {
    bus_ = bus;
    nvic_ = nvic;
    flash_ = bus->flash();
    sram_ = bus->sram();
}

void Cpu::reset() {
    std::fill(std::begin(r_), std::end(r_), 0u);
    nf_ = 0;
    zf_ = 1;
    c_ = vf_ = q_ = 0;
    itstate_ = 0;
    ipsr_ = 0;
    control_ = 0;
    primask_ = faultmask_ = basepri_ = 0;
    sp_other_ = 0;
    excl_valid_ = false;
    sleeping_ = false;
    event_reg_ = false;
    lockup_ = false;
    pending_stop_ = Stop::None;
    skip_hooks_.clear();
    last_ldr_at_ = ~0ull >> 1;
    std::uint32_t sp = 0, pc = 0;
    bus_->read(0, 4, sp);
    bus_->read(4, 4, pc);
    r_[13] = sp & ~3u;
    r_[14] = 0xFFFFFFFF;
    thumb_ = pc & 1;
    r_[15] = pc & ~1u;
    attention();
}

// ---------------- memory ----------------

bool Cpu::fetch16(Addr a, std::uint16_t& hw) {
    if (a - kFlashBase < kFlashSize) { std::memcpy(&hw, flash_ + (a - kFlashBase), 2); return true; }
    if (a < kFlashSize) { std::memcpy(&hw, flash_ + a, 2); return true; }
    if (a - kSramBase < kSramSize) {
        std::uint32_t off = a - kSramBase;
        std::memcpy(&hw, sram_ + off, 2);
        sram_code_pages_[off >> 8] |= kCodeMark;
        return true;
    }
    return false;  // code runs from flash or SRAM only
}

Op Cpu::decode_at(Addr pc) {
    Op o;
    decode(pc, o);
    return o;
}

// A store into a page marked for decoded code or for the store log, its bytes written: the
// pages looked at are the callers' (the first byte's and the fourth's, or the frame's last).
void Cpu::store_marked(Addr a, unsigned size) {
    const std::uint32_t off = a - kSramBase;
    if ((sram_code_pages_[off >> 8] | sram_code_pages_[(off + std::max(size, 4u) - 1) >> 8]) & kCodeMark)
        code_written(a, size);  // records it too
    else
        record_store(a, size, sram_ + off);
}

void Cpu::record_store(Addr a, unsigned size, const std::uint8_t* bytes) {
    if (!store_log_.p) return;
    for (unsigned i = 0; i < size; i += 4) {
        StoreRecord r{a + i, std::min(4u, size - i), 0};
        std::memcpy(&r.value, bytes + i, r.size);
        store_log_.p->push_back(r);
    }
}

void Cpu::set_store_log(std::vector<StoreRecord>* log) {
    store_log_.p = log;
    for (std::uint8_t& m : sram_code_pages_) m = std::uint8_t(log ? m | kRecordMark : m & ~kRecordMark);
    // Translations are made for one way or the other (with the log on, their stores record).
    drop_blocks();
}

void Cpu::code_written(Addr a, unsigned size) {
    if (store_log_.p && a - kSramBase < kSramSize) [[unlikely]]
        record_store(a, std::min<std::uint32_t>(size, kSramSize - (a - kSramBase)), sram_ + (a - kSramBase));
    if (!block_ops_.empty()) blocks_written(a, size);
    if (a - kSramBase < kSramSize) {
        std::uint32_t off = a - kSramBase;
        std::uint32_t first = off >= 2 ? off - 2 : 0;
        for (std::uint32_t o = first & ~1u; o < off + size && o < kSramSize; o += 2)
            if (sram_code_pages_[o >> 8] & kCodeMark) sram_ops_[o >> 1].kind = NONE;  // else nothing was decoded there
        return;
    }
    Addr f = (a - kFlashBase < kFlashSize) ? a - kFlashBase : a;
    if (f < kFlashSize) {
        std::uint32_t first = f >= 2 ? f - 2 : 0;
        for (std::uint32_t o = first & ~1u; o < f + size && o < kFlashSize; o += 2) flash_ops_[o >> 1].kind = NONE;
    }
}

void Cpu::invalidate_all() {
    drop_blocks();
    flash_ops_ = ZeroedArray<Op>(flash_ops_.size());
    sram_ops_ = ZeroedArray<Op>(sram_ops_.size());
}

// ---------------- state ----------------

void Cpu::set_hook(Addr a, bool on) {
    a &= ~1u;
    auto it = std::find(hooks_.begin(), hooks_.end(), a);
    if (on && it == hooks_.end()) hooks_.push_back(a);
    if (!on && it != hooks_.end()) hooks_.erase(it);
    if (!on) skip_hooks_.erase(std::remove(skip_hooks_.begin(), skip_hooks_.end(), a), skip_hooks_.end());
    hook_filter_ = 0;
    for (Addr h : hooks_) hook_filter_ |= 1ull << hook_bit(h);
    hooked_ = !hooks_.empty();
    drop_blocks();  // blocks end before hooked addresses
}

void Cpu::set_watches(std::vector<WatchRange> ranges) {
    watches_ = std::move(ranges);
    watch_hit_ = {};
    sram_window_ = watches_.empty() ? kSramSize - 3 : 0;
    flash_window_ = watches_.empty() ? kFlashSize - 3 : 0;
}

void Cpu::check_watch(Addr a, unsigned size, std::uint8_t kind) {
    if (watch_hit_.kind) return;  // the first hit of the instruction is the one reported
    for (std::size_t i = 0; i < watches_.size(); ++i) {
        const WatchRange& w = watches_[i];
        if ((w.kinds & kind) && a < w.hi && a + size > w.lo) {
            watch_hit_ = {a, kind, i};
            attention();
            return;
        }
    }
}

namespace {
// The branches a ring of `kRing` holds, oldest first, after `count` were recorded in it.
template <std::size_t kRing>
std::vector<Cpu::Branch> ring_branches(const std::uint64_t (&pairs)[kRing], std::uint32_t count) {
    std::vector<Cpu::Branch> v;
    const std::uint32_t n = std::min<std::uint32_t>(count, kRing);
    for (std::uint32_t i = count - n; i != count; ++i) {
        const std::uint64_t p = pairs[i & (kRing - 1)];
        v.push_back({Addr(p >> 32), Addr(p)});
    }
    return v;
}
}  // namespace

std::vector<Cpu::Branch> Cpu::last_branches() const { return ring_branches(branch_pairs_, branch_count_); }

std::vector<Cpu::Branch> Cpu::branches_at_hardfault() const { return ring_branches(hardfault_pairs_, hardfault_count_); }

void Cpu::note_hardfault(Cycles at, Addr frame) {
    std::memcpy(hardfault_pairs_, branch_pairs_, sizeof branch_pairs_);
    hardfault_count_ = branch_count_;
    hardfault_at_ = at;
    hardfault_frame_ = frame;
}

bool Cpu::has_hook(Addr a) const { return std::find(hooks_.begin(), hooks_.end(), a & ~1u) != hooks_.end(); }

// ---------------- the loop ----------------

Stop Cpu::step() {
    Cycles limit = cycles_ + 1;
    stop_at_ = limit;
    single_ = true;
    Stop s = execute(limit);
    single_ = false;
    return s;
}

Stop Cpu::run(Cycles limit) {
    run_limit_ = limit;
    for (;;) {
        stop_at_ = run_bound();
        const Stop s = engine_ != Engine::Reference ? execute_blocks() : execute(run_limit_);
        if (s != Stop::Limit || !tick_goes_on()) return s;
    }
}

bool Cpu::tick_goes_on() {
    SysTick* const tick = nvic_->systick;
    if (attention_ || !tick || cycles_ < tick->due() || cycles_ >= run_limit_) return false;
    // A SysTick wrap with nothing else due: pend it and take what may pre-empt now.
    tick->deliver(cycles_);
    while (check_exceptions()) {
    }
    // As the machine does after taking exceptions: the bound ends the run even when the
    // entry has gone past it, before any instruction of the handler.
    if (cycles_ >= run_limit_) return false;
    stop_at_ = run_bound();
    return true;
}

Stop Cpu::take_stop() {
    Stop s = pending_stop_;
    pending_stop_ = Stop::None;
    return s;
}


Stop Cpu::execute(Cycles limit) {
#define SIM_OP_LABEL(k) &&L_##k,
    static void* const kHandlers[KIND_COUNT] = {SIM_OPS(SIM_OP_LABEL)};
#undef SIM_OP_LABEL
    (void)limit;
    attention_ = false;
    if (lockup_) return Stop::Lockup;
    if (!thumb_) {
        // Executing with the Thumb bit clear: INVSTATE on the next instruction.
        cur_pc_ = r_[15];
        cur_it_ = itstate_;
        usage_fault(cfsr::INVSTATE);
        diverted_ = false;
        if (pending_stop_ != Stop::None) { Stop s = pending_stop_; pending_stop_ = Stop::None; return s; }
        if (single_) return Stop::Limit;
    }
    diverted_ = false;  // may be left set by a fault raised between runs
    std::uint32_t* const r = r_;
    // The count of instructions lives in a register while the loop runs; nothing the loop
    // calls reads it, and every way out stores it back.
    std::uint64_t ins = instret_;
#define SIM_RETURN(x) do { instret_ = ins; return (x); } while (0)
    // The address of the instruction. An instruction that ends on `commit` or `branch` hands
    // the next one its address in a register (`fetched`); the others go through r[15].
    Addr pc;
    Addr target = 0;  // a branch's destination, for `branch`
    // The cycle count in a register as well: cycles_ is stored at the end of each instruction
    // (devices read it during an access) but not read back on the plain paths, so the count
    // does not wait on memory from one instruction to the next. Paths that may have changed
    // cycles_ (exceptions) come back through the top, which reads it again.
    Cycles now;
    Op* slot;
    std::uint32_t in_it;
    do {
        pc = r[15];
        now = cycles_;
    fetched:
        in_it = itstate_;
        // One test for the two rare cases: any hook set, or inside an IT block.
        if (std::uint32_t(hooked_) | in_it) [[unlikely]] {
            if (maybe_hooked(pc) && has_hook(pc)) {
                // Reported already (step_over_hook): run the instruction this time.
                auto it = std::find(skip_hooks_.begin(), skip_hooks_.end(), pc);
                if (it == skip_hooks_.end()) SIM_RETURN(Stop::Hook);
                skip_hooks_.erase(it);
            }
        }
        if (pc - kFlashBase < kFlashSize) [[likely]] {
            slot = &flash_ops_[(pc - kFlashBase) >> 1];
        } else {
            slot = op_slot(pc);
            if (!slot) [[unlikely]] {
                // Nothing executable here: the fetch faults.
                cur_pc_ = pc;
                cur_it_ = itstate_;
                if ((pc >= 0x40000000 && pc < 0x60000000) || pc >= 0xA0000000)
                    fault(kExcMemManage, cfsr::IACCVIOL);
                else
                    fault(kExcBusFault, cfsr::IBUSERR);
                diverted_ = false;
                if (pending_stop_ != Stop::None) SIM_RETURN(take_stop());
                continue;
            }
        }
    slot_known:
        // An op not decoded yet (kind NONE) is decoded by its handler, L_NONE.
        const Op& o = *slot;
        cur_it_ = in_it;
        if (in_it) [[unlikely]] {
            if (slot->kind == NONE) decode(pc, *slot);
            itstate_ = (in_it & 7) ? ((in_it & 0xE0) | ((in_it << 1) & 0x1F)) : 0;
            if (!cond_passed(in_it >> 4) && o.kind != BKPT) {
                r[15] = pc + o.len;
                cycles_ += 1;
                ++ins;
                continue;
            }
        }
        r[15] = pc + 4;
        unsigned cyc = o.cyc;
        goto *kHandlers[o.kind];
#include "core/exec.inc"
    L_BLOCK_END: L_IT_COND: L_IT_DONE: __builtin_unreachable();  // only in the fast engine's blocks
#include "core/exec_exits.inc"
        if (now < stop_at_) [[likely]] goto fetched;
        continue;
    commit:
        pc += o.len;
        r[15] = pc;
        now += cyc;
        cycles_ = now;
        ++ins;
        if (now < stop_at_) [[likely]] {
            // The next instruction in flash or its alias at 0, no hook set, outside an IT block: its op is the slot after this one's, without
            // working it out from the address.
            if (!(std::uint32_t(hooked_) | itstate_) && in_code(pc)) [[likely]] {
                slot += o.len >> 1;
                in_it = 0;
                goto slot_known;
            }
            goto fetched;
        }
    } while (cycles_ < stop_at_);
    SIM_RETURN(attention_ ? Stop::Attention : Stop::Limit);
#undef SIM_RETURN
}

bool Cpu::privileged() const { return ipsr_ != 0 || !(control_ & 1); }

}  // namespace sim
