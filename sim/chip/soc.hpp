#pragma once
// The on-chip peripherals of the connectivity-line STM32F10x that this board uses, at
// their addresses, with their interrupt lines, clock gates and pins wired up. A Soc sits
// on a host (the machine) that gives it time, events, pin nets and interrupt lines.
#include <array>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "chip/flash.hpp"
#include "chip/gpio.hpp"
#include "base/net.hpp"
#include "chip/rcc.hpp"
#include "base/scheduler.hpp"
#include "chip/tim.hpp"
#include "chip/usart.hpp"

namespace sim {

class SocHost {
public:
    virtual ~SocHost() = default;
    virtual Cycles now() const = 0;
    virtual Scheduler& scheduler() = 0;
    virtual Nets& nets() = 0;
    virtual void set_irq(int irq, bool level) = 0;
    // The core clock (HCLK) changed to `hz` at now().
    virtual void set_core_clock_hz(std::uint32_t hz) = 0;
    // A register access posted an event earlier than any pending one: a core running
    // towards a later event must stop in time for it.
    virtual void events_changed() {}
};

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

class Soc {
public:
    // Alternate-function sources, one bit each in a pin's source set.
    enum AfSource : int { kAfUsart1, kAfUsart2, kAfTim2, kAfTim3, kAfTim4, kAfTim5 };

    Soc();
    // A copy holds the same state; `rebind` it to its host, then remap the host's pointers
    // with the map_* functions.
    Soc(const Soc& o);
    Soc& operator=(const Soc&) = delete;

    // First connection to a host: drives the pins, listens to the receive pins.
    void attach(SocHost* host);
    void rebind(SocHost* host);
    Mmio* map_device(Mmio* p, const Soc& from);
    EventSink* map_sink(EventSink* p, const Soc& from);
    NetObserver* map_observer(NetObserver* p, const Soc& from);
    // Every register block with its base and size.
    void for_each_block(const std::function<void(Addr, Addr, Mmio*)>& fn);

    // System reset: every peripheral back to its reset values (RCC keeps its reset flags).
    void system_reset();

    // ---- what the peripherals use ----
    Cycles now() const { return host_->now(); }
    Scheduler& scheduler() { return host_->scheduler(); }
    Nets& nets() { return host_->nets(); }
    void set_irq(int irq, bool level) { host_->set_irq(irq, level); }
    // Register accesses are bracketed by these: the host hears of events that came due sooner.
    Cycles next_due() const { return host_ ? host_->scheduler().next_due() : kNever; }
    void access_done(Cycles due_before) {
        if (host_ && host_->scheduler().next_due() < due_before) host_->events_changed();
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

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(rcc_, flash_, afio_, gpio_, tim_, usart_, segments_, events_, noted_);
    }
    // The peripherals that receive timed events, in a fixed order.
    std::vector<EventSink*> event_sinks() {
        std::vector<EventSink*> v{&rcc_};
        for (auto& t : tim_) v.push_back(&t);
        for (auto& u : usart_) v.push_back(&u);
        return v;
    }

private:
    Peripheral* peripheral_at(ClockBus bus, int bit);
    void bind_all();

    struct Segment {
        Cycles at;
        std::uint64_t ps;
        std::uint32_t hz;
        template <class Io>
        void io_state(Io& io) {
            io(at, ps, hz);
        }
    };

    SocHost* host_ = nullptr;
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
