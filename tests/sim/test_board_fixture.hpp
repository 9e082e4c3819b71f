#pragma once
// What the device tests share: a listener that keeps the change reports, and a probe that
// records every edge of a net with its time, as a logic analyser would.
#include <string>
#include <utility>
#include <vector>

#include "board/bench.hpp"
#include "trace/edge_recorder.hpp"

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

// Every edge of one net with its time.
struct Probe : sim::trace::EdgeRecorder {
    Probe(sim::board::Bench& b, int net) : EdgeRecorder(b.nets, {net}) {}
    // The probe of `b`, a copy of the bench that `from` watched: it takes over from `from`.
    Probe(const Probe& from, sim::board::Bench& b) : EdgeRecorder(from, b.nets) {}
    // Lengths in microseconds of the phases between consecutive edges from edge `first` on.
    std::vector<double> phases_us(std::size_t first = 0) const {
        std::vector<double> v;
        for (std::size_t i = first + 1; i < edges.size(); ++i)
            v.push_back(sim::board::Bench::to_us(edges[i].when - edges[i - 1].when));
        return v;
    }
};

}  // namespace boardtest
