#pragma once
// The floor the car drives on: its size and colour, the lines and track bands painted on
// it, the obstacles standing on it and where the car starts. A world never changes once
// loaded; the car's state in it is the Vehicle's.
#include <optional>
#include <string>
#include <vector>

#include "world/geometry.hpp"

namespace sim::world {

enum class Shade { Light, Dark };
const char* shade_name(Shade s);

// A painted polyline: a line to follow (narrow) or a track band (wide).
struct Band {
    enum class Kind { Line, Track };
    Kind kind = Kind::Line;
    std::string name;
    std::vector<Vec2> points;
    bool closed = false;  // the last point joins the first
    double width = 18;    // mm
    Shade shade = Shade::Dark;
    // The box the paint lies in (World::finish).
    Vec2 lo, hi;
};

struct Obstacle {
    enum class Kind { Box, Circle, Wall };
    Kind kind = Kind::Box;
    std::string name;
    // Box: centre, size, rotation. Circle: centre, radius. Wall: points, thickness.
    Vec2 centre;
    double width = 0, height = 0, angle = 0, radius = 0;
    std::vector<Vec2> points;
    double thickness = 20;
    // The solid parts the box or wall is made of (boxes one, walls one per segment).
    std::vector<Quad> parts;
};
const char* obstacle_kind_name(Obstacle::Kind k);

// What a beam met: how far along it, and which obstacle (its index in `obstacles`).
struct Hit {
    double distance = 0;
    int obstacle = -1;
};

struct World {
    std::string name;
    double width = 2000, height = 2000;  // the floor spans (0, 0) to (width, height)
    Shade floor = Shade::Light;
    std::vector<Band> bands;
    std::vector<Obstacle> obstacles;
    Pose start{200, 200, 0};

    // Fills in the obstacles' parts and the bands' boxes; call after changing either.
    void finish();

    bool on_floor(Vec2 p) const { return p.x >= 0 && p.y >= 0 && p.x <= width && p.y <= height; }
    // The colour of the floor at `p`: the last band painted over it, else the floor's own.
    Shade shade_at(Vec2 p) const;
    // The nearest obstacle along the ray from `from` at `angle`, within `range`.
    std::optional<Hit> ray(Vec2 from, double angle, double range) const;
    // The nearest obstacle seen by a cone of rays spread over +-`half_angle` (`rays` of
    // them, at least 2): the first echo a ranging module hears.
    std::optional<Hit> cone(Vec2 from, double angle, double half_angle, int rays, double range) const;
    // The first obstacle that the body overlaps, or -1.
    int collides(const Quad& body) const;
};

}  // namespace sim::world
