// The harness on the real images: loading errors, symbols, calls by name, hooks and
// watches, bounded runs, interrupt injection, pins, the modules board, and copies of a
// booted car that run on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "../support/booted_car.hpp"
#include "harness/car.hpp"
#include "chip/soc.hpp"

using namespace sim::time_literals;

using sim::Drive;
using sim::board::MotorState;
using sim::harness::BoardKind;
using sim::harness::BoardOptions;
using sim::harness::CallError;
using sim::harness::Car;
using sim::harness::ImageError;
using sim::harness::PinMode;
using sim::harness::SymbolError;
using sim::harness::image_path;

namespace {

constexpr int kTim4Irq = 30;

// The buffered image stopped at the entry of main: the start-up code has run (clock,
// data, bss), nothing of main yet. Reaching it costs a few microseconds of car time.
Car at_main(const std::string& image = "Tarvik") {
    Car car(image_path(image));
    EXPECT_TRUE(car.run_until_symbol("main", 100_ms));
    return car;
}

std::string temp_path(const std::string& name) {
    return std::string(::testing::TempDir()) + "/harness_" + name;
}

}  // namespace

TEST(HarnessImage, MissingOrBrokenImagesAreClearErrors) {
    const std::string text = temp_path("not_an_elf.elf");
    std::ofstream(text) << "this is not an image\n";
    // The first 64 bytes of a real image: a header whose program headers lie beyond the end.
    const std::string cut = temp_path("cut.elf");
    {
        std::ifstream in(image_path("Tarvik"), std::ios::binary);
        std::vector<char> head(64);
        in.read(head.data(), 64);
        std::ofstream(cut, std::ios::binary).write(head.data(), 64);
    }
    for (const std::string& path : {std::string("/nonexistent/dir/Tarvik.elf"), text, cut}) {
        SCOPED_TRACE(path);
        try {
            Car car(path);
            ADD_FAILURE() << "loaded";
        } catch (const ImageError& e) {
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(image_path("NoSuchImage"), ImageError);
    EXPECT_NO_THROW(image_path("Pemrod"));
}

TEST(HarnessSymbols, GlobalsByNameAndIndex) {
    Car car = at_main();
    EXPECT_THROW(car.symbol("no_such_symbol"), SymbolError);
    EXPECT_THROW(car.read_u8("no_such_symbol"), SymbolError);
    EXPECT_THROW(car.call("no_such_function"), SymbolError);

    // The data image as the start-up code copied it.
    const std::vector<std::uint8_t> angles{48, 48, 48, 48, 48, 48, 86, 48};
    EXPECT_EQ(car.read_bytes("Angle", 8), angles);
    EXPECT_EQ(car.read_u8("Angle", 6), 86);
    EXPECT_EQ(car.read_u16("speed_left"), 1000);

    // Writes land where reads by address and by name find them, element by element.
    car.write_u8("Angle", 123, 3);
    EXPECT_EQ(car.read8(car.symbol("Angle") + 3), 123);
    EXPECT_EQ(car.read_u8("Angle", 2), 48);
    EXPECT_EQ(car.read_u8("Angle", 4), 48);
    car.write_u16("speed_left", 0xBEEF);
    EXPECT_EQ(car.read16(car.symbol("speed_left")), 0xBEEF);
    car.write_float("result", -2.5f);
    EXPECT_EQ(car.read_float("result"), -2.5f);
    EXPECT_EQ(car.read_u32("result"), Car::float_bits(-2.5f));
    car.write_u32("Cruising_Flag", 0xFFFFFFFA);
    EXPECT_EQ(car.read_i32("Cruising_Flag"), -6);
}

TEST(HarnessCall, IntegerArgumentsResultsAndRestoredCore) {
    Car car = at_main();
    const std::uint32_t sp = car.core_reg(13), pc = car.core_reg(15);
    const std::uint32_t out = car.symbol("chNpagUsrBuf");
    // The ring buffer of the buffered build: first in, first out; TRUE is 0, FLASE 1.
    EXPECT_EQ(car.call("Write_RingBuff", {0x11}), 0u);
    EXPECT_EQ(car.call("Write_RingBuff", {0x22}), 0u);
    EXPECT_EQ(car.call("Read_RingBuff", {out}), 0u);
    EXPECT_EQ(car.read8(out), 0x11);
    EXPECT_EQ(car.call("Read_RingBuff", {out + 1}), 0u);
    EXPECT_EQ(car.read8(out + 1), 0x22);
    EXPECT_EQ(car.call("Read_RingBuff", {out + 2}), 1u);
    // The program goes on from where it was.
    EXPECT_EQ(car.core_reg(13), sp);
    EXPECT_EQ(car.core_reg(15), pc);
    EXPECT_THROW(car.call("Write_RingBuff", {1, 2, 3, 4, 5}), std::invalid_argument);
}

TEST(HarnessCall, FloatResultWhileDevicesAndInterruptsRun) {
    Car car = at_main();
    car.call("SysTick_Configuration");
    car.call("GPIO_ALL_Config");
    car.call("TIM4_Init");
    // The first measurement after TIM4_Init times out by design; later ones measure.
    car.call_float("Get_distance");
    car.call("Delay_ms", {60});  // the module finishes the echo of that measurement meanwhile
    for (double mm : {200.0, 500.0, 1500.0}) {
        SCOPED_TRACE(mm);
        car.set_distance_mm(mm);
        const double t0 = car.time().seconds();
        const float got = car.call_float("Get_distance");
        EXPECT_NEAR(got, mm, 15.0);
        // Five echoes of 2 d / 343 m/s each at least: the call took car time.
        EXPECT_GT(car.time().seconds() - t0, 5 * 2 * mm / 343e3);
    }
    // A call that does not come back within its budget is an error, not a result.
    EXPECT_THROW(car.call("Delay_ms", {1000}, 10_ms), CallError);
}

// A call is made from thread mode with interrupts enabled: one asked for inside an interrupt
// handler or a critical section starts once the program has left it, so that a function
// that waits for interrupts (Delay_ms counts SysTick interrupts) can return.
TEST(HarnessCall, StartsInThreadModeWithInterruptsEnabled) {
    Car base = at_main();
    base.call("SysTick_Configuration");

    // Stopped at the entry of the SysTick handler, whose interrupt cannot pre-empt itself.
    {
        Car car = base;
        ASSERT_TRUE(car.run_until_symbol("SysTick_Handler", 10_ms));
        ASSERT_TRUE(car.machine().cpu().handler_mode());
        const double t0 = car.time().seconds();
        EXPECT_NO_THROW(car.call("Delay_ms", {2}, 100_ms));
        EXPECT_GE(car.time().seconds() - t0, 2e-3);
        EXPECT_FALSE(car.machine().cpu().handler_mode()) << "the program goes on from thread mode";
    }

    // Inside a critical section of a few microseconds, written into SRAM:
    //   cpsid i; movs r0, #200; 1: subs r0, #1; bne 1b; cpsie i; b .
    constexpr sim::Addr kCode = 0x20008000;
    ASSERT_LT(base.symbol("_end"), kCode) << "the code goes into SRAM that the image leaves free";
    auto place = [](Car& car, const std::vector<std::uint16_t>& code) {
        for (std::size_t i = 0; i < code.size(); ++i) car.write16(kCode + sim::Addr(2 * i), code[i]);
        car.machine().cpu().set_r(15, kCode);
        ASSERT_TRUE(car.run_for(200_ns));
        ASSERT_TRUE(car.machine().cpu().primask());
    };
    {
        Car car = base;
        place(car, {0xB672, 0x20C8, 0x3801, 0xD1FD, 0xB662, 0xE7FE});
        EXPECT_NO_THROW(car.call("Delay_ms", {1}, 100_ms));
        EXPECT_EQ(car.machine().cpu().primask(), 0u);
        EXPECT_EQ(car.core_reg(15), kCode + 10) << "the call started after cpsie, where the program resumes";
    }

    // A handler that never returns, interrupts that stay off: a clear error, no call.
    struct Stuck {
        const char* what;
        std::function<void(Car&)> setup;
        std::string message;
    };
    const Stuck stuck[] = {
        {"default handler",
         [](Car& car) {
             car.set_reg32(0xE000E100, 1);  // WWDG (interrupt 0) enabled, with no handler of its own
             car.pend_irq(0);
             ASSERT_TRUE(car.run_for(1_us));
         },
         "stayed in the handler of exception 16"},
        {"masked loop", [&](Car& car) { place(car, {0xB672, 0xE7FE}); }, "interrupts stayed disabled (PRIMASK set)"},
    };
    for (const Stuck& c : stuck) {
        SCOPED_TRACE(c.what);
        Car car = base;
        c.setup(car);
        car.watch("Delay_ms");
        const double t0 = car.time().seconds();
        try {
            car.call("Delay_ms", {1}, 10_ms);
            ADD_FAILURE() << "the call was made";
        } catch (const CallError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
        EXPECT_EQ(car.hit_count("Delay_ms"), 0u);
        EXPECT_NEAR(car.time().seconds() - t0, 0.01, 1e-4) << "bounded by the call's budget";
    }
}

TEST(HarnessHooks, WatchesHooksAndCopies) {
    Car car = at_main();
    car.watch("Write_RingBuff");
    car.call("Write_RingBuff", {7});
    car.call("Write_RingBuff", {9});
    ASSERT_EQ(car.hit_count("Write_RingBuff"), 2u);
    EXPECT_EQ(car.hits("Write_RingBuff")[0].r[0], 7u);
    EXPECT_EQ(car.hits("Write_RingBuff")[1].r[0], 9u);
    EXPECT_EQ(car.hits("Write_RingBuff")[1].lr & ~1u, sim::Machine::kCallReturn);
    EXPECT_THROW(car.hit_count("Read_RingBuff"), std::logic_error);

    // The 1 us time base: a thousand ticks in a millisecond.
    car.call("SysTick_Configuration");
    car.watch("SysTick_Handler");
    ASSERT_TRUE(car.run_for(1_ms));
    EXPECT_NEAR(double(car.hit_count("SysTick_Handler")), 1000.0, 2.0);

    // A hook that asks to stop ends the run where it asked.
    int calls = 0;
    car.on_symbol("SysTick_Handler", [&calls](Car&, const sim::harness::Hit&) { return ++calls == 10; });
    const double t0 = car.time().seconds();
    EXPECT_FALSE(car.run_for(1_ms));
    EXPECT_EQ(car.stop_reason(), "hook");
    EXPECT_EQ(calls, 10);
    EXPECT_NEAR(car.time().seconds() - t0, 10e-6, 1.5e-6);

    // Ending the watch leaves the callback on the same address in place.
    car.unwatch("SysTick_Handler");
    EXPECT_THROW(car.hit_count("SysTick_Handler"), std::logic_error);
    calls = 0;
    EXPECT_FALSE(car.run_for(1_ms));
    EXPECT_EQ(calls, 10);

    // A copy keeps the records so far and counts on its own from there.
    car.clear_hooks();
    car.watch("SysTick_Handler");
    Car copy = car;
    ASSERT_TRUE(copy.run_for(500_us));
    EXPECT_NEAR(double(copy.hit_count("SysTick_Handler")), 500.0, 2.0);
    EXPECT_EQ(car.hit_count("SysTick_Handler"), 0u);
    ASSERT_TRUE(car.run_for(100_us));
    EXPECT_NEAR(double(car.hit_count("SysTick_Handler")), 100.0, 2.0);
    EXPECT_NEAR(double(copy.hit_count("SysTick_Handler")), 500.0, 2.0);
}

TEST(HarnessRun, BoundedRunsAndPredicates) {
    Car car = at_main();
    car.call("SysTick_Configuration");
    car.watch("SysTick_Handler");

    struct Case {
        const char* what;
        std::size_t ticks;  // the predicate holds from this many ticks on
        sim::Duration max;
        bool held;
        double elapsed_s;  // car time the run took
    };
    const Case cases[] = {
        {"holds already", 0, 10_ms, true, 0.0},
        {"holds on the way", 200, 10_ms, true, 200e-6},
        {"never within the bound", 1u << 30, 2_ms, false, 0.002},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Car fork = car;
        const double t0 = fork.time().seconds();
        const std::size_t base = fork.hit_count("SysTick_Handler");
        const bool held = fork.run_until(
            [&](Car& k) { return k.hit_count("SysTick_Handler") - base >= c.ticks; }, c.max, 5_us);
        EXPECT_EQ(held, c.held);
        EXPECT_NEAR(fork.time().seconds() - t0, c.elapsed_s, 7e-6);
    }
    // Plain runs take the time asked (to the end of the instruction or exception entry
    // under way), across the clock switch of start-up as well.
    Car fresh(image_path("Pemrod"));
    ASSERT_TRUE(fresh.run_for(3_ms));
    EXPECT_GE(fresh.time(), sim::Time::reset() + 3_ms);
    EXPECT_LT(fresh.time(), sim::Time::reset() + 3'000'500_ns);
    EXPECT_EQ(fresh.core_clock_hz(), 72'000'000u);
    // To a moment, the same bound; a moment already passed runs nothing.
    const sim::Time target = fresh.time() + 1_ms + 1_ps;
    ASSERT_TRUE(fresh.run_to(target));
    EXPECT_GE(fresh.time(), target);
    EXPECT_LT(fresh.time() - target, 500_ns);
    const sim::Cycles at = fresh.cycles();
    ASSERT_TRUE(fresh.run_to(sim::Time::reset() + 1_ms));
    EXPECT_EQ(fresh.cycles(), at);
    EXPECT_EQ(fresh.time_at(at), fresh.time());
}

TEST(HarnessIrq, PendedAtAnAddressBeforeItsInstruction) {
    Car car = at_main();
    car.call("TIM4_Init");
    car.watch("TIM4_IRQHandler");
    car.watch("Write_RingBuff");
    const std::size_t before = car.hit_count("TIM4_IRQHandler");
    car.pend_irq_at("Write_RingBuff", 0, kTim4Irq);
    car.call("Write_RingBuff", {1});
    ASSERT_EQ(car.hit_count("TIM4_IRQHandler"), before + 1);
    const auto& irq = car.hits("TIM4_IRQHandler").back();
    EXPECT_GE(irq.when, car.hits("Write_RingBuff").back().when);
    EXPECT_EQ(irq.lr & 0xFFFFFFF0u, 0xFFFFFFF0u) << "entered as an exception";
    // Once only, as asked.
    car.call("Write_RingBuff", {2});
    EXPECT_EQ(car.hit_count("TIM4_IRQHandler"), before + 1);
    // Every arrival.
    car.pend_irq_at("Write_RingBuff", 0, kTim4Irq, 0);
    car.call("Write_RingBuff", {3});
    car.call("Write_RingBuff", {4});
    EXPECT_EQ(car.hit_count("TIM4_IRQHandler"), before + 3);
    // And at once.
    car.pend_irq(kTim4Irq);
    car.run_for(5_us);
    EXPECT_EQ(car.hit_count("TIM4_IRQHandler"), before + 4);
    // An interrupt taken before a watched instruction does not make it count twice.
    EXPECT_EQ(car.hit_count("Write_RingBuff"), 4u);
}

TEST(HarnessPins, ModesLevelsAndProbes) {
    Car car = at_main();
    EXPECT_EQ(car.pin_mode("PC6").kind, PinMode::Kind::Floating);  // reset state
    car.call("GPIO_ALL_Config");
    struct Case {
        const char* pin;
        PinMode::Kind kind;
    };
    for (const Case& c : {Case{"PC1", PinMode::Kind::PullDown}, Case{"PC10", PinMode::Kind::PullDown},
                          Case{"PC4", PinMode::Kind::OutputPushPull}, Case{"PC6", PinMode::Kind::OutputPushPull},
                          Case{"PA7", PinMode::Kind::OutputPushPull}}) {
        SCOPED_TRACE(c.pin);
        EXPECT_EQ(car.pin_mode(c.pin).kind, c.kind) << sim::harness::pin_mode_name(car.pin_mode(c.pin).kind);
    }
    EXPECT_TRUE(car.pin_mode("PC6").is_output());
    EXPECT_FALSE(car.pin("PC1"));  // nothing connected: the pull-down
    car.drive_pin("PC1", Drive::High);
    EXPECT_TRUE(car.pin("PC1"));
    car.drive_pin("PC1", Drive::None);
    EXPECT_FALSE(car.pin("PC1"));
    car.set_infrared(sim::board::DigitalSensor::Output::High);
    EXPECT_TRUE(car.pin("PC1"));
    EXPECT_TRUE(car.pin(sim::net_id('C', 1)));
    // A probe that fights an output is recorded.
    car.drive_pin("PC6", Drive::High);
    ASSERT_FALSE(car.pin_fights().empty());
    EXPECT_EQ(car.pin_fights().back().first, "PC6");
    EXPECT_THROW(car.pin("PZ3"), std::invalid_argument);
    EXPECT_THROW(car.drive_pin("nonsense", Drive::High), std::invalid_argument);
}

TEST(HarnessSmallPrograms, ProgramThatExitsEndsTheRun) {
    Car car(image_path("hello"));
    car.boot(100_ms);
    EXPECT_TRUE(car.booted());
    EXPECT_FALSE(car.run_for(1_s));
    EXPECT_EQ(car.stop_reason(), "exit");
    EXPECT_EQ(car.machine().exit_code(), 3);
    EXPECT_NE(car.machine().console().find("hello"), std::string::npos);
    EXPECT_LT(car.time().seconds(), 1.0);
}

TEST(HarnessModulesBoard, EepromOnTheModuleBusAndBoardDevices) {
    BoardOptions opts;
    opts.kind = BoardKind::Modules;
    Car car(image_path("iic_test"), opts);
    car.boot(1_s);
    EXPECT_EQ(car.eeprom().size(), 2048u);
    EXPECT_THROW(car.motors(), std::logic_error);
    EXPECT_THROW(car.servo(0), std::logic_error);
    EXPECT_NO_THROW(car.rs485());

    car.call("ICC_Config");
    Car absent = car;
    // An address above 255 goes to another block of the 24C16.
    EXPECT_EQ(car.call("I2C_24CXX_WriteOneByte", {0x123, 0x5A}), 1u);
    ASSERT_TRUE(car.run_for(6_ms));
    EXPECT_EQ(car.eeprom().cell(0x123), 0x5A);
    EXPECT_EQ(car.eeprom().cell(0x023), 0xFF);
    const std::uint32_t buf = car.symbol("fixture_buf");
    EXPECT_EQ(car.call("I2C_24CXX_ReadNByte", {0x123, buf, 1}), 1u);
    EXPECT_EQ(car.read8(buf), 0x5A);

    absent.set_eeprom_fault(sim::board::Eeprom24::Fault::Absent);
    EXPECT_EQ(absent.call("I2C_24CXX_WriteOneByte", {0x123, 0x5A}, 5_s), 0u);
    EXPECT_EQ(absent.eeprom().cell(0x123), 0xFF);

    BoardOptions bad = opts;
    bad.rs485_direction_pin = "PQ1";
    EXPECT_THROW(Car(image_path("iic_test"), bad), std::invalid_argument);
}

// PC0 is the light on both builds and the DHT11's data line on the buffered one only. The
// direct build drives PC0 push-pull, so a sensor there would take a light switched off for
// 18 ms and on again for its start signal and answer against the output.
TEST(HarnessBoard, TemperatureSensorOnlyOnTheImageThatReadsIt) {
    struct Fit {
        const char* image;
        std::optional<bool> option;
        bool fitted;
    };
    for (const Fit& f : {Fit{"Tarvik", {}, true}, Fit{"Pemrod", {}, false}, Fit{"Pemrod", true, true},
                         Fit{"Tarvik", false, false}}) {
        SCOPED_TRACE(std::string(f.image) + (f.option ? *f.option ? " with" : " without" : " by default"));
        BoardOptions o;
        o.dht11 = f.option;
        Car car(image_path(f.image), o);
        EXPECT_EQ(car.has_dht(), f.fitted);
        EXPECT_EQ(car.options().dht11, std::optional<bool>(f.fitted));
        if (!f.fitted) {
            EXPECT_THROW(car.set_dht(45, 23), std::logic_error);
        }
    }

    // The direct build's light commands, through its decoder: on, off for 30 ms, on, off.
    auto switch_light = [](Car& car) {
        EXPECT_TRUE(car.run_until_symbol("main", 100_ms));
        car.call("Light_GPIO_Config");
        std::vector<bool> seen;
        for (std::uint8_t command : {0, 1, 0, 1}) {
            car.write_bytes("buffer", {0x04, command, 0});
            car.call("Communication_Decode");
            car.run_for(30_ms);
            seen.push_back(car.light().on());
        }
        return seen;
    };
    const std::vector<bool> on_off{true, false, true, false};
    Car direct(image_path("Pemrod"));
    EXPECT_EQ(switch_light(direct), on_off);
    EXPECT_TRUE(direct.pin_fights().empty()) << direct.pin_fights().front().first;
    // With a sensor fitted anyway, it answers the light coming back on, against the output.
    BoardOptions with;
    with.dht11 = true;
    Car fitted(image_path("Pemrod"), with);
    switch_light(fitted);
    EXPECT_GE(fitted.dht().answers(), 1u);
    ASSERT_FALSE(fitted.pin_fights().empty());
    EXPECT_EQ(fitted.pin_fights().front().first, "PC0");

    // The buffered build reads its sensor.
    Car buffered = at_main("Tarvik");
    buffered.call("SysTick_Configuration");
    buffered.set_dht(45, 23);
    EXPECT_EQ(buffered.call("Get_TempRH", {0}, 2_s), 45u);
    EXPECT_EQ(buffered.dht().answers(), 1u);
}

// The servos go by the link protocol's numbers: a pulse on a servo's pin is seen, and
// logged, under its number.
TEST(HarnessBoard, ServosGoByTheProtocolNumbersOnTheirPins) {
    Car car(image_path("Pemrod"));
    for (std::size_t i = 0; i < std::size(sim::harness::kServos); ++i) {
        const auto& slot = sim::harness::kServos[i];
        SCOPED_TRACE(slot.number);
        EXPECT_EQ(car.servo(int(i)).name(), "servo" + std::to_string(slot.number));
        EXPECT_EQ(&car.servo_number(slot.number), &car.servo(int(i)));
    }
    for (int missing : {0, 5, 6, 9}) EXPECT_THROW(car.servo_number(missing), std::logic_error) << missing;

    car.drive_pin("PA2", Drive::Low);
    car.run_for(1_ms);
    for (int pulse = 0; pulse < 2; ++pulse) {
        car.drive_pin("PA2", Drive::High);
        car.run_for(1500_us);
        car.drive_pin("PA2", Drive::Low);
        car.run_for(18500_us);
    }
    EXPECT_NEAR(car.servo_number(7).width_us(), 1500.0, 2.0);
    EXPECT_FALSE(car.servo_number(8).angle().has_value());
    bool logged = false;
    for (const auto& e : car.events_of("servo7")) logged |= e.what.rfind("angle 90", 0) == 0;
    EXPECT_TRUE(logged);
}

// A car stopped in its start-up, then forks.
TEST(HarnessCopy, BootedCarForksRunIndependently) {
    // Stopped in the start-up, where the settings loader begins (38 s of car time, from the
    // build's boot cache, which the fixture filled with this very stage); a copy boots on
    // from there.
    Car loader = cartest::at_loader(cartest::Build::Direct);
    EXPECT_FALSE(loader.booted());
    EXPECT_GT(loader.time().seconds(), 38.0);
    EXPECT_FALSE(loader.reg32(0x4001380C) & (1u << 13)) << "USART1 not yet enabled";
    Car booted = loader;
    booted.boot();
    ASSERT_TRUE(booted.booted());
    EXPECT_GT(booted.time().seconds(), loader.time().seconds());
    EXPECT_LT(booted.time().seconds(), 39.0);
    const sim::Time at_boot = booted.time();
    booted.boot();
    EXPECT_EQ(booted.time(), at_boot) << "a booted car boots no further";
    EXPECT_TRUE(booted.reg32(0x4001380C) & (1u << 13)) << "USART1 enabled";

    Car fwd = booted;
    Car back = booted;
    fwd.send_frame(0x00, 0x01, 0x00);
    back.send_frame(0x00, 0x02, 0x00);
    back.write_u8("Angle", 99, 0);
    back.eeprom().preset(0, {1, 2, 3});
    auto moving = [](MotorState s) {
        return [s](Car& c) { return c.motors().state(0) == s && c.motors().state(1) == s; };
    };
    ASSERT_TRUE(fwd.run_until(moving(MotorState::Forward), 100_ms));
    ASSERT_TRUE(back.run_until(moving(MotorState::Backward), 100_ms));
    const sim::Duration t = fwd.time() - booted.time();
    ASSERT_TRUE(booted.run_for(t + 50_ms));
    EXPECT_EQ(booted.motors().state(0), MotorState::Stopped);
    EXPECT_EQ(booted.motors().state(1), MotorState::Stopped);
    EXPECT_EQ(fwd.motors().state(0), MotorState::Forward);
    EXPECT_EQ(booted.read_u8("Angle", 0), fwd.read_u8("Angle", 0));
    EXPECT_EQ(back.read_u8("Angle", 0), 99);
    EXPECT_EQ(booted.eeprom().cell(0), fwd.eeprom().cell(0));
    EXPECT_EQ(back.eeprom().cell(0), 1);
    for (const auto& e : booted.events_of("motors"))
        EXPECT_EQ(e.what.find("forward"), std::string::npos) << e.what;
    bool fwd_logged = false;
    for (const auto& e : fwd.events_of("motors")) fwd_logged |= e.what.find("forward") != std::string::npos;
    EXPECT_TRUE(fwd_logged);

    // A copy taken while a frame is on the wire: each car receives the rest of it.
    Car sending = booted;
    sending.send_frame(0x00, 0x01, 0x00);
    ASSERT_TRUE(sending.run_for(2500_us));  // inside the third byte
    ASSERT_TRUE(sending.sending());
    Car half = sending;
    for (Car* c : {&sending, &half}) {
        ASSERT_TRUE(c->flush(100_ms));
        EXPECT_TRUE(c->run_until(moving(MotorState::Forward), 100_ms));
    }
    EXPECT_EQ(sending.link().sent_count(), half.link().sent_count());

    // The original, having run on, still takes commands of its own.
    booted.send_frame(0x00, 0x02, 0x00);
    EXPECT_TRUE(booted.run_until(moving(MotorState::Backward), 100_ms));
    EXPECT_EQ(fwd.motors().state(0), MotorState::Forward);
}

// Two copies of one running car, each given its own inputs on every kind of device the
// boards carry: each copy's devices see only that copy's pins and report into that copy's
// log. A device that still reached the original's nets, scheduler or log after the copy
// would show the other copy's input here. The program only spins, so every pin is the
// test's and the devices'.
TEST(HarnessCopy, EveryDeviceOfACopyHearsOnlyItsOwnInputs) {
    using Out = sim::board::DigitalSensor::Output;
    auto pulse = [](Car& c, const std::string& pin, sim::Duration high, sim::Duration low) {
        c.drive_pin(pin, sim::Drive::High);
        ASSERT_TRUE(c.run_for(high));
        c.drive_pin(pin, sim::Drive::Low);
        ASSERT_TRUE(c.run_for(low));
    };
    struct Kind {
        const char* device;  // as it names itself in the event log
        BoardOptions board;
        std::function<void(Car&, int copy)> input;  // copy 0 or 1
        std::function<std::string(Car&)> seen;
        std::string seen0, seen1;
    };
    // The settings EEPROM on either board: start conditions (SDA falling while SCL is high),
    // one or two.
    auto eeprom_starts = [](Car& c, int copy) {
        for (int i = 0; i <= copy; ++i) {
            c.drive_pin("PB7", sim::Drive::OpenDrainLow);
            ASSERT_TRUE(c.run_for(10_us));
            c.drive_pin("PB7", sim::Drive::None);
            ASSERT_TRUE(c.run_for(10_us));
        }
    };
    auto eeprom_start_count = [](Car& c) { return std::to_string(c.eeprom().starts()); };
    BoardOptions car_board;
    car_board.dht11 = true;
    BoardOptions modules;
    modules.kind = BoardKind::Modules;
    BoardOptions display = modules;
    display.usart1_display = true;
    const Kind kinds[] = {
        {"motors", car_board,
         [](Car& c, int copy) {
             c.drive_pin("PA0", sim::Drive::High);
             c.drive_pin(copy ? "PC7" : "PC6", sim::Drive::High);
             c.drive_pin(copy ? "PC6" : "PC7", sim::Drive::Low);
         },
         [](Car& c) { return std::string(sim::board::motor_state_name(c.motors().state(0))); }, "forward",
         "backward"},
        {"servo1", car_board,
         [&](Car& c, int copy) {
             for (int i = 0; i < 3; ++i) pulse(c, "PA7", copy ? 2_ms : 1_ms, copy ? 18_ms : 19_ms);
         },
         [](Car& c) { return std::to_string(std::lround(c.servo(0).width_us() / 100)); }, "10", "20"},
        {"ultrasonic", car_board,
         [&](Car& c, int copy) {
             c.set_distance_mm(copy ? 300 : 100);
             pulse(c, "PC4", 12_us, 30_ms);
         },
         [](Car& c) { return std::to_string(std::lround(c.ultrasonic().last_echo_us() / 100)); }, "6", "17"},
        {"infrared", car_board, [](Car& c, int copy) { c.set_infrared(copy ? Out::High : Out::Low); },
         [](Car& c) { return std::to_string(c.pin("PC1")); }, "0", "1"},
        {"line0", car_board, [](Car& c, int copy) { c.set_line(0, copy ? Out::Low : Out::High); },
         [](Car& c) { return std::to_string(c.pin("PC2")); }, "1", "0"},
        {"dht11", car_board,
         [](Car& c, int copy) {
             // Start signals, one or two, each answered before the next.
             for (int i = 0; i <= copy; ++i) {
                 c.drive_pin("PC0", sim::Drive::OpenDrainLow);
                 ASSERT_TRUE(c.run_for(20_ms));
                 c.drive_pin("PC0", sim::Drive::None);
                 ASSERT_TRUE(c.run_for(10_ms));
             }
         },
         [](Car& c) { return std::to_string(c.dht().answers()); }, "1", "2"},
        {"light", car_board,
         [](Car& c, int copy) {
             c.drive_pin("PC0", copy ? sim::Drive::High : sim::Drive::Low);
             ASSERT_TRUE(c.run_for(10_ms));
         },
         [](Car& c) { return std::string(c.light().on() ? "on" : "off"); }, "off", "on"},
        {"eeprom", car_board, eeprom_starts, eeprom_start_count, "1", "2"},
        {"link", car_board, [](Car& c, int copy) { c.send(std::vector<std::uint8_t>(std::size_t(1 + copy), 0x55)); },
         [](Car& c) { return std::to_string(c.link().sent_count()); }, "1", "2"},
        {"eeprom", modules, eeprom_starts, eeprom_start_count, "1", "2"},
        {"rs485", modules,
         [](Car& c, int copy) { c.rs485_send(std::vector<std::uint8_t>(std::size_t(1 + copy), 0x55)); },
         [](Car& c) { return std::to_string(c.rs485().bus_bytes().size()); }, "1", "2"},
        {"display", display,
         [](Car& c, int copy) { c.send(std::vector<std::uint8_t>(std::size_t(1 + copy), 0x55)); },
         [](Car& c) { return std::to_string(c.display().sent_count()); }, "1", "2"},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.device);
        Car base(image_path("spin"), k.board);
        ASSERT_TRUE(base.run_for(1_ms));
        base.clear_events();
        Car copy0 = base;
        Car copy1 = base;
        k.input(copy0, 0);
        k.input(copy1, 1);
        for (Car* c : {&copy0, &copy1}) {
            c->flush(100_ms);
            ASSERT_TRUE(c->run_for(50_ms));
        }
        EXPECT_EQ(k.seen(copy0), k.seen0);
        EXPECT_EQ(k.seen(copy1), k.seen1);
        // The original, given nothing, has nothing of either in its log.
        ASSERT_TRUE(base.run_for(60_ms));
        EXPECT_TRUE(base.events_of(k.device).empty()) << base.events_of(k.device).front().what;
    }
}
