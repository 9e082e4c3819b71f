#pragma once
// General-purpose timers TIM2 to TIM5 (16-bit, up-counting, internal clock).
//
// The counter is never ticked: the state (counter value and the prescaler's phase) is
// kept for one instant and carried forward arithmetically when a register is accessed or
// an event falls due. Events are posted only for what must happen at its time: an update
// or compare match whose interrupt is enabled (and whose flag is clear), and the edges of
// an enabled compare output. An idle or unobserved timer costs nothing. An update
// interrupt with nothing else due, at a fixed period (no one-pulse mode, UDIS clear, the
// prescaler and reload as their shadows hold them), costs no event either: the core raises
// the line at each update, as it counts SysTick's wraps (Circuit::Host::set_periodic_irq),
// and the flags are worked out when read.
//
// Modelled: CR1 (CEN, UDIS, URS, OPM, ARPE), DIER, SR (flags cleared by writing 0), EGR
// (UG, CCxG), PSC with its shadow loaded at the update event, ARR with or without
// preload, CNT, CCMR1/CCMR2 output compare (frozen, active, inactive, toggle, forced, PWM1,
// PWM2) with compare preload, CCER enable and polarity, CCR1-4. Down and centre-aligned
// counting, input capture, slave modes and DMA are left out (their bits are stored).
#include <array>
#include <cstdint>

#include "chip/peripheral.hpp"
#include "base/scheduler.hpp"

namespace sim {

class Timer final : public Peripheral, public EventSink {
public:
    static constexpr Addr kSize = 0x400;
    enum Reg : Addr {
        CR1 = 0x00, CR2 = 0x04, SMCR = 0x08, DIER = 0x0C, SR = 0x10, EGR = 0x14, CCMR1 = 0x18,
        CCMR2 = 0x1C, CCER = 0x20, CNT = 0x24, PSC = 0x28, ARR = 0x2C, CCR1 = 0x34, CCR2 = 0x38,
        CCR3 = 0x3C, CCR4 = 0x40, DCR = 0x48, DMAR = 0x4C,
    };
    static constexpr Addr base_of(int n) { return n == 5 ? 0x40000C00 : 0x40000000 + Addr(n - 2) * 0x400; }

    // What a timer is wired to: its interrupt line, the pins of its four channels (net ids,
    // -1 for none) and its alternate-function source at those pins.
    struct Wiring {
        int irq;
        std::array<int, 4> channel_pins;
        int af_source;
    };
    Timer(ChipLink& link, int block, int number, const Wiring& wiring)
        : Peripheral(link, block), number_(number), wiring_(wiring) {
        reset();
    }
    void reset() override;
    int number() const { return number_; }

    // Counter value now (same as reading CNT).
    std::uint32_t counter();
    // Compare output reference of channel `ch` (0-3).
    bool ocref(int ch) const { return ocref_[ch]; }
    // Level of the interrupt line towards the NVIC, now.
    bool irq_line() {
        sync(now());
        return irq_level_;
    }

    // The kernel clock the timer counts, in core cycles per tick (from its APB prescaler).
    // Before a change the timer brings its count up to the present; after it, it carries
    // its state over to the new rate.
    void kernel_clock_changing();
    void kernel_clock_changed(Cycles cycles_per_tick);
    // The rate without carrying anything over (after a reset or a loaded state).
    void set_kernel_clock(Cycles cycles_per_tick) {
        kernel_cycles_ = cycles_per_tick;
        points_valid_ = false;
    }

