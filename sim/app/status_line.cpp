/*
 * Turns the present state of a car into a list of short text fields, read afresh from the car at
 * each call. The time comes first, and a full car adds its actuators, distance, place in the world
 * and sensors. The firmware's own mode variable, where it exists, decides which of the last sensor
 * fields appear.
 */
#include "status_line.hpp"

#include <cstdio>

namespace carsim {

namespace {

const char* motor_word(sim::board::MotorState s) {
    switch (s) {
    case sim::board::MotorState::Forward: return "fwd";
    case sim::board::MotorState::Backward: return "back";
    case sim::board::MotorState::Braking: return "brake";
    case sim::board::MotorState::Stopped: return "stop";
    }
    // Reached only by a value outside the four enumerators; without a default label the compiler
    // can warn when a state is added.
    return "?";
}

const char* out_word(sim::board::DigitalSensor::Output o) {
    using O = sim::board::DigitalSensor::Output;
    return o == O::High ? "1" : o == O::Low ? "0" : "nc";
}

}  // namespace

std::vector<StatusField> status_fields(sim::harness::Car& car, bool booting, bool pins) {
    std::vector<StatusField> f;
    char b[96];
    std::snprintf(b, sizeof b, "%.2f s", car.time().seconds());
    f.push_back(b);
    if (booting) f.push_back({"(start-up wait of 38 s)", "(start-up)"});
    // Other boards end here, with only the time and perhaps the start-up note.
    if (car.options().kind != sim::harness::BoardKind::Car) return f;
    auto& m = car.motors();
    for (int i = 0; i < 2; ++i) {
        std::snprintf(b, sizeof b, "%c %s %.0f%%", i == 0 ? 'A' : 'B', motor_word(m.state(i)), m.duty(i) * 100.0);
        f.push_back(b);
    }
    std::string servos = "servo";
    for (std::size_t i = 0; i < std::size(sim::harness::kServos); ++i) {
        const auto& slot = sim::harness::kServos[i];
        // Slot number 1 at angle 90 reads "servo 1:90", or with pins "servo 1 (<pin>) 90", later
        // slots following a comma; a servo without an angle shows "-".
        servos += pins ? (i ? ", " : " ") + std::to_string(slot.number) + " (" + slot.pin + ") "
                       : " " + std::to_string(slot.number) + ":";
        if (auto a = car.servo(int(i)).angle()) {
            std::snprintf(b, sizeof b, "%.0f", *a);
            servos += b;
        } else {
            servos += "-";
        }
    }
    f.push_back(servos);
    const std::string light = std::string("light ") + (car.light().on() ? "on" : "off");
    // Until the firmware drives PC0, the DHT11's pull-up holds it high: the light shows on.
    if (car.light().on() && car.has_dht() && car.pin_mode("PC0").is_input())
        f.push_back({light + " (DHT11 pull-up)", light});
    else
        f.push_back(light);
    if (auto d = car.ultrasonic().distance_mm()) {
        std::snprintf(b, sizeof b, "dist %.0f mm", *d);
        f.push_back(b);
    } else {
        f.push_back("dist none");
    }
    if (car.has_world()) {
        const sim::world::Vehicle& v = car.vehicle();
        const sim::world::Pose p = v.pose();
        std::snprintf(b, sizeof b, "at %.0f,%.0f %.0f deg", p.x, p.y, sim::world::degrees(p.heading));
        std::string at = b;
        // Being off the floor hides a contact; a contact from 0 up is an index into the world's
        // obstacles.
        if (v.off_floor()) at += " OFF THE FLOOR";
        else if (v.contact() >= 0) at += " HIT " + v.world().obstacles[std::size_t(v.contact())].name;
        f.push_back(at);
    }
    int mode = -1;
    if (car.has_symbol("Cruising_Flag")) {
        mode = car.read_i32("Cruising_Flag");
        f.push_back("mode " + std::to_string(mode));
    }
    // Without the symbol, mode stays -1 and no sensor is filtered out, as with 0 or 7. Mode 1
    // shows ir and track, while 4 and 5 show none of these fields.
    const bool all = mode < 1 || mode > 6;
    if (all || mode == 1 || mode == 3) f.push_back(std::string("ir ") + out_word(car.infrared().output()));
    if (all || mode == 2)
        f.push_back(std::string("line ") + out_word(car.line(0).output()) + ' ' + out_word(car.line(1).output()));
    if (all || mode == 1)
        f.push_back(std::string("track ") + out_word(car.line(2).output()) + ' ' + out_word(car.line(3).output()));
    if ((all || mode == 6) && car.has_dht()) {
        // In a DHT11 frame, byte 0 is the whole part of the humidity and byte 2 that of the
        // temperature.
        auto d = car.dht().frame();
        f.push_back("dht " + std::to_string(int(d[0])) + "% " + std::to_string(int(d[2])) + "C");
    }
    return f;
}

}  // namespace carsim
