#pragma once
// The whole microcontroller: the core with its memories and system control space (Machine)
// and the on-chip peripherals (Soc), wired together.
//
//   sim::Chip chip;                       // powered on and reset: 8 MHz HSI, pins floating
//   chip.load_elf("prog.elf");            // loads, reads symbols, system reset
//   chip.run_for(chip.cycles_for(1_ms));
//   bool tx = chip.level("PA9");          // resolved level of a pin's net
//   int slot = chip.attach("PA10");       // an external driver on a pin
//   chip.drive("PA10", slot, sim::Drive::Low);
//   sim::Chip fork = chip;                // an independent chip in the same state
//
// Wiring. Every register block of the Soc is mapped on the machine's bus at its address
// (the bit-band alias of the peripheral region reaches them too); peripheral interrupt
// lines go to the NVIC; a change of the core clock (HCLK) in the RCC sets the machine's
// clock, so cycles stay core cycles and simulated time follows the clock tree. A system
// reset requested by the program (AIRCR.SYSRESETREQ) resets the peripherals as well.
//
// Copying. The copy has its own memories, core, peripherals, pending events and nets, and
// its own copies of the devices in the machine's circuit: the Soc is a part of that
// circuit, so a chip copies member by member. Net observers and event sinks
// attached by address from outside the chip (a trace writer) still point at the originals.
// Address hooks are copied as the machine copies them.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/errors.hpp"
#include "core/machine.hpp"
#include "base/net.hpp"
#include "chip/soc.hpp"

namespace sim {

class Chip final {
public:
    Chip();
    // Member by member: the machine copies its circuit, and with it the Soc.
    Chip(const Chip& o) = default;
    Chip& operator=(const Chip&) = delete;

    Machine& machine() { return m_; }
    const Machine& machine() const { return m_; }
    Soc& soc() { return static_cast<Soc&>(m_.circuit().part(soc_id_)); }
    const Soc& soc() const { return static_cast<const Soc&>(m_.circuit().part(soc_id_)); }
    Cpu& cpu() { return m_.cpu(); }
    Rcc& rcc() { return soc().rcc(); }
    GpioPort& gpio(char port) { return soc().gpio(port); }
    Timer& tim(int n) { return soc().tim(n); }      // 2..5
    Usart& usart(int n) { return soc().usart(n); }  // 1..2

    // ---- loading and reset ----
    // Loads the ELF's segments into flash and SRAM and its symbols, then resets the chip.
    // Throws ElfError (missing file, not a 32-bit little-endian ARM ELF, segment outside memory).
    void load_elf(const std::string& path);
    std::optional<std::uint32_t> symbol(const std::string& name) const { return m_.symbol(name); }
    // Address of a symbol; throws SymbolError naming it when the image has none.
    std::uint32_t address_of(const std::string& name) const;
    // Reset through the reset pin: core, NVIC/SysTick and every peripheral (RCC_CSR keeps
    // its reset flags and adds PINRSTF); memories are kept.
    void reset();

    // ---- time ----
    Cycles now() const { return m_.now(); }
    std::uint32_t core_clock_hz() const { return m_.sysclk_hz(); }
    // Simulated time since power-on (exact over clock changes), now and at a cycle.
    Time time() const { return m_.time(); }
    Time time_at(Cycles c) const { return soc().time_at(c); }
    // Cycles of the current clock that make `d` (rounded up).
    Cycles cycles_for(Duration d) const { return m_.cycles_for(d); }
    Stop run_until(Cycles limit) { return m_.run_until(limit); }
    Stop run_for(Cycles n) { return m_.run_for(n); }

    // ---- pins ----
    // Net id of a pin name ("PA9", case of the letters free); throws std::invalid_argument.
    static int pin(const std::string& name);
    bool level(int net) const { return const_cast<Machine&>(m_).nets().level(net); }
    bool level(const std::string& name) const { return level(pin(name)); }
    // A new external driver on the pin (released until driven); returns its slot.
    int attach(int net) { return m_.nets().attach(net); }
    int attach(const std::string& name) { return attach(pin(name)); }
    void drive(int net, int slot, Drive d) { m_.nets().drive(net, slot, d, now()); }
    void drive(const std::string& name, int slot, Drive d) { drive(pin(name), slot, d); }

    // ---- register access through the bus, with the registers' side effects ----
    std::uint32_t read32(Addr a) { return m_.read32(a); }
    void write32(Addr a, std::uint32_t v) { m_.write32(a, v); }

    Scheduler& scheduler() { return m_.scheduler(); }
    Nets& nets() { return m_.nets(); }
    void set_irq(int irq, bool level) { m_.set_irq(irq, level); }

private:
    Machine m_;
    int soc_id_;  // the Soc's id in the machine's circuit
};

}  // namespace sim
