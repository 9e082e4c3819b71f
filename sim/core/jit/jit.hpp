#pragma once
// The translator tier of the fast engine: hot decoded blocks as x86-64 code.
//
// A translation covers a block's leading run of ops the translator knows (data processing,
// shifts, multiplies, single loads and stores, untaken conditional branches) and hands
// everything else back: it returns at the first op it cannot finish on its own (any op it does
// not translate, a taken branch, an access that is not a plain aligned one to SRAM or flash,
// a store into decoded code), with the registers, flags and counts exactly as the
// interpreter would have them before that op, and the run loop carries on from there with
// that op. A translation therefore calls nothing and nothing can change the run's bound
// while it runs: it is entered only when its longest path ends before the bound, which
// makes every bound check inside it the interpreter's own answer.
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
// instruction counts are those before that op.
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
    // Translations made so far, and their ops (dropped ones included).
    std::uint64_t translations() const { return translations_; }
    std::uint64_t translated_ops() const { return translated_ops_; }

private:
    void translate(Cpu& cpu, std::size_t at, Addr pc, Entry& e);
    std::vector<Entry> entries_;
    std::unique_ptr<Code> code_;
    // Late enough that a loop's poll-loop watch has given up on a loop that computes.
    unsigned threshold_ = 32;
    std::uint64_t translations_ = 0, translated_ops_ = 0;
};

}  // namespace jit
}  // namespace sim
