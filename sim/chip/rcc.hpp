#pragma once
// Reset and clock control of the connectivity line: HSI, HSE (an 8 MHz crystal on this
// board), PLL2 and PLL3, the PREDIV1/PREDIV2 dividers, the main PLL, the system clock
// switch, the AHB/APB prescalers and the peripheral clock-enable and reset registers.
//
// Oscillator start-up and PLL lock take simulated time: the ready flags are computed
// from the time the unit was switched on, never polled. A system-clock switch to a unit
// that is not ready yet happens when it becomes ready, as on the chip.
//
// The simulator's clock counts core (HCLK) cycles: the RCC tells the chip the HCLK rate
// whenever SW/SWS, the PLL or the AHB prescaler change it. Bus clocks are whole divisions
// of HCLK, so peripheral timing in core cycles is exact and integral.
#include <cstdint>

#include "base/clock.hpp"
#include "chip/peripheral.hpp"
#include "base/scheduler.hpp"

namespace sim {

enum class ClockBus : std::uint8_t { Ahb, Apb1, Apb2 };

// Where the clock tree's outputs go: the chip's clock gates and reset lines, its core clock
// (HCLK) and the APB clocks its peripherals run on.
class ClockOutputs {
public:
    // Simulated time now (the clock tree keeps its ready times in it).
    virtual Time time() const = 0;
    // The enable (or reset) bit `bit` of `bus` changed (is set).
    virtual void peripheral_clock(ClockBus bus, int bit, bool on) = 0;
    virtual void peripheral_reset(ClockBus bus, int bit) = 0;
    virtual void core_clock_changed(std::uint32_t hz) = 0;
    // Before and after a change of an APB prescaler.
    virtual void bus_clocks_changing() = 0;
    virtual void bus_clocks_changed() = 0;

protected:
    ~ClockOutputs() = default;
};

class Rcc final : public Peripheral, public EventSink {
public:
    static constexpr Addr kBase = 0x40021000;
    static constexpr Addr kSize = 0x400;
    enum Reg : Addr {
        CR = 0x00, CFGR = 0x04, CIR = 0x08, APB2RSTR = 0x0C, APB1RSTR = 0x10, AHBENR = 0x14,
        APB2ENR = 0x18, APB1ENR = 0x1C, BDCR = 0x20, CSR = 0x24, AHBRSTR = 0x28, CFGR2 = 0x2C,
    };

    // Board and part constants (the time constants are typical start-up figures; the
    // firmware only depends on them being finite and short).
    std::uint32_t hsi_hz = SystemClock::kResetHz;
    std::uint32_t hse_hz = 8'000'000;
    bool hse_present = true;           // a board without a crystal never sets HSERDY
    Duration hse_startup = Duration::us(100);
    Duration pll_lock = Duration::us(20);

    Rcc(ChipLink& link, int block, ClockOutputs& outputs) : Peripheral(link, block), outputs_(&outputs) {
        clock_ = true;
        csr_ = 0x0C000000u;  // PINRSTF, PORRSTF: the power-on reset
        reset();
    }
    // The outputs of a copied chip's clock tree go to the copy.
    void relink(ChipLink& link, ClockOutputs& outputs) {
        Peripheral::relink(link);
        outputs_ = &outputs;
    }
    void reset() override;
    // Reset flags of CSR (they survive a system reset; RMVF clears them).
    static constexpr std::uint32_t kPinReset = 1u << 26, kSoftwareReset = 1u << 28;
    void add_reset_flags(std::uint32_t flags) { csr_ |= flags & 0xFC000000u; }

    // Current clocks, from the registers.
    std::uint32_t sysclk_hz() const;
    std::uint32_t hclk_hz() const { return sysclk_hz() / ahb_div(); }
    std::uint32_t pclk1_hz() const { return hclk_hz() / apb1_div(); }
    std::uint32_t pclk2_hz() const { return hclk_hz() / apb2_div(); }
    std::uint32_t timer_clk_hz(ClockBus bus) const;
    unsigned ahb_div() const;
    unsigned apb1_div() const;
    unsigned apb2_div() const;
    unsigned apb_div(ClockBus bus) const { return bus == ClockBus::Apb1 ? apb1_div() : bus == ClockBus::Apb2 ? apb2_div() : 1; }
    // Core cycles per bus clock period, and per timer kernel clock period.
    unsigned cycles_per_pclk(ClockBus bus) const { return apb_div(bus); }
    unsigned cycles_per_timer_tick(ClockBus bus) const {
        unsigned d = apb_div(bus);
        return d == 1 ? 1 : d / 2;
    }
    // System clock source now in use (SWS): 0 HSI, 1 HSE, 2 PLL.
    unsigned sws() const { return sws_; }

    bool enabled(ClockBus bus, int bit) const;

    void on_event(Cycles now, std::uint32_t tag) override;

protected:
    std::uint32_t read_reg(Addr offset) override;
    void write_reg(Addr offset, std::uint32_t value) override;
    std::uint32_t peek_reg(Addr offset) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        peripheral_state(io);
        io(cr_, cfgr_, cir_, apb2rstr_, apb1rstr_, ahbenr_, apb2enr_, apb1enr_, bdcr_, csr_, ahbrstr_, cfgr2_, hse_on_ps_,
           pll_on_ps_, pll2_on_ps_, pll3_on_ps_, sws_, switch_event_);
    }

private:
    // Ready times in picoseconds of simulated time, which unlike cycles do not depend on
    // the clock in use (kNever: off, or never ready).
    std::uint64_t now_ps() const;
    std::uint64_t hse_ready_ps() const;
    std::uint64_t pll2_ready_ps() const;
    std::uint64_t pll3_ready_ps() const;
    std::uint64_t pll_ready_ps() const;
    std::uint64_t source_ready_ps(unsigned sw) const;
    bool ready(std::uint64_t ps) const;
    // The first core cycle at or after simulated time `ps`, at the present clock.
    Cycles cycle_at_ps(std::uint64_t ps) const;
    std::uint32_t cr_value();
    std::uint64_t pll2_hz() const;
    std::uint64_t prediv1_out_hz() const;
    std::uint64_t pll_hz() const;
    std::uint32_t source_hz(unsigned sw) const;
    // Applies a pending switch if its target is ready, and posts the event for it if not.
    void update_switch();
    void set_sws(unsigned s);
    void clocks_changed(std::uint32_t old_hclk, bool bus_change);
    void write_enables(ClockBus bus, std::uint32_t& reg, std::uint32_t value, std::uint32_t mask);

    ClockOutputs* outputs_;

    std::uint32_t cr_ = 0, cfgr_ = 0, cir_ = 0, apb2rstr_ = 0, apb1rstr_ = 0, ahbenr_ = 0;
    std::uint32_t apb2enr_ = 0, apb1enr_ = 0, bdcr_ = 0, csr_ = 0, ahbrstr_ = 0, cfgr2_ = 0;
    // When each unit was switched on (ps; kNever while off).
    std::uint64_t hse_on_ps_ = kNever, pll_on_ps_ = kNever, pll2_on_ps_ = kNever, pll3_on_ps_ = kNever;
    unsigned sws_ = 0;
    Scheduler::Id switch_event_ = 0;
};

}  // namespace sim
