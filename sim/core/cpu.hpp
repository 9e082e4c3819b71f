#pragma once
// The ARMv7-M core (Cortex-M3): Thumb-2 without the DSP and floating-point extensions,
// the exception model, and cycle counts after the Cortex-M3 timings.
//
// Instructions are decoded once per address into an `Op` and kept in a cache per memory
// (flash and SRAM); a write into SRAM drops the cached decodes of the bytes it touches.
// The run loop (cpu.cpp) reaches each operation's handler (exec.inc) through a table; the
// cheap path per instruction is: look up the op, dispatch, commit PC and cycles.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "core/bus.hpp"
#include "core/jit/jit.hpp"
#include "core/nvic.hpp"
#include "core/systick.hpp"
#include "base/scheduler.hpp"
#include "base/types.hpp"
#include "base/zeroed_array.hpp"

namespace sim {

// A decoded instruction. Branch targets and literal addresses are kept relative to the
// instruction, so one decode serves the flash and its alias at 0.
struct Op {
    std::uint8_t kind = 0;  // 0: not decoded yet
    std::uint8_t len = 2;
    std::uint8_t rd = 0, rn = 0, rm = 0;
    // A second register besides rd: the accumulator of MLA and MLS, the low half of the long
    // multiplies (both ways for UMLAL and SMLAL), LDRD/STRD's second, STREX's status.
    std::uint8_t rd2 = 0;
    // Each kind reads the one of these its family uses.
    union {
        std::uint8_t setflags = 0;  // data processing: 0 no, 1 yes, 2 unless inside an IT block
        std::uint8_t addressing;    // single and dual transfers with an immediate: P<<2 | W (imm signed: U folded in)
        std::uint8_t writeback;     // LDM and STM: 1 writes the base register back
    };
    std::uint8_t sh_t = 0;     // shift type (0 LSL, 1 LSR, 2 ASR, 3 ROR, 4 RRX)
    std::uint8_t sh_n = 0;     // shift amount, rotation, or a bit field's lowest bit
    std::uint8_t cyc = 1;      // base cycles
    union {
        std::uint8_t imm_carry = 0;  // data processing with an immediate: 0 carry unchanged, 1 carry := 0, 2 carry := 1
        std::uint8_t cond;           // BCC: the condition
    };
    std::uint8_t to_pc = 0;    // the result goes to the PC: 1 as a branch (ALU), 2 interworking (load)
    std::uint32_t imm = 0;     // also: the bit count of SSAT, USAT, UBFX, SBFX, BFI's msb; MSR's mask << 8; CPS's disable << 4
};
static_assert(sizeof(Op) == 16);

enum class Stop : std::uint8_t {
    None,
    Limit,       // the cycle bound was reached
    Exit,        // the program exited through semihosting
    Lockup,      // a fault at HardFault priority or above
    Breakpoint,  // BKPT other than semihosting
    Hook,        // an address hook asked to stop
    Attention,   // internal: something needs the machine's look (events, pending exception)
    Idle,        // asleep (WFI/WFE) with no event that could wake the core
    Watch,       // a data watchpoint was hit (after the accessing instruction)
};

// The two engines run the same decoded operations with the same semantics (exec.inc):
//  - Reference: one instruction at a time through the op cache, every check per instruction;
//  - Fast: decoded blocks (straight-line runs that go on past untaken conditional branches
//    and through IT blocks), dispatched op after op without per-instruction address or hook
//    checks. Hooked addresses, code outside flash and SRAM, and a run that resumes inside an
//    IT block go through the reference path one instruction at a time. Both stop at the first instruction boundary at or after the
//    next event, so every interrupt is taken at the same cycle.
//  - Jit: the fast engine with its hot blocks translated to host code (core/jit), on x86-64
//    hosts, where it is the default; elsewhere the same as Fast, and Fast the default.
// ROBOCAR_ENGINE=reference (or fast, or jit) in the environment sets the default engine.
enum class Engine : std::uint8_t { Fast, Reference, Jit };

class Cpu final : public Bus::CodeWatcher, public Scheduler::Listener, public Nvic::Core, public SysTick::Listener {
public:
    Cpu(Bus* bus, Nvic* nvic);
    Cpu(const Cpu&) = default;
    Cpu& operator=(const Cpu&) = default;
    // Points the core at another bus and NVIC (a copied machine's).
    void rewire(Bus* bus, Nvic* nvic);

