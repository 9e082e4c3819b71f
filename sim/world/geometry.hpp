#pragma once
// Plane geometry of the floor, in millimetres. x to the east, y to the north, angles in
// radians counter-clockwise from the x axis (a heading of pi/2 faces north).
#include <array>
#include <cmath>
#include <optional>
#include <vector>

namespace sim::world {

constexpr double kPi = 3.14159265358979323846;
constexpr double radians(double deg) { return deg * kPi / 180.0; }
constexpr double degrees(double rad) { return rad * 180.0 / kPi; }
// An angle brought into [-pi, pi).
inline double wrap_angle(double a) {
    a = std::fmod(a + kPi, 2 * kPi);
    return a < 0 ? a + kPi : a - kPi;
}

struct Vec2 {
    double x = 0, y = 0;
    Vec2 operator+(Vec2 o) const { return {x + o.x, y + o.y}; }
    Vec2 operator-(Vec2 o) const { return {x - o.x, y - o.y}; }
    Vec2 operator*(double k) const { return {x * k, y * k}; }
    double dot(Vec2 o) const { return x * o.x + y * o.y; }
    double cross(Vec2 o) const { return x * o.y - y * o.x; }
    double length() const { return std::hypot(x, y); }
    static Vec2 unit(double angle) { return {std::cos(angle), std::sin(angle)}; }
};

// Where the car stands: the midpoint between its drive wheels, and the way it faces.
struct Pose {
    double x = 0, y = 0;
    double heading = 0;  // radians
    Vec2 position() const { return {x, y}; }
    // A point given in the car's own frame (x forward, y to its left) on the floor.
    Vec2 to_floor(Vec2 local) const {
        const double c = std::cos(heading), s = std::sin(heading);
        return {x + local.x * c - local.y * s, y + local.x * s + local.y * c};
    }
};

// A convex polygon, corners counter-clockwise.
using Quad = std::array<Vec2, 4>;

double distance_to_segment(Vec2 p, Vec2 a, Vec2 b);
double distance2_to_segment(Vec2 p, Vec2 a, Vec2 b);  // squared, without the root
// Distance along the ray from `from` in direction `dir` (a unit vector) to the segment a-b,
// or none when the ray misses it.
std::optional<double> ray_segment(Vec2 from, Vec2 dir, Vec2 a, Vec2 b);
std::optional<double> ray_circle(Vec2 from, Vec2 dir, Vec2 centre, double radius);
bool inside(const Quad& q, Vec2 p);
// Whether two convex quadrilaterals overlap (separating axis test; touching counts).
bool overlap(const Quad& a, const Quad& b);
bool overlap(const Quad& q, Vec2 centre, double radius);
// The rectangle of half-width `half` around the segment a-b, its ends extended by `half`
// so that consecutive segments of a polyline close their joints.
Quad thick_segment(Vec2 a, Vec2 b, double half);
// The rectangle with this centre, size and rotation.
Quad rectangle(Vec2 centre, double width, double height, double angle);

}  // namespace sim::world
