// The driver modules' example programs, alone on the modules board as carsim runs them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/car.hpp"

using namespace sim::time_literals;

using sim::harness::BoardKind;
using sim::harness::BoardOptions;
using sim::harness::Car;
using sim::harness::image_path;

namespace {

Car modules_board(const std::string& image) {
    BoardOptions o;
    o.kind = BoardKind::Modules;
    return Car(image_path(image), o);
}

std::string text_at(Car& car, std::size_t addr, std::size_t n) {
    const auto& c = car.eeprom().contents();
    return std::string(c.begin() + long(addr), c.begin() + long(addr + n));
}

TEST(ModuleExamples, TheEepromCounterCountsItsStartsInThePart) {
    struct Case {
        std::vector<std::uint8_t> count_before;  // at 0x0100, as the last run left it
        std::vector<std::uint8_t> count_after;
        std::string text;
    } cases[] = {
        {{0xFF, 0xFF, 0xFF, 0xFF}, {1, 0, 0, 0}, "started 1 times"},  // an erased part
        {{41, 0, 0, 0}, {42, 0, 0, 0}, "started 42 times"},
        {{0xFF, 0x00, 0x01, 0x00}, {0x00, 0x01, 0x01, 0x00}, "started 65792 ti"},  // carries; cut at the page
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Car car = modules_board("eeprom_counter");
        car.eeprom().preset(0x100, c.count_before);
        ASSERT_TRUE(car.run_for(50_ms));
        const auto& mem = car.eeprom().contents();
        EXPECT_EQ(std::vector<std::uint8_t>(mem.begin() + 0x100, mem.begin() + 0x104), c.count_after);
        EXPECT_EQ(text_at(car, 0, c.text.size()), c.text);
        EXPECT_EQ(car.eeprom().write_cycles(), 2u);
    }
}

TEST(ModuleExamples, TheRs485ExampleSendsItsLineEveryHundredMilliseconds) {
    Car car = modules_board("rs485_hello");
    ASSERT_TRUE(car.run_for(250_ms));
    std::string bus;
    for (const auto& b : car.rs485().bus_bytes()) bus += char(b.value);
    EXPECT_EQ(bus, "hello bus\r\nhello bus\r\nhello bus\r\n");
    EXPECT_TRUE(car.rs485().lost().empty());
    // As carsim shows it: the direction pin around each line, and each byte on the bus.
    int enabled = 0, bytes = 0;
    for (const auto& e : car.events_of("rs485")) {
        enabled += e.what == "driver enabled";
        bytes += e.what.rfind("bus byte ", 0) == 0;
    }
    EXPECT_EQ(enabled, 3);
    EXPECT_EQ(bytes, 33);
}

}  // namespace
