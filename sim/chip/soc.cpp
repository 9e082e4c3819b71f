/*
 * Assembles the chip: it owns the peripheral models and is itself the ChipLink and ClockOutputs
 * they call back into. Bus accesses go down through block() by block number, and events and pin
 * levels from the circuit are handed to the peripheral concerned. Clock changes take the other
 * way: a register write makes rcc_ call the chip, which sets gates, timer and USART rates and the
 * circuit's core clock. The block numbers, the array order and the wiring functions have to agree
 * with each other.
 */
#include "chip/soc.hpp"

namespace sim {

// The peripherals receive a chip that is still being built, so their constructors must not call
// through it. Rcc's constructor runs reset(), but with no switch event pending that makes no call.
Soc::Soc()
    : rcc_(*this, kBlockRcc, *this), flash_(*this, kBlockFlash), afio_(*this, kBlockAfio),
      gpio_{GpioPort(*this, kBlockGpio + 0, 0), GpioPort(*this, kBlockGpio + 1, 1), GpioPort(*this, kBlockGpio + 2, 2),
            GpioPort(*this, kBlockGpio + 3, 3), GpioPort(*this, kBlockGpio + 4, 4)},
      tim_{Timer(*this, kBlockTim + 0, 2, timer_wiring(2)), Timer(*this, kBlockTim + 1, 3, timer_wiring(3)),
           Timer(*this, kBlockTim + 2, 4, timer_wiring(4)), Timer(*this, kBlockTim + 3, 5, timer_wiring(5))},
      usart_{Usart(*this, kBlockUsart + 0, 1, usart_wiring(1)), Usart(*this, kBlockUsart + 1, 2, usart_wiring(2))} {}

Soc::Soc(const Soc& o)
    : Part(o), ChipLink(o), ClockOutputs(o), rcc_(o.rcc_), flash_(o.flash_), afio_(o.afio_), gpio_(o.gpio_),
      tim_(o.tim_), usart_(o.usart_), events_(o.events_), noted_(o.noted_) {
    // The copied peripherals still point at the source chip until this runs.
    relink_all();
}

void Soc::relink_all() {
    // RCC needs its own two-argument relink; the base version used in the loop would leave its
    // outputs_ on the source chip.
    rcc_.relink(*this, *this);
    for (int b = kBlockFlash; b < kBlockCount; ++b) block(b)->relink(*this);
}

// Interrupt lines: TIM2-4 28-30, TIM5 50, USART1 37, USART2 38. Timer channels: TIM2 and TIM5
// on PA0-PA3, TIM3 on PA6 PA7 PB0 PB1, TIM4 on PB6-PB9; USART1 on PA9/PA10, USART2 on PA2/PA3.
Timer::Wiring Soc::timer_wiring(int timer) {
    std::array<int, 4> pins{};
    for (int ch = 0; ch < 4; ++ch) {
        switch (timer) {
        case 2:
        case 5: pins[std::size_t(ch)] = net_id('A', ch); break;
        case 3: pins[std::size_t(ch)] = ch < 2 ? net_id('A', 6 + ch) : net_id('B', ch - 2); break;
        case 4: pins[std::size_t(ch)] = net_id('B', 6 + ch); break;
        default: pins[std::size_t(ch)] = -1; break;
        }
    }
    return {timer == 5 ? 50 : 26 + timer, pins, kAfTim2 + (timer - 2)};
}

Usart::Wiring Soc::usart_wiring(int usart) {
    if (usart == 1) return {37, net_id('A', 9), net_id('A', 10), kAfUsart1};
    return {38, net_id('A', 2), net_id('A', 3), kAfUsart2};
}

// The range tests rely on GPIO, timer and USART numbers following each other in that order. The
// access functions below use the result directly, so they need a valid block number.
Peripheral* Soc::block(int b) {
    if (b == kBlockRcc) return &rcc_;
    if (b == kBlockFlash) return &flash_;
    if (b == kBlockAfio) return &afio_;
    if (b >= kBlockGpio && b < kBlockTim) return &gpio_[std::size_t(b - kBlockGpio)];
    if (b >= kBlockTim && b < kBlockUsart) return &tim_[std::size_t(b - kBlockTim)];
    if (b >= kBlockUsart && b < kBlockCount) return &usart_[std::size_t(b - kBlockUsart)];
    return nullptr;
}

void Soc::attach() {
    for (auto& u : usart_) circuit().nets.observe_part(u.rx_pin(), id());
    system_reset();
}

// An event a register access posts reaches the running core through the scheduler's
// listener, which lowers the run's bound to it: the core need not stop here.
bool Soc::read_block(int b, Addr offset, unsigned size, std::uint32_t& v) { return block(b)->read(offset, size, v); }

bool Soc::write_block(int b, Addr offset, unsigned size, std::uint32_t v) { return block(b)->write(offset, size, v); }

bool Soc::peek_block(int b, Addr offset, unsigned size, std::uint32_t& v) { return block(b)->peek(offset, size, v); }

void Soc::on_event(Cycles now, std::uint32_t tag) {
    // The block number sits above kBlockShift and the peripheral's own tag below it, so an own tag
    // must stay under 1 << kBlockShift. Events for other blocks are dropped.
    const int b = int(tag >> kBlockShift);
    const std::uint32_t own = tag & ((1u << kBlockShift) - 1);
    if (b == kBlockRcc) rcc_.on_event(now, own);
    else if (b >= kBlockTim && b < kBlockUsart) tim_[std::size_t(b - kBlockTim)].on_event(now, own);
    else if (b >= kBlockUsart && b < kBlockCount) usart_[std::size_t(b - kBlockUsart)].on_event(now, own);
}

void Soc::on_level(int net, bool level, Cycles when) {
    for (auto& u : usart_)
        if (u.rx_pin() == net) u.on_level(net, level, when);
}

void Soc::on_system_reset() {
    system_reset();
    // rcc_.reset() keeps the CSR reset flags, so this one joins those the firmware has not cleared
    // yet.
    rcc_.add_reset_flags(Rcc::kSoftwareReset);
}

void Soc::for_each_block(const std::function<void(Addr, Addr, int)>& fn) {
    fn(Rcc::kBase, Rcc::kSize, kBlockRcc);
    fn(Flash::kBase, Flash::kSize, kBlockFlash);
    fn(Afio::kBase, Afio::kSize, kBlockAfio);
    for (int i = 0; i < kPorts; ++i) fn(GpioPort::kBaseA + Addr(i) * GpioPort::kStride, GpioPort::kSize, kBlockGpio + i);
    // Indices start at the first unit: TIM5 is block kBlockTim + 3, matching tim_[3] in the
    // constructor.
    for (int n = 2; n <= 5; ++n) fn(Timer::base_of(n), Timer::kSize, kBlockTim + n - 2);
    for (int n = 1; n <= 2; ++n) fn(Usart::base_of(n), Usart::kSize, kBlockUsart + n - 1);
}

void Soc::system_reset() {
    const std::uint32_t old_hz = rcc_.hclk_hz();
    // Gates are closed by hand because rcc_.reset() clears the enable registers without calling
    // peripheral_clock. Doing it first lets clock_changing run while the old rates and registers
    // still stand.
    for (auto& t : tim_) t.set_clock(false);
    for (auto& u : usart_) u.set_clock(false);
    for (auto& g : gpio_) g.set_clock(false);
    afio_.set_clock(false);
    rcc_.reset();
    set_bus_clocks();
    flash_.reset();
    afio_.reset();
    for (auto& g : gpio_) g.reset();
    for (auto& t : tim_) t.reset();
    for (auto& u : usart_) u.reset();
    // An attached chip passes its rate on even when it is unchanged, so that the circuit's clock
    // agrees with the RCC.
    if (rcc_.hclk_hz() != old_hz || attached()) core_clock_changed(rcc_.hclk_hz());
}

void Soc::note(const std::string& text, const std::string& kind) {
    // The same remark once per kind and text is enough.
    if (!noted_.insert(kind + '\n' + text).second) return;
    events_.push_back({attached() ? now() : 0, kind, text});
}

void Soc::core_clock_changed(std::uint32_t hz) {
    const Cycles t = now();
    // clock() still has the old rate here, so the log and the flash check are limited to real
    // changes. Firmware has to raise the latency before it speeds up the clock to avoid the
    // warning.
    if (clock().hz() != hz) {
        events_.push_back({t, "clock", "core clock " + std::to_string(hz) + " Hz"});
        if (Flash::required_latency(hz) > flash_.latency())
            note("flash latency " + std::to_string(flash_.latency()) + " is too small for " + std::to_string(hz) + " Hz",
                 "warning");
    }
    circuit().host->set_core_clock_hz(hz);
}

const SystemClock& Soc::clock() const {
    // Before the chip is in a circuit, a default SystemClock stands in, so time conversions still
    // work.
    static const SystemClock from_reset;
    return attached() ? circuit().clock : from_reset;
}

Time Soc::time_at(Cycles c) const { return clock().time_at(c); }

// Used on reset, where rates are simply set; a running prescaler change goes through the
// changing/changed pair below instead.
void Soc::set_bus_clocks() {
    for (auto& t : tim_) t.set_kernel_clock(rcc_.cycles_per_timer_tick(ClockBus::Apb1));
    for (auto& u : usart_) u.set_bus_clock(rcc_.cycles_per_pclk(usart_bus(u.number())));
}

void Soc::bus_clocks_changing() {
    // rcc_ still reports the old dividers at this point.
    for (auto& t : tim_) t.kernel_clock_changing();
}

void Soc::bus_clocks_changed() {
    for (auto& u : usart_) u.set_bus_clock(rcc_.cycles_per_pclk(usart_bus(u.number())));
    for (auto& t : tim_) t.kernel_clock_changed(rcc_.cycles_per_timer_tick(ClockBus::Apb1));
}

// Maps enable and reset bits alike: APB2 bit 2 is gpio_[0], APB1 bit 3 is tim_[3]. Bits without a
// model, and all AHB bits, give null, which both callers ignore.
Peripheral* Soc::peripheral_at(ClockBus bus, int bit) {
    if (bus == ClockBus::Apb2) {
        if (bit == 0) return &afio_;
        if (bit >= 2 && bit <= 6) return &gpio_[bit - 2];
        if (bit == 14) return &usart_[0];
    } else if (bus == ClockBus::Apb1) {
        if (bit >= 0 && bit <= 3) return &tim_[bit];
        if (bit == 17) return &usart_[1];
    }
    return nullptr;
}

void Soc::peripheral_clock(ClockBus bus, int bit, bool on) {
    if (Peripheral* p = peripheral_at(bus, bit)) p->set_clock(on);
}

void Soc::peripheral_reset(ClockBus bus, int bit) {
    if (Peripheral* p = peripheral_at(bus, bit)) p->reset();
}

void Soc::af_output(int net, int source, bool active, bool level, Cycles when) {
    // Nets count 16 pins per port: net 19 is gpio_[1], pin 3.
    if (attached()) gpio_[std::size_t(net / 16)].set_af(net % 16, source, active, level, when);
}

}  // namespace sim
