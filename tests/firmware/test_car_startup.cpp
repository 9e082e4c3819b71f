// Start-up of both car images: the 38-second wait with nothing configured, the order of the
// set-up steps, what they leave in the registers and on the pins, the time base failing to
// start, and the core exception handlers.
#include <gtest/gtest.h>

#include <map>

#include "car_fixture.hpp"

using namespace sim::time_literals;

using namespace cartest;
using sim::harness::PinMode;

namespace {

class Startup : public testing::TestWithParam<Build> {};

// One start-up from reset per image, watched from the first instruction on.
struct Watched {
    std::unique_ptr<Car> car;
    double config_time = -1;  // when GPIO_ALL_Config was entered
    std::map<std::string, std::uint32_t> at_config;  // registers at that moment
    std::vector<std::string> configured_pins;         // pins of ports A-C not floating inputs then
    // Peripheral clock enables (APB1ENR, APB2ENR) at the entry of each later step.
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> clocks_at;
};

const std::vector<std::string> kSteps = {
    "SystemInit",       "SysTick_Configuration", "Delay_s",       "GPIO_ALL_Config", "Wave_GPIO_Config",
    "Infrared_GPIO_Config", "DIANJI_GPIO_Config", "Fllow_GPIO_Config", "TIM2_Servo_GPIO_Config",
    "Light_GPIO_Config", "Init_Steer",          "TIM2_PWM_Init", "TIM4_Init",       "TIM5_PWM_Init",
    "USART1_Config",
};

Watched& watched(Build b) {
    static std::array<std::unique_ptr<Watched>, 2> runs;
    auto& slot = runs[b == Build::Buffered ? 0 : 1];
    if (slot) return *slot;
    slot = std::make_unique<Watched>();
    slot->car = std::make_unique<Car>(sim::harness::image_path(image_name(b)));
    Car& car = *slot->car;
    for (const auto& s : kSteps)
        if (car.has_symbol(s)) car.watch(s);
    Watched* w = slot.get();
    car.on_symbol("GPIO_ALL_Config", [w](Car& c, const sim::harness::Hit&) {
        if (w->config_time < 0) {
            w->config_time = c.time().seconds();
            w->at_config["APB2ENR"] = c.read32(reg::RCC + reg::APB2ENR);
            w->at_config["APB1ENR"] = c.read32(reg::RCC + reg::APB1ENR);
            // Pin modes from the port models (the registers read 0 while a port's clock is off).
            for (char port : {'A', 'B', 'C'})
                for (int pin = 0; pin < 16; ++pin)
                    if (c.pin_mode(sim::net_id(port, pin)).kind != PinMode::Kind::Floating)
                        w->configured_pins.push_back(sim::net_name(sim::net_id(port, pin)));
            w->at_config["ISER0"] = c.read32(reg::kIser);
            w->at_config["ISER1"] = c.read32(reg::kIser + 4);
            w->at_config["SysTick"] = c.read32(reg::kSysTickCtrl);
        }
        return false;
    });
    for (const char* step : {"Init_Steer", "TIM2_PWM_Init", "TIM4_Init", "TIM5_PWM_Init", "USART1_Config"}) {
        const std::string name = step;
        car.on_symbol(step, [w, name](Car& c, const sim::harness::Hit&) {
            if (!w->clocks_at.count(name))
                w->clocks_at[name] = {c.read32(reg::RCC + reg::APB1ENR), c.read32(reg::RCC + reg::APB2ENR)};
            return false;
        });
    }
    car.boot();
    return *slot;
}

TEST_P(Startup, NothingButTheTimeBaseRunsDuringTheWait) {
    Watched& w = watched(GetParam());
    // The wait counts 38 million SysTick interrupts of 1 us each; they can only stretch it.
    EXPECT_GE(w.config_time, 38.0);
    EXPECT_LT(w.config_time, 38.05);
    // SysTick is running; no port, timer or USART clock and no interrupt line is on yet,
    // and every pin is still the floating input it was at reset.
    EXPECT_EQ(w.at_config["SysTick"] & 0x7u, 0x7u);
    EXPECT_EQ(w.at_config["APB2ENR"] & 0x401Cu, 0u) << "GPIOA-C or USART1 clock on";
    EXPECT_EQ(w.at_config["APB1ENR"] & 0x000Bu, 0u) << "TIM2, TIM4 or TIM5 clock on";
    EXPECT_EQ(w.at_config["ISER0"], 0u);
    EXPECT_EQ(w.at_config["ISER1"], 0u);
    EXPECT_EQ(w.configured_pins, std::vector<std::string>{});
}

TEST_P(Startup, StepsRunOnceEachInOrder) {
    const Build b = GetParam();
    Car& car = *watched(b).car;
    std::vector<std::pair<sim::Cycles, std::string>> first;
    for (const auto& s : kSteps) {
        if (!car.has_symbol(s)) continue;
        ASSERT_GE(car.hit_count(s), 1u) << s << " never ran";
        first.push_back({car.hits(s).front().when, s});
    }
    std::sort(first.begin(), first.end());
    std::vector<std::string> order;
    for (const auto& f : first) order.push_back(f.second);

    std::vector<std::string> expected = kSteps;
    if (b == Build::Buffered) expected.erase(std::find(expected.begin(), expected.end(), "Light_GPIO_Config"));
    EXPECT_EQ(order, expected);

    // The direct build's main runs the clock set-up a second time before anything else.
    EXPECT_EQ(car.hit_count("SystemInit"), b == Build::Direct ? 2u : 1u);
    for (const char* s : {"SysTick_Configuration", "GPIO_ALL_Config", "Init_Steer", "TIM2_PWM_Init",
                          "TIM4_Init", "TIM5_PWM_Init", "USART1_Config"})
        EXPECT_EQ(car.hit_count(s), 1u) << s;
    EXPECT_EQ(car.hits("Delay_s").front().r[0], 38u);
    EXPECT_EQ(car.core_clock_hz(), 72'000'000u);
}

// Each step switches on its own peripheral clocks, in the order of the steps: ports first,
// then TIM2, TIM4, TIM5 and USART1 last.
TEST_P(Startup, PeripheralsComeUpInOrder) {
    Watched& w = watched(GetParam());
    constexpr std::uint32_t kTim2 = 1u << 0, kTim4 = 1u << 2, kTim5 = 1u << 3;  // APB1
    constexpr std::uint32_t kPorts = 0x1Cu, kUsart1 = 1u << 14;                 // APB2: GPIOA-C, USART1
    struct Row {
        const char* step;
        std::uint32_t apb1_on, apb1_off, apb2_on, apb2_off;
    };
    const Row rows[] = {
        {"Init_Steer", 0, kTim2 | kTim4 | kTim5, kPorts, kUsart1},
        {"TIM2_PWM_Init", 0, kTim2 | kTim4 | kTim5, kPorts, kUsart1},
        {"TIM4_Init", kTim2, kTim4 | kTim5, kPorts, kUsart1},
        {"TIM5_PWM_Init", kTim2 | kTim4, kTim5, kPorts, kUsart1},
        {"USART1_Config", kTim2 | kTim4 | kTim5, 0, kPorts, kUsart1},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.step);
        ASSERT_TRUE(w.clocks_at.count(r.step));
        const auto [apb1, apb2] = w.clocks_at[r.step];
        EXPECT_EQ(apb1 & r.apb1_on, r.apb1_on);
        EXPECT_EQ(apb1 & r.apb1_off, 0u);
        EXPECT_EQ(apb2 & r.apb2_on, r.apb2_on);
        EXPECT_EQ(apb2 & r.apb2_off, 0u);
    }
    Car& car = *w.car;
    EXPECT_EQ(car.read32(reg::RCC + reg::APB2ENR) & kUsart1, kUsart1);
    // TIM2 and TIM5 count from their set-up on; TIM4 waits for a measurement.
    EXPECT_EQ(car.read32(reg::TIM2 + reg::TCR1) & 1u, 1u);
    EXPECT_EQ(car.read32(reg::TIM5 + reg::TCR1) & 1u, 1u);
    EXPECT_EQ(car.read32(reg::TIM2 + reg::ARR), 399u);
    EXPECT_EQ(car.read32(reg::TIM2 + reg::PSC), 0u);
    EXPECT_EQ(car.read32(reg::TIM2 + reg::DIER) & 1u, 1u) << "update interrupt";
}

