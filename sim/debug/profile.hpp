#pragma once
// An execution profile kept from the core's taken branches and exception entries: cycles
// per function (self, and inclusive of what it called), call counts and the call graph,
// with each exception handler as a root of its own (the cycles of an interrupt are not
// charged to the code it interrupted). Written in the callgrind format (callgrind_annotate,
// KCachegrind, QCachegrind), or summed up as the top functions.
//
// Calls are told apart from other branches by their target: a branch to the first
// instruction of a function is a call (BL, BLX, a tail call by B), a branch to the return
// address of a function on the stack is its return. An exception's entry counts from the
// instruction boundary where it is taken to the end of its return, as the handler's.
//
// The same observer writes a call trace when asked: each entry and exit with its time and
// cycle, for the functions a glob selects, up to a size bound.
#include <cstdint>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/machine.hpp"
#include "debug/image.hpp"

namespace sim::debug {

class Profiler final : public Cpu::Observer {
public:
    // Starts at the machine's present state (the function at the PC as the first root) and
    // observes its core until destroyed or detached.
    Profiler(const Image& image, Machine& m);
    ~Profiler() override;
    Profiler(const Profiler&) = delete;
    Profiler& operator=(const Profiler&) = delete;
    void detach();

    void branched(const Cpu& cpu, Addr from, Addr to) override;
    void exception_entered(const Cpu& cpu, int exc, Cycles at) override;

    struct Cost {
        std::uint64_t self = 0, inclusive = 0, calls = 0;
    };
    // By function name (as the image names it; "0x........" for code outside any function).
    // Frames still open count up to now.
    Cost cost(const std::string& function) const;
    std::uint64_t total() const;

    void write_callgrind(std::ostream& out, const std::string& command) const;
    // The `top` functions by self cycles, a line each, with a header.
    std::string summary(std::size_t top) const;

    // Call trace: lines to `out` for the functions whose name matches `glob` ("" = all),
    // until `max_bytes` have been written; then one note line and nothing more.
    void trace_calls(std::ostream* out, const std::string& glob, std::uint64_t max_bytes);
    bool trace_truncated() const { return trace_full_; }

private:
    struct Frame {
        int fn;
        Addr ret;          // where its return goes (0 for an exception's root)
        Cycles start = 0;  // its context's clock at entry
        int edge = -1;     // the call edge that entered it
    };
    struct Context {
        int exc = 0;
        Cycles clock = 0;  // cycles spent with this context on top
        std::vector<Frame> frames;
    };
    struct Edge {
        int caller, callee;
        Addr site;
        std::uint64_t calls = 0, inclusive = 0;
    };

    int function_index(Addr a);  // into names_ (functions of the image, then raw addresses)
    void charge(Cycles now);
    void push(Context& c, int fn, Addr ret, Addr site);
    void pop(Context& c, Cycles now);
    void enter_context(int exc, Addr pc);
    void trace(const char* what, int fn, std::size_t depth, int exc);
    // Adds the open frames' cycles to a copy of the figures (for reading while running).
    void closed_figures(std::vector<Cost>& costs, std::vector<Edge>& edges) const;

    const Image& image_;
    Machine* m_;
    Cycles last_ = 0;
    std::vector<Context> stack_;
    std::vector<std::string> names_;
    std::vector<Addr> entry_;  // each function's first address (for its line)
    std::map<Addr, int> raw_;  // code outside the image's functions
    std::vector<Cost> costs_;
    std::vector<Edge> edges_;
    std::map<std::pair<int, int>, int> edge_index_;

    std::ostream* trace_ = nullptr;
    std::string glob_;
    std::uint64_t trace_max_ = 0, trace_written_ = 0;
    bool trace_full_ = false;
    std::vector<signed char> traced_;  // per function: -1 unknown, 0 no, 1 yes
};

}  // namespace sim::debug
