#include "world_view.hpp"

#include <cmath>
#include <cstdio>

namespace carsim::web {

using sim::world::Vec2;

void json_string(std::string& o, const std::string& s) {
    o += '"';
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            o += '\\';
            o += char(c);
        } else if (c < 0x20) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            o += b;
        } else {
            o += char(c);
        }
    }
    o += '"';
}

void json_number(std::string& o, double v, const char* fmt) {
    if (!std::isfinite(v)) {  // JSON has no infinity
        o += "null";
        return;
    }
    char b[32];
    std::snprintf(b, sizeof b, fmt, v);
    o += b;
}

namespace {

void point(std::string& o, Vec2 p) {
    o += '[';
    json_number(o, p.x, "%.1f");
    o += ',';
    json_number(o, p.y, "%.1f");
    o += ']';
}

void field(std::string& o, const char* name, double v) {
    o += ",\"";
    o += name;
    o += "\":";
    json_number(o, v, "%.3f");
}

}  // namespace

void json_points(std::string& o, const std::vector<Vec2>& pts, std::size_t from) {
    o += '[';
    for (std::size_t i = from; i < pts.size(); ++i) {
        if (i > from) o += ',';
        point(o, pts[i]);
    }
    o += ']';
}

std::string world_json(const sim::world::World& w, const sim::world::Body& b) {
    std::string o = "{\"name\":";
    json_string(o, w.name);
    field(o, "width", w.width);
    field(o, "height", w.height);
    o += ",\"floor\":\"";
    o += sim::world::shade_name(w.floor);
    o += "\",\"bands\":[";
    for (std::size_t i = 0; i < w.bands.size(); ++i) {
        const auto& band = w.bands[i];
        if (i) o += ',';
        o += "{\"kind\":\"";
        o += band.kind == sim::world::Band::Kind::Line ? "line" : "track";
        o += "\",\"name\":";
        json_string(o, band.name);
        o += ",\"shade\":\"";
        o += sim::world::shade_name(band.shade);
        o += "\"";
        field(o, "width", band.width);
        o += ",\"closed\":";
        o += band.closed ? "true" : "false";
        o += ",\"points\":";
        json_points(o, band.points);
        o += '}';
    }
    o += "],\"obstacles\":[";
    for (std::size_t i = 0; i < w.obstacles.size(); ++i) {
        const auto& ob = w.obstacles[i];
        if (i) o += ',';
        o += "{\"kind\":\"";
        o += sim::world::obstacle_kind_name(ob.kind);
        o += "\",\"name\":";
        json_string(o, ob.name);
        o += ",\"centre\":";
        point(o, ob.centre);
        field(o, "radius", ob.radius);
        // Boxes and walls as the solid quadrilaterals that collide, so that the page draws
        // exactly what the car meets.
        o += ",\"parts\":[";
        for (std::size_t k = 0; k < ob.parts.size(); ++k) {
            if (k) o += ',';
            o += '[';
            for (std::size_t c = 0; c < 4; ++c) {
                if (c) o += ',';
                point(o, ob.parts[k][c]);
            }
            o += ']';
        }
        o += "]}";
    }
    o += "],\"start\":{\"x\":";
    json_number(o, w.start.x, "%.1f");
    field(o, "y", w.start.y);
    field(o, "heading", sim::world::degrees(w.start.heading));
    o += "},\"body\":{\"front\":";
    json_number(o, b.front, "%.1f");
    field(o, "rear", b.rear);
    field(o, "width", b.width);
    field(o, "wheel_track", b.wheel_track);
    field(o, "wheel_radius", b.wheel_radius);
    o += ",\"ultrasonic\":";
    point(o, b.ultrasonic.at);
    field(o, "ultrasonic_half_angle", sim::world::degrees(b.ultrasonic.half_angle));
    o += ",\"infrared\":";
    point(o, b.infrared.at);
    o += ",\"line\":[";
    point(o, b.line_left);
    o += ',';
    point(o, b.line_right);
    o += "],\"track\":[";
    point(o, b.track_left);
    o += ',';
    point(o, b.track_right);
    o += "]}}";
    return o;
}

PathTrail::PathTrail(std::size_t limit, double spacing) : limit_(limit < 4 ? 4 : limit), spacing_(spacing) {}

void PathTrail::take(const std::vector<sim::world::PathPoint>& path, int coarsened) {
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
    for (std::size_t i = 0; i + 1 < points_.size(); i += 2) kept.push_back(points_[i]);
    kept.push_back(points_.back());
    points_.swap(kept);
    spacing_ *= 2;
    ++epoch_;
}

}  // namespace carsim::web
