#pragma once
// What moves: the two-channel motor driver and the hobby servos.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "board/device.hpp"

namespace sim::board {

enum class MotorState : std::uint8_t { Stopped, Forward, Backward, Braking };
const char* motor_state_name(MotorState s);

// An H-bridge driver for two DC motors. Each motor has two direction inputs and an enable
// input: inputs 1-0 turn it forward, 0-1 backward, 0-0 let it stop, 1-1 brake it; the
// enable input switches the bridge on and off, so its PWM duty sets the speed.
//
// The bridge does not follow pulses on an enable input shorter than its response time
// (`kResponse`, 5 us): the dips that a timer channel being set up again puts on its
// output (0.2 to 0.7 us, up to 4 us when an interrupt lands in the middle of the set-up)
// leave the motor driven, and a PWM within 5 us of 0 or 100 % counts as held. The duty
// reported is the effective one, over whole PWM periods with such pulses taken out; the
// pin itself (and a trace of it) keeps every edge.
class MotorDriver : public Device {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<MotorDriver>(*this); }
    struct Pins {
        int in1, in2, enable;
    };
    static constexpr Duration kResponse = Duration::us(5);

    MotorDriver(std::string name, Pins a, Pins b);
    void attach(Cycles now);

    MotorState state(int motor) const { return ch_[motor].state; }
    // Effective duty of the enable input, 0 to 1: from the last complete PWM period, or the
    // steady level when the input has not changed for two periods (at least 2 ms).
    double duty(int motor) const;
    // The same at cycle `now` (not before the last edge): an edge that has stood for the
    // response time since counts, though no later edge or event has come to take it.
    double duty_at(int motor, Cycles now) const;
    // Period and high time of the last complete PWM period, in microseconds (0 before one).
    double period_us(int motor) const { return us(ch_[motor].period); }
    double high_us(int motor) const { return us(ch_[motor].high); }
    bool enable_level(int motor) const { return ch_[motor].en; }  // the pin as it is now
    // Pulses on the enable input too short for the bridge to follow, since the start.
    std::uint64_t glitches(int motor) const { return ch_[motor].glitches; }
    // The motor's effective drive: signed duty, positive forward, 0 when stopped or braking.
    double drive(int motor) const;

    void on_level(int net, bool level, Cycles when) override;
    void on_event(Cycles now, std::uint32_t tag) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        for (Channel& c : ch_) c.io_state(io);
    }
    SIM_PART_STATE

private:
    struct Channel {
        Pins pins;
        bool in1 = false, in2 = false, en = false;
        bool level = false;  // the enable input as the bridge follows it
        MotorState state = MotorState::Stopped;
        // The last edge, not yet taken: it stands once the level has held for the response
        // time, or goes with the next edge as a pulse too short to follow.
        bool pending = false;
        bool pending_level = false;
        Cycles pending_when = 0;
        Cycles prev_rise = kNever, last_fall = kNever, last_edge = 0;
        Cycles period = 0, high = 0;
        bool steady = true;
        bool watch_pending = false;
        double reported_duty = -1;
        std::uint64_t glitches = 0;
        template <class Io>
        void io_state(Io& io) {
            io(in1, in2, en, level, state, pending, pending_level, pending_when, prev_rise, last_fall, last_edge,
               period, high, steady, watch_pending, reported_duty, glitches);
        }
    };
    void update_state(int m, Cycles when);
    void take_edge(int m, bool level, Cycles when, Cycles now);
    void settle(int m, Cycles now);
    Cycles steady_after(const Channel& c) const;
    std::array<Channel, 2> ch_;
};

// A standard hobby servo on one pulse input: it takes the angle of the last pulse width,
// 500 us = 0 degrees to 2500 us = 180 degrees, clamped there; it flags pulses outside
// 400 to 2600 us and pulse periods outside 18 to 22 ms.
class Servo : public Device {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<Servo>(*this); }
    Servo(std::string name, int net) : Device(std::move(name)), net_(net) {}
    void attach(Cycles now);

    std::optional<double> angle() const { return angle_; }  // none before the first pulse
    double width_us() const { return width_us_; }
    double period_us() const { return period_us_; }
    std::uint64_t pulses() const { return pulses_; }
    std::uint64_t bad_widths() const { return bad_widths_; }
    std::uint64_t bad_periods() const { return bad_periods_; }
    bool last_width_bad() const { return last_width_bad_; }
    bool last_period_bad() const { return last_period_bad_; }
    int net() const { return net_; }

    static double angle_for(double width_us);

    void on_level(int net, bool level, Cycles when) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(rise_, angle_, width_us_, period_us_, pulses_, bad_widths_, bad_periods_, last_width_bad_, last_period_bad_);
    }
    SIM_PART_STATE

private:
    int net_;
    Cycles rise_ = kNever;
    std::optional<double> angle_;
    double width_us_ = 0, period_us_ = 0;
    std::uint64_t pulses_ = 0, bad_widths_ = 0, bad_periods_ = 0;
    bool last_width_bad_ = false, last_period_bad_ = false;
};

}  // namespace sim::board
