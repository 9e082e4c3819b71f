#pragma once
// The on-chip peripherals of the connectivity-line STM32F10x that this board uses, at
// their addresses, with their interrupt lines, clock gates and pins wired up. A Soc is a
// part of the machine's circuit: the circuit owns it and calls it by id (the bus for its
// register blocks, the scheduler for its peripherals' events, the nets for the receive
// pins), and its owner, the machine, gives it time and interrupt lines. A copied machine
// holds a copy of it, whose peripherals are linked to the copy.
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/circuit.hpp"
#include "base/net.hpp"
#include "base/scheduler.hpp"
#include "chip/flash.hpp"
#include "chip/gpio.hpp"
#include "chip/rcc.hpp"
#include "chip/tim.hpp"
#include "chip/usart.hpp"

namespace sim {

// Something worth telling that is neither an error of the simulator nor visible on a pin:
// clock switches, settings the model does not cover, a flash latency too small.
struct SocEvent {
    Cycles when;
    std::string kind;
    std::string text;
    template <class Io>
    void io_state(Io& io) {
        io(when, kind, text);
    }
};

class Soc final : public Part, private ChipLink, private ClockOutputs {
public:
    // Alternate-function sources, one bit each in a pin's source set.
    enum AfSource : int { kAfUsart1, kAfUsart2, kAfTim2, kAfTim3, kAfTim4, kAfTim5 };

    // Every peripheral wired to its block number, interrupt line and pins.
    Soc();
    // The same state, its peripherals wired to the copy.
    Soc(const Soc& o);
    Soc& operator=(const Soc&) = delete;
    std::unique_ptr<Part> clone() const override { return std::make_unique<Soc>(*this); }

    // Once the Soc is a part of a machine's circuit: drives the pins, listens to the receive
    // pins, resets the peripherals.
    void attach();
    // Every register block with its base, size and block number (for Bus::map_part).
    static void for_each_block(const std::function<void(Addr, Addr, int)>& fn);

    // ---- as a part of the circuit ----
    bool read_block(int block, Addr offset, unsigned size, std::uint32_t& v) override;
    bool write_block(int block, Addr offset, unsigned size, std::uint32_t v) override;
    bool peek_block(int b, Addr offset, unsigned size, std::uint32_t& v) override;
    // Each block's peripheral: the bus calls it straight.
    Mmio* block_device(int b) override { return block(b); }
    void on_event(Cycles now, std::uint32_t tag) override;
    void on_level(int net, bool level, Cycles when) override;
    // A system reset requested by the program (AIRCR.SYSRESETREQ).
    void on_system_reset() override;

    // System reset: every peripheral back to its reset values (RCC keeps its reset flags).
    void system_reset();

    // A remark made once per kind and text (kind "model": a setting the model does not
    // cover; "warning": a setting that is likely wrong).
    void note(const std::string& text, const std::string& kind = "model") override;
    // The core clock (HCLK) is now `hz`: the machine's clock follows, the time history too.
    void core_clock_changed(std::uint32_t hz) override;

    // ---- parts ----
    Rcc& rcc() { return rcc_; }
    const Rcc& rcc() const { return rcc_; }
    Flash& flash() { return flash_; }
    Afio& afio() { return afio_; }
    GpioPort& gpio(char port) { return gpio_[port - 'A']; }
    Timer& tim(int n) { return tim_[n - 2]; }      // 2..5
    Usart& usart(int n) { return usart_[n - 1]; }  // 1..2

    // Simulated time at cycle `c`, exact over clock changes (the clock rate history is kept
    // from reset).
    Time time_at(Cycles c) const;
    std::uint32_t core_clock_hz() const { return clock().hz(); }

    const std::vector<SocEvent>& events() const { return events_; }

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(rcc_, flash_, afio_, gpio_, tim_, usart_, events_, noted_);
    }
    void save_state(StateOut& out) override { io_state(out); }
    // The bus clocks the timers and USARTs run on follow from the loaded RCC.
    void load_state(StateIn& in) override {
        io_state(in);
        set_bus_clocks();
    }

private:
    // Block numbers: RCC, FLASH, AFIO, GPIOA..E, TIM2..5, USART1..2.
    enum Block : int { kBlockRcc = 0, kBlockFlash = 1, kBlockAfio = 2, kBlockGpio = 3, kBlockTim = 8, kBlockUsart = 12,
                       kBlockCount = 14 };
    static constexpr unsigned kBlockShift = 16;  // an event's tag: block << 16 | the peripheral's tag
    Peripheral* block(int b);
    bool attached() const { return id() >= 0; }
    // The machine's clock; before the chip sits in one, a clock as from reset.
    const SystemClock& clock() const;
    Peripheral* peripheral_at(ClockBus bus, int bit);
    void relink_all();

    // Wiring (default pin mapping, no remap).
    static Timer::Wiring timer_wiring(int timer);
    static Usart::Wiring usart_wiring(int usart);
    static ClockBus usart_bus(int usart) { return usart == 1 ? ClockBus::Apb2 : ClockBus::Apb1; }
    // The timers' kernel clock and the USARTs' bus clocks from the RCC as it stands.
    void set_bus_clocks();

    // ---- what the peripherals are given (ChipLink) ----
    Cycles now() const override { return attached() ? circuit().host->now() : 0; }
    Scheduler::Id post(int block, Cycles when, std::uint32_t tag) override {
        return attached() ? circuit().sched.post_part(when, id(), (std::uint32_t(block) << kBlockShift) | tag) : 0;
    }
    void cancel(Scheduler::Id id) override {
        if (attached()) circuit().sched.cancel(id);
    }
    void set_irq(int irq, bool level) override {
        if (attached()) circuit().host->set_irq(irq, level);
    }
    bool set_periodic_irq(int irq, PeriodicIrq p) override {
        return attached() && circuit().host->set_periodic_irq(irq, p);
    }
    void raise_irq(int irq) override {
        if (attached()) circuit().host->raise_irq(irq);
    }
    PeriodicIrq periodic_irq(int irq) const override {
        return attached() ? circuit().host->periodic_irq(irq) : PeriodicIrq{};
    }
    void drive_pin(int net, Drive d, Cycles when) override {
        if (attached()) circuit().nets.drive(net, Nets::kChip, d, when);
    }
    bool pin_level(int net) const override { return attached() && circuit().nets.level(net); }
    bool pin_input(int net, Cycles when) override { return attached() && circuit().nets.read_for_input(net, when); }
    std::uint32_t port_level(int port) const override { return attached() ? circuit().nets.port_levels(port) : 0; }
    std::uint32_t port_input(int port, std::uint32_t pins, Cycles when) override {
        return attached() ? circuit().nets.read_port(port, pins, when) : 0;
    }
    void af_output(int net, int source, bool active, bool level, Cycles when) override;

    // ---- what the clock tree drives (ClockOutputs) ----
    Time time() const override { return attached() ? time_at(now()) : Time::reset(); }
    void peripheral_clock(ClockBus bus, int bit, bool on) override;
    void peripheral_reset(ClockBus bus, int bit) override;
    void bus_clocks_changing() override;
    void bus_clocks_changed() override;

    Rcc rcc_;
    Flash flash_;
    Afio afio_;
    std::array<GpioPort, kPorts> gpio_;
    std::array<Timer, 4> tim_;
    std::array<Usart, 2> usart_;
    std::vector<SocEvent> events_;
    std::set<std::string> noted_;  // remarks made once
};

}  // namespace sim