    // Core reset: SP_main from vector 0, PC from vector 1 (read at VTOR = 0).
    void reset();

    // Executes until `cycles() >= limit` or a stop; returns the reason (Limit when the bound
    // or an attention request ended the run; the machine then looks at events and exceptions).
    // SysTick's wraps before the limit are delivered here, and what they pend is taken as
    // the machine would take it, without a way back to the machine.
    Stop run(Cycles limit);
    // Executes one instruction (or takes one pending exception).
    Stop step();

    Engine engine() const { return engine_; }
    void set_engine(Engine e) {
        engine_ = e;
        drop_blocks();
    }
    static Engine default_engine();
    // The engine named `name` (fast, reference, jit); false for any other name.
    static bool engine_named(const char* name, Engine& e);
    static const char* engine_name(Engine e);
    // The jit engine translates a block on its n-th entry (tests use 1).
    void set_jit_threshold(unsigned n) { jit_.set_threshold(n); }
    const jit::Cache& jit_cache() const { return jit_; }

    // Asks the run loop to come back to the machine before the next instruction.
    void attention() override { stop_at_ = 0; attention_ = true; }
    // Takes the highest pending exception if it may pre-empt; true when one was taken.
    // Nothing pending, the usual answer after an entry, is seen inline.
    bool check_exceptions() { return nvic_->anything_pending() && take_exception(); }
    // Wake from WFI/WFE when an exception would be taken (ignoring PRIMASK for WFI).
    bool sleeping() const { return sleeping_; }
    bool wake_condition() const;
    void wake() { sleeping_ = false; }
    // Back to sleep as after WFI (a `call` made while the program slept).
    void sleep() { sleeping_ = true; sleep_is_wfi_ = true; }

    // Registers. r(15) is the address of the next instruction.
    std::uint32_t r(int n) const { return r_[n]; }
    void set_r(int n, std::uint32_t v) { r_[n] = v; if (n == 15) r_[15] &= ~1u; }
    std::uint32_t xpsr() const {
        const std::uint32_t it = itstate_;
        return apsr() | (thumb_ ? (1u << 24) : 0) | ((it & 3) << 25) | ((it >> 2) << 10) | (ipsr_ & 0x1FF);
    }
    void set_xpsr(std::uint32_t v) {
        nf_ = v & (1u << 31);
        zf_ = ~v & (1u << 30);
        c_ = (v >> 29) & 1;
        vf_ = (v << 3) & (1u << 31);
        q_ = (v >> 27) & 1;
        thumb_ = (v >> 24) & 1;
        itstate_ = ((v >> 25) & 3) | (((v >> 10) & 0x3F) << 2);
        ipsr_ = v & 0x1FF;
    }
    std::uint32_t apsr() const {
        return (nf_ & (1u << 31)) | (std::uint32_t(zf_ == 0) << 30) | (c_ << 29) | ((vf_ >> 31) << 28) | (q_ << 27);
    }
    std::uint32_t msp() const { return using_psp() ? sp_other_ : r_[13]; }
    std::uint32_t psp() const { return using_psp() ? r_[13] : sp_other_; }
    void set_msp(std::uint32_t v) { (using_psp() ? sp_other_ : r_[13]) = v & ~3u; }
    void set_psp(std::uint32_t v) { (using_psp() ? r_[13] : sp_other_) = v & ~3u; }
    std::uint32_t control() const { return control_; }
    std::uint32_t primask() const { return primask_; }
    std::uint32_t faultmask() const { return faultmask_; }
    std::uint32_t basepri() const { return basepri_; }
    std::uint32_t ipsr() const override { return ipsr_; }
    // Special registers as a debugger writes them (CONTROL.SPSEL switches the stack in
    // thread mode, as MSR does).
    void set_primask(std::uint32_t v) { primask_ = v & 1; attention(); }
    void set_basepri(std::uint32_t v) { basepri_ = v & 0xF0; attention(); }
    void set_faultmask(std::uint32_t v) { faultmask_ = v & 1; attention(); }
    void set_control(std::uint32_t v) {
        const std::uint32_t spsel = ipsr_ == 0 ? (v & 2) : (control_ & 2);
        if (ipsr_ == 0 && spsel != (control_ & 2)) std::swap(r_[13], sp_other_);
        control_ = (v & 1) | spsel;
        attention();
    }
    std::uint32_t itstate() const { return itstate_; }
    // Moves the IT state on by one instruction (after a BKPT handled outside the core).
    void advance_it() {
        if (itstate_) itstate_ = (itstate_ & 7) ? ((itstate_ & 0xE0) | ((itstate_ << 1) & 0x1F)) : 0;
    }
    bool handler_mode() const { return ipsr_ != 0; }
    bool locked_up() const { return lockup_; }
    // Current execution priority (-3..256, lower is more urgent).
    int execution_priority() const { return execution_priority(true); }

