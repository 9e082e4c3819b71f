/*
 * Answers distance, ray and overlap questions about points, segments, circles and quads, and
 * builds quads from segments or sizes. The functions work on their arguments alone and share no
 * state. Corner order ties them together: inside relies on counter-clockwise corners, which both
 * builders produce for positive sizes.
 */
#include "world/geometry.hpp"

#include <algorithm>
#include <limits>

namespace sim::world {

double distance2_to_segment(Vec2 p, Vec2 a, Vec2 b) {
    const Vec2 ab = b - a;
    const double len2 = ab.dot(ab);
    // Clamping picks the nearest end when p lies beyond the segment: for (0,0)-(10,0) and p
    // (13,4), t drops from 1.3 to 1 and the result is 25. A zero-length segment counts as the
    // point a.
    const double t = len2 > 0 ? std::clamp((p - a).dot(ab) / len2, 0.0, 1.0) : 0.0;
    const Vec2 d = p - (a + ab * t);
    return d.dot(d);
}

double distance_to_segment(Vec2 p, Vec2 a, Vec2 b) { return std::sqrt(distance2_to_segment(p, a, b)); }

std::optional<double> ray_segment(Vec2 from, Vec2 dir, Vec2 a, Vec2 b) {
    const Vec2 ab = b - a;
    // Solves from + dir*t = a + ab*u. From the origin along (1,0) to the segment (5,-1)-(5,3),
    // denom is 4, t is 5 and u is 0.25.
    const double denom = dir.cross(ab);
    if (std::fabs(denom) < 1e-12) return std::nullopt;  // parallel: a grazing ray sees the ends
    const Vec2 fa = a - from;
    const double t = fa.cross(ab) / denom;  // along the ray
    const double u = fa.cross(dir) / denom;  // along the segment
    if (t < 0 || u < 0 || u > 1) return std::nullopt;
    return t;
}

std::optional<double> ray_circle(Vec2 from, Vec2 dir, Vec2 centre, double radius) {
    const Vec2 f = from - centre;
    const double b = f.dot(dir);
    const double c = f.dot(f) - radius * radius;
    if (c <= 0) return 0.0;  // starts inside
    const double disc = b * b - c;
    if (disc < 0) return std::nullopt;
    // The smaller root is where the ray enters: a circle of radius 3 centred 10 ahead gives 10 - 3
    // = 7. The start is outside here, so a negative root means the circle lies behind.
    const double t = -b - std::sqrt(disc);
    if (t < 0) return std::nullopt;
    return t;
}

bool inside(const Quad& q, Vec2 p) {
    for (std::size_t i = 0; i < q.size(); ++i)
        if ((q[(i + 1) % q.size()] - q[i]).cross(p - q[i]) < 0) return false;
    return true;
}

namespace {
// The interval of a polygon projected on an axis.
std::pair<double, double> project(const Quad& q, Vec2 axis) {
    double lo = std::numeric_limits<double>::max(), hi = -lo;
    for (Vec2 p : q) {
        const double d = p.dot(axis);
        lo = std::min(lo, d);
        hi = std::max(hi, d);
    }
    return {lo, hi};
}
bool separated_by_edges_of(const Quad& a, const Quad& b) {
    for (std::size_t i = 0; i < a.size(); ++i) {
        const Vec2 e = a[(i + 1) % a.size()] - a[i];
        // The normal needs no scaling to unit length, since both projections stretch alike.
        const Vec2 axis{-e.y, e.x};
        auto [alo, ahi] = project(a, axis);
        auto [blo, bhi] = project(b, axis);
        if (ahi < blo || bhi < alo) return true;
    }
    return false;
}
}  // namespace

// Both quads' edges must be tried, as the separating axis may be normal to an edge of just one of
// them.
bool overlap(const Quad& a, const Quad& b) { return !separated_by_edges_of(a, b) && !separated_by_edges_of(b, a); }

bool overlap(const Quad& q, Vec2 centre, double radius) {
    // A small circle deep inside the quad reaches no edge, so the loop below would miss it.
    if (inside(q, centre)) return true;
    for (std::size_t i = 0; i < q.size(); ++i)
        if (distance_to_segment(centre, q[i], q[(i + 1) % q.size()]) <= radius) return true;
    return false;
}

Quad thick_segment(Vec2 a, Vec2 b, double half) {
    Vec2 d = b - a;
    const double len = d.length();
    // A zero-length segment takes an arbitrary direction and becomes a square of side 2 * half.
    d = len > 0 ? d * (1.0 / len) : Vec2{1, 0};
    const Vec2 n{-d.y, d.x};
    const Vec2 a2 = a - d * half, b2 = b + d * half;
    return {a2 - n * half, b2 - n * half, b2 + n * half, a2 + n * half};
}

Quad rectangle(Vec2 centre, double width, double height, double angle) {
    const Vec2 u = Vec2::unit(angle) * (width / 2), v = Vec2::unit(angle + kPi / 2) * (height / 2);
    return {centre - u - v, centre + u - v, centre + u + v, centre - u + v};
}

}  // namespace sim::world
