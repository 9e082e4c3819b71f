#include "base/scheduler.hpp"

#include <algorithm>

#include "base/circuit.hpp"

namespace sim {

Scheduler::Id Scheduler::post(Cycles when, EventSink* sink, std::uint32_t tag) { return push(when, sink, -1, tag); }

Scheduler::Id Scheduler::post_part(Cycles when, int part, std::uint32_t tag) { return push(when, nullptr, part, tag); }

Scheduler::Id Scheduler::push(Cycles when, EventSink* sink, int part, std::uint32_t tag) {
    Id id = next_id_++;
    heap_.push_back({when, id, sink, std::int32_t(part), tag});
    std::push_heap(heap_.begin(), heap_.end(), later);
    if (listener) listener->event_posted(when);
    return id;
}

bool Scheduler::cancel(Id id) {
    auto it = std::find_if(heap_.begin(), heap_.end(), [id](const Event& e) { return e.id == id; });
    if (it == heap_.end()) return false;
    heap_.erase(it);
    std::make_heap(heap_.begin(), heap_.end(), later);
    return true;
}

void Scheduler::cancel_all(EventSink* sink, std::uint32_t tag) {
    auto end = std::remove_if(heap_.begin(), heap_.end(),
                              [&](const Event& e) { return e.sink == sink && e.tag == tag; });
    if (end == heap_.end()) return;
    heap_.erase(end, heap_.end());
    std::make_heap(heap_.begin(), heap_.end(), later);
}

void Scheduler::cancel_all_part(int part, std::uint32_t tag) {
    auto end = std::remove_if(heap_.begin(), heap_.end(),
                              [&](const Event& e) { return !e.sink && e.part == part && e.tag == tag; });
    if (end == heap_.end()) return;
    heap_.erase(end, heap_.end());
    std::make_heap(heap_.begin(), heap_.end(), later);
}

void Scheduler::run_due(Cycles now) {
    while (!heap_.empty() && heap_.front().when <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        Event e = heap_.back();
        heap_.pop_back();
        if (e.sink) e.sink->on_event(e.when, e.tag);
        else circuit->part(e.part).on_event(e.when, e.tag);
    }
}

}  // namespace sim

namespace sim {

void Scheduler::save_state(StateOut& out) const {
    out.word(heap_.size(), 8);
    for (const Event& e : heap_) {
        if (e.sink) throw StateError("an event is pending for an object the state cannot name");
        out.word(e.when, 8);
        out.word(e.id, 8);
        out.word(std::uint32_t(e.part), 4);
        out.word(e.tag, 4);
    }
    out.word(next_id_, 8);
}

void Scheduler::load_state(StateIn& in, std::size_t part_count) {
    const std::size_t n = in.count();
    std::vector<Event> heap;
    for (std::size_t i = 0; i < n; ++i) {
        Event e{};
        e.when = in.word(8);
        e.id = in.word(8);
        const std::uint64_t part = in.word(4);
        in.check_below(part, part_count, "the part an event is for");
        e.sink = nullptr;
        e.part = std::int32_t(part);
        e.tag = std::uint32_t(in.word(4));
        heap.push_back(e);
    }
    next_id_ = in.word(8);
    heap_ = std::move(heap);
    // Kept in heap order whatever the file held.
    std::make_heap(heap_.begin(), heap_.end(), later);
    if (listener && !heap_.empty()) listener->event_posted(next_due());
}

}  // namespace sim