TEST_P(Startup, TimeBaseAndInterruptPriorities) {
    Car car = *watched(GetParam()).car;
    EXPECT_EQ(car.read32(reg::kSysTickLoad), 71u);  // 72 core clocks per interrupt
    EXPECT_EQ(car.read32(reg::kSysTickCtrl) & 0x7u, 0x7u);
    EXPECT_EQ(car.read32(reg::kShpr3) >> 24, 0u) << "SysTick priority";
    EXPECT_EQ((car.read32(reg::kAircr) >> 8) & 0x7u, 6u) << "one pre-emption bit, three sub-priority bits";

    auto ip = [&](int irq) { return (car.read32(reg::kIpr + sim::Addr(irq & ~3)) >> (8 * (irq & 3))) & 0xFFu; };
    auto enabled = [&](int irq) { return (car.read32(reg::kIser + sim::Addr(4 * (irq / 32))) >> (irq % 32)) & 1u; };
    // Priority byte: pre-emption in bit 7, sub-priority in bits 6-4.
    EXPECT_EQ(ip(reg::IRQ_USART1), 0x10u);
    EXPECT_EQ(ip(reg::IRQ_TIM2), 0x20u);
    EXPECT_EQ(ip(reg::IRQ_TIM4), 0xB0u);
    for (int irq : {reg::IRQ_USART1, reg::IRQ_TIM2, reg::IRQ_TIM4}) EXPECT_EQ(enabled(irq), 1u) << irq;
    EXPECT_EQ(car.read32(reg::kIser), 1u << reg::IRQ_TIM2 | 1u << reg::IRQ_TIM4);
    EXPECT_EQ(car.read32(reg::kIser + 4), 1u << (reg::IRQ_USART1 - 32));
}

