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
class MotorDriver : public Device {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<MotorDriver>(*this); }
    struct Pins {
        int in1, in2, enable;
    };
    MotorDriver(std::string name, Pins a, Pins b);
    void attach(Cycles now);

    MotorState state(int motor) const { return ch_[motor].state; }
    // Duty of the enable input, 0 to 1: from the last complete PWM period, or the steady
    // level when the input has not changed for two periods (at least 2 ms).
    double duty(int motor) const;
    // Period and high time of the last complete PWM period, in microseconds (0 before one).
    double period_us(int motor) const { return us(ch_[motor].period); }
    double high_us(int motor) const { return us(ch_[motor].high); }
    bool enable_level(int motor) const { return ch_[motor].en; }
    // The motor's effective drive: signed duty, positive forward, 0 when stopped or braking.
    double drive(int motor) const;

    void on_level(int net, bool level, Cycles when) override;
    void on_event(Cycles now, std::uint32_t tag) override;

private:
    struct Channel {
        Pins pins;
        bool in1 = false, in2 = false, en = false;
        MotorState state = MotorState::Stopped;
        Cycles prev_rise = kNever, last_fall = kNever, last_edge = 0;
        Cycles period = 0, high = 0;
        bool steady = true;
        bool watch_pending = false;
        double reported_duty = -1;
    };
    void update_state(int m, Cycles when);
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

private:
    int net_;
    Cycles rise_ = kNever;
    std::optional<double> angle_;
    double width_us_ = 0, period_us_ = 0;
    std::uint64_t pulses_ = 0, bad_widths_ = 0, bad_periods_ = 0;
    bool last_width_bad_ = false, last_period_bad_ = false;
};

}  // namespace sim::board
