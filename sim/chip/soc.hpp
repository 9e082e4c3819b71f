#pragma once
// The on-chip peripherals of the connectivity-line STM32F10x that this board uses, at
// their addresses, with their interrupt lines, clock gates and pins wired up. A Soc is a
// part of the machine's circuit: the circuit owns it and calls it by id (the bus for its
// register blocks, the scheduler for its peripherals' events, the nets for the receive
// pins), and its owner, the machine, gives it time and interrupt lines. A copied machine
// holds a copy of it, whose peripherals are bound to the copy.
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
};

class Soc final : public Part {
public:
    // Alternate-function sources, one bit each in a pin's source set.
    enum AfSource : int { kAfUsart1, kAfUsart2, kAfTim2, kAfTim3, kAfTim4, kAfTim5 };

    Soc();
    // The same state, its peripherals bound to the copy.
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
    void on_event(Cycles now, std::uint32_t tag) override;
    void on_level(int net, bool level, Cycles when) override;
    // A system reset requested by the program (AIRCR.SYSRESETREQ).
    void on_system_reset() override;

    // System reset: every peripheral back to its reset values (RCC keeps its reset flags).
    void system_reset();

    // ---- what the peripherals use ----
    Cycles now() const { return circuit().host->now(); }
    Scheduler& scheduler() { return circuit().sched; }
    Nets& nets() { return circuit().nets; }
    void set_irq(int irq, bool level) { circuit().host->set_irq(irq, level); }
    // An event to the peripheral of block `block` at `when`, with its own `tag`.
    Scheduler::Id post(int block, Cycles when, std::uint32_t tag) {
        return circuit().sched.post_part(when, id(), (std::uint32_t(block) << kBlockShift) | tag);
    }
    // Register accesses are bracketed by these: the host hears of events that came due sooner.
    Cycles next_due() const { return attached() ? circuit().sched.next_due() : kNever; }
    void access_done(Cycles due_before) {
        if (attached() && circuit().sched.next_due() < due_before) circuit().host->events_changed();
    }
    void note(const std::string& text, const std::string& kind = "model");
    void core_clock_changed(std::uint32_t hz);
    void bus_clocks_changing();
    void bus_clocks_changed();
    void peripheral_clock(ClockBus bus, int bit, bool on);
    void peripheral_reset(ClockBus bus, int bit);
    void timer_output(int timer, int ch, bool active, bool level, Cycles when);
    void usart_tx(int usart, bool active, bool level, Cycles when);

    // ---- parts ----
    Rcc& rcc() { return rcc_; }
    const Rcc& rcc() const { return rcc_; }
    Flash& flash() { return flash_; }
    Afio& afio() { return afio_; }
    GpioPort& gpio(char port) { return gpio_[port - 'A']; }
    Timer& tim(int n) { return tim_[n - 2]; }      // 2..5
    Usart& usart(int n) { return usart_[n - 1]; }  // 1..2

    // Pins of the alternate functions (default mapping, no remap).
    static int timer_pin(int timer, int ch);
    static int usart_tx_pin(int usart) { return usart == 1 ? net_id('A', 9) : net_id('A', 2); }
    static int usart_rx_pin(int usart) { return usart == 1 ? net_id('A', 10) : net_id('A', 3); }

    // Simulated time at cycle `c` in picoseconds, exact over clock changes (the clock rate
    // history is kept from reset).
    std::uint64_t ps_at(Cycles c) const;
    std::uint32_t core_clock_hz() const { return segments_.back().hz; }

    const std::vector<SocEvent>& events() const { return events_; }

private:
    // Block numbers: RCC, FLASH, AFIO, GPIOA..E, TIM2..5, USART1..2.
    enum Block : int { kBlockRcc = 0, kBlockFlash = 1, kBlockAfio = 2, kBlockGpio = 3, kBlockTim = 8, kBlockUsart = 12,
                       kBlockCount = 14 };
    static constexpr unsigned kBlockShift = 16;  // an event's tag: block << 16 | the peripheral's tag
    Peripheral* block(int b);
    bool attached() const { return id() >= 0; }
    Peripheral* peripheral_at(ClockBus bus, int bit);
    void bind_all();

    struct Segment {
        Cycles at;
        std::uint64_t ps;
        std::uint32_t hz;
    };

    Rcc rcc_;
    Flash flash_;
    Afio afio_;
    std::array<GpioPort, kPorts> gpio_{GpioPort(0), GpioPort(1), GpioPort(2), GpioPort(3), GpioPort(4)};
    std::array<Timer, 4> tim_{Timer(2), Timer(3), Timer(4), Timer(5)};
    std::array<Usart, 2> usart_{Usart(1), Usart(2)};
    std::vector<Segment> segments_{{0, 0, 8'000'000}};
    std::vector<SocEvent> events_;
    std::set<std::string> noted_;  // remarks made once
};

}  // namespace sim