TEST_P(Startup, PinsAfterStartup) {
    const Build b = GetParam();
    Car car = *watched(b).car;
    using K = PinMode::Kind;
    struct Row {
        const char* pin;
        K kind;
    };
    const Row rows[] = {
        {"PC4", K::OutputPushPull},  {"PC5", K::Floating},       {"PC1", K::PullDown},
        {"PC2", K::PullDown},        {"PC3", K::PullDown},       {"PC6", K::OutputPushPull},
        {"PC7", K::OutputPushPull},  {"PC8", K::OutputPushPull}, {"PC9", K::OutputPushPull},
        {"PC10", K::PullDown},       {"PC11", K::PullDown},      {"PA7", K::OutputPushPull},
        {"PB0", K::OutputPushPull},  {"PB1", K::OutputPushPull}, {"PA6", K::OutputPushPull},
        {"PA2", K::OutputPushPull},  {"PA3", K::OutputPushPull}, {"PA0", K::AltPushPull},
        {"PA1", K::AltPushPull},     {"PA9", K::AltPushPull},    {"PA10", K::Floating},
        {"PB6", K::OutputOpenDrain}, {"PB7", K::OutputOpenDrain},
    };
    for (const auto& r : rows) {
        const PinMode m = car.pin_mode(r.pin);
        EXPECT_EQ(m.kind, r.kind) << r.pin << " is " << sim::harness::pin_mode_name(m.kind);
        if (m.is_output()) {
            EXPECT_EQ(m.speed_mhz, 50u) << r.pin;
        }
    }
    // Both motors stopped, trigger low, the link idle high, the EEPROM bus released.
    EXPECT_EQ(direction_pins(car), "0000");
    EXPECT_FALSE(car.pin("PC4"));
    EXPECT_TRUE(car.pin("PA9"));
    EXPECT_TRUE(car.pin("PB6"));
    EXPECT_TRUE(car.pin("PB7"));
    // PC0: the temperature sensor's line (untouched until a reading) in the buffered build,
    // the light output, off, in the direct build.
    if (b == Build::Buffered) {
        EXPECT_EQ(car.pin_mode("PC0").kind, K::Floating);
    } else {
        EXPECT_EQ(car.pin_mode("PC0").kind, K::OutputPushPull);
        EXPECT_FALSE(car.pin("PC0"));
        EXPECT_FALSE(car.light().on());
    }
}

