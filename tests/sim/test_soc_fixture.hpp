// Shared ground of the chip-model tests: a chip that only sleeps, register addresses, an
// edge recorder and the test programs of tests/programs/soc.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "chip/chip.hpp"
#include "trace/edge_recorder.hpp"

namespace soctest {

using sim::Addr;
using sim::Cycles;

inline std::string image(const std::string& name) {
    return std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/soc/" + name + ".elf";
}

// Register addresses as the reference manual gives them.
namespace reg {
inline constexpr Addr RCC = 0x40021000, FLASH = 0x40022000, AFIO = 0x40010000;
inline constexpr Addr GPIOA = 0x40010800, GPIOB = 0x40010C00, GPIOC = 0x40011000, GPIOD = 0x40011400,
                      GPIOE = 0x40011800;
inline constexpr Addr TIM2 = 0x40000000, TIM3 = 0x40000400, TIM4 = 0x40000800, TIM5 = 0x40000C00;
inline constexpr Addr USART1 = 0x40013800, USART2 = 0x40004400;
inline constexpr Addr CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10, AHBENR = 0x14,
                      APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24, CFGR2 = 0x2C;
inline constexpr Addr CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18;
inline constexpr Addr TCR1 = 0x00, DIER = 0x0C, TSR = 0x10, EGR = 0x14, CCMR1 = 0x18, CCMR2 = 0x1C, CCER = 0x20,
                      CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34;
inline constexpr Addr SR = 0x00, DR = 0x04, UBRR = 0x08, UCR1 = 0x0C, UCR2 = 0x10, UCR3 = 0x14;
// APB2ENR / APB1ENR bits
inline constexpr std::uint32_t EN_AFIO = 1u << 0, EN_GPIOA = 1u << 2, EN_GPIOB = 1u << 3, EN_USART1 = 1u << 14;
inline constexpr std::uint32_t EN_TIM2 = 1u << 0, EN_TIM5 = 1u << 3, EN_USART2 = 1u << 17;
// Bit-band alias word of bit `bit` of the peripheral register at `a`.
constexpr Addr alias(Addr a, unsigned bit) { return 0x42000000 + (a - 0x40000000) * 32 + bit * 4; }
}  // namespace reg

// Puts a program into flash that does nothing but sleep (WFI in a loop) and resets the
// chip: simulated time then runs straight to the next event, and `run_for` ends exactly
// at its bound.
inline void load_sleeper(sim::Chip& chip) {
    const std::uint32_t vectors[2] = {0x20010000u, 0x08000041u};
    const std::uint16_t code[2] = {0xBF30 /* wfi */, 0xE7FD /* b back to it */};
    ASSERT_TRUE(chip.machine().load_bytes(0x08000000, vectors, sizeof vectors));
    ASSERT_TRUE(chip.machine().load_bytes(0x08000040, code, sizeof code));
    chip.reset();
}

// A chip that has run the platform's start-up and SystemInit (72 MHz core, 36 MHz APB1) and
// sleeps in main with interrupts masked. Booted once; each test takes its own copy.
inline const sim::Chip& booted_72mhz() {
    static const sim::Chip chip = [] {
        sim::Chip c;
        c.load_elf(image("soc_idle"));
        const Addr main = c.address_of("main") & ~1u;
        c.machine().on_address(main, [](sim::Machine&) { return true; });
        c.run_for(10'000'000);
        c.machine().remove_hook(main);
        return c;
    }();
    return chip;
}

// Every change of the resolved level of the chip's pins it watches, for as long as it lives.
class Edges final : public sim::trace::EdgeRecorder {
public:
    Edges(sim::Chip& chip, std::initializer_list<const char*> pins)
        : EdgeRecorder(chip.machine().nets(), nets_of(pins)) {}
    // The record so far of `other`, which watched the chip `copy` was copied from: this one
    // takes its place as the copy's observer.
    Edges(const Edges& other, sim::Chip& copy) : EdgeRecorder(other, copy.machine().nets()) {}
    std::vector<sim::trace::Edge> of(const char* pin) const { return EdgeRecorder::of(sim::Chip::pin(pin)); }

private:
    static std::vector<int> nets_of(std::initializer_list<const char*> pins) {
        std::vector<int> v;
        for (const char* p : pins) v.push_back(sim::Chip::pin(p));
        return v;
    }
};

}  // namespace soctest
