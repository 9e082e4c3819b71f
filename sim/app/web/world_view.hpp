#pragma once
// The world as the page draws it: the floor, its paint, its obstacles and the car's body,
// which never change and go to the page once, and the car's path, thinned to what a page
// can draw however long the run.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "json.hpp"
#include "world/body.hpp"
#include "world/vehicle.hpp"
#include "world/world.hpp"

namespace carsim::web {

// {"name", "width", "height", "floor", "bands": [...], "obstacles": [...], "body": {...}}:
// lengths in millimetres, x east and y north as in the world file.
std::string world_json(const sim::world::World& world, const sim::world::Body& body);

// The vehicle's path (a point every 2 mm) kept a point every `spacing` mm. When it grows
// past `limit` points every other one is dropped and the spacing doubles, so that a run of
// hours stays drawable; each such thinning starts a new epoch, and a page holding an older
// epoch's points fetches them all again.
class PathTrail {
public:
    explicit PathTrail(std::size_t limit = 20000, double spacing = 10);
    // Takes the vehicle's path from where it left off; `coarsened` is the vehicle's
    // path_coarsened(): when it changes, the vehicle has thinned its path, and the trail is
    // made again from the whole of it (a new epoch).
    void take(const std::vector<sim::world::PathPoint>& path, int coarsened = 0);
    const std::vector<sim::world::Vec2>& points() const { return points_; }
    std::uint32_t epoch() const { return epoch_; }
    double spacing() const { return spacing_; }

private:
    void thin();
    std::size_t limit_;
    double spacing_;
    std::uint32_t epoch_ = 0;
    std::size_t seen_ = 0;  // points of the vehicle's path looked at
    int coarsened_ = 0;     // the vehicle's thinnings when they were
    std::vector<sim::world::Vec2> points_;
};

// A point as [x,y], and points as [[x,y],...] from index `from`, to a tenth of a millimetre.
Json point_json(sim::world::Vec2 p);
Json points_json(const std::vector<sim::world::Vec2>& pts, std::size_t from = 0);

}  // namespace carsim::web
