#pragma once
// The bare chip: core, memories, bus, system control space (NVIC, SCB, SysTick), the
// scheduler of timed events, the pin nets and the clock. Peripheral models plug their
// register blocks in with `map` and their interrupt lines with `set_irq`.
//
// Copying. A Machine is copyable; the copy is an independent machine in the same state:
// memories, registers, pending events, nets, and the parts of its circuit (the chip's
// peripherals, the board's devices), which the machine owns and which events, nets and the
// bus name by id, so the copies belong to the copy. The core's links to its bus, NVIC and
// SysTick are the machine's own members, set again by its copy constructor. Objects outside
// the machine attached by address (Bus::map, Nets::observe, Scheduler::post with a sink: a
// trace writer) still point at the originals. Address hooks (std::function) are copied as
// they are: a hook that captures pointers must be installed again on the copy.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/circuit.hpp"
#include "core/cpu.hpp"
#include "core/bus.hpp"
#include "core/mmio.hpp"
#include "base/net.hpp"
#include "core/nvic.hpp"
#include "base/scheduler.hpp"
#include "core/elf_file.hpp"
#include "core/systick.hpp"
#include "base/time.hpp"
#include "base/types.hpp"

namespace sim {

class Machine final : public Circuit::Host {
public:
    static constexpr std::uint32_t kResetClockHz = SystemClock::kResetHz;
    // Return address used by `call`: execution arriving here ends the call.
    static constexpr Addr kCallReturn = 0x1FFFFFF0;

    Machine();
    Machine(const Machine& o);
    Machine& operator=(const Machine&) = delete;

    // ---- time ----
    Cycles now() const override { return cpu_.cycles(); }
    void set_sysclk_hz(std::uint32_t hz);
    std::uint32_t sysclk_hz() const { return circuit_.clock.hz(); }
    // Simulated time since reset, exact over clock changes.
    Time time() const { return circuit_.clock.time_at(now()); }
    // Cycles of the current clock that make `d` (rounded up).
    Cycles cycles_for(Duration d) const { return circuit_.clock.cycles_for(d); }

    Scheduler& scheduler() { return circuit_.sched; }
    Nets& nets() { return circuit_.nets; }
    // The nets, the scheduler and the parts the machine owns (board devices).
    Circuit& circuit() { return circuit_; }
    const Circuit& circuit() const { return circuit_; }
    Bus& bus() { return bus_; }
    Cpu& cpu() { return cpu_; }
    Nvic& nvic() { return nvic_; }
    SysTick& systick() { return systick_; }
    const Cpu& cpu() const { return cpu_; }
    const Nvic& nvic() const { return nvic_; }

    // ---- devices ----
    void map(Addr base, Addr size, Mmio* dev) { bus_.map(base, size, dev); }
    void set_irq(int irq, bool level) override { nvic_.set_irq(irq, level); }

    // ---- loading ----
    // Loads the PT_LOAD segments into memory (flash and SRAM) and reads the symbol table.
    // Throws ElfError, saying why, for a file that cannot be read, is not a 32-bit
    // little-endian ARM ELF, is malformed (tables outside the file, overlapping segments) or
    // has a segment outside memory; nothing is loaded then.
    void load_elf(const std::string& path);
    // The same for an image already in memory; `name` names it in errors.
    void load_elf_image(const std::uint8_t* data, std::size_t size, const std::string& name);
    std::optional<std::uint32_t> symbol(const std::string& name) const;
    // Writes raw bytes into flash or SRAM (no bus side effects); false when outside memory.
    bool load_bytes(Addr a, const void* data, std::size_t len);
    // Core and system control reset (memories and events are kept).
    void reset();

