// The distance report as the peer receives it: the frame byte by byte with its spacing, the
// value it carries, and how often the main loop and mode 5 send it, in both builds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using sim::harness::Car;
using sim::harness::Hit;

namespace {

constexpr std::uint32_t kTim4Cnt = 0x40000800u + 0x24u;

float measurement_mm(unsigned counts) {
    const double x = (counts / 10.0) * 17.0;
    const double square = x * x - 156.25;
    const float root = static_cast<float>(square < 0.0 ? 0.0 : std::sqrt(square));
    return static_cast<float>(static_cast<double>(root) + 12.0);
}

// The value written for one call's five counts: the average truncated toward zero, as a
// 16-bit value; the port sends its lowest 8 bits.
std::uint16_t report_value(const std::vector<unsigned>& counts) {
    float sum = 0.0f;
    for (unsigned c : counts) sum = sum + measurement_mm(c);
    return static_cast<std::uint16_t>(static_cast<unsigned>(sum / 5.0f));
}

void set_echo_us(Car& car, double echo_us) {
    car.set_distance_mm(echo_us / sim::board::Ultrasonic::echo_us_for(1.0));
}

using cartest::Build;

using cartest::booted;

double ms_between(Car& car, sim::Cycles a, sim::Cycles b) { return (car.time_at(b).seconds() - car.time_at(a).seconds()) * 1e3; }

}  // namespace

// The buffered build's loop sends one report per pass: 0xFF 0x03 0x00 <distance mod 256>
// 0xFF, written 5 ms apart (plus the measurement before the value), then a 1 s pause. The
// first report after start-up carries 0: its measurement always times out. The delays
// count SysTick interrupts, and a tick that falls due while the servo interrupt runs is
// lost, so every wait comes out somewhat longer than its nominal time, never shorter.
TEST(DistanceReport, BufferedLoopFramesOnTheWire) {
    Car car = booted(Build::Buffered);
    set_echo_us(car, 2.0 * 1000 / 0.340);  // an object at 1 m, in the firmware's 340 m/s
    auto counts = std::make_shared<std::vector<unsigned>>();
    car.on_symbol("TIM_GetCounter", [counts](Car& c, const Hit&) {
        counts->push_back(c.reg32(kTim4Cnt) & 0xFFFFu);
        return false;
    });
    car.watch("Get_distance");
    car.watch("USART_SendData");
    ASSERT_TRUE(car.wait_frames(3, 4_s));

    const auto& rx = car.received();
    ASSERT_EQ(rx.size(), 15u);
    EXPECT_EQ(car.framing_errors(), 0u);
    ASSERT_EQ(counts->size(), 10u);  // the first call read none
    const std::uint16_t values[3] = {0, report_value({counts->begin(), counts->begin() + 5}),
                                     report_value({counts->begin() + 5, counts->end()})};
    EXPECT_NEAR(values[1], 1011, 2);  // a count may be one off 588
    const auto& writes = car.hits("USART_SendData");
    ASSERT_EQ(writes.size(), 15u);
    for (int f = 0; f < 3; ++f) {
        SCOPED_TRACE(f);
        const std::uint16_t want[5] = {0xFF, 0x03, 0x00, values[f], 0xFF};
        for (int k = 0; k < 5; ++k) {
            EXPECT_EQ(writes[5 * f + k].r[1], want[k]) << "byte " << k;
            EXPECT_EQ(rx[5 * f + k].value, want[k] & 0xFF) << "byte " << k;  // 1011 goes out as 243
        }
        const Hit* w = &writes[5 * f];
        // The value is written after the measurement, which begins 5 ms after byte 2.
        const Hit& measure = car.hits("Get_distance")[f];
        for (auto [from, to] : {std::pair{w[0].when, w[1].when}, std::pair{w[1].when, w[2].when},
                                std::pair{w[2].when, measure.when}, std::pair{w[3].when, w[4].when}}) {
            EXPECT_GE(ms_between(car, from, to), 5.0 - 1e-3);  // the first tick may come at once
            EXPECT_LT(ms_between(car, from, to), 5.5);
        }
        if (f < 2) {
            const double pause = ms_between(car, w[4].when, writes[5 * f + 5].when);
            EXPECT_GE(pause, 1000.0 - 1e-3);
            EXPECT_LT(pause, 1100.0);
        }
        // Each byte is on the line before the next is written.
        for (int k = 0; k + 1 < 5; ++k) EXPECT_LT(rx[5 * f + k].end, w[k + 1].when);
    }
    // The measurement of an object at 1 m: five echoes of about 5.9 ms, each 250 us after
    // its trigger.
    EXPECT_NEAR(ms_between(car, car.hits("Get_distance")[1].when, writes[8].when), 5 * 6.15, 1.0);
}

