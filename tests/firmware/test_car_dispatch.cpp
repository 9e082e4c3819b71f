// The mode dispatcher of both images: which behaviour one pass calls for each mode, and the
// stop rule when the mode changes; then the same seen through the main loop and the link.
#include <gtest/gtest.h>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using namespace cartest;

namespace {

const std::vector<std::string> kBehaviours = {"Follow_Track",  "FollowLine",    "Infrared_Avoiding",
                                              "Wave_Avoiding", "Send_Distance", "Display_Dht11"};

const std::vector<PinCall> kStop = {reset_pin('C', 6), reset_pin('C', 7), reset_pin('C', 8), reset_pin('C', 9)};

struct Pass {
    std::vector<std::string> called;     // behaviours entered, in order
    std::vector<PinCall> before_called;  // port C pin calls before the first behaviour ran
    int pre_after;
};

// One call of Cruising with the mode pair set by hand.
Pass one_pass(Car& car, int pre, int flag) {
    car.write_u32("Pre_Cruising_Flag", std::uint32_t(pre));
    car.write_u32("Cruising_Flag", std::uint32_t(flag));
    watch_pin_calls(car);
    for (const auto& b : kBehaviours)
        if (car.has_symbol(b)) car.watch(b);
    call_main(car, "Cruising", {}, 5_s);
    Pass p;
    sim::Cycles first = ~sim::Cycles(0);
    std::vector<std::pair<sim::Cycles, std::string>> entered;
    for (const auto& b : kBehaviours) {
        if (!car.has_symbol(b)) continue;
        for (const auto& h : car.hits(b)) entered.push_back({h.when, b});
    }
    std::sort(entered.begin(), entered.end());
    for (const auto& e : entered) p.called.push_back(e.second);
    if (!entered.empty()) first = entered.front().first;
    for (const auto& c : pin_calls(car))
        if (c.port == 'C' && (c.pins & 0x3C0) != 0 && c.when < first) p.before_called.push_back(c);
    p.pre_after = car.read_i32("Pre_Cruising_Flag");
    car.clear_hooks();
    return p;
}

class Dispatch : public testing::TestWithParam<Build> {};

TEST_P(Dispatch, OnePassPerModeAndTheStopRule) {
    const bool buffered = GetParam() == Build::Buffered;
    struct Row {
        int pre, flag;
        bool stops;
        const char* behaviour;  // nullptr: nothing dispatched
    };
    const Row rows[] = {
        {0, 0, false, nullptr},
        {0, 1, false, "Follow_Track"},
        {0, 2, false, "FollowLine"},
        {0, 3, false, "Infrared_Avoiding"},
        {0, 4, false, "Wave_Avoiding"},  // entering a mode from 0 leaves the pins alone
        {0, 5, false, "Send_Distance"},
        {0, 6, false, buffered ? "Display_Dht11" : nullptr},
        {0, 7, false, nullptr},
        {0, -1, false, nullptr},
        {4, 4, false, "Wave_Avoiding"},  // the same mode again: no stop
        {4, 5, true, "Send_Distance"},   // stop once, then the new mode in the same pass
        {4, 0, true, nullptr},           // stop once, nothing dispatched
        {3, 6, true, buffered ? "Display_Dht11" : nullptr},
        {2, 7, true, nullptr},
        {7, 0, true, nullptr},  // any non-zero mode counts as running, listed or not
        {1, 2, true, "FollowLine"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.pre) + " -> " + std::to_string(r.flag));
        Car car = booted(GetParam());
        const Pass p = one_pass(car, r.pre, r.flag);
        EXPECT_EQ(p.called, r.behaviour ? std::vector<std::string>{r.behaviour} : std::vector<std::string>{});
        EXPECT_EQ(p.before_called, r.stops ? kStop : std::vector<PinCall>{});
        EXPECT_EQ(p.pre_after, r.flag);
    }
}

