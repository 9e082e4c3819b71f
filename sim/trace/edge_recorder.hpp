#pragma once
// Every level change of chosen pin nets with its cycle, as a logic analyser captures them.
// Watches from construction to destruction; not copyable, since the nets hold its address
// (a recorder for a copy of the nets takes over from the original's by the constructor
// that says so).
#include <utility>
#include <vector>

#include "base/net.hpp"
#include "base/types.hpp"

namespace sim::trace {

struct Edge {
    int net;
    bool level;
    Cycles when;
};

class EdgeRecorder : public NetObserver {
public:
    EdgeRecorder(Nets& nets, std::vector<int> watched) : nets_(nets), watched_(std::move(watched)) {
        for (int n : watched_) nets_.observe(n, this);
    }
    // Takes over from `original` on `copy`, a copy of the nets it watches (which still name
    // the original as their observer): the record so far, and the watching from now on.
    EdgeRecorder(const EdgeRecorder& original, Nets& copy)
        : edges(original.edges), nets_(copy), watched_(original.watched_) {
        const NetObserver* old = &original;
        nets_.remap([&](NetObserver* o) -> NetObserver* { return o == old ? this : o; });
    }
    ~EdgeRecorder() override {
        for (int n : watched_) nets_.unobserve(n, this);
    }
    EdgeRecorder(const EdgeRecorder&) = delete;
    EdgeRecorder& operator=(const EdgeRecorder&) = delete;

    void on_level(int net, bool level, Cycles when) override { edges.push_back({net, level, when}); }

    // The edges of one net; `level` 0 or 1 keeps only the falls or the rises.
    std::vector<Edge> of(int net, int level = -1) const {
        std::vector<Edge> v;
        for (const Edge& e : edges)
            if (e.net == net && (level < 0 || e.level == bool(level))) v.push_back(e);
        return v;
    }

    std::vector<Edge> edges;

private:
    Nets& nets_;
    std::vector<int> watched_;
};

}  // namespace sim::trace
