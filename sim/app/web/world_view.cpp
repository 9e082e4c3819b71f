/*
 * Turns the world, the car's body and the car's path into JSON for the page. world_json() writes
 * the fixed part as one string, its numbers formatted to a set count of decimals. PathTrail keeps
 * its own thinned copy of the path: take() goes on from the index where it stopped and calls
 * thin() once the list outgrows its limit. A raised epoch means that indices into points()
 * remembered from before no longer hold.
 */
#include "world_view.hpp"

namespace carsim::web {

using sim::world::Vec2;

Json point_json(Vec2 p) { return Json::array({number(p.x, "%.1f"), number(p.y, "%.1f")}); }

Json points_json(const std::vector<Vec2>& pts, std::size_t from) {
    Json a = Json::array();
    // A `from` at or past the end gives an empty array, so asking for news when there is none is
    // no error.
    for (std::size_t i = from; i < pts.size(); ++i) a.push_back(point_json(pts[i]));
    return a;
}

std::string world_json(const sim::world::World& w, const sim::world::Body& b) {
    auto mm = [](double v) { return number(v, "%.3f"); };
    Json bands = Json::array();
    for (const auto& band : w.bands)
        bands.push_back({{"kind", band.kind == sim::world::Band::Kind::Line ? "line" : "track"},
                         {"name", band.name},
                         {"shade", sim::world::shade_name(band.shade)},
                         {"width", mm(band.width)},
                         {"closed", band.closed},
                         {"points", points_json(band.points)}});
    Json obstacles = Json::array();
    for (const auto& ob : w.obstacles) {
        // Boxes and walls as the solid quadrilaterals that collide, so that the page draws
        // exactly what the car meets.
        Json parts = Json::array();
        for (const auto& q : ob.parts) {
            Json corners = Json::array();
            for (const Vec2& c : q) corners.push_back(point_json(c));
            parts.push_back(std::move(corners));
        }
        obstacles.push_back({{"kind", sim::world::obstacle_kind_name(ob.kind)},
                             {"name", ob.name},
                             {"centre", point_json(ob.centre)},
                             {"radius", mm(ob.radius)},
                             {"parts", std::move(parts)}});
    }
    Json o;
    o["name"] = w.name;
    o["width"] = mm(w.width);
    o["height"] = mm(w.height);
    o["floor"] = sim::world::shade_name(w.floor);
    o["bands"] = std::move(bands);
    o["obstacles"] = std::move(obstacles);
    // Angles leave here in degrees, the heading as well as the ultrasonic half-angle below.
    o["start"] = {{"x", number(w.start.x, "%.1f")},
                  {"y", mm(w.start.y)},
                  {"heading", mm(sim::world::degrees(w.start.heading))}};
    o["body"] = {{"front", number(b.front, "%.1f")},
                 {"rear", mm(b.rear)},
                 {"width", mm(b.width)},
                 {"wheel_track", mm(b.wheel_track)},
                 {"wheel_radius", mm(b.wheel_radius)},
                 {"ultrasonic", point_json(b.ultrasonic.at)},
                 {"ultrasonic_half_angle", mm(sim::world::degrees(b.ultrasonic.half_angle))},
                 {"infrared", point_json(b.infrared.at)},
                 {"line", Json::array({point_json(b.line_left), point_json(b.line_right)})},
                 {"track", Json::array({point_json(b.track_left), point_json(b.track_right)})}};
    return dump(o);
}

// The floor of 4 lets thin() shrink the list: at a limit of 1, two points would thin to the same
// two and the spacing would double for nothing.
PathTrail::PathTrail(std::size_t limit, double spacing) : limit_(limit < 4 ? 4 : limit), spacing_(spacing) {}

void PathTrail::take(const std::vector<sim::world::PathPoint>& path, int coarsened) {
    // The indices behind seen_ belong to the path before its thinning, so the trail starts over
    // from index 0. spacing_ stays at the width it has reached.
    if (coarsened != coarsened_) {
        coarsened_ = coarsened;
        seen_ = 0;
        points_.clear();
        ++epoch_;
    }
    for (; seen_ < path.size(); ++seen_) {
        const Vec2 p = path[seen_].pose.position();
        if (!points_.empty()) {
            const Vec2 d = p - points_.back();
            // Measured from the last point kept, not the last one looked at, so small steps add
            // up. With spacing 10 and a straight path of 2 mm steps, 8 mm gives 64 < 100 and is
            // skipped, 10 mm gives 100 and is kept.
            if (d.dot(d) < spacing_ * spacing_) continue;
        }
        points_.push_back(p);
        if (points_.size() > limit_) thin();
    }
}

void PathTrail::thin() {
    // Every other point, keeping the first and the newest.
    std::vector<Vec2> kept;
    kept.reserve(points_.size() / 2 + 2);
    // Stops short of the last point, which is added below, so it never goes in twice: five points
    // keep 0, 2 and 4, six keep 0, 2, 4 and 5.
    for (std::size_t i = 0; i + 1 < points_.size(); i += 2) kept.push_back(points_[i]);
    kept.push_back(points_.back());
    points_.swap(kept);
    spacing_ *= 2;
    ++epoch_;
}

}  // namespace carsim::web
