/*
 * Keeps pending events in one vector and delivers them by cycle, then by id. push() adds to the
 * vector in its present form, sorted or heap; run_due() takes events off through pop_next() and
 * hands them to their sink or part. settle_form() switches form as the count changes, and a
 * removal from a heap must leave a valid heap behind.
 */
#include "base/scheduler.hpp"

#include <algorithm>

#include "base/circuit.hpp"

namespace sim {

Scheduler::Id Scheduler::post(Cycles when, EventSink* sink, std::uint32_t tag) { return push(when, sink, -1, tag); }

Scheduler::Id Scheduler::post_part(Cycles when, int part, std::uint32_t tag) { return push(when, nullptr, part, tag); }

Scheduler::Id Scheduler::push(Cycles when, EventSink* sink, int part, std::uint32_t tag) {
    const Id id = next_id_++;
    const Event e{when, id, sink, std::int32_t(part), tag};
    if (heap_) {
        events_.push_back(e);
        std::push_heap(events_.begin(), events_.end(), later);
    } else {
        // Behind every event that runs later, ahead of the rest (the newest id runs after
        // the others due at the same cycle).
        auto at = std::partition_point(events_.begin(), events_.end(), [&](const Event& x) { return later(x, e); });
        // With cycles 90, 50, 20 pending, a new event at 50 goes in right after 90: the older 50
        // stays nearer the back and runs first.
        events_.insert(at, e);
        if (events_.size() > kSortedMax) settle_form();
    }
    if (listener) listener->event_posted(when);
    return id;
}

// The gap between the two limits keeps the form from flipping back and forth: the 33rd event makes
// a heap, which is sorted again only when 15 are left.
void Scheduler::settle_form() {
    if (!heap_ && events_.size() > kSortedMax) {
        std::make_heap(events_.begin(), events_.end(), later);
        heap_ = true;
    } else if (heap_ && events_.size() < kSortedMin) {
        std::sort(events_.begin(), events_.end(), later);
        heap_ = false;
    }
}

void Scheduler::pop_next() {
    // pop_heap moves the earliest event to the back; in sorted form it is there already.
    if (heap_) std::pop_heap(events_.begin(), events_.end(), later);
    events_.pop_back();
    if (heap_) settle_form();
}

bool Scheduler::cancel(Id id) {
    auto it = std::find_if(events_.begin(), events_.end(), [id](const Event& e) { return e.id == id; });
    if (it == events_.end()) return false;
    events_.erase(it);
    // Erasing keeps a sorted list in order, but shifting the elements of a heap can break it, so
    // it is rebuilt.
    if (heap_) {
        std::make_heap(events_.begin(), events_.end(), later);
        settle_form();
    }
    return true;
}

void Scheduler::cancel_all(EventSink* sink, std::uint32_t tag) {
    auto end = std::remove_if(events_.begin(), events_.end(),
                              [&](const Event& e) { return e.sink == sink && e.tag == tag; });
    if (end == events_.end()) return;
    events_.erase(end, events_.end());
    if (heap_) {
        std::make_heap(events_.begin(), events_.end(), later);
        settle_form();
    }
}

void Scheduler::cancel_all_part(int part, std::uint32_t tag) {
    auto end = std::remove_if(events_.begin(), events_.end(),
                              [&](const Event& e) { return !e.sink && e.part == part && e.tag == tag; });
    if (end == events_.end()) return;
    events_.erase(end, events_.end());
    if (heap_) {
        std::make_heap(events_.begin(), events_.end(), later);
        settle_form();
    }
}

void Scheduler::run_due(Cycles now) {
    while (!events_.empty()) {
        const Event e = heap_ ? events_.front() : events_.back();
        if (e.when > now) break;
        // Removed before delivery, and e is a copy, because the handler may post or cancel and so
        // move the vector's elements.
        pop_next();
        // The handler gets the cycle the event was due, even when now is later.
        if (e.sink) e.sink->on_event(e.when, e.tag);
        else circuit->part(e.part).on_event(e.when, e.tag);
    }
}

}  // namespace sim

namespace sim {

void Scheduler::save_state(StateOut& out) const {
    // In the order they run.
    std::vector<Event> events = events_;
    std::sort(events.begin(), events.end(), later);
    out.word(events.size(), 8);
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
        const Event& e = *it;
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
    // Read into a local list, so that a StateError from the input leaves the old queue and
    // next_id_ as they were.
    std::vector<Event> events;
    for (std::size_t i = 0; i < n; ++i) {
        Event e{};
        e.when = in.word(8);
        e.id = in.word(8);
        const std::uint64_t part = in.word(4);
        // Checked before it is narrowed, as run_due() will use it to pick a part.
        in.check_below(part, part_count, "the part an event is for");
        e.sink = nullptr;
        e.part = std::int32_t(part);
        e.tag = std::uint32_t(in.word(4));
        events.push_back(e);
    }
    next_id_ = in.word(8);
    // In running order whatever order the file held them in.
    std::sort(events.begin(), events.end(), later);
    events_ = std::move(events);
    heap_ = false;
    settle_form();
    if (listener && !events_.empty()) listener->event_posted(next_due());
}

}  // namespace sim