    Cycles cycles() const override { return cycles_; }
    void set_cycles(Cycles c) { cycles_ = c; }
    void add_cycles(Cycles c) { cycles_ += c; }
    std::uint64_t instructions() const { return instret_; }

    // The immediate of the BKPT that stopped the run (the PC stays on it).
    unsigned bkpt_imm() const { return bkpt_imm_; }

    // Address hooks: the run stops with Stop::Hook before executing an instruction at a
    // marked address (the PC is left there; `step_over_hook` lets the next run start on it).
    void set_hook(Addr a, bool on);
    bool has_hook(Addr a) const;
    void step_over_hook() {
        if (skip_hooks_.size() >= 16) skip_hooks_.erase(skip_hooks_.begin());
        skip_hooks_.push_back(r_[15]);
    }

    // ---- debug interface: nothing here costs anything while it is not in use ----
    // Data watchpoints. While any is set, the core's data accesses leave the direct path to
    // SRAM and flash and are checked against them; a hit ends the run after the accessing
    // instruction (Stop::Watch from the machine) and is kept until taken.
    enum : std::uint8_t { kWatchWrite = 1, kWatchRead = 2 };
    struct WatchRange {
        Addr lo = 0, hi = 0;  // [lo, hi)
        std::uint8_t kinds = 0;
    };
    struct WatchHit {
        Addr addr = 0;        // the first byte of the access
        std::uint8_t kind = 0;  // kWatchWrite or kWatchRead
        std::size_t index = 0;  // into the ranges as set
    };
    void set_watches(std::vector<WatchRange> ranges);
    bool watch_hit_pending() const { return watch_hit_.kind != 0; }
    WatchHit take_watch_hit() { WatchHit h = watch_hit_; watch_hit_ = {}; return h; }

    // The last taken branches (direct, indirect and exception returns), oldest first.
    static constexpr unsigned kBranchRing = 16;
    struct Branch {
        Addr from = 0, to = 0;
    };
    std::vector<Branch> last_branches() const;
    // The same as they stood when HardFault was last entered, and the cycle it was entered
    // at (a fault report is made after the handler may have run a while).
    std::vector<Branch> branches_at_hardfault() const;
    Cycles hardfault_cycle() const { return hardfault_at_; }
    // Where HardFault's exception frame was stacked (r0-r3, r12, lr, pc, xpsr).
    Addr hardfault_frame() const { return hardfault_frame_; }
    // Where the core was when it locked up (the PC then reads 0xFFFFFFFE).
    Addr lockup_pc() const { return lockup_pc_; }

    // Told of each taken branch and exception entry (profiles, call traces). The observer
    // is not owned, and not copied: a copy of the core has none.
    class Observer {
    public:
        virtual ~Observer() = default;
        // After a taken branch from `from` (an instruction) to `to`, with its cycles counted.
        virtual void branched(const Cpu& cpu, Addr from, Addr to) = 0;
        // Exception `exc` taken at cycle `at` (before its entry cycles); the PC is the handler's.
        virtual void exception_entered(const Cpu& cpu, int exc, Cycles at) = 0;
    };
    void set_observer(Observer* o) { observer_.p = o; }

