#pragma once
// Timed events. Peripherals and devices post an event at a future cycle; the CPU runs
// until the earliest one is due, then the machine delivers it.
#include <cstdint>
#include <functional>
#include <vector>

#include "base/state_io.hpp"

#include "base/types.hpp"

namespace sim {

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

    // Posts `tag` to `sink` at cycle `when`. Events due at the same cycle run in posting order.
    Id post(Cycles when, EventSink* sink, std::uint32_t tag);
    // Cancels a pending event; false when it already ran or was cancelled.
    bool cancel(Id id);
    // Cancels every pending event of `sink` with `tag`.
    void cancel_all(EventSink* sink, std::uint32_t tag);

    // Its state, for state files: each event's target written as its index in `sinks`, the
    // objects that receive events in the order the owner lists them (the same order for the
    // machine the state is read into). Throws StateError for a target not in the list.
    void save_state(StateOut& out, const std::vector<EventSink*>& sinks) const;
    void load_state(StateIn& in, const std::vector<EventSink*>& sinks);

    // The cycle of the earliest pending event, kNever when none.
    Cycles next_due() const { return heap_.empty() ? kNever : heap_.front().when; }
    // Delivers every event due at or before `now`, including those posted meanwhile.
    void run_due(Cycles now);

    bool empty() const { return heap_.empty(); }
    std::size_t pending() const { return heap_.size(); }

    // After a machine is copied its sinks live at new addresses; `map` gives each old
    // sink's replacement.
    void remap(const std::function<EventSink*(EventSink*)>& map);

private:
    struct Event {
        Cycles when;
        Id id;
        EventSink* sink;
        std::uint32_t tag;
    };
    static bool later(const Event& a, const Event& b) {
        return a.when != b.when ? a.when > b.when : a.id > b.id;
    }
    std::vector<Event> heap_;
    Id next_id_ = 1;
};

}  // namespace sim
