// The scheduler of timed events: the order events run in (by cycle, then by posting order),
// cancelling, events posted while others run, and its state written and read back.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include <string>
#include <utility>
#include <vector>

#include "base/circuit.hpp"
#include "base/scheduler.hpp"
#include "base/state_io.hpp"

namespace {

using sim::Cycles;
using sim::Scheduler;

// Writes down each event it is given as "tag@cycle"; an event can post more when it runs.
struct Log : sim::EventSink {
    Scheduler* sched = nullptr;
    std::vector<std::string> seen;
    std::vector<std::pair<Cycles, std::uint32_t>> then;  // posted by the event tagged 99
    void on_event(Cycles now, std::uint32_t tag) override {
        seen.push_back(std::to_string(tag) + "@" + std::to_string(now));
        if (tag == 99)
            for (auto [when, t] : then) sched->post(when, this, t);
    }
};

struct Listener : Scheduler::Listener {
    std::vector<Cycles> posted;
    void event_posted(Cycles when) override { posted.push_back(when); }
};

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (const auto& x : v) s += (s.empty() ? "" : " ") + x;
    return s;
}

TEST(Scheduler, EventsRunByCycleThenInPostingOrderWhateverOrderTheyCameIn) {
    struct Case {
        const char* name;
        std::vector<std::pair<Cycles, std::uint32_t>> posts;
        std::vector<int> cancels;  // indices into posts
        const char* order;
    };
    const std::vector<Case> cases{
        {"rising", {{10, 1}, {20, 2}, {30, 3}}, {}, "1@10 2@20 3@30"},
        {"falling", {{30, 1}, {20, 2}, {10, 3}}, {}, "3@10 2@20 1@30"},
        {"same cycle in posting order", {{50, 1}, {50, 2}, {40, 3}, {50, 4}}, {}, "3@40 1@50 2@50 4@50"},
        {"interleaved", {{7, 1}, {3, 2}, {9, 3}, {3, 4}, {5, 5}, {9, 6}, {1, 7}}, {}, "7@1 2@3 4@3 5@5 1@7 3@9 6@9"},
        {"cancel the first, a middle one and the last", {{5, 1}, {6, 2}, {7, 3}, {8, 4}, {9, 5}}, {0, 2, 4}, "2@6 4@8"},
        {"cancel one of a same-cycle pair", {{5, 1}, {5, 2}, {5, 3}}, {1}, "1@5 3@5"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Scheduler s;
        Listener l;
        s.listener = &l;
        Log log;
        std::vector<Scheduler::Id> ids;
        for (auto [when, tag] : k.posts) ids.push_back(s.post(when, &log, tag));
        for (int i : k.cancels) EXPECT_TRUE(s.cancel(ids[std::size_t(i)]));
        for (int i : k.cancels) EXPECT_FALSE(s.cancel(ids[std::size_t(i)])) << "cancelled twice";
        EXPECT_EQ(s.pending(), k.posts.size() - k.cancels.size());
        EXPECT_EQ(l.posted.size(), k.posts.size()) << "the listener hears of every post";
        // Run in steps so that next_due is checked against every event on the way.
        while (!s.empty()) {
            const Cycles due = s.next_due();
            const std::size_t before = log.seen.size();
            s.run_due(due - 1);
            EXPECT_EQ(log.seen.size(), before) << "nothing runs before its cycle";
            s.run_due(due);
            EXPECT_GT(log.seen.size(), before);
        }
        EXPECT_EQ(joined(log.seen), k.order);
        EXPECT_EQ(s.next_due(), sim::kNever);
    }
}

// Many pending at once (a device that piles events up): the order holds as their number
// grows past a few and falls back again, with cancels and posts in between.
TEST(Scheduler, ManyPendingEventsKeepTheOrderAsTheirNumberRisesAndFalls) {
    Scheduler s;
    Log log;
    std::mt19937 rng(17);
    struct Expect {
        Cycles when;
        std::uint32_t tag;  // the posting order
        Scheduler::Id id;
        bool cancelled;
    };
    std::vector<Expect> posted;
    std::uint32_t tag = 0;
    Cycles now = 0;
    std::vector<std::string> expected;
    for (int round = 0; round < 40; ++round) {
        // Rounds of many posts, then of few: the count swings between a handful and hundreds.
        const int posts = round % 8 < 4 ? int(rng() % 60) : int(rng() % 4);
        for (int i = 0; i < posts; ++i) {
            const Cycles when = now + rng() % 50;  // many share a cycle
            posted.push_back({when, tag, s.post(when, &log, tag), false});
            ++tag;
        }
        for (int i = 0; i < posts / 5; ++i) {
            Expect& x = posted[rng() % posted.size()];
            EXPECT_EQ(s.cancel(x.id), !x.cancelled && x.when >= now);
            x.cancelled = true;
        }
        const Cycles to = now + rng() % 30;
        // What should run up to `to`: by cycle, then by posting order.
        std::vector<const Expect*> due;
        for (const Expect& x : posted)
            if (!x.cancelled && x.when >= now && x.when <= to) due.push_back(&x);
        std::stable_sort(due.begin(), due.end(), [](const Expect* a, const Expect* b) { return a->when < b->when; });
        for (const Expect* x : due) expected.push_back(std::to_string(x->tag) + "@" + std::to_string(x->when));
        s.run_due(to);
        ASSERT_EQ(joined(log.seen), joined(expected)) << "round " << round << ", " << s.pending() << " pending";
        now = to + 1;
        for (Expect& x : posted)
            if (x.when < now) x.cancelled = true;  // ran
    }
}

TEST(Scheduler, EventsPostedWhileRunningRunInTheSameCallWhenDue) {
    Scheduler s;
    Log log;
    log.sched = &s;
    // Posted by the event at 10: one for the same cycle (after the pending one there), one
    // earlier than a pending event, one after the bound.
    log.then = {{10, 3}, {15, 4}, {40, 5}};
    s.post(10, &log, 99);
    s.post(10, &log, 1);
    s.post(20, &log, 2);
    s.run_due(30);
    EXPECT_EQ(joined(log.seen), "99@10 1@10 3@10 4@15 2@20");
    EXPECT_EQ(s.next_due(), 40u);
    EXPECT_FALSE(s.cancel(0)) << "no event has id 0";
}

TEST(Scheduler, CancelAllTakesOnlyThatSinkAndTag) {
    Scheduler s;
    Log a, b;
    s.post(5, &a, 1);
    s.post(6, &b, 1);
    s.post(7, &a, 2);
    s.post(8, &a, 1);
    s.post_part(9, 0, 1);
    s.cancel_all(&a, 1);
    EXPECT_EQ(s.pending(), 3u);
    s.cancel_all_part(0, 1);
    EXPECT_EQ(s.pending(), 2u);
    s.run_due(100);
    EXPECT_EQ(joined(a.seen), "2@7");
    EXPECT_EQ(joined(b.seen), "1@6");
}

// Parts of a circuit take the events by id; a loaded scheduler runs them in the order the
// saved one would have, and numbers new posts after the saved ones.
struct Part : sim::Part {
    std::vector<std::string>* seen;
    explicit Part(std::vector<std::string>* s) : seen(s) {}
    std::unique_ptr<sim::Part> clone() const override { return std::make_unique<Part>(*this); }
    void on_event(Cycles now, std::uint32_t tag) override {
        seen->push_back(std::to_string(id()) + ":" + std::to_string(tag) + "@" + std::to_string(now));
    }
};

TEST(Scheduler, StateWrittenAndReadBackRunsTheSameOrder) {
    std::vector<std::string> first, second;
    sim::Circuit a, b;
    for (int i = 0; i < 3; ++i) a.add<Part>(&first);
    for (int i = 0; i < 3; ++i) b.add<Part>(&second);
    const std::vector<std::pair<Cycles, int>> posts{{30, 2}, {10, 1}, {30, 0}, {20, 2}, {10, 0}, {30, 1}};
    std::uint32_t tag = 0;
    std::vector<Scheduler::Id> ids;
    for (auto [when, part] : posts) ids.push_back(a.sched.post_part(when, part, tag++));
    a.sched.cancel(ids[3]);
    sim::StateOut out;
    a.sched.save_state(out);
    sim::StateIn in(out.out.data(), out.out.size(), "state");
    b.sched.load_state(in, b.part_count());
    EXPECT_EQ(in.left(), 0u);
    // One more on each, at a cycle of the saved ones: it runs after them.
    a.sched.post_part(30, 0, 9);
    b.sched.post_part(30, 0, 9);
    a.sched.run_due(100);
    b.sched.run_due(100);
    EXPECT_EQ(joined(first), "1:1@10 0:4@10 2:0@30 0:2@30 1:5@30 0:9@30");
    EXPECT_EQ(joined(second), joined(first));
}

}  // namespace