    // ---- debug access: through the bus; RAM and flash have no side effects ----
    std::uint32_t read32(Addr a);
    std::uint16_t read16(Addr a);
    std::uint8_t read8(Addr a);
    void write32(Addr a, std::uint32_t v);
    void write16(Addr a, std::uint16_t v);
    void write8(Addr a, std::uint8_t v);
    bool read(Addr a, unsigned size, std::uint32_t& v) { return bus_.read(a, size, v); }
    bool write(Addr a, unsigned size, std::uint32_t v);
    std::string read_string(Addr a, std::size_t max = 4096);

    // ---- running ----
    // Runs until the cycle `limit` (or a stop). Events due are delivered on the way.
    Stop run_until(Cycles limit);
    Stop run_for(Cycles n) { return run_until(now() + n); }
    // One instruction (or exception entry), delivering events that fall due. With
    // `take_exceptions` false, pending exceptions wait (a debugger stepping with interrupts
    // masked); they are taken by the next run or step that allows them.
    Stop step(bool take_exceptions = true);
    Stop last_stop() const { return last_stop_; }
    int exit_code() const { return exit_code_; }
    bool exited() const { return exited_; }

    // Hook: `fn` runs when execution reaches `a` (before the instruction there). Returning
    // true stops the run with Stop::Hook; false goes on.
    void on_address(Addr a, std::function<bool(Machine&)> fn);
    void remove_hook(Addr a);

    // ---- debugger ----
    // Breakpoints: the run stops with Stop::Hook before the instruction at `a`, after any
    // address hook there has run (whatever it returned). Any number; no memory is patched.
    void set_breakpoint(Addr a, bool on);
    bool breakpoint_at(Addr a) const { return breakpoints_.count(a & ~1u) != 0; }
    // A read as the debugger makes it: memory, or a register's value without the side
    // effects of a read (a USART's DR keeps RXNE).
    bool peek(Addr a, unsigned size, std::uint32_t& v) { return bus_.peek(a, size, v); }
    // System reset as AIRCR.SYSRESETREQ makes it: core, system control and, through
    // the circuit, the chip's peripherals; memories, time and events are kept.
    void system_reset();

    // Calls the function at `fn` (Thumb bit optional) with up to four integer arguments in
    // r0-r3 and returns r0, or nothing when it did not return within `budget` cycles or
    // stopped otherwise. Registers other than r0-r3, r12 and LR are restored as before.
    std::optional<std::uint32_t> call(Addr fn, const std::vector<std::uint32_t>& args,
                                      Cycles budget = 100'000'000);

    // Semihosting console output of the program.
    const std::string& console() const { return console_; }
    void clear_console() { console_.clear(); }
    bool echo_console = false;  // also write it to stdout as it comes

    // ---- Circuit::Host, for the parts ----
    void set_core_clock_hz(std::uint32_t hz) override { set_sysclk_hz(hz); }
    // Counted with SysTick's wrap: the core compares its cycle count with the next rise.
    bool set_periodic_irq(int irq, PeriodicIrq p) override { return systick_.set_line(irq, p.at, p.period); }
    void raise_irq(int irq) override { nvic_.raise_line(irq); }
    PeriodicIrq periodic_irq(int irq) const override {
        const SysTick::Line l = systick_.line(irq);
        return {l.at, l.period};
    }

    // The state of the core, memory, the circuit (pins, pending events, the chip's and the
    // board's parts), for state files. Symbols, hooks and the loaded image are the machine's
    // own: the state is read into one built from the same image with the same parts.
    void save_state(StateOut& out);
    void load_state(StateIn& in);

private:
    void wire();
    bool semihost();
    void deliver_events();
    Cycles next_event() const;  // the earliest scheduler event or SysTick wrap

    Bus bus_;
    Nvic nvic_;
    SysTick systick_;
    Cpu cpu_;
    Circuit circuit_{kResetClockHz};

    std::unordered_map<std::string, std::uint32_t> symbols_;
    std::map<Addr, std::function<bool(Machine&)>> hooks_;
    std::set<Addr> breakpoints_;

    std::string console_;
    Stop last_stop_ = Stop::None;
    int exit_code_ = 0;
    bool exited_ = false;
};

}  // namespace sim
