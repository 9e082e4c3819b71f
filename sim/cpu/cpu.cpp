// The core's execution loop and instruction semantics.
#include "cpu/cpu.hpp"

#include <algorithm>

#include "cpu/hot.hpp"
#include "cpu/ops.hpp"

namespace sim {

using namespace op;

namespace {

constexpr unsigned kP = 2;  // pipeline refill after a taken branch

inline std::uint32_t ror32(std::uint32_t v, unsigned n) {
    // Reducing n first makes a rotate by 32 the same as none, and the zero test avoids `v << 32`,
    // which C++ leaves undefined.
    n &= 31;
    return n ? (v >> n) | (v << (32 - n)) : v;
}

// Shift_C: `c` is the carry in and receives the carry out.
inline std::uint32_t shift_c(std::uint32_t v, unsigned type, unsigned n, std::uint32_t& c) {
    // In the first four types a count of 0 returns v and leaves c as it was, so an unshifted
    // operand keeps the old carry. Counts of 32 and above are handled apart, because shifting a
    // 32-bit value that far is undefined in C++.
    switch (type) {
    case 0:  // LSL
        if (n == 0) return v;
        // The carry is the last bit pushed out: 0x80000001 shifted left by 1 returns 2 and sets c
        // to 1. At exactly 32 that last bit is bit 0 of v; beyond 32 it is 0.
        if (n < 32) { c = (v >> (32 - n)) & 1; return v << n; }
        c = (n == 32) ? (v & 1) : 0;
        return 0;
    case 1:  // LSR
        if (n == 0) return v;
        if (n < 32) { c = (v >> (n - 1)) & 1; return v >> n; }
        c = (n == 32) ? (v >> 31) : 0;
        return 0;
    case 2:  // ASR
        if (n == 0) return v;
        if (n < 32) { c = (v >> (n - 1)) & 1; return std::uint32_t(std::int32_t(v) >> n); }
        // From 32 upward each result bit and the carry are copies of the sign bit, so the amount
        // no longer matters.
        c = v >> 31;
        return std::uint32_t(std::int32_t(v) >> 31);
    case 3: {  // ROR
        if (n == 0) return v;
        std::uint32_t r = ror32(v, n);
        c = r >> 31;
        return r;
    }
    // Any other type rotates right by one through the carry and ignores n. The old carry has to be
    // read into bit 31 before c is overwritten with bit 0.
    default: {  // RRX
        std::uint32_t r = (c << 31) | (v >> 1);
        c = v & 1;
        return r;
    }
    }
}

// Takes the carry by value, so the carry out is dropped. The arithmetic cases use it because their
// C flag comes from the addition; the carry in still matters for RRX.
inline std::uint32_t shift_n(std::uint32_t v, unsigned type, unsigned n, std::uint32_t c) {
    return shift_c(v, type, n, c);
}

// Estimates the quotient's length from the operands' bit lengths and charges ten cycles per 32
// quotient bits, rounded up, on top of 2. For 100 / 7 the lengths are 7 and 3, so q is 5 and the
// cost is 2 + 81 / 32 = 4. A quotient of zero costs 2, and the largest q, 32, costs 12.
inline unsigned div_cycles(std::uint32_t n, std::uint32_t d) {
    if (d == 0) return 2;
    // __builtin_clz is undefined for 0, so a zero dividend is given length 0 by hand. The divisor
    // needs no such test after the early return.
    int nb = 32 - (n ? __builtin_clz(n) : 32);
    int db = 32 - __builtin_clz(d);
    int q = nb - db + 1;
    if (q <= 0) return 2;
    return 2 + unsigned((q * 10 + 31) / 32);
}

// Early termination of the long multiplier on the size of the multiplier operand.
inline unsigned mull_cycles(std::uint32_t m, bool is_signed, unsigned base) {
    // A negative signed operand is judged by its complement, so small negative values are as quick
    // as small positive ones: -2 becomes 1 and costs only `base`.
    std::uint32_t mag = is_signed && std::int32_t(m) < 0 ? ~m : m;
    if (mag < 0x100) return base;
    if (mag < 0x10000) return base + 1;
    return base + 2;
}

}  // namespace

// The op arrays hold one slot per halfword, since an instruction can start at any even address,
// and sram_code_pages_ holds one flag per 256 bytes of SRAM. bus is dereferenced here, so it must
// not be null.
Cpu::Cpu(Bus* bus, Nvic* nvic)
    : bus_(bus), nvic_(nvic), flash_(bus->flash()), sram_(bus->sram()),
      flash_ops_(kFlashSize / 2), sram_ops_(kSramSize / 2), sram_code_pages_(kSramSize / 256, 0) {}

// Refreshes the cached memory pointers along with the bus. Decoded slots are kept, so if the new
// memory holds different code, invalidate_all() must be called too.
void Cpu::rewire(Bus* bus, Nvic* nvic) {
    bus_ = bus;
    nvic_ = nvic;
    flash_ = bus->flash();
    sram_ = bus->sram();
}

// Clears the registers, flags, masks and sleep state, then takes the initial stack pointer from
// address 0 and the entry point from address 4. Hooks, decoded slots, cycles_ and instret_ survive
// a reset.
void Cpu::reset() {
    std::fill(std::begin(r_), std::end(r_), 0u);
    n_ = z_ = c_ = v_ = q_ = 0;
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
    // A count that instret_ - 1 will not reach in practice, so the first load after reset is not
    // taken as following another load.
    last_ldr_at_ = ~0ull >> 1;
    std::uint32_t sp = 0, pc = 0;
    bus_->read(0, 4, sp);
    bus_->read(4, 4, pc);
    r_[13] = sp & ~3u;
    r_[14] = 0xFFFFFFFF;
    // Bit 0 of the entry word selects Thumb state and is not part of the address: 0x080001C1
    // starts at 0x080001C0 with thumb_ set. If the bit is clear, execute() raises INVSTATE before
    // running anything.
    thumb_ = pc & 1;
    r_[15] = pc & ~1u;
    attention();
}

// ---------------- memory ----------------

bool Cpu::fetch16(Addr a, std::uint16_t& hw) {
    // The unsigned subtraction checks both ends of the range at once, because an address below the
    // base wraps to a huge value. Flash answers at kFlashBase and also at address 0, and both
    // views read the same bytes.
    if (a - kFlashBase < kFlashSize) { std::memcpy(&hw, flash_ + (a - kFlashBase), 2); return true; }
    if (a < kFlashSize) { std::memcpy(&hw, flash_ + a, 2); return true; }
    if (a - kSramBase < kSramSize) {
        std::uint32_t off = a - kSramBase;
        std::memcpy(&hw, sram_ + off, 2);
        // Marks the 256-byte page as one that code was fetched from; offset 0x1234 marks entry
        // 0x12.
        sram_code_pages_[off >> 8] = 1;
        return true;
    }
    return false;  // code runs from flash or SRAM only
}

// Decodes into a local Op, so the slot that execute() would use for this address is not filled.
Op Cpu::decode_at(Addr pc) {
    Op o;
    decode(pc, o);
    return o;
}

// Drops decoded slots that a write may have made stale; execute() decodes them again when it next
// reaches them. Clearing starts one halfword early because a 32-bit instruction may begin there
// and extend into the written bytes. A 4-byte write at offset 0x102 clears the slots for 0x100,
// 0x102 and 0x104.
void Cpu::code_written(Addr a, unsigned size) {
    if (a - kSramBase < kSramSize) {
        std::uint32_t off = a - kSramBase;
        std::uint32_t first = off >= 2 ? off - 2 : 0;
        for (std::uint32_t o = first & ~1u; o < off + size && o < kSramSize; o += 2) sram_ops_[o >> 1].kind = NONE;
        return;
    }
    // Both flash views map to one offset, so a write through either clears the same slots.
    // Addresses outside flash fail the next test and change nothing.
    Addr f = (a - kFlashBase < kFlashSize) ? a - kFlashBase : a;
    if (f < kFlashSize) {
        std::uint32_t first = f >= 2 ? f - 2 : 0;
        for (std::uint32_t o = first & ~1u; o < f + size && o < kFlashSize; o += 2) flash_ops_[o >> 1].kind = NONE;
    }
}

void Cpu::invalidate_all() {
    for (auto& o : flash_ops_) o.kind = NONE;
    for (auto& o : sram_ops_) o.kind = NONE;
}

// ---------------- state ----------------

std::uint32_t Cpu::xpsr() const {
    // The IT state is stored in two pieces: its low two bits go to bits 26:25 and its upper six to
    // bits 15:10. For example, 0x08 becomes 2 << 10 = 0x800. set_xpsr() undoes exactly this split,
    // so the two must change together.
    std::uint32_t it = itstate_;
    return apsr() | (thumb_ ? (1u << 24) : 0) | ((it & 3) << 25) | ((it >> 2) << 10) | (ipsr_ & 0x1FF);
}

void Cpu::set_xpsr(std::uint32_t v) {
    n_ = v >> 31;
    z_ = (v >> 30) & 1;
    c_ = (v >> 29) & 1;
    v_ = (v >> 28) & 1;
    q_ = (v >> 27) & 1;
    thumb_ = (v >> 24) & 1;
    itstate_ = ((v >> 25) & 3) | (((v >> 10) & 0x3F) << 2);
    ipsr_ = v & 0x1FF;
}

// A lower number is more urgent, so each active mask can only pull the result down. A basepri_ of
// 0 means no masking, primask_ caps the result at 0 and faultmask_ at -1; an active exception that
// is already more urgent keeps its own value.
int Cpu::execution_priority() const {
    int p = nvic_->active_priority();
    if (basepri_ & 0xF0) p = std::min(p, nvic_->group_priority(int(basepri_ & 0xF0)));
    if (primask_) p = std::min(p, 0);
    if (faultmask_) p = std::min(p, -1);
    return p;
}

void Cpu::set_hook(Addr a, bool on) {
    // Clearing bit 0 lets a Thumb function pointer be passed directly and matches the even PC the
    // loop compares with.
    a &= ~1u;
    auto it = std::find(hooks_.begin(), hooks_.end(), a);
    if (on && it == hooks_.end()) hooks_.push_back(a);
    if (!on && it != hooks_.end()) hooks_.erase(it);
    // Removing a hook also forgets a pending skip for it. Otherwise the skip would swallow the
    // first hit if the hook were set again.
    if (!on) skip_hooks_.erase(std::remove(skip_hooks_.begin(), skip_hooks_.end(), a), skip_hooks_.end());
}

bool Cpu::has_hook(Addr a) const { return std::find(hooks_.begin(), hooks_.end(), a & ~1u) != hooks_.end(); }

// ---------------- the loop ----------------

Stop Cpu::step() {
    // A limit one cycle ahead ends the loop as soon as an instruction has added to cycles_.
    // single_ covers the INVSTATE path in execute(), which would otherwise take the fault and then
    // run an instruction as well.
    Cycles limit = cycles_ + 1;
    stop_at_ = limit;
    single_ = true;
    Stop s = execute(limit);
    single_ = false;
    return s;
}

Stop Cpu::run(Cycles limit) {
    // The loop tests stop_at_ and ignores the parameter, so stop_at_ must be set before execute()
    // is called.
    stop_at_ = limit;
    return execute(limit);
}

void Cpu::bx_write_pc(std::uint32_t v) {
    // In a handler (ipsr_ nonzero), a value whose top four bits are all ones is an exception
    // return rather than an address. In thread mode the same value is an ordinary branch target.
    if (ipsr_ != 0 && (v >> 28) == 0xF) {
        exception_return(v);
        return;
    }
    // Only next_pc_ is set; execute() copies it to r15 when the instruction completes. thumb_ is
    // tested only on entry to execute(), so a cleared bit calls attention().
    thumb_ = v & 1;
    next_pc_ = v & ~1u;
    if (!thumb_) attention();
}

// Clears the stop as it hands it over, so each one is reported once.
Stop Cpu::take_stop() {
    Stop s = pending_stop_;
    pending_stop_ = Stop::None;
    return s;
}

Stop Cpu::execute(Cycles limit) {
    (void)limit;
    attention_ = false;
    if (lockup_) return Stop::Lockup;
    if (!thumb_) {
        // Executing with the Thumb bit clear: INVSTATE on the next instruction.
        cur_pc_ = r_[15];
        cur_it_ = itstate_;
        usage_fault(cfsr::INVSTATE);
        faulted_ = false;
        if (pending_stop_ != Stop::None) { Stop s = pending_stop_; pending_stop_ = Stop::None; return s; }
        // step() counts the fault entry as its whole step. A normal run falls through into the
        // loop and continues from r15.
        if (single_) return Stop::Limit;
    }
    faulted_ = false;  // may be left set by a fault raised between runs
    std::uint32_t* const r = r_;
    do {
        const Addr pc = r[15];
        if (!hooks_.empty()) [[unlikely]] {
            if (has_hook(pc)) {
                // Reported already (step_over_hook): run the instruction this time.
                auto it = std::find(skip_hooks_.begin(), skip_hooks_.end(), pc);
                // The check comes before execution, so Stop::Hook leaves r15 on the hooked
                // instruction with nothing changed. A skip entry is used up by one pass, and the
                // hook reports again on the next arrival.
                if (it == skip_hooks_.end()) return Stop::Hook;
                skip_hooks_.erase(it);
            }
        }
        Op* slot;
        if (pc - kFlashBase < kFlashSize) [[likely]] {
            slot = &flash_ops_[(pc - kFlashBase) >> 1];
        } else {
            slot = op_slot(pc);
            if (!slot) [[unlikely]] {
                // Nothing executable here: the fetch faults.
                cur_pc_ = pc;
                cur_it_ = itstate_;
                // Picks the fault by region: 0x40000000 to 0x5FFFFFFF and everything from
                // 0xA0000000 up may not hold code and give a MemManage fault, while other unbacked
                // addresses give a bus fault. A PC of 0x50000000 thus reports IACCVIOL, and
                // 0x10000000, if unbacked, IBUSERR.
                if ((pc >= 0x40000000 && pc < 0x60000000) || pc >= 0xA0000000)
                    fault(kExcMemManage, cfsr::IACCVIOL);
                else
                    fault(kExcBusFault, cfsr::IBUSERR);
                faulted_ = false;
                if (pending_stop_ != Stop::None) return take_stop();
                continue;
            }
        }
        // Decoding happens on first use and the result stays in the slot until code_written() or
        // invalidate_all() sets its kind back to NONE.
        if (slot->kind == NONE) [[unlikely]] decode(pc, *slot);
        const Op& o = *slot;
        cur_pc_ = pc;
        cur_it_ = itstate_;
        if (cur_it_) [[unlikely]] {
            // Moves the IT state on before the instruction runs, while cur_it_ keeps the value
            // that governs this one. The state 0x0C tests condition 0 (EQ) and becomes 0x18, whose
            // upper bits give condition 1 (NE) for the next instruction. When the low three bits
            // are clear this was the last one, and the state becomes 0.
            itstate_ = (cur_it_ & 7) ? ((cur_it_ & 0xE0) | ((cur_it_ << 1) & 0x1F)) : 0;
            // A skipped instruction still costs a cycle and counts as retired, so it also
            // separates two loads for the pipelining test. BKPT ignores its condition and goes on
            // to exec().
            if (!cond_passed(cur_it_ >> 4) && o.kind != BKPT) {
                r[15] = pc + o.len;
                cycles_ += 1;
                ++instret_;
                continue;
            }
        }
        // While an instruction runs, r15 reads as its address plus 4 whatever its length, and
        // PC-relative operands depend on that. The real successor, 2 or 4 bytes on, is kept in
        // next_pc_, which branches overwrite.
        r[15] = pc + 4;
        next_pc_ = pc + o.len;
        unsigned cyc = o.cyc;
        if (exec(o, cyc)) [[likely]] {
            r[15] = next_pc_;
            cycles_ += cyc;
            ++instret_;
            continue;
        }
        {
            // A false result without a fault means exec() put a computed value in r15. It still
            // has to become a branch target in next_pc_.
            if (!faulted_) {
                // The result went to the PC: a branch (ALU) or an interworking branch (load).
                if (o.pad == 1) next_pc_ = r[15] & ~1u;
                else bx_write_pc(r[15]);
            }
            // Tested again because bx_write_pc() may have started an exception return that
            // faulted. A faulting instruction is not retired: no cycles or count are added here,
            // and r15 stays as the fault path left it instead of taking next_pc_.
            if (faulted_) {
                faulted_ = false;
                if (pending_stop_ != Stop::None) return take_stop();
                continue;
            }
        }
        r[15] = next_pc_;
        cycles_ += cyc;
        ++instret_;
    } while (cycles_ < stop_at_);
    // The loop can end because the cycle bound was reached or because something asked for
    // attention; the flag, cleared on entry, tells the caller which.
    return attention_ ? Stop::Attention : Stop::Limit;
}

// An s of 1 sets flags unconditionally, and 2 sets them only outside an IT block. The test has to
// use cur_it_: itstate_ has already moved on and would be 0 during the last instruction of a
// block.
#define S_FLAGS (o.s == 1 || (o.s == 2 && !cur_it_))
// The argument is evaluated twice, so pass a plain value without side effects.
#define NZ(r) (n_ = (r) >> 31, z_ = ((r) == 0))
#define FAULT_RET \
    do {          \
        return;   \
    } while (0)

// Handler mode is privileged whatever control_ says; bit 0 of control_ takes privilege away only
// in thread mode.
bool Cpu::privileged() const { return ipsr_ != 0 || !(control_ & 1); }

// Runs one decoded instruction. True means execute() may move to next_pc_; false means either that
// faulted_ is set or that the result was written to r15 and must be turned into a branch. cyc
// arrives with the decoded cost, and cases whose timing depends on operands or on the preceding
// load adjust it.
__attribute__((always_inline)) inline bool Cpu::exec(const Op& o, unsigned& cyc) {
    std::uint32_t* const r = r_;
    switch (o.kind) {
    // ---- data processing, immediate ----
    case AND_I: case TST_I: {
        std::uint32_t v = r[o.rn] & o.imm;
        if (o.kind == AND_I) r[o.rd] = v;
        // x holds the carry outcome plus one: 0 leaves c_ alone, 1 clears it and 2 sets it.
        if (S_FLAGS) { NZ(v); if (o.x) c_ = o.x - 1; }
        // A nonzero pad marks a result that went to the PC, and returning false sends execute() to
        // its branch path.
        return !o.pad;
    }
    case EOR_I: case TEQ_I: {
        std::uint32_t v = r[o.rn] ^ o.imm;
        if (o.kind == EOR_I) r[o.rd] = v;
        if (S_FLAGS) { NZ(v); if (o.x) c_ = o.x - 1; }
        return !o.pad;
    }
    case ORR_I: { std::uint32_t v = r[o.rn] | o.imm; r[o.rd] = v; if (S_FLAGS) { NZ(v); if (o.x) c_ = o.x - 1; } return !o.pad; }
    case ORN_I: { std::uint32_t v = r[o.rn] | ~o.imm; r[o.rd] = v; if (S_FLAGS) { NZ(v); if (o.x) c_ = o.x - 1; } return !o.pad; }
    case BIC_I: { std::uint32_t v = r[o.rn] & ~o.imm; r[o.rd] = v; if (S_FLAGS) { NZ(v); if (o.x) c_ = o.x - 1; } return !o.pad; }
    case MOV_I: { std::uint32_t v = o.imm; r[o.rd] = v; if (S_FLAGS) { NZ(v); if (o.x) c_ = o.x - 1; } return !o.pad; }
    case MVN_I: { std::uint32_t v = ~o.imm; r[o.rd] = v; if (S_FLAGS) { NZ(v); if (o.x) c_ = o.x - 1; } return !o.pad; }
    case ADD_I: r[o.rd] = add_c(r[o.rn], o.imm, 0, S_FLAGS); return !o.pad;
    case ADC_I: r[o.rd] = add_c(r[o.rn], o.imm, c_, S_FLAGS); return !o.pad;
    // Subtraction is a + ~b + 1, so carry means no borrow: 5 - 3 is 5 + 0xFFFFFFFC + 1, giving 2
    // with carry set. SBC passes c_ in place of the 1, and RSB inverts the register instead of the
    // immediate.
    case SUB_I: r[o.rd] = add_c(r[o.rn], ~o.imm, 1, S_FLAGS); return !o.pad;
    case SBC_I: r[o.rd] = add_c(r[o.rn], ~o.imm, c_, S_FLAGS); return !o.pad;
    case RSB_I: r[o.rd] = add_c(~r[o.rn], o.imm, 1, S_FLAGS); return !o.pad;
    case CMP_I: add_c(r[o.rn], ~o.imm, 1, true); return true;
    case CMN_I: add_c(r[o.rn], o.imm, 0, true); return true;
    // The PC is rounded down to a word before the offset is added. At 0x08000102, r15 reads
    // 0x08000106 and the base is 0x08000104.
    case ADR: r[o.rd] = ((r[15]) & ~3u) + o.imm; return true;

    // ---- data processing, shifted register ----
#define LOGIC_R(expr, write)                                    \
    {                                                           \
        std::uint32_t c = c_;                                   \
        const std::uint32_t b = shift_c(r[o.rm], o.sh_t, o.sh_n, c); \
        const std::uint32_t v = (expr);                         \
        if (write) r[o.rd] = v;                                 \
        if (S_FLAGS) { NZ(v); c_ = c; }                         \
        return !o.pad;                                                 \
    }
    // The macro shifts with a copy of the carry and stores it back only when flags are wanted; v_
    // is untouched. Each expansion returns, so these cases do not fall through.
    case AND_R: LOGIC_R(r[o.rn] & b, true)
    case TST_R: LOGIC_R(r[o.rn] & b, false)
    case EOR_R: LOGIC_R(r[o.rn] ^ b, true)
    case TEQ_R: LOGIC_R(r[o.rn] ^ b, false)
    case ORR_R: LOGIC_R(r[o.rn] | b, true)
    case ORN_R: LOGIC_R(r[o.rn] | ~b, true)
    case BIC_R: LOGIC_R(r[o.rn] & ~b, true)
    case MOV_R: LOGIC_R(b, true)
    case MVN_R: LOGIC_R(~b, true)
#undef LOGIC_R
    case ADD_R: r[o.rd] = add_c(r[o.rn], shift_n(r[o.rm], o.sh_t, o.sh_n, c_), 0, S_FLAGS); return !o.pad;
    case ADC_R: r[o.rd] = add_c(r[o.rn], shift_n(r[o.rm], o.sh_t, o.sh_n, c_), c_, S_FLAGS); return !o.pad;
    case SUB_R: r[o.rd] = add_c(r[o.rn], ~shift_n(r[o.rm], o.sh_t, o.sh_n, c_), 1, S_FLAGS); return !o.pad;
    case SBC_R: r[o.rd] = add_c(r[o.rn], ~shift_n(r[o.rm], o.sh_t, o.sh_n, c_), c_, S_FLAGS); return !o.pad;
    case RSB_R: r[o.rd] = add_c(~r[o.rn], shift_n(r[o.rm], o.sh_t, o.sh_n, c_), 1, S_FLAGS); return !o.pad;
    case CMP_R: add_c(r[o.rn], ~shift_n(r[o.rm], o.sh_t, o.sh_n, c_), 1, true); return true;
    case CMN_R: add_c(r[o.rn], shift_n(r[o.rm], o.sh_t, o.sh_n, c_), 0, true); return true;
    case LSL_RR: case LSR_RR: case ASR_RR: case ROR_RR: {
        std::uint32_t c = c_;
        // The kind's distance from LSL_RR is the shift type, so these four kinds must stay
        // consecutive in the order LSL, LSR, ASR, ROR. Only the low byte of the count register is
        // used: 0x120 shifts by 32.
        std::uint32_t v = shift_c(r[o.rn], unsigned(o.kind - LSL_RR), r[o.rm] & 0xFF, c);
        r[o.rd] = v;
        if (S_FLAGS) { NZ(v); c_ = c; }
        return true;
    }

    // ---- multiply and divide ----
    case MUL: { std::uint32_t v = r[o.rn] * r[o.rm]; r[o.rd] = v; if (S_FLAGS) NZ(v); return true; }
    case MLA: r[o.rd] = r[o.rn] * r[o.rm] + r[o.ra]; return true;
    case MLS: r[o.rd] = r[o.ra] - r[o.rn] * r[o.rm]; return true;
    case UMULL: {
        std::uint64_t p = std::uint64_t(r[o.rn]) * r[o.rm];
        // The product and the cost are both worked out before the destinations are written, since
        // either may be the register holding the multiplier. The low word goes to ra and the high
        // word to rd.
        cyc = mull_cycles(r[o.rm], false, 3);
        r[o.ra] = std::uint32_t(p); r[o.rd] = std::uint32_t(p >> 32);
        return true;
    }
    case SMULL: {
        std::int64_t p = std::int64_t(std::int32_t(r[o.rn])) * std::int32_t(r[o.rm]);
        cyc = mull_cycles(r[o.rm], true, 3);
        r[o.ra] = std::uint32_t(p); r[o.rd] = std::uint32_t(std::uint64_t(p) >> 32);
        return true;
    }
    case UMLAL: {
        std::uint64_t acc = (std::uint64_t(r[o.rd]) << 32) | r[o.ra];
        std::uint64_t p = std::uint64_t(r[o.rn]) * r[o.rm] + acc;
        // With base 4 and the extra cycle for wide multipliers, the cost is 4, 5 or 7. A sum
        // beyond 64 bits wraps.
        cyc = mull_cycles(r[o.rm], false, 4) + (r[o.rm] >= 0x10000 ? 1 : 0);
        r[o.ra] = std::uint32_t(p); r[o.rd] = std::uint32_t(p >> 32);
        return true;
    }
    case SMLAL: {
        std::uint64_t acc = (std::uint64_t(r[o.rd]) << 32) | r[o.ra];
        // The accumulate is done unsigned so that it wraps; overflow of a signed sum would be
        // undefined in C++.
        std::uint64_t p = std::uint64_t(std::int64_t(std::int32_t(r[o.rn])) * std::int32_t(r[o.rm])) + acc;
        std::uint32_t m = r[o.rm];
        cyc = mull_cycles(m, true, 4) + ((std::int32_t(m) < 0 ? ~m : m) >= 0x10000 ? 1 : 0);
        r[o.ra] = std::uint32_t(p); r[o.rd] = std::uint32_t(p >> 32);
        return true;
    }
    case UDIV: case SDIV: {
        std::uint32_t n = r[o.rn], d = r[o.rm];
        if (d == 0) {
            // Division by zero faults only when the trap bit is set, and then rd is unchanged.
            // Otherwise the quotient is 0.
            if (nvic_->ccr & ccr::DIV_0_TRP) { usage_fault(cfsr::DIVBYZERO); return false; }
            r[o.rd] = 0;
            cyc = 2;
            return true;
        }
        if (o.kind == UDIV) {
            cyc = div_cycles(n, d);
            r[o.rd] = n / d;
        } else {
            std::int32_t sn = std::int32_t(n), sd = std::int32_t(d);
            // Negating in unsigned arithmetic also works for INT32_MIN, whose magnitude 0x80000000
            // does not fit a signed 32-bit value.
            std::uint32_t an = sn < 0 ? 0u - n : n, ad = sd < 0 ? 0u - d : d;
            cyc = div_cycles(an, ad);
            // This quotient, 2 to the 31st, overflows int32_t and is undefined in C++, so the
            // wrapped result, the dividend itself, is written directly.
            if (sn == INT32_MIN && sd == -1) r[o.rd] = n;
            else r[o.rd] = std::uint32_t(sn / sd);
        }
        return true;
    }

    // ---- bit operations ----
    case CLZ: r[o.rd] = r[o.rm] ? std::uint32_t(__builtin_clz(r[o.rm])) : 32u; return true;
    case RBIT: {
        std::uint32_t v = r[o.rm];
        // Swaps neighbouring bits, then pairs, then nibbles, which reverses each byte; the byte
        // swap finishes the word. An input of 1 passes through 2, 8 and 0x80 to 0x80000000.
        v = ((v >> 1) & 0x55555555u) | ((v & 0x55555555u) << 1);
        v = ((v >> 2) & 0x33333333u) | ((v & 0x33333333u) << 2);
        v = ((v >> 4) & 0x0F0F0F0Fu) | ((v & 0x0F0F0F0Fu) << 4);
        r[o.rd] = __builtin_bswap32(v);
        return true;
    }
    case REV: r[o.rd] = __builtin_bswap32(r[o.rm]); return true;
    case REV16: { std::uint32_t v = r[o.rm]; r[o.rd] = ((v & 0x00FF00FFu) << 8) | ((v >> 8) & 0x00FF00FFu); return true; }
    // Swaps the low two bytes and then sign-extends from bit 15, so 0x0080 becomes 0xFFFF8000.
    case REVSH: { std::uint32_t v = r[o.rm]; r[o.rd] = std::uint32_t(std::int32_t(std::int16_t(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)))); return true; }
    case SXTB: r[o.rd] = std::uint32_t(std::int32_t(std::int8_t(ror32(r[o.rm], o.sh_n)))); return true;
    case SXTH: r[o.rd] = std::uint32_t(std::int32_t(std::int16_t(ror32(r[o.rm], o.sh_n)))); return true;
    case UXTB: r[o.rd] = ror32(r[o.rm], o.sh_n) & 0xFF; return true;
    case UXTH: r[o.rd] = ror32(r[o.rm], o.sh_n) & 0xFFFF; return true;
    case BFI: case BFC: {
        // Here ra is the field's top bit, not a register number. With lsb 4 and msb 7 the width is
        // 4 and the mask 0xF0. A full 32-bit width gets its mask separately because `1u << 32` is
        // undefined.
        unsigned lsb = o.sh_n, msb = o.ra, w = msb - lsb + 1;
        std::uint32_t mask = (w == 32 ? ~0u : ((1u << w) - 1)) << lsb;
        std::uint32_t src = o.kind == BFI ? (r[o.rn] << lsb) : 0;
        r[o.rd] = (r[o.rd] & ~mask) | (src & mask);
        return true;
    }
    case UBFX: case SBFX: {
        // Here ra is the width, unlike in BFI. A field running past bit 31 is an undefined
        // instruction and faults before rd changes.
        unsigned lsb = o.sh_n, w = o.ra;
        if (lsb + w > 32) { usage_fault(cfsr::UNDEFINSTR); return false; }
        std::uint32_t v = r[o.rn] >> lsb;
        if (w < 32) {
            v &= (1u << w) - 1;
            // Copies the field's top bit upward: extracting 4 bits at bit 4 from 0x80 gives 8,
            // whose bit 3 is set, so the result is 0xFFFFFFF8.
            if (o.kind == SBFX && (v >> (w - 1)) & 1) v |= ~((1u << w) - 1);
        }
        r[o.rd] = v;
        return true;
    }
    case SSAT: {
        // Working in 64 bits keeps the limits exact even for n = 32, where nothing can saturate.
        // For n = 8 the range is -128 to 127, so 200 becomes 127 and sets q_. An in-range value
        // leaves q_ as it was, so the flag accumulates.
        std::int64_t v = std::int32_t(shift_n(r[o.rn], o.sh_t, o.sh_n, c_));
        unsigned n = o.ra;  // 1..32
        std::int64_t hi = (std::int64_t(1) << (n - 1)) - 1, lo = -(std::int64_t(1) << (n - 1));
        if (v > hi) { v = hi; q_ = 1; }
        else if (v < lo) { v = lo; q_ = 1; }
        r[o.rd] = std::uint32_t(v);
        return true;
    }
    case USAT: {
        std::int64_t v = std::int32_t(shift_n(r[o.rn], o.sh_t, o.sh_n, c_));
        unsigned n = o.ra;  // 0..31
        // For n = 8 the range is 0 to 255, so 300 becomes 255 and -5 becomes 0. With n = 0 only 0
        // is in range.
        std::int64_t hi = (std::int64_t(1) << n) - 1;
        if (v > hi) { v = hi; q_ = 1; }
        else if (v < 0) { v = 0; q_ = 1; }
        r[o.rd] = std::uint32_t(v);
        return true;
    }
    case MOVT: r[o.rd] = (r[o.rd] & 0xFFFF) | (o.imm << 16); return true;

    // ---- single loads and stores ----
    // Single loads and stores. A load or store straight after a single load whose result
    // does not form its address is pipelined with it and saves a cycle.
#define PIPELINED(addr_regs_clear) \
    (last_ldr_at_ == instret_ - 1 && (addr_regs_clear) && !o.pad)
// In s, bit 0 asks for write-back, bit 1 adds the offset instead of subtracting it, and bit 2
// applies it before the access. So 6 is a plain offset, 7 is pre-indexed and 3 is post-indexed.
// Write-back waits until the access has succeeded, so a fault leaves the base intact, and rd is
// written after it, so the loaded value wins if both are the same register. last_ldr_at_ takes
// instret_ before it is incremented, which the next instruction sees as instret_ - 1.
#define LDST_IMM(size, is_load, sign)                                                   \
    {                                                                                   \
        const std::uint32_t base = r[o.rn];                                             \
        const std::uint32_t offaddr = (o.s & 2) ? base + o.imm : base - o.imm;          \
        const std::uint32_t addr = (o.s & 4) ? offaddr : base;                          \
        if (PIPELINED(last_ldr_rd_ != o.rn)) cyc -= 1;                                  \
        if (is_load) {                                                                  \
            std::uint32_t v;                                                            \
            if (!ld(addr, size, v, false)) [[unlikely]] return false;                         \
            if (sign && size == 1) v = std::uint32_t(std::int32_t(std::int8_t(v)));     \
            if (sign && size == 2) v = std::uint32_t(std::int32_t(std::int16_t(v)));    \
            if (o.s & 1) r[o.rn] = offaddr;                                             \
            r[o.rd] = v;                                                                \
            last_ldr_at_ = instret_;                                                    \
            last_ldr_rd_ = o.rd;                                                        \
        } else {                                                                        \
            if (!st(addr, size, r[o.rd], false)) [[unlikely]] return false;                   \
            if (o.s & 1) r[o.rn] = offaddr;                                             \
        }                                                                               \
        return !o.pad;                                                                         \
    }
// Both base and index form the address here, so the cycle is saved only if the preceding load
// wrote neither of them. There is no write-back.
#define LDST_REG(size, is_load, sign)                                                   \
    {                                                                                   \
        const std::uint32_t addr = r[o.rn] + (r[o.rm] << o.sh_n);                       \
        if (PIPELINED(last_ldr_rd_ != o.rn && last_ldr_rd_ != o.rm)) cyc -= 1;          \
        if (is_load) {                                                                  \
            std::uint32_t v;                                                            \
            if (!ld(addr, size, v, false)) [[unlikely]] return false;                         \
            if (sign && size == 1) v = std::uint32_t(std::int32_t(std::int8_t(v)));     \
            if (sign && size == 2) v = std::uint32_t(std::int32_t(std::int16_t(v)));    \
            r[o.rd] = v;                                                                \
            last_ldr_at_ = instret_;                                                    \
            last_ldr_rd_ = o.rd;                                                        \
        } else {                                                                        \
            if (!st(addr, size, r[o.rd], false)) [[unlikely]] return false;                   \
        }                                                                               \
        return !o.pad;                                                                         \
    }
    case LDR_I: LDST_IMM(4, true, false)
    case LDRB_I: LDST_IMM(1, true, false)
    case LDRH_I: LDST_IMM(2, true, false)
    case LDRSB_I: LDST_IMM(1, true, true)
    case LDRSH_I: LDST_IMM(2, true, true)
    case STR_I: LDST_IMM(4, false, false)
    case STRB_I: LDST_IMM(1, false, false)
    case STRH_I: LDST_IMM(2, false, false)
    case LDR_R: LDST_REG(4, true, false)
    case LDRB_R: LDST_REG(1, true, false)
    case LDRH_R: LDST_REG(2, true, false)
    case LDRSB_R: LDST_REG(1, true, true)
    case LDRSH_R: LDST_REG(2, true, true)
    case STR_R: LDST_REG(4, false, false)
    case STRB_R: LDST_REG(1, false, false)
    case STRH_R: LDST_REG(2, false, false)
#undef LDST_IMM
#undef LDST_REG
#undef PIPELINED
#define LD_LIT(size, sign)                                                              \
    {                                                                                   \
        const std::uint32_t addr = (r[15] & ~3u) + o.imm;                               \
        std::uint32_t v;                                                                \
        if (!ld(addr, size, v, false)) [[unlikely]] return false;                             \
        if (sign && size == 1) v = std::uint32_t(std::int32_t(std::int8_t(v)));         \
        if (sign && size == 2) v = std::uint32_t(std::int32_t(std::int16_t(v)));        \
        if (last_ldr_at_ == instret_ - 1 && !o.pad) cyc -= 1;                           \
        r[o.rd] = v;                                                                    \
        last_ldr_at_ = instret_;                                                        \
        last_ldr_rd_ = o.rd;                                                            \
        return !o.pad;                                                                         \
    }
    case LDR_L: LD_LIT(4, false)
    case LDRB_L: LD_LIT(1, false)
    case LDRH_L: LD_LIT(2, false)
    case LDRSB_L: LD_LIT(1, true)
    case LDRSH_L: LD_LIT(2, true)
#undef LD_LIT
    case LDRD_I: case STRD_I: case LDRD_L: {
        std::uint32_t addr, wb = 0;
        bool write_back = false;
        if (o.kind == LDRD_L) {
            addr = (r[15] & ~3u) + o.imm;
        } else {
            std::uint32_t base = r[o.rn];
            std::uint32_t offaddr = (o.s & 2) ? base + o.imm : base - o.imm;
            addr = (o.s & 4) ? offaddr : base;
            write_back = o.s & 1;
            wb = offaddr;
        }
        if (o.kind == STRD_I) {
            // Base write-back waits for both stores. If the second one faults, the first word may
            // already be in memory, but no register has changed.
            if (!st(addr, 4, r[o.rd], true) || !st(addr + 4, 4, r[o.ra], true)) return false;
            if (write_back) r[o.rn] = wb;
        } else {
            std::uint32_t a, b;
            // Both words are read into locals first, so a fault on the second leaves the base and
            // both destinations as they were.
            if (!ld(addr, 4, a, true) || !ld(addr + 4, 4, b, true)) return false;
            if (write_back) r[o.rn] = wb;
            r[o.rd] = a;
            r[o.ra] = b;
        }
        return true;
    }
    case LDREX: case LDREXB: case LDREXH: {
        unsigned size = o.kind == LDREX ? 4 : o.kind == LDREXH ? 2 : 1;
        std::uint32_t addr = r[o.rn] + o.imm;
        std::uint32_t v;
        if (!ld(addr, size, v, true)) return false;
        r[o.rd] = v;
        // The monitor remembers one exact address, and only after the load has succeeded.
        excl_valid_ = true;
        excl_addr_ = addr;
        return true;
    }
    case STREX: case STREXB: case STREXH: {
        unsigned size = o.kind == STREX ? 4 : o.kind == STREXH ? 2 : 1;
        std::uint32_t addr = r[o.rn] + o.imm;
        // Alignment is checked before the monitor, so a misaligned address faults even when the
        // store would not have been done.
        if (addr & (size - 1)) { usage_fault(cfsr::UNALIGNED); return false; }
        // ra receives the status, 0 for stored and 1 for not stored. Either way the monitor is
        // then cleared, so another attempt needs a fresh LDREX. Only the address is compared, not
        // the access size.
        if (excl_valid_ && excl_addr_ == addr) {
            if (!st(addr, size, r[o.rd], true)) return false;
            r[o.ra] = 0;
        } else {
            r[o.ra] = 1;
        }
        excl_valid_ = false;
        return true;
    }
    case CLREX: excl_valid_ = false; return true;

    // ---- multiple ----
    case LDM: case LDMDB: {
        std::uint32_t list = o.imm;
        unsigned n = unsigned(__builtin_popcount(list));
        std::uint32_t base = r[o.rn];
        // The lowest-numbered register always uses the lowest address. LDMDB of three registers
        // with base 0x20000010 reads from 0x20000004 up to just below the base.
        std::uint32_t addr = o.kind == LDM ? base : base - 4 * n;
        if (addr & 3) { usage_fault(cfsr::UNALIGNED); return false; }
        std::uint32_t vals[16];
        std::uint32_t a = addr;
        for (std::uint32_t m = list; m; m &= m - 1) {
            int i = __builtin_ctz(m);
            // Values are collected in vals first, so a fault partway through changes no register.
            if (!load(a, 4, vals[i])) { bus_fault_data(a); return false; }
            a += 4;
        }
        // If the base register is itself in the list, write-back is skipped and it takes the
        // loaded value.
        if (o.s && !((list >> o.rn) & 1)) r[o.rn] = o.kind == LDM ? base + 4 * n : addr;
        for (std::uint32_t m = list & 0x7FFF; m; m &= m - 1) {
            int i = __builtin_ctz(m);
            r[i] = vals[i];
        }
        // The PC comes last, when the base and other registers already hold their final values.
        // This step can itself fault, which the return value reports.
        if (list & 0x8000) load_write_pc(vals[15]);
        return !faulted_;
    }
    case STM: case STMDB: {
        std::uint32_t list = o.imm;
        unsigned n = unsigned(__builtin_popcount(list));
        std::uint32_t base = r[o.rn];
        std::uint32_t addr = o.kind == STM ? base : base - 4 * n;
        if (addr & 3) { usage_fault(cfsr::UNALIGNED); return false; }
        std::uint32_t a = addr;
        for (std::uint32_t m = list; m; m &= m - 1) {
            int i = __builtin_ctz(m);
            // Registers are stored before write-back, so a base that is in the list is saved with
            // its original value. A fault partway leaves earlier words in memory but the base
            // unchanged.
            if (!store(a, 4, r[i])) { bus_fault_data(a); return false; }
            a += 4;
        }
        if (o.s) r[o.rn] = o.kind == STM ? base + 4 * n : addr;
        return true;
    }

    // ---- branches ----
    case TBB: case TBH: {
        std::uint32_t base = r[o.rn];
        std::uint32_t v;
        if (o.kind == TBB) {
            if (!ld(base + r[o.rm], 1, v, false)) return false;
        } else {
            if (!ld(base + (r[o.rm] << 1), 2, v, false)) return false;
        }
        // Table entries count halfwords forward from the instruction's address plus 4; an entry of
        // 3 lands 6 bytes beyond that point.
        next_pc_ = r[15] + 2 * v;
        return true;
    }
    case CBZ: case CBNZ:
        // One comparison serves both kinds: CBZ branches when the register is zero, CBNZ when it
        // is not. A taken branch costs 1 + kP = 3 cycles; otherwise the decoded cost stands.
        if ((r[o.rn] == 0) == (o.kind == CBZ)) {
            next_pc_ = r[15] + o.imm;
            cyc = 1 + kP;
        }
        return true;
    case B: next_pc_ = r[15] + o.imm; return true;
    case BCC:
        if (cond_passed(o.x)) {
            next_pc_ = r[15] + o.imm;
            cyc = 1 + kP;
        }
        return true;
    case BL:
        // next_pc_ still holds the address after the BL here, so it must be saved before being
        // replaced. Setting bit 0 makes a later BX return in Thumb state.
        r[14] = next_pc_ | 1;
        next_pc_ = r[15] + o.imm;
        return true;
    case BX: bx_write_pc(r[o.rm]); return !faulted_;
    case BLX: {
        // The target is read first because rm may be r14, which the next line overwrites.
        std::uint32_t t = r[o.rm];
        r[14] = next_pc_ | 1;
        bx_write_pc(t);
        return !faulted_;
    }

    // ---- system ----
    case MRS: {
        unsigned sysm = o.imm;
        std::uint32_t v = 0;
        if (sysm < 8) {
            // Bit 2 clear includes the flags and bit 0 set includes the exception number: 0 reads
            // flags only, 3 reads both and 5 only the number. A register number handled by no
            // branch reads as 0.
            if (!(sysm & 4)) v |= apsr();
            if (sysm & 1) v |= ipsr_ & 0x1FF;
        } else if (sysm == 8 || sysm == 9) {
            if (privileged()) v = sysm == 8 ? msp() : psp();
        } else if (sysm == 16) v = primask_;
        else if (sysm == 17 || sysm == 18) v = basepri_;
        else if (sysm == 19) v = faultmask_;
        else if (sysm == 20) v = control_;
        r[o.rd] = v;
        return true;
    }
    case MSR: {
        unsigned sysm = o.imm;
        std::uint32_t v = r[o.rn];
        if (sysm < 8) {
            if (!(sysm & 4) && (o.x & 2)) {
                n_ = v >> 31; z_ = (v >> 30) & 1; c_ = (v >> 29) & 1; v_ = (v >> 28) & 1; q_ = (v >> 27) & 1;
            }
            return true;
        }
        // Unprivileged writes to the registers below are ignored without a fault. The flags are
        // handled above this test, so any code may write them.
        if (!privileged()) return true;
        switch (sysm) {
        case 8: set_msp(v); break;
        case 9: set_psp(v); break;
        case 16: primask_ = v & 1; break;
        case 17: basepri_ = v & 0xF0; break;
        case 18:
            // This form can only tighten the mask. With basepri_ at 0x40, writing 0x20 takes
            // effect, while 0x60 and 0 are ignored.
            if ((v & 0xF0) && ((v & 0xF0) < basepri_ || basepri_ == 0)) basepri_ = v & 0xF0;
            break;
        case 19:
            if (execution_priority() > -1) faultmask_ = v & 1;
            break;
        case 20: {
            bool thread = ipsr_ == 0;
            // The stack selection can change only in thread mode; in a handler the old bit is
            // kept. r13 holds the stack pointer in use and sp_other_ the other one, so they are
            // swapped exactly when the selection changes.
            std::uint32_t spsel = thread ? (v & 2) : (control_ & 2);
            if (thread && spsel != (control_ & 2)) std::swap(r[13], sp_other_);
            control_ = (v & 1) | spsel;
            break;
        }
        default: break;
        }
        attention();
        return true;
    }
    case CPS:
        if (!privileged()) return true;
        if (o.imm & 2) primask_ = o.x;              // I
        // Clearing faultmask_ is allowed at any priority, but setting it requires a current
        // priority less urgent than -1.
        if ((o.imm & 1) && (o.x == 0 || execution_priority() > -1)) faultmask_ = o.x;  // F
        attention();
        return true;
    case NOP: case YIELD: case DMB: case DSB: case ISB: return true;
    case SEV: event_reg_ = true; return true;
    case WFE:
        // An event recorded earlier, for instance by SEV, is consumed here and the core does not
        // sleep.
        if (event_reg_) { event_reg_ = false; return true; }
        sleeping_ = true;
        sleep_is_wfi_ = false;
        attention();
        return true;
    case WFI:
        // The instruction still completes normally, so r15 already points past it while the core
        // sleeps.
        sleeping_ = true;
        sleep_is_wfi_ = true;
        attention();
        return true;
    case IT: itstate_ = o.imm; return true;
    case BKPT:
        bkpt_imm_ = o.imm;
        pending_stop_ = Stop::Breakpoint;
        // Setting faulted_ sends execute() down the path that returns the pending stop without
        // retiring the instruction. The IT state is put back as well, undoing the advance made
        // before exec().
        faulted_ = true;  // the PC stays on the BKPT
        r[15] = cur_pc_;
        itstate_ = cur_it_;
        return false;
    case SVC: {
        r[15] = next_pc_;
        int exc = kExcSvcall;
        // SVCall must be more urgent than the current priority to be taken, so equal priorities
        // escalate too: with primask_ set the current priority is 0, and an SVCall priority of 0
        // becomes a HardFault. At -1 or below even a HardFault cannot be entered, and the core
        // locks up.
        if (nvic_->group_priority(nvic_->priority(kExcSvcall)) >= execution_priority()) {
            nvic_->hfsr |= 1u << 30;
            exc = kExcHardFault;
            if (execution_priority() <= -1) { lockup(); faulted_ = true; return false; }
        }
        enter_exception(exc, next_pc_);
        // No error in this case: the flag tells execute() that r15 is already settled, so next_pc_
        // must not overwrite it. The return address passed on is the instruction after the SVC.
        faulted_ = true;
        return false;
    }
    // The bus fault is raised when this op is executed, not when it is decoded, so a slot that is
    // never reached causes none.
    case IFAULT: fault(kExcBusFault, cfsr::IBUSERR); return false;
    case NOCP: usage_fault(cfsr::NOCP); return false;
    case UNDEF: default: usage_fault(cfsr::UNDEFINSTR); return false;
    }
}

}  // namespace sim