    void on_event(Cycles now, std::uint32_t tag) override;

protected:
    std::uint32_t read_reg(Addr offset) override;
    void write_reg(Addr offset, std::uint32_t value) override;
    std::uint32_t peek_reg(Addr offset) override;
    std::uint32_t debug_reg(Addr offset) override;
    void clock_changing(bool on) override;
    void clock_changed() override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        points_valid_ = false;
        channels_valid_ = false;
        peripheral_state(io);
        io(cr1_, cr2_, smcr_, dier_, sr_, ccer_, dcr_, dmar_, ccmr_, psc_, psc_act_, arr_, arr_act_, ccr_, ccr_act_, ocref_,
           out_state_, cnt_, sub_, synced_, irq_level_, event_, event_at_, line_armed_);
    }

private:
    // Counting: clock on, CEN set, and an auto-reload value other than 0 (the counter is
    // blocked while it is 0).
    bool running() const { return clock_ && (cr1_ & 1u) && arr_act_ != 0; }
    Cycles tick() const;  // core cycles per counter increment
    // Counter value after which the next increment wraps to 0 with an update.
    std::uint32_t top() const { return cnt_ > arr_act_ ? 0xFFFFu : arr_act_; }
    // Times of the next update and of each channel's next compare match after `synced_`,
    // kept: carrying the count forward without reaching any of them leaves them
    // where they are, so they are worked out again only after a point is passed or the
    // counting set-up changes (points_valid_ cleared).
    void refresh_points();
    void sync(Cycles to);
    // No update or match falls in (synced_, t]: the flags are as they stand at t.
    bool nothing_due(Cycles t) const { return points_valid_ && t < next_point_; }
    void do_update(Cycles when, bool from_ug);
    void do_match(int ch, Cycles when);
    void match_action(int ch, Cycles when);  // what a match does to the reference
    void refresh_pwm(Cycles when);
    void set_ref(int ch, bool level, Cycles when);
    void drive_output(int ch, Cycles when);
    void drive_outputs(Cycles when);
    unsigned oc_mode(int ch) const { return (ccmr_[ch >> 1] >> (8 * (ch & 1) + 4)) & 7; }
    bool oc_preload(int ch) const { return (ccmr_[ch >> 1] >> (8 * (ch & 1) + 3)) & 1; }
    bool is_output(int ch) const { return ((ccmr_[ch >> 1] >> (8 * (ch & 1))) & 3) == 0; }
    bool output_enabled(int ch) const { return is_output(ch) && ((ccer_ >> (4 * ch)) & 1); }
    void update_irq();
    void reschedule();
    // What the channels' modes and enables make of them, as bit masks over the four
    // channels; worked out again after CCMR or CCER change (channels_valid_ cleared).
    struct Channels {
        unsigned out = 0;      // capture/compare selection: output
        unsigned levels = 0;   // forced or PWM mode: the reference follows the count
        unsigned acts = 0;     // a match moves the reference (modes 1, 2, 3, 6, 7)
        unsigned edges = 0;    // ... and the output is enabled: the pin shows it
        unsigned pwm_edges = 0;  // enabled PWM outputs: their level changes at the update too
    };
    const Channels& channels() {
        if (!channels_valid_) refresh_channels();
        return chan_;
    }
    void refresh_channels();

    int number_;
    Wiring wiring_;
    Cycles kernel_cycles_ = 1;  // core cycles per kernel clock tick
    std::uint32_t cr1_ = 0, cr2_ = 0, smcr_ = 0, dier_ = 0, sr_ = 0, ccer_ = 0, dcr_ = 0, dmar_ = 0;
    std::array<std::uint32_t, 2> ccmr_{};
    std::uint32_t psc_ = 0, psc_act_ = 0, arr_ = 0, arr_act_ = 0;
    std::array<std::uint32_t, 4> ccr_{}, ccr_act_{};
    std::array<bool, 4> ocref_{};
    std::array<std::int8_t, 4> out_state_{-1, -1, -1, -1};  // last level given to the pin (-1: not driven)

    // Counting state at `synced_`: counter value and core cycles since its last increment.
    std::uint32_t cnt_ = 0;
    Cycles sub_ = 0;
    Cycles synced_ = 0;

    bool points_valid_ = false;
    bool channels_valid_ = false;
    Channels chan_;
    Cycles next_update_ = kNever, next_point_ = kNever;  // next_point_: the earliest of all
    std::array<Cycles, 4> next_match_{};
    // Whole periods are alike and an update changes nothing but flags (the compare values
    // as their shadows hold them, every channel frozen, no compare point before the
    // update): `update_flags_` is what each sets in SR.
    bool plain_periods_ = false;
    std::uint32_t update_flags_ = 0;
    void pass_plain_periods(Cycles to);

    bool irq_level_ = false;
    Scheduler::Id event_ = 0;
    Cycles event_at_ = kNever;
    // The core raises the line at each update (the interrupt line may then be higher than
    // irq_level_ says until the count is brought forward).
    bool line_armed_ = false;
    void disarm_line();
};

}  // namespace sim