    // A test's record of the writes the core makes to SRAM: while a log is set, each store
    // (on every engine, translated ones included), exception frame, bit-band and debug write
    // to SRAM is appended to it in order, cut into pieces of at most four bytes. It costs
    // nothing while none is set: the stores reach it through the code-page marks, whose
    // record bit, set in every page while logging, sends each store to the slow path its
    // code check already has. Not copied: a copy of the core records nothing.
    struct StoreRecord {
        Addr addr = 0;
        std::uint32_t size = 0;
        std::uint32_t value = 0;
        bool operator==(const StoreRecord&) const = default;
    };
    void set_store_log(std::vector<StoreRecord>* log);
    bool logging_stores() const { return store_log_.p != nullptr; }
    static constexpr std::uint8_t kCodeMark = 1, kRecordMark = 2;  // the code-page marks' bits

    void code_written(Addr a, unsigned size) override;
    // An event posted for a cycle before the end of the current run ends the run there.
    void event_posted(Cycles when) override {
        if (when < stop_at_) stop_at_ = when;
        if (when < run_limit_) run_limit_ = when;
    }
    // SysTick's next wrap moved earlier: the run stops there to deliver it.
    void tick_due(Cycles when) override {
        if (when < stop_at_) stop_at_ = when;
    }
    void invalidate_all();

    // Debug view of the decode (tests).
    Op decode_at(Addr pc);

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    // Decoded code and hooks are the owner's and stay as they are.
    template <class Io>
    void io_state(Io& io) {
        io(r_, nf_, zf_, c_, vf_, q_, itstate_, ipsr_, thumb_, control_, primask_, faultmask_, basepri_, sp_other_);
        io(cycles_, stop_at_, run_limit_, instret_, attention_, next_pc_, cur_pc_, cur_it_, diverted_, single_,
           last_ldr_at_, last_ldr_rd_, excl_valid_, excl_addr_, sleeping_, sleep_is_wfi_, event_reg_, lockup_,
           pending_stop_, bkpt_imm_);
    }

private:
    friend class CpuExec;
    friend class jit::Cache;
    bool using_psp() const { return (control_ & 2) && ipsr_ == 0; }

    // ---- memory, as the core sees it ----
    bool load(Addr a, unsigned size, std::uint32_t& v);
    bool store(Addr a, unsigned size, std::uint32_t v);
    bool fetch16(Addr a, std::uint16_t& hw);
    Op* op_slot(Addr pc);
    void decode(Addr pc, Op& op);

    // ---- execution ----
    Stop execute(Cycles limit);  // the reference engine
    Stop execute_blocks();       // the fast engine (blocks.cpp)
    Stop reference_one();        // one instruction on the reference path, inside the fast engine
    // Where the current run stops: its limit or SysTick's next wrap.
    Cycles run_bound() const {
        const SysTick* tick = nvic_->systick;
        return tick ? std::min(run_limit_, tick->due()) : run_limit_;
    }
    // After a run that reached its bound: when that was SysTick's wrap, before the run's limit
    // and with nothing else for the machine to look at, pends the interrupt, takes what may
    // pre-empt and sets the next bound; true when the run goes on.
    bool tick_goes_on();
    // The same inlined into the fast engine's loop, taking the usual entry its fast way:
    // tick_reached() (the bound reached is SysTick's wrap, before the run's limit, with
    // nothing else to look at) && take_tick() (pended, what may pre-empt taken, the next
    // bound set; false when the entry went past the run's limit).
    bool tick_in_loop();
    bool tick_reached() const;
    bool take_tick();
    std::uint32_t* block_entry(Addr pc);
    std::uint32_t* block_table_entry(Addr pc);
    std::uint32_t build_block(Addr pc);
    void drop_blocks();
    void blocks_written(Addr a, unsigned size);
    void mark_poll_loops(std::size_t first, Addr pc);
    // True when it counted rounds: skip_cycles_ and skip_ins_ say how much. poll_round is the
    // inlined arrival, poll_rounds the check once a round may have been seen whole.
    bool poll_round(std::size_t at, Cycles now, std::uint64_t ins);
    bool poll_rounds(std::size_t at, Cycles now, std::uint64_t ins);
    Stop take_stop();
    std::uint32_t add_c(std::uint32_t a, std::uint32_t b, std::uint32_t cin, bool setf);
    bool ld(Addr a, unsigned size, std::uint32_t& v, bool must_align);
    bool st(Addr a, unsigned size, std::uint32_t v, bool must_align);
    bool privileged() const;
    bool cond_passed(unsigned cond) const;
    void branch_write_pc(std::uint32_t v) { next_pc_ = v & ~1u; }
    void bx_write_pc(std::uint32_t v);  // interworking + exception return
    void load_write_pc(std::uint32_t v) { bx_write_pc(v); }

