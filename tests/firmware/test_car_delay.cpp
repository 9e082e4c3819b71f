// The busy-wait delays of the 1 us time base, timed in simulated time on the running car:
// their length, a delay of 0, and how they stretch while other interrupts of the same
// pre-emption level hold SysTick off.
#include <gtest/gtest.h>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using namespace cartest;

namespace {

class Delays : public testing::TestWithParam<Build> {};

// Simulated seconds that one call of `fn(n)` lasts, run as main-loop code.
double timed(Car& car, const char* fn, std::uint32_t n, sim::Duration max = sim::Duration::s(3)) {
    leave_handlers(car);
    const double t0 = car.time().seconds();
    car.call(fn, {n}, max);
    return car.time().seconds() - t0;
}

TEST_P(Delays, LastTheirCountOfTicks) {
    struct Row {
        const char* fn;
        std::uint32_t n;
        double nominal_s;
    };
    const Row rows[] = {
        {"Delay_us", 1, 1e-6},   {"Delay_us", 12, 12e-6}, {"Delay_us", 1000, 1e-3},
        {"Delay_ms", 1, 1e-3},   {"Delay_ms", 5, 5e-3},   {"Delay_ms", 20, 20e-3},
        {"Delay_s", 1, 1.0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.fn) + "(" + std::to_string(r.n) + ")");
        Car car = booted(GetParam());
        const double d = timed(car, r.fn, r.n);
        // The count starts between two ticks, so the first tick may come at once: never
        // shorter than one tick less than nominal.
        EXPECT_GE(d, r.nominal_s - 1e-6);
        // The servo tick (same pre-emption level) delays a SysTick now and then and drops
        // one when it runs long: some 6 % here, never a tenth.
        EXPECT_LE(d, r.nominal_s * 1.10 + 2e-6);
        RecordProperty(std::string(r.fn) + "_" + std::to_string(r.n) + "_us", std::to_string(d * 1e6));
    }
}

TEST_P(Delays, ZeroReturnsAtOnce) {
    for (const char* fn : {"Delay_us", "Delay_ms", "Delay_s"}) {
        SCOPED_TRACE(fn);
        Car car = booted(GetParam());
        EXPECT_LT(timed(car, fn, 0), 2e-6);  // the call itself, no tick waited for
    }
}

TEST_P(Delays, ReceivedBytesBarelyStretchThem) {
    Car quiet = booted(GetParam());
    Car loaded = quiet;
    // Bytes back to back at 9600 baud, none of them 0xFF: the buffered build queues them,
    // the direct build's framer ignores them between frames.
    loaded.watch("USART1_IRQHandler");
    loaded.send(std::vector<std::uint8_t>(120, 0x55));
    loaded.run_for(2_ms);
    quiet.run_for(2_ms);
    const double base = timed(quiet, "Delay_ms", 100);
    const double d = timed(loaded, "Delay_ms", 100);
    ASSERT_GE(loaded.hit_count("USART1_IRQHandler"), 95u) << "the bytes did not arrive during the delay";
    EXPECT_GE(d, 0.1 - 1e-6);
    // One short receive interrupt per byte time (1.04 ms) costs at most a tick each.
    EXPECT_LE(d - base, 100 * 1e-6);
    RecordProperty("Delay_ms_100_quiet_us", std::to_string(base * 1e6));
    RecordProperty("Delay_ms_100_under_link_load_us", std::to_string(d * 1e6));
}

// In the direct build a save command runs its EEPROM writes inside the receive interrupt,
// which holds SysTick off: a delay running meanwhile grows by about the save's length.
TEST(DelaysDirect, EepromCommandInTheInterruptStretchesThem) {
    Car quiet = booted(Build::Direct);
    Car busy = quiet;
    const double base = timed(quiet, "Delay_ms", 300);

    busy.send_frame(0x32, 0x00, 0x00);
    busy.watch("I2C_EEPROM_BufferWrite");
    busy.run_for(1_ms);  // the frame is on its way; it completes during the delay
    const double stretched = timed(busy, "Delay_ms", 300);
    ASSERT_EQ(busy.hit_count("I2C_EEPROM_BufferWrite"), 1u);
    // Eight byte writes with a 12 ms pause each: at least 96 ms during which no tick counts.
    EXPECT_GE(stretched - base, 0.096);
    EXPECT_LE(stretched - base, 0.15);
    RecordProperty("Delay_ms_300_during_save_us", std::to_string(stretched * 1e6));
}

INSTANTIATE_TEST_SUITE_P(Car, Delays, kBothBuilds, build_name);

}  // namespace
