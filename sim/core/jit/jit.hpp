#pragma once
// The translator tier of the fast engine: hot decoded blocks as x86-64 code.
//
// A translation covers a block's leading run of ops the translator knows (data processing,
// shifts, multiplies, single and multiple loads and stores, conditional branches, a block's
// last branch, direct or indirect: BX, BLX, LDM/POP with the PC) and hands
// everything else back: it returns at the first op it cannot finish on its own (any op it does
// not translate, a taken branch it cannot chain, an unaligned access, a store into decoded
// code, an indirect branch whose target is an exception return or not Thumb code), with the registers, flags and counts exactly as the interpreter would have them
// before that op, and the run loop carries on from there with that op.
//
// It is entered only when its longest path ends before the run's bound, which makes every
// bound check inside it the interpreter's own answer. Only an access outside SRAM and flash
// (a device register, or any access while watchpoints are set) can move the bound while it
// runs: that access is a call to the core's own load or store with the state the interpreter
// has at that op (cycles, PC, counts), and after it the translation goes on only if its
// longest path still ends before the bound (an event posted, an interrupt pended or code
// written lowers it); else it returns after that op. An access that faults returns kDiverted:
// the exception is entered and the run goes on from the PC as after a fault in the
// interpreter. A watched poll loop's branch back to its start is the run loop's arrival
// there, made by a call (which may count the rounds up to the bound at once); the loop goes
// round again in translated code while its longest path still ends before the bound.
//
// Translations are made on x86-64 hosts only (jit::available()); elsewhere the engine runs
// as the fast one. A copied core starts without translations and makes its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/types.hpp"

namespace sim {

class Cpu;

namespace jit {

// True when this build translates (an x86-64 host).
bool available();

// Returns the index into the block's ops to go on from; the core's PC, cycle and
// instruction counts are those before that op. Or kDiverted: an op raised a fault (the PC is
// the handler's, the counts are the core's members).
inline constexpr std::uint32_t kDiverted = 0xFFFFFFFFu;
// Or kBranched: an indirect branch was taken whose target's translation it did not go on
// into; the PC is the target, the counts are the core's members.
inline constexpr std::uint32_t kBranched = 0xFFFFFFFEu;
// Or kEntered: SysTick's wrap was reached and taken in translated code (what may pre-empt
// entered, as the run loop's own wrap does it) without a translation to go on into; the
// run loop goes on at the PC's block as after its own wrap. Or kRestart: that entry went an
// unusual way (a fault, lock-up, no Thumb bit, a request for attention): the run loop starts
// afresh, as after its own.
inline constexpr std::uint32_t kEntered = 0xFFFFFFFDu;
inline constexpr std::uint32_t kRestart = 0xFFFFFFFCu;
using Fn = std::uint32_t (*)(Cpu* cpu, const std::uint8_t* sram_code_pages, const std::uint32_t* poll_marks);

class Code;  // the code buffer (translate.cpp)

class Cache {
public:
    struct Entry {
        Fn fn = nullptr;
        Addr pc = 0;              // the address it was translated at (flash and its alias differ)
        std::uint32_t bound = 0;  // the most cycles it may run before its last op
        std::uint16_t hits = 0;
        bool never = false;       // nothing to translate at its start
        // Entered under any bound: when its longest path does not end before it, it runs
        // with the interpreter's bound check after each op (the wrap taken where it falls).
        bool checked = false;
    };

    Cache();
    ~Cache();
    // A copy has no translations (its code belongs to the original).
    Cache(const Cache& other);
    Cache& operator=(const Cache& other);

    // The translation for the block whose first op is `at`, entered at `pc`; made on the
    // threshold-th entry. Null while there is none.
    Entry* find(Cpu& cpu, std::size_t at, Addr pc) {
        if (at >= entries_.size()) [[unlikely]] entries_.resize(at + 64);
        Entry& e = entries_[at];
        if (e.fn) [[likely]] return e.pc == pc ? &e : nullptr;
        if (e.never || ++e.hits < threshold_) return nullptr;
        translate(cpu, at, pc, e);
        return e.fn ? &e : nullptr;
    }
    void drop();
    // Blocks are translated on their n-th entry (1: the first).
    void set_threshold(unsigned n) { threshold_ = std::max(1u, n); }
    // With ROBOCAR_JIT_STATS set in the environment, the ops the interpreter runs after a
    // translation hands back, and the first ops of blocks never translated, are counted by
    // kind and printed to stderr when the core goes (a developer's measure of what to
    // translate next; the count of each block entry is that of one op).
    bool counting() const { return counts_ != nullptr; }
    void count(std::uint8_t kind) { ++(*counts_)[kind]; }
    // Translations made so far, and their ops (dropped ones included).
    std::uint64_t translations() const { return translations_; }
    std::uint64_t translated_ops() const { return translated_ops_; }

    // The translations' calls for accesses outside SRAM and flash: the core's own, faults
    // included. A load returns the value, with bit 32 set when it faulted; a store false then.
    static std::uint64_t device_load(Cpu* cpu, Addr a, unsigned size);
    static bool device_store(Cpu* cpu, Addr a, std::uint32_t v, unsigned size);
    // With the core's store log on: a translation's `size` bytes stored to SRAM at `a`
    // (an STM's or PUSH's words together), recorded as SRAM holds them after the store, so
    // a store that went wrong shows in the log.
    static void note_store(Cpu* cpu, Addr a, unsigned size);
    // A translation's closing BX or LDM with the PC (op `at`) to an EXC_RETURN value, the
    // core's members as before it: the return taken its fast way and the branch ended as the
    // run loop ends it, 1 when the code may go on into the translation at the new PC (else
    // kBranched; kDiverted when the core locked up); 0, nothing changed, for any other return.
    static std::uint32_t exception_return(Cpu* cpu, std::size_t at);
    // A watched poll loop's taken branch at op `at` (the core's members as after it): the
    // run loop's arrival there (the rounds up to the bound may be counted at once).
    static void poll_arrival(Cpu* cpu, std::size_t at);
    // What translated code goes on with after a call that took it somewhere else.
    struct Resume {
        const std::uint8_t* body;  // a translation's body to jump to (r12, r13 from the members)
        std::uint64_t next;        // else the value to return to the run loop
    };
    // The translation to go on into at the core's PC, as the run loop would enter it there
    // (no IT state, no hook, its longest path ending before the bound), past its entry's
    // set-up; null when there is none.
    static const std::uint8_t* resume_at(Cpu* cpu);
    // The run's bound reached in translated code, the core's members as before op `next`
    // (an index to return): SysTick's wrap taken there as the run loop takes it (pended, what
    // may pre-empt entered), then on into the translation at the new PC when there is one;
    // else what the run loop goes on with (`next` when nothing was taken, kEntered, kRestart).
    static Resume bound_reached(Cpu* cpu, std::uint64_t next);

private:
    void translate(Cpu& cpu, std::size_t at, Addr pc, Entry& e);
    std::vector<Entry> entries_;
    std::unique_ptr<Code> code_;
    // Late enough that a loop's poll-loop watch has given up on a loop that computes.
    unsigned threshold_ = 32;
    std::uint64_t translations_ = 0, translated_ops_ = 0;
    std::unique_ptr<std::vector<std::uint64_t>> counts_;
    void print_counts() const;
};

}  // namespace jit
}  // namespace sim