    // ---- exceptions ----
    bool take_exception();
    void enter_exception(int exc, std::uint32_t return_addr);
    void exception_return(std::uint32_t exc_return);
    // The usual entry and return of the fast engines, with the same effects as the general
    // ones above; false (nothing changed) for anything unusual, which goes the general way.
    bool enter_fast(int exc, std::uint32_t return_addr);
    bool return_fast(std::uint32_t exc_return);
    bool enter_fast_logged(int exc, std::uint32_t return_addr);
    void chain_to(int exc);
    // Synchronous faults: escalate to HardFault when they cannot be taken.
    void fault(int exc, std::uint32_t cfsr_bits);
    void usage_fault(std::uint32_t bits) { fault(kExcUsageFault, bits); }
    void bus_fault_data(Addr a);
    void lockup();
    bool push_frame(std::uint32_t return_addr, std::uint32_t& frame_sp, bool& realigned);
    bool read_vector(int exc, std::uint32_t& vec);
    bool vector_fault(int exc, std::uint32_t& vec);
    // The priority of what runs: the active exceptions, BASEPRI, FAULTMASK and, when
    // `with_primask`, PRIMASK (a WFI wakes for what PRIMASK alone holds off).
    int execution_priority(bool with_primask) const {
        int p = nvic_->active_priority();
        if (basepri_ & 0xF0) p = std::min(p, nvic_->group_priority(int(basepri_ & 0xF0)));
        if (with_primask && primask_) p = std::min(p, 0);
        if (faultmask_) p = std::min(p, -1);
        return p;
    }
    // Where a synchronous exception `exc` goes at execution priority `prio`: to itself, or
    // to HardFault (HFSR.FORCED) when it is disabled or may not pre-empt; 0 when that
    // HardFault cannot be taken either (priority -1 or above: lockup).
    int escalate(int exc, int prio);

    Bus* bus_;
    Nvic* nvic_;
    std::uint8_t* flash_;
    std::uint8_t* sram_;

    std::uint32_t r_[16] = {};
    // Flags as the results that set them, so setting them costs a store: N is bit 31 of nf_,
    // Z is set when zf_ is zero, V is bit 31 of vf_; C and Q are 0 or 1.
    std::uint32_t nf_ = 0, zf_ = 1, c_ = 0, vf_ = 0, q_ = 0;
    std::uint32_t itstate_ = 0;
    std::uint32_t ipsr_ = 0;
    bool thumb_ = true;
    std::uint32_t control_ = 0;
    std::uint32_t primask_ = 0, faultmask_ = 0, basepri_ = 0;
    std::uint32_t sp_other_ = 0;  // the banked stack pointer not in use

    Cycles cycles_ = 0;
    Cycles stop_at_ = 0;
    Cycles run_limit_ = 0;  // the bound of the current run, lowered by events posted before it
    std::uint64_t instret_ = 0;
    bool attention_ = false;

    // Per-instruction scratch.
    std::uint32_t next_pc_ = 0;
    std::uint32_t cur_pc_ = 0;
    std::uint32_t cur_it_ = 0;
    // The instruction did not end its usual way: it raised a fault, entered an exception
    // (SVC), locked the core up or stops the run (BKPT); the PC is already where execution
    // goes on and the loop does not commit it.
    bool diverted_ = false;
    bool single_ = false;
    std::uint64_t last_ldr_at_ = ~0ull >> 1;  // instruction count of the last single load (pipelining)
    std::uint8_t last_ldr_rd_ = 0xFF;

    bool excl_valid_ = false;
    Addr excl_addr_ = 0;
    bool sleeping_ = false;
    bool sleep_is_wfi_ = false;
    bool event_reg_ = false;
    bool lockup_ = false;
    Stop pending_stop_ = Stop::None;
    unsigned bkpt_imm_ = 0;