// A reload that does not fit the counter: the time base never starts and nothing else is
// configured. (The clock variable is what the reload is computed from; below 1 MHz it
// gives a reload of 0 ticks.)
TEST_P(Startup, TimeBaseThatCannotStartStopsEverything) {
    Car car(sim::harness::image_path(image_name(GetParam())));
    car.watch("GPIO_ALL_Config");
    car.watch("Delay_s");
    ASSERT_TRUE(car.run_until_symbol("SysTick_Configuration", 1_s));
    car.write_u32("SystemCoreClock", 999'999);
    car.run_for(500_ms);
    EXPECT_EQ(car.hit_count("Delay_s"), 0u);
    EXPECT_EQ(car.hit_count("GPIO_ALL_Config"), 0u);
    EXPECT_EQ(car.read32(reg::kSysTickCtrl) & 0x1u, 0u) << "SysTick started";
    // Still in SysTick_Configuration's loop.
    const std::uint32_t pc = car.core_reg(15), fn = car.symbol("SysTick_Configuration") & ~1u;
    EXPECT_GE(pc, fn);
    EXPECT_LT(pc, fn + 0x40);
    EXPECT_EQ(car.read32(reg::RCC + reg::APB2ENR) & 0x401Cu, 0u) << "GPIOA-C or USART1 clock on";
    for (char port : {'A', 'B', 'C'})
        for (int pin = 0; pin < 16; ++pin)
            EXPECT_EQ(car.pin_mode(sim::net_id(port, pin)).kind, PinMode::Kind::Floating) << port << pin;
}

INSTANTIATE_TEST_SUITE_P(Car, Startup, kBothBuilds, build_name);

// ---- core exceptions ----

class CoreHandlers : public testing::TestWithParam<Build> {};

// Places `code` (Thumb halfwords) in RAM past the image's data and runs it as main-loop
// code; returns when the core has settled (the call does not come back from a fault).
void run_code(Car& car, const std::vector<std::uint16_t>& code) {
    const sim::Addr at = 0x2000F000;  // far above the car's globals, below its stack
    for (std::size_t i = 0; i < code.size(); ++i) car.write16(at + 2 * sim::Addr(i), code[i]);
    leave_handlers(car);
    (void)car.machine().call(at | 1, {}, car.machine().cycles_for(sim::Duration::ns(1'000'000)));
}

TEST_P(CoreHandlers, FaultsStayInTheirHandler) {
    struct Row {
        const char* what;
        std::uint32_t shcsr_enable;  // SHCSR bits enabling the configurable fault
        std::vector<std::uint16_t> code;
        const char* handler;
        unsigned exception;
    };
    const Row rows[] = {
        // An undefined instruction escalates to HardFault while UsageFault is disabled.
        {"undefined instruction", 0, {0xDE00}, "HardFault_Handler", 3},
        {"undefined instruction, UsageFault on", 1u << 18, {0xDE00}, "UsageFault_Handler", 6},
        // A load from an address no device answers.
        {"bus error, BusFault on", 1u << 17, {0x4801, 0x6800, 0xE7FE, 0x0000, 0x0000, 0x9000}, "BusFault_Handler",
         5},
        // Executing from the system region, which never executes.
        {"execute never, MemManage on", 1u << 16, {0x4800, 0x4700, 0x0001, 0xE010}, "MemManage_Handler", 4},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        Car car = *watched(GetParam()).car;
        car.set_reg32(0xE000ED24, car.read32(0xE000ED24) | r.shcsr_enable);
        run_code(car, r.code);
        car.run_for(10_ms);
        EXPECT_EQ(car.machine().cpu().ipsr(), r.exception);
        EXPECT_EQ(car.core_reg(15), car.symbol(r.handler) & ~1u);
    }
}

TEST_P(CoreHandlers, QuietExceptionsReturnAtOnce) {
    for (int exc : {2 /* NMI */, 12 /* DebugMon */, 14 /* PendSV */}) {
        SCOPED_TRACE(exc);
        Car car = *watched(GetParam()).car;
        car.watch("Cruising");
        leave_handlers(car);
        car.pend_exception(exc);
        car.run_for(3_s);
        EXPECT_GE(car.hit_count("Cruising"), 1u) << "the main loop stopped";
    }
}

TEST_P(CoreHandlers, UnusedInterruptEndsInTheDefaultHandler) {
    Car car = *watched(GetParam()).car;
    const int irq = 0;  // window watchdog: the firmware has no handler for it
    car.set_reg32(reg::kIser, 1u << irq);
    car.pend_irq(irq);
    car.run_for(10_ms);
    EXPECT_EQ(car.machine().cpu().ipsr(), 16u + irq);
    EXPECT_EQ(car.core_reg(15), car.symbol("Default_Handler") & ~1u);
}

INSTANTIATE_TEST_SUITE_P(Car, CoreHandlers, kBothBuilds, build_name);

}  // namespace
