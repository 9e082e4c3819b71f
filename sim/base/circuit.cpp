/*
 * Keeps a part's id equal to its index in the table through adding and copying, so that an event
 * naming a part by id reaches the right one.
 */
#include "base/circuit.hpp"

namespace sim {

Circuit::Circuit(std::uint32_t hz) : clock(hz) { link(); }

Circuit::Circuit(const Circuit& o) : nets(o.nets), sched(o.sched), clock(o.clock) {
    parts_.reserve(o.parts_.size());
    for (const auto& p : o.parts_) {
        parts_.push_back(p->clone());
        parts_.back()->id_ = p->id_;
        parts_.back()->circuit_ = this;
    }
    // The copied nets and scheduler must refer to this circuit, not the source.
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

void Circuit::save_state(StateOut& out) {
    out(nets, clock);
    sched.save_state(out);
    out.word(parts_.size(), 8);
    for (auto& p : parts_) p->save_state(out);
}

void Circuit::load_state(StateIn& in) {
    in(nets, clock);
    sched.load_state(in, parts_.size());
    // Parts carry no names here: state is matched to them by position.
    if (in.count() != parts_.size()) in.fail("a board with another number of parts");
    for (auto& p : parts_) p->load_state(in);
}

}  // namespace sim