// A measurement that times out is reported as 0, and the report still goes out.
TEST(DistanceReport, TimedOutMeasurementIsReportedAsZero) {
    Car car = booted(Build::Buffered);
    car.set_ultrasonic_fault(sim::board::Ultrasonic::Fault::NoEcho);
    ASSERT_TRUE(car.wait_frames(3, 4_s));
    for (const auto& f : car.frames()) {
        EXPECT_EQ(f.type, 0x03);
        EXPECT_EQ(f.command, 0x00);
        EXPECT_EQ(f.value, 0x00);
    }
}

// In mode 5 the buffered build sends two reports per pass (the loop's and the mode's),
// the direct build one (the mode's; its loop sends none).
TEST(DistanceReport, ReportsPerPassInMode5) {
    struct Case {
        Build build;
        int per_pass;
    };
    for (const Case& c : {Case{Build::Buffered, 2}, Case{Build::Direct, 1}}) {
        SCOPED_TRACE(cartest::image_name(c.build));
        Car car = booted(c.build);
        set_echo_us(car, 2.0 * 300 / 0.340);  // 310.9 mm: byte 54
        if (c.build == Build::Direct) {
            // Mode 0: nothing is sent.
            ASSERT_FALSE(car.wait_frames(1, 2500_ms));
        }
        car.send_frame(0x13, 5, 0);
        car.watch("Cruising");
        car.watch("Send_Distance");
        ASSERT_TRUE(car.run_until([](Car& x) { return x.read_i32("Cruising_Flag") == 5; }, 8_s, 1_ms));
        // From the next pass on, count the reports between passes.
        car.clear_received();
        const std::size_t passes_before = car.hit_count("Cruising");
        ASSERT_TRUE(car.run_until([&](Car& x) { return x.hit_count("Cruising") >= passes_before + 3; }, 10_s, 1_ms));
        const auto& passes = car.hits("Cruising");
        const auto& reports = car.hits("Send_Distance");
        for (std::size_t p = passes_before; p + 1 < passes_before + 3; ++p) {
            int n = 0;
            for (const Hit& h : reports)
                if (h.when > passes[p].when && h.when < passes[p + 1].when) ++n;
            EXPECT_EQ(n, c.per_pass) << "pass " << p;
            // 20 ms of byte pauses, five 2 ms measurements and 1 s per report, stretched
            // by the ticks the delays lose.
            const double pass_s = car.time_at(passes[p + 1].when).seconds() - car.time_at(passes[p].when).seconds();
            EXPECT_GE(pass_s, c.per_pass * (1.020 + 5 * 0.00200));
            EXPECT_LT(pass_s, c.per_pass * (1.020 + 5 * 0.00205) * 1.1);
        }
        // The direct build's first report is its first measurement after start-up: 0.
        const bool first_zero = c.build == Build::Direct;
        for (std::size_t k = 0; k < car.frames().size(); ++k) {
            const auto& f = car.frames()[k];
            EXPECT_EQ(f.type, 0x03);
            if (k == 0 && first_zero)
                EXPECT_EQ(f.value, 0);
            else
                EXPECT_NEAR(f.value, 54, 2);  // 310.9 mm within a count
        }
        EXPECT_GE(car.frames().size(), std::size_t(2 * c.per_pass));
    }
}
