#include "base/scheduler.hpp"

#include <algorithm>

namespace sim {

Scheduler::Id Scheduler::post(Cycles when, EventSink* sink, std::uint32_t tag) {
    Id id = next_id_++;
    heap_.push_back({when, id, sink, tag});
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

void Scheduler::run_due(Cycles now) {
    while (!heap_.empty() && heap_.front().when <= now) {
        std::pop_heap(heap_.begin(), heap_.end(), later);
        Event e = heap_.back();
        heap_.pop_back();
        e.sink->on_event(e.when, e.tag);
    }
}

void Scheduler::remap(const std::function<EventSink*(EventSink*)>& map) {
    for (auto& e : heap_) e.sink = map(e.sink);
}

}  // namespace sim

namespace sim {

void Scheduler::save_state(StateOut& out, const std::vector<EventSink*>& sinks) const {
    out.word(heap_.size(), 8);
    for (const Event& e : heap_) {
        const auto it = std::find(sinks.begin(), sinks.end(), e.sink);
        if (it == sinks.end()) throw StateError("an event is pending for an object the state cannot name");
        out.word(e.when, 8);
        out.word(e.id, 8);
        out.word(std::uint64_t(it - sinks.begin()), 4);
        out.word(e.tag, 4);
    }
    out.word(next_id_, 8);
}

void Scheduler::load_state(StateIn& in, const std::vector<EventSink*>& sinks) {
    const std::size_t n = in.count();
    std::vector<Event> heap;
    for (std::size_t i = 0; i < n; ++i) {
        Event e{};
        e.when = in.word(8);
        e.id = in.word(8);
        const std::uint64_t sink = in.word(4);
        in.check_below(sink, sinks.size(), "the target of an event");
        e.sink = sinks[std::size_t(sink)];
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
