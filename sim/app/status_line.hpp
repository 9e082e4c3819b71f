#pragma once
// What carsim's status shows of the car, as fields that the terminal's width lays out.
#include <string>
#include <vector>

#include "console.hpp"
#include "harness/car.hpp"

namespace carsim {

// Time, motors, servos by their protocol numbers, light, the distance set, the mode and the
// inputs it reads. `pins` adds each servo's pin (for the `status` command).
std::vector<StatusField> status_fields(sim::harness::Car& car, bool booting, bool pins = false);

}  // namespace carsim
