/*
 * Charges the machine's cycles to functions by keeping a shadow call stack from the CPU's branch
 * and exception callbacks. There is one context per active exception level, each with its own
 * clock and frames, and only the top context's clock advances. Each callback first charges the
 * elapsed cycles to the innermost frame and only then changes the stack, so the order matters.
 * Reports work on a copy of the figures in which the open frames are closed, so they can be taken
 * in the middle of a run. An optional text trace is written as frames are pushed and popped.
 */
#include "debug/profile.hpp"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace sim::debug {

namespace {

const char* exception_name(int exc) {
    switch (exc) {
    case 2: return "NMI";
    case 3: return "HardFault";
    case 4: return "MemManage";
    case 5: return "BusFault";
    case 6: return "UsageFault";
    case 11: return "SVCall";
    case 14: return "PendSV";
    case 15: return "SysTick";
    default: return nullptr;
    }
}

}  // namespace

Profiler::Profiler(const Image& image, Machine& m) : image_(image), m_(&m) {
    // Function ids are the indexes of the image's function list, which `function_index` relies on.
    // `names_`, `entry_`, `costs_` and `traced_` are parallel and must grow together.
    for (const auto& f : image_.functions()) {
        names_.push_back(f.name);
        entry_.push_back(f.lo);
    }
    costs_.resize(names_.size());
    traced_.assign(names_.size(), -1);
    // Cycles spent before the profiler was attached are not charged to anyone.
    last_ = m.now();
    // The present state as the first root: thread mode or the active exception.
    stack_.push_back({int(m.cpu().ipsr()), 0, {}});
    push(stack_.back(), function_index(m.cpu().r(15)), 0, 0);
    m.cpu().set_observer(this);
}

Profiler::~Profiler() { detach(); }

void Profiler::detach() {
    if (m_) {
        // Charges the cycles since the last event while the machine can still be asked. Clearing
        // `m_` makes a second call do nothing, and the reports then add no pending time.
        charge(m_->now());
        m_->cpu().set_observer(nullptr);
        m_ = nullptr;
    }
}

int Profiler::function_index(Addr a) {
    // The pointer difference is the id. Code outside any symbol gets one id per distinct address,
    // after the image's: with 3 functions, the first unknown address becomes 3 and the next one 4.
    if (const Image::Function* f = image_.function_at(a)) return int(f - image_.functions().data());
    auto it = raw_.find(a);
    if (it != raw_.end()) return it->second;
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", a);
    const int id = int(names_.size());
    names_.push_back(b);
    entry_.push_back(a);
    costs_.push_back({});
    traced_.push_back(-1);
    raw_[a] = id;
    return id;
}

void Profiler::charge(Cycles now) {
    if (now <= last_) return;
    const Cycles d = now - last_;
    last_ = now;
    Context& c = stack_.back();
    // Only the top context's clock moves, so time in a handler stays out of the inclusive time of
    // the code it interrupted.
    c.clock += d;
    if (!c.frames.empty()) costs_[std::size_t(c.frames.back().fn)].self += d;
}

void Profiler::push(Context& c, int fn, Addr ret, Addr site) {
    int edge = -1;
    if (!c.frames.empty()) {
        const int caller = c.frames.back().fn;
        // One edge per caller and callee pair: `site` keeps the first call's address, later calls
        // only raise the count. A context's first frame has no caller and keeps edge -1.
        auto [it, added] = edge_index_.try_emplace({caller, fn}, int(edges_.size()));
        if (added) edges_.push_back({caller, fn, site});
        edge = it->second;
        edges_[std::size_t(edge)].calls++;
    }
    costs_[std::size_t(fn)].calls++;
    c.frames.push_back({fn, ret, c.clock, edge});
    // The new frame is already counted, hence the 2: the first frame of the bottom context has
    // depth 1 + 1 - 2 = 0. `pop` subtracts 1 because its frame is already gone, so both lines of a
    // call indent alike.
    if (trace_) trace(c.frames.size() == 1 && c.exc ? "=>" : "->", fn, stack_.size() + c.frames.size() - 2, c.exc);
}

void Profiler::pop(Context& c, Cycles) {
    const Frame f = c.frames.back();
    c.frames.pop_back();
    // If f starts at clock 10, calls itself at 30, and the two activations end at 50 and 70, the
    // inner pop adds nothing and the outer adds 60. Edges follow the same rule. Only frames of
    // this context are compared.
    const Cycles incl = c.clock - f.start;
    // A recursive function's time counts once, at its outermost activation.
    bool outer = true, edge_outer = true;
    for (const Frame& g : c.frames) {
        if (g.fn == f.fn) outer = false;
        if (g.edge == f.edge) edge_outer = false;
    }
    if (outer) costs_[std::size_t(f.fn)].inclusive += incl;
    if (f.edge >= 0 && edge_outer) edges_[std::size_t(f.edge)].inclusive += incl;
    if (trace_) trace(c.frames.empty() && c.exc ? "<=" : "<-", f.fn, stack_.size() + c.frames.size() - 1, c.exc);
}