// Through the main loop: a mode left for 0 stops the motors once and nothing runs after;
// the direct build's mode 6 does the same after mode 3, as it has no sensor to report.
TEST_P(Dispatch, LeavingAModeInTheMainLoop) {
    const Build b = GetParam();
    Car car = booted(b);
    const int from = b == Build::Buffered ? 4 : 3;
    const char* running = b == Build::Buffered ? "Wave_Avoiding" : "Infrared_Avoiding";
    const int to = b == Build::Buffered ? 0 : 6;
    car.write_u32("Cruising_Flag", std::uint32_t(from));
    car.watch(running);
    ASSERT_TRUE(car.run_until([running](Car& c) { return c.hit_count(running) >= 2; }, 5_s, 1_ms));
    ASSERT_EQ(car.read_i32("Pre_Cruising_Flag"), from);

    car.write_u32("Cruising_Flag", std::uint32_t(to));
    watch_pin_calls(car);
    car.watch(running);
    car.watch("Cruising");
    ASSERT_TRUE(car.run_until([](Car& c) { return c.hit_count("Cruising") >= 3; }, 8_s, 1_ms));
    std::vector<PinCall> port_c;  // calls on the direction pins (the ranging trigger is PC4)
    for (const auto& c : pin_calls(car))
        if (c.port == 'C' && (c.pins & 0x3C0) != 0) port_c.push_back(c);
    // At most one pass of the old mode may still have been under way when the flag changed.
    EXPECT_LE(car.hit_count(running), 1u);
    const std::size_t n = port_c.size();
    ASSERT_GE(n, 4u);
    EXPECT_EQ(std::vector<PinCall>(port_c.end() - 4, port_c.end()), kStop);
    EXPECT_EQ(direction_pins(car), "0000");
    EXPECT_EQ(car.read_i32("Pre_Cruising_Flag"), to);
    car.clear_hooks();
}

INSTANTIATE_TEST_SUITE_P(Car, Dispatch, kBothBuilds, build_name);

// A buffered-build pass: one take from the ring buffer, one distance report, one call of the
// dispatcher, in that order, whether or not a byte was waiting.
TEST(DispatchBuffered, EachPassTakesReportsAndDispatches) {
    Car car = booted(Build::Buffered);
    ASSERT_TRUE(car.run_until_symbol("Read_RingBuff", 3_s));
    for (const char* s : {"Read_RingBuff", "Send_Distance", "Cruising"}) car.watch(s);
    car.clear_received();
    car.run_for(3500_ms);
    std::vector<std::pair<sim::Cycles, char>> seq;
    for (const char* s : {"Read_RingBuff", "Send_Distance", "Cruising"})
        for (const auto& h : car.hits(s)) seq.push_back({h.when, s[0]});
    std::sort(seq.begin(), seq.end());
    std::string order;
    for (const auto& e : seq) order += e.second;
    ASSERT_GE(order.size(), 9u);
    EXPECT_EQ(order.substr(0, 9), "RSCRSCRSC");
    EXPECT_GE(car.frames().size(), 3u) << "a distance report per pass";
}

// Modes 5 and 6 do not touch the direction pins: a manual drive command stays in force.
TEST(DispatchDirect, ManualDriveStaysInForceInReportModes) {
    Car car = booted(Build::Direct);
    car.send_frame(0x13, 5, 0);
    car.send_frame(0x00, 1, 0);
    ASSERT_TRUE(car.flush());
    car.run_for(2500_ms);  // two distance reports
    EXPECT_EQ(car.read_i32("Cruising_Flag"), 5);
    EXPECT_EQ(direction_pins(car), "1010");
}

// In the direct build the decoder runs in the receive interrupt and may change the mode at
// any instruction of a pass. Wherever the change falls, the motors are stopped by the next
// pass at the latest and the old mode stops running.
TEST(DispatchDirect, ModeChangeAtAnyPointOfAPass) {
    Car base = booted(Build::Direct);
    base.set_infrared(sim::board::DigitalSensor::Output::High);  // clear path: forward
    base.write_u32("Cruising_Flag", 3);
    base.run_for(5_ms);
    ASSERT_EQ(direction_pins(base), "1010");
    unsigned reached = 0;
    for (sim::Addr a : instruction_addresses(base, "Cruising")) {
        Car car = base;
        bool changed = false;
        car.on_address(a, [&changed](Car& c, const sim::harness::Hit&) {
            if (!changed) c.write_u32("Cruising_Flag", 0);  // what the decoder writes for 0x13 0
            changed = true;
            return false;
        });
        car.run_for(2_ms);
        if (!changed) continue;  // not on the path of mode 3
        ++reached;
        SCOPED_TRACE(a);
        car.watch("Infrared_Avoiding");
        car.run_for(2_ms);
        EXPECT_EQ(car.hit_count("Infrared_Avoiding"), 0u);
        EXPECT_EQ(car.read_i32("Pre_Cruising_Flag"), 0);
        EXPECT_EQ(direction_pins(car), "0000");
    }
    EXPECT_GE(reached, 8u);
}

}  // namespace
