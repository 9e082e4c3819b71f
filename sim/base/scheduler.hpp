#pragma once
// Timed events. Peripherals and devices post an event at a future cycle; the CPU runs
// until the earliest one is due, then the machine delivers it. An event names its target
// either as a part of the circuit by id (post_part: the parts a circuit owns, copied with
// it) or as an EventSink by address (the machine's own objects).
#include <cstdint>
#include <vector>

#include "base/state_io.hpp"

#include "base/types.hpp"

namespace sim {

class Circuit;

class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void on_event(Cycles now, std::uint32_t tag) = 0;
};

class Scheduler {
public:
    using Id = std::uint64_t;

    // Told of every event posted, so a core running towards a later cycle stops in time.
    class Listener {
    public:
        virtual ~Listener() = default;
        virtual void event_posted(Cycles when) = 0;
    };
    // Set by the machine (a copied machine points it at its own core).
    Listener* listener = nullptr;
    // The circuit whose parts the events of post_part go to (set by the circuit).
    Circuit* circuit = nullptr;

    // Posts `tag` to `sink` at cycle `when`. Events due at the same cycle run in posting order.
    Id post(Cycles when, EventSink* sink, std::uint32_t tag);
    // Posts `tag` to the circuit's part `part` at cycle `when`.
    Id post_part(Cycles when, int part, std::uint32_t tag);
    // Cancels a pending event; false when it already ran or was cancelled.
    bool cancel(Id id);
    // Cancels every pending event of `sink` with `tag`.
    void cancel_all(EventSink* sink, std::uint32_t tag);
    void cancel_all_part(int part, std::uint32_t tag);

    // Its state, for state files: the pending events, each naming its part by id. An event
    // for an object by address cannot be written (StateError): its address means nothing to
    // another process.
    void save_state(StateOut& out) const;
    void load_state(StateIn& in, std::size_t part_count);

    // The cycle of the earliest pending event, kNever when none.
    Cycles next_due() const {
        if (events_.empty()) return kNever;
        return heap_ ? events_.front().when : events_.back().when;
    }
    // Delivers every event due at or before `now`, including those posted meanwhile.
    void run_due(Cycles now);

    bool empty() const { return events_.empty(); }
    std::size_t pending() const { return events_.size(); }

private:
    struct Event {
        Cycles when;
        Id id;
        EventSink* sink;  // null for an event to a part
        std::int32_t part;
        std::uint32_t tag;
    };
    Id push(Cycles when, EventSink* sink, int part, std::uint32_t tag);
    static bool later(const Event& a, const Event& b) {
        return a.when != b.when ? a.when > b.when : a.id > b.id;
    }
    // Pending events. Usually a few are pending (a timer's next update, a serial bit): then
    // they are kept sorted, latest first, so the next one to run is the last, taken without
    // moving the others, and a post is a short search and move. Past kSortedMax they are a
    // heap (earliest at the front), whose posts and takes stay logarithmic however many
    // pile up; below kSortedMin they are sorted again.
    static constexpr std::size_t kSortedMax = 32, kSortedMin = 16;
    std::vector<Event> events_;
    bool heap_ = false;
    void pop_next();  // removes the next event to run (events_ not empty)
    void settle_form();  // the form for the present number of events
    Id next_id_ = 1;
};

}  // namespace sim
