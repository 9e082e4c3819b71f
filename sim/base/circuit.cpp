#include "base/circuit.hpp"

namespace sim {

Circuit::Circuit(std::uint32_t hz) : sysclk_hz(hz) { link(); }

Circuit::Circuit(const Circuit& o) : nets(o.nets), sched(o.sched), sysclk_hz(o.sysclk_hz) {
    parts_.reserve(o.parts_.size());
    for (const auto& p : o.parts_) {
        parts_.push_back(p->clone());
        parts_.back()->id_ = p->id_;
        parts_.back()->circuit_ = this;
    }
    link();
}

void Circuit::link() {
    nets.circuit = this;
    sched.circuit = this;
}

void Circuit::adopt(std::unique_ptr<Part> p) {
    p->id_ = int(parts_.size());
    p->circuit_ = this;
    parts_.push_back(std::move(p));
}

}  // namespace sim
