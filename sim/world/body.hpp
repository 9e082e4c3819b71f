#pragma once
// The car's body: every number of its size, wheels, motors and sensors, in one place.
// Positions are in the car's own frame, in millimetres from the midpoint between the
// drive wheels: x forward, y to the left. docs/world.md explains how the sensors' sides and
// polarity and the motors' sides follow from the firmware's decision tables.
#include "world/geometry.hpp"

namespace sim::world {

struct MotorParams {
    // Wheel rim speed at full duty, mm/s.
    double full_speed = 500;
    // Below this duty the motor does not overcome its friction and stands.
    double dead_band = 0.10;
    // First-order response of the wheel speed to the drive: driven, coasting (inputs 0-0 or
    // the enable low) and braking (inputs 1-1, the bridge shorts the motor).
    double tau_drive_s = 0.050;
    double tau_coast_s = 0.080;
    double tau_brake_s = 0.015;
};

struct Beam {
    Vec2 at;            // where the sensor sits
    double angle = 0;   // which way it looks, radians from straight ahead
    double half_angle;  // half the opening of its beam
    double min_range, max_range;  // mm
};

struct Body {
    // The outline: a rectangle from `rear` behind to `front` ahead of the wheel axis.
    double front = 140, rear = 60, width = 140;
    double wheel_track = 125;  // between the two drive wheels' contact points
    double wheel_radius = 33;
    MotorParams motor;

    // Motor A (PC6/PC7, enable PA0, speed `speed_left`) drives the right wheel, motor B
    // (PC8/PC9, PA1, `speed_right`) the left one; each motor's "forward" input state (1-0)
    // turns its wheel forward.
    static constexpr int kRightMotor = 0, kLeftMotor = 1;

    // Ultrasonic module at the front, looking ahead; a cone of +-15 degrees, 2 cm to 4 m.
    Beam ultrasonic{{140, 0}, 0, radians(15), 20, 4000};
    // Infrared obstacle sensor beside it: a narrow beam of +-5 degrees, up to 150 mm.
    Beam infrared{{138, 0}, 0, radians(5), 0, 150};
    // Line sensors (PC2 left, PC3 right), 30 mm apart so that an 18 mm line passes
    // between them; track sensors (PC11 left, PC10 right), 40 mm apart inside an 80 mm band.
    // Every one of them drives its output high over a dark floor.
    Vec2 line_left{120, 15}, line_right{120, -15};
    Vec2 track_left{110, 20}, track_right{110, -20};

    // The outline on the floor at `p`, corners counter-clockwise.
    Quad outline(const Pose& p) const {
        return {p.to_floor({-rear, -width / 2}), p.to_floor({front, -width / 2}), p.to_floor({front, width / 2}),
                p.to_floor({-rear, width / 2})};
    }
};

}  // namespace sim::world
