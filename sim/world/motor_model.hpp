#pragma once
// A DC motor behind one channel of the H-bridge, seen as the speed of the wheel it turns.
#include <cmath>

#include "board/motion.hpp"
#include "world/body.hpp"

namespace sim::world {

class WheelMotor {
public:
    explicit WheelMotor(const MotorParams& p = {}) : p_(p) {}

    // The speed the wheel settles at for this bridge state and enable duty (mm/s).
    double target(board::MotorState state, double duty) const {
        const bool driven = state == board::MotorState::Forward || state == board::MotorState::Backward;
        if (!driven || duty <= p_.dead_band) return 0;
        const double v = p_.full_speed * (std::fmin(duty, 1.0) - p_.dead_band) / (1 - p_.dead_band);
        return state == board::MotorState::Forward ? v : -v;
    }
    double time_constant(board::MotorState state, double duty) const {
        if (state == board::MotorState::Braking) return p_.tau_brake_s;
        return target(state, duty) != 0 ? p_.tau_drive_s : p_.tau_coast_s;
    }
    // Advances the wheel by `dt` seconds with the inputs held: the exact first-order step.
    void step(double dt, board::MotorState state, double duty) {
        const double goal = target(state, duty);
        if (goal == 0 && speed_ == 0) return;
        const double tau = time_constant(state, duty);
        if (dt != gain_dt_ || tau != gain_tau_) {  // the step is fixed: computed once per kind
            gain_dt_ = dt;
            gain_tau_ = tau;
            gain_ = 1 - std::exp(-dt / tau);
        }
        speed_ += (goal - speed_) * gain_;
        if (goal == 0 && std::fabs(speed_) < 0.01) speed_ = 0;  // at rest, not creeping
    }
    double speed() const { return speed_; }  // mm/s, positive forward
    void stop() { speed_ = 0; }
    template <class Io>
    void io_state(Io& io) {
        io(speed_, gain_dt_, gain_tau_, gain_);
    }

private:
    MotorParams p_;
    double speed_ = 0;
    double gain_dt_ = -1, gain_tau_ = -1, gain_ = 0;
};

}  // namespace sim::world