    Engine engine_ = default_engine();
    // Decoded blocks: per halfword of flash (its alias shares them) and of SRAM, 1 + the index
    // of the block's first op in block_ops_ (0: none yet). A block's ops end with BLOCK_END.
    // The tables are allocated when the first block is built.
    std::vector<std::uint32_t> flash_blocks_, sram_blocks_;
    std::vector<Op> block_ops_;
    // Per op of block_ops_: for a direct branch or a BLOCK_END, the table entry of the block
    // its exit leads to once known (blocks are linked as they run; dropped all together).
    std::vector<std::uint32_t> block_links_;
    // Per op of block_ops_: for a branch back to its block's start after a body that may
    // poll memory, the body's length in ops (bits 0-7) and the rounds seen to change state
    // since the last one that did not (bits 8-15), kPollSettles, and the offset + 1 of its one
    // load through registers (bits 24-31, 0 for none or several); 0 for every other op.
    std::vector<std::uint32_t> block_poll_;
    static constexpr std::uint32_t kPollSettles = 1u << 16;
    // The last round of a possible poll loop: its branch (index + 1, 0 none), the count of
    // instructions and cycles then, and the registers and flags.
    std::size_t loop_at_ = 0;
    std::uint64_t loop_ins_ = 0;
    Cycles loop_cycles_ = 0;
    std::uint32_t loop_regs_[16] = {};
    std::uint32_t loop_flags_[5] = {};
    Cycles skip_cycles_ = 0;
    std::uint64_t skip_ins_ = 0;
    std::vector<std::uint32_t> block_starts_;  // filled entries: flash index, or SRAM index | kSramTag
    std::vector<std::uint8_t> sram_block_pages_;  // 256-byte SRAM pages some block was decoded from
    static constexpr std::uint32_t kSramTag = 0x80000000u;
    static constexpr unsigned kMaxBlockOps = 48;

    jit::Cache jit_;  // translations of block_ops_, by the index of a block's first op

    // A slot of zero bytes is an op not decoded yet (kind NONE), so a new machine's slots
    // are made only where code runs.
    ZeroedArray<Op> flash_ops_;
    ZeroedArray<Op> sram_ops_;
    // Per 256-byte SRAM page: kCodeMark when it holds decoded code, kRecordMark in every page
    // while stores are logged. A store into a marked page takes store_marked().
    std::vector<std::uint8_t> sram_code_pages_;
    void store_marked(Addr a, unsigned size);
    void record_store(Addr a, unsigned size, const std::uint8_t* bytes);
    struct StoreLogSlot {
        std::vector<StoreRecord>* p = nullptr;
        StoreLogSlot() = default;
        StoreLogSlot(const StoreLogSlot&) {}
        StoreLogSlot& operator=(const StoreLogSlot&) { p = nullptr; return *this; }
    } store_log_;
    std::vector<Addr> hooks_;
    // Hooked addresses already reported whose instruction has not run yet: each is passed
    // once when it is reached, also after an exception taken before that instruction.
    std::vector<Addr> skip_hooks_;
    bool hooked_ = false;  // any hook set (tested with the IT state before every instruction)
    // Bit (a / 2) % 64 is set for every hooked address a: with hooks set, one shift and test
    // rules out almost every address before the list is searched.
    std::uint64_t hook_filter_ = 0;
    static unsigned hook_bit(Addr a) { return (a >> 1) & 63; }
    bool maybe_hooked(Addr a) const { return (hook_filter_ >> hook_bit(a)) & 1; }

    // Accesses at offsets below these go straight to SRAM and flash; 0 while watching.
    std::uint32_t sram_window_ = kSramSize - 3;
    std::uint32_t flash_window_ = kFlashSize - 3;
    std::vector<WatchRange> watches_;
    WatchHit watch_hit_;
    void check_watch(Addr a, unsigned size, std::uint8_t kind);
    std::uint64_t branch_pairs_[kBranchRing] = {};  // from << 32 | to
    std::uint32_t branch_count_ = 0;
    Addr lockup_pc_ = 0;
    std::uint64_t hardfault_pairs_[kBranchRing] = {};
    std::uint32_t hardfault_count_ = 0;
    Cycles hardfault_at_ = 0;
    Addr hardfault_frame_ = 0;
    void note_hardfault(Cycles at, Addr frame);
    struct ObserverSlot {
        Observer* p = nullptr;
        ObserverSlot() = default;
        ObserverSlot(const ObserverSlot&) {}
        ObserverSlot& operator=(const ObserverSlot&) { p = nullptr; return *this; }
    } observer_;
};

}  // namespace sim