void Profiler::enter_context(int exc, Addr pc) {
    stack_.push_back({exc, 0, {}});
    // Return address 0 marks a root frame, which `branched` never matches as a return. It is
    // closed when its context is.
    push(stack_.back(), function_index(pc), 0, 0);
}

void Profiler::exception_entered(const Cpu& cpu, int exc, Cycles at) {
    // Cycles up to `at` belong to the interrupted function; what follows goes to the handler.
    charge(at);
    enter_context(exc, cpu.r(15));
}

void Profiler::branched(const Cpu& cpu, Addr from, Addr to) {
    charge(cpu.cycles());
    const int exc = int(cpu.ipsr());
    if (exc != stack_.back().exc) {
        // An exception return (perhaps chained straight into another exception).
        auto it = std::find_if(stack_.rbegin(), stack_.rend(), [exc](const Context& c) { return c.exc == exc; });
        // Counts the contexts to keep, the match included. With contexts 0, 15, 11 and a return to
        // 0, `keep` is 1 and two are closed. With no match only the top one goes, and the bottom
        // context always stays.
        const std::size_t keep = it == stack_.rend() ? stack_.size() - 1 : std::size_t(stack_.rend() - it);
        while (stack_.size() > std::max<std::size_t>(keep, 1)) {
            Context& c = stack_.back();
            while (!c.frames.empty()) pop(c, cpu.cycles());
            stack_.pop_back();
        }
        if (stack_.back().exc != exc) {
            if (stack_.size() == 1 && stack_.back().frames.empty()) stack_.back().exc = exc;
            else enter_context(exc, to);
        }
        if (stack_.back().frames.empty()) push(stack_.back(), function_index(to), 0, 0);
        return;
    }
    Context& c = stack_.back();
    // A return: to the return address of a frame on the stack (the innermost such).
    for (std::size_t i = c.frames.size(); i-- > 0;) {
        // The innermost match matters in recursion, where several frames can share a return
        // address and only one activation has ended. Frames above the match are closed with it:
        // with f returning to 0x108 and g above it to 0x204, a branch to 0x108 closes g, then f.
        if (c.frames[i].ret == to && c.frames[i].ret != 0) {
            while (c.frames.size() > i) pop(c, cpu.cycles());
            if (c.frames.empty()) push(c, function_index(to), 0, 0);
            return;
        }
    }
    // A call: to the first instruction of a function. After BL or BLX, LR holds the return
    // address; after a tail call by B it still holds the caller's.
    if (image_.function_starting_at(to)) {
        const int fn = function_index(to);
        // LR carries the Thumb bit; it is cleared so that the value can equal a later branch
        // target.
        push(c, fn, cpu.r(14) & ~1u, from);
    }
}

void Profiler::closed_figures(std::vector<Cost>& costs, std::vector<Edge>& edges) const {
    costs = costs_;
    edges = edges_;
    // Cycles since the last event, not yet charged. The `min` keeps the unsigned difference from
    // wrapping if the clock is behind `last_`.
    Cycles pending = m_ ? m_->now() - std::min(m_->now(), last_) : 0;
    for (std::size_t k = stack_.size(); k-- > 0;) {
        const Context& c = stack_[k];
        Cycles clock = c.clock;
        // Only the top context is running, so it alone receives the pending cycles, as in
        // `charge`.
        if (k + 1 == stack_.size()) {
            clock += pending;
            if (!c.frames.empty()) costs[std::size_t(c.frames.back().fn)].self += pending;
        }
        for (std::size_t i = c.frames.size(); i-- > 0;) {
            const Frame& f = c.frames[i];
            bool outer = true, edge_outer = true;
            // Same outermost rule as in `pop`, but the frames stay in place, so the outer ones are
            // those at lower indexes.
            for (std::size_t j = 0; j < i; ++j) {
                if (c.frames[j].fn == f.fn) outer = false;
                if (c.frames[j].edge == f.edge) edge_outer = false;
            }
            if (outer) costs[std::size_t(f.fn)].inclusive += clock - f.start;
            if (f.edge >= 0 && edge_outer) edges[std::size_t(f.edge)].inclusive += clock - f.start;
        }
    }
}

Profiler::Cost Profiler::cost(const std::string& function) const {
    std::vector<Cost> costs;
    std::vector<Edge> edges;
    closed_figures(costs, edges);
    Cost sum;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        // Several ids can share a name, since overloads lose their argument lists and static
        // functions may repeat across files; their figures are added up.
        if (names_[i] != function) continue;
        sum.self += costs[i].self;
        sum.inclusive += costs[i].inclusive;
        sum.calls += costs[i].calls;
    }
    return sum;
}

std::uint64_t Profiler::total() const {
    std::vector<Cost> costs;
    std::vector<Edge> edges;
    closed_figures(costs, edges);
    std::uint64_t t = 0;
    // Self times do not overlap, while inclusive times count a callee's cycles again in its
    // callers.
    for (const auto& c : costs) t += c.self;
    return t;
}

