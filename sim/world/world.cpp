/*
 * Answers what lies where on the floor: the shade at a point, the nearest obstacle along a ray or
 * in a cone, and an obstacle that a body overlaps. finish() must run after bands or obstacles
 * change, since it builds the bounds that shade_at reads and the quads that ray and collides go
 * through; cone is built on ray.
 */
#include "world/world.hpp"

#include <algorithm>

namespace sim::world {

const char* shade_name(Shade s) { return s == Shade::Dark ? "dark" : "light"; }

const char* obstacle_kind_name(Obstacle::Kind k) {
    switch (k) {
    case Obstacle::Kind::Box: return "box";
    case Obstacle::Kind::Circle: return "circle";
    case Obstacle::Kind::Wall: return "wall";
    }
    return "?";
}

// Clears the old parts first, so it can run again after a change. Circles get none; the queries
// use their centre and radius.
void World::finish() {
    for (auto& b : bands) {
        b.lo = b.hi = b.points.empty() ? Vec2{} : b.points[0];
        for (Vec2 p : b.points) {
            b.lo = {std::min(b.lo.x, p.x), std::min(b.lo.y, p.y)};
            b.hi = {std::max(b.hi.x, p.x), std::max(b.hi.y, p.y)};
        }
        // The stroke reaches half its width past the points: x from 100 to 300 with width 20 gives
        // bounds 90 to 310.
        const double h = b.width / 2;
        b.lo = b.lo - Vec2{h, h};
        b.hi = b.hi + Vec2{h, h};
    }
    for (auto& o : obstacles) {
        o.parts.clear();
        if (o.kind == Obstacle::Kind::Box) {
            o.parts.push_back(rectangle(o.centre, o.width, o.height, o.angle));
        } else if (o.kind == Obstacle::Kind::Wall) {
            for (std::size_t i = 0; i + 1 < o.points.size(); ++i)
                o.parts.push_back(thick_segment(o.points[i], o.points[i + 1], o.thickness / 2));
        }
    }
}

Shade World::shade_at(Vec2 p) const {
    // Later bands lie on top, so the search runs backwards and the first match wins.
    for (auto it = bands.rbegin(); it != bands.rend(); ++it) {
        const Band& b = *it;
        if (p.x < b.lo.x || p.y < b.lo.y || p.x > b.hi.x || p.y > b.hi.y) continue;
        const std::size_t n = b.points.size();
        const double half2 = b.width * b.width / 4;
        if (n == 1 && (p - b.points[0]).dot(p - b.points[0]) <= half2) return b.shade;
        // With no points n - 1 wraps round, and the n > 1 test keeps the loop from running.
        const std::size_t segments = b.closed ? n : n - 1;
        for (std::size_t i = 0; n > 1 && i < segments; ++i)
            if (distance2_to_segment(p, b.points[i], b.points[(i + 1) % n]) <= half2) return b.shade;
    }
    return floor;
}

std::optional<Hit> World::ray(Vec2 from, double angle, double range) const {
    const Vec2 dir = Vec2::unit(angle);
    std::optional<Hit> best;
    auto consider = [&](std::optional<double> t, int index) {
        if (t && *t <= range && (!best || *t < best->distance)) best = Hit{*t, index};
    };
    for (std::size_t i = 0; i < obstacles.size(); ++i) {
        const Obstacle& o = obstacles[i];
        if (o.kind == Obstacle::Kind::Circle) {
            consider(ray_circle(from, dir, o.centre, o.radius), int(i));
            continue;
        }
        for (const Quad& q : o.parts) {
            // A ray that starts inside a box or wall hits it at distance 0.
            if (inside(q, from)) {
                consider(0.0, int(i));
                continue;
            }
            for (std::size_t k = 0; k < q.size(); ++k) consider(ray_segment(from, dir, q[k], q[(k + 1) % 4]), int(i));
        }
    }
    return best;
}

std::optional<Hit> World::cone(Vec2 from, double angle, double half_angle, int rays, double range) const {
    // Two rays at least, or rays - 1 below would divide by zero. Three rays with a half angle of
    // 10 degrees look at -10, 0 and +10.
    rays = std::max(rays, 2);
    std::optional<Hit> best;
    for (int i = 0; i < rays; ++i) {
        const double a = angle - half_angle + 2 * half_angle * i / (rays - 1);
        auto h = ray(from, a, range);
        if (h && (!best || h->distance < best->distance)) best = h;
    }
    return best;
}

// Returns the first overlapping obstacle in list order, or -1 for none.
int World::collides(const Quad& body) const {
    for (std::size_t i = 0; i < obstacles.size(); ++i) {
        const Obstacle& o = obstacles[i];
        if (o.kind == Obstacle::Kind::Circle) {
            if (overlap(body, o.centre, o.radius)) return int(i);
            continue;
        }
        for (const Quad& q : o.parts)
            if (overlap(body, q)) return int(i);
    }
    return -1;
}

}  // namespace sim::world
