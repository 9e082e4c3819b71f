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
