// Shared ground of the chip-model tests: a chip that only sleeps, register addresses, an
// edge recorder and the test programs of tests/programs/soc.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/chip_registers.hpp"
#include "chip/chip.hpp"
#include "trace/edge_recorder.hpp"

namespace soctest {

using sim::Addr;
using sim::Cycles;

inline std::string image(const std::string& name) {
    return std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/soc/" + name + ".elf";
}

// Register addresses as the reference manual gives them.
namespace reg = chipreg;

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
