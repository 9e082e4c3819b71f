#pragma once
// What the device tests share: a listener that keeps the change reports, and a probe that
// records every edge of a net with its time, as a logic analyser would.
#include <string>
#include <utility>
#include <vector>

#include "board/bench.hpp"

namespace boardtest {

struct Log : sim::board::Listener {
    std::vector<std::string> lines;
    void on_change(sim::Cycles, const std::string& device, const std::string& what) override {
        lines.push_back(device + ": " + what);
    }
    std::size_t count(const std::string& s) const {
        std::size_t n = 0;
        for (auto& l : lines) n += l.find(s) != std::string::npos;
        return n;
    }
};

struct Edge {
    sim::Cycles when;
    bool level;
};

struct Probe : sim::NetObserver {
    int net;
    std::vector<Edge> edges;
    Probe(sim::board::Bench& b, int n) : net(n) { b.nets.observe(n, this); }
    void on_level(int, bool level, sim::Cycles when) override { edges.push_back({when, level}); }
    // Points a probe copied with its bench at the copy.
    void adopt(sim::board::Bench& b, const Probe& from) {
        b.nets.remap([&](sim::NetObserver* o) -> sim::NetObserver* { return o == &from ? this : o; });
    }
    // Lengths in microseconds of the phases between consecutive edges from edge `first` on.
    std::vector<double> phases_us(std::size_t first = 0) const {
        std::vector<double> v;
        for (std::size_t i = first + 1; i < edges.size(); ++i)
            v.push_back(sim::board::Bench::to_us(edges[i].when - edges[i - 1].when));
        return v;
    }
};

}  // namespace boardtest