void Profiler::write_callgrind(std::ostream& out, const std::string& command) const {
    std::vector<Cost> costs;
    std::vector<Edge> edges;
    closed_figures(costs, edges);
    std::uint64_t total = 0;
    for (const auto& c : costs) total += c.self;
    out << "# callgrind format\nversion: 1\ncreator: carsim\ncmd: " << command
        << "\npositions: line\nevents: Cycles\nsummary: " << total << "\n\n";
    auto file_line = [&](int /*fn*/, Addr at) {
        auto l = image_.line_at(at);
        return std::pair<std::string, unsigned>(l ? l->file : "???", l ? l->line : 0);
    };
    // Callgrind lists calls inside the caller's block, so edges are grouped by caller first. The
    // pointers refer to the local `edges`, which must not change after this.
    std::vector<std::vector<const Edge*>> calls(names_.size());
    for (const auto& e : edges) calls[std::size_t(e.caller)].push_back(&e);
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (costs[i].self == 0 && costs[i].calls == 0 && calls[i].empty()) continue;
        const auto [file, line] = file_line(int(i), entry_[i]);
        // All of a function's own cycles are put on the line of its entry address.
        out << "fl=" << file << "\nfn=" << names_[i] << "\n" << line << " " << costs[i].self << "\n";
        for (const Edge* e : calls[i]) {
            const auto [cfile, cline] = file_line(e->callee, entry_[std::size_t(e->callee)]);
            const auto site = file_line(e->caller, e->site);
            // The call's line is read against the `fl=` file. If the call site lies in another
            // file, as with inlined code, the caller's entry line is used instead.
            out << "cfl=" << cfile << "\ncfn=" << names_[std::size_t(e->callee)] << "\ncalls=" << e->calls << " "
                << cline << "\n" << (site.first == file ? site.second : line) << " " << e->inclusive << "\n";
        }
        out << "\n";
    }
    out << "totals: " << total << "\n";
}

std::string Profiler::summary(std::size_t top) const {
    std::vector<Cost> costs;
    std::vector<Edge> edges;
    closed_figures(costs, edges);
    std::uint64_t total = 0;
    for (const auto& c : costs) total += c.self;
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < costs.size(); ++i)
        if (costs[i].self || costs[i].calls) order.push_back(i);
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return costs[a].self > costs[b].self; });
    // Cut after sorting, while the total above still covers all functions, so percentages are of
    // the whole profile.
    if (order.size() > top) order.resize(top);
    std::string s;
    char b[256];
    std::snprintf(b, sizeof b, "profile: %" PRIu64 " cycles; the top %zu functions by their own cycles\n", total,
                  order.size());
    s += b;
    s += "   self %      self cycles   inclusive cycles        calls  function\n";
    for (std::size_t i : order) {
        std::snprintf(b, sizeof b, "  %7.2f %16" PRIu64 " %18" PRIu64 " %12" PRIu64 "  %s\n",
                      total ? 100.0 * double(costs[i].self) / double(total) : 0.0, costs[i].self, costs[i].inclusive,
                      costs[i].calls, names_[i].c_str());
        s += b;
    }
    return s;
}

void Profiler::trace_calls(std::ostream* out, const std::string& glob, std::uint64_t max_bytes) {
    trace_ = out;
    glob_ = glob;
    trace_max_ = max_bytes;
    trace_written_ = 0;
    trace_full_ = false;
    // Cached filter results belong to the previous glob and must be decided anew.
    std::fill(traced_.begin(), traced_.end(), -1);
    if (trace_) *trace_ << "# time_s cycle  -> call, <- return, => exception entry, <= exception return\n";
}

void Profiler::trace(const char* what, int fn, std::size_t depth, int exc) {
    if (trace_full_) return;
    signed char& t = traced_[std::size_t(fn)];
    // The glob is tried once per function and the answer is kept: -1 undecided, 0 hidden, 1 shown.
    // An empty glob shows everything.
    if (t < 0) t = glob_.empty() || glob_match(glob_, names_[std::size_t(fn)]) ? 1 : 0;
    if (!t) return;
    char b[320];
    const double secs = m_ ? m_->time().seconds() : 0.0;
    const char* ex = exception_name(exc);
    char exs[32] = "";
    // Only the exception arrows `=>` and `<=` contain an equals sign, so plain calls and returns
    // carry no exception label.
    if (what[0] == '=' || what[1] == '=') {
        if (ex) std::snprintf(exs, sizeof exs, " [%s]", ex);
        else std::snprintf(exs, sizeof exs, " [exception %d]", exc);
    }
    const int n = std::snprintf(b, sizeof b, "%.9f %" PRIu64 " %*s%s %s%s\n", secs, std::uint64_t(m_ ? m_->now() : 0),
                                int(std::min<std::size_t>(depth, 40) * 2), "", what, names_[std::size_t(fn)].c_str(), exs);
    // Tested before writing, so a line that would pass the bound is left out whole. The header and
    // this closing note are not counted.
    if (trace_written_ + std::uint64_t(n) > trace_max_) {
        *trace_ << "# the trace stopped here: it reached its bound of " << trace_max_
                << " bytes (--trace-calls-max); the run went on\n";
        trace_full_ = true;
        return;
    }
    trace_->write(b, n);
    trace_written_ += std::uint64_t(n);
}

}  // namespace sim::debug
