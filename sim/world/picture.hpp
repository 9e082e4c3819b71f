#pragma once
// A picture of a run: the floor with its lines, tracks and obstacles, the car's path with
// a dot every second of car time (labelled every five), where the mode changed and where
// the car hit something, and the car's outline where it ended. SVG or PNG by the file's
// name; drawn with cairo.
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "world/body.hpp"
#include "world/vehicle.hpp"
#include "world/world.hpp"

namespace sim::world {

struct RunPicture {
    const World* world = nullptr;
    const Body* body = nullptr;
    const std::vector<PathPoint>* path = nullptr;
    const std::vector<Mark>* marks = nullptr;
    std::string title;
    // Where the car is at the end (Vehicle::pose()): the path is drawn on to it and the
    // outline stands there. Unset: the path's newest point, which lags the car by up to the
    // path's spacing.
    std::optional<Pose> end{};
};

// Throws std::runtime_error when the name ends in neither .svg nor .png or the file cannot
// be written.
void draw_run(const std::string& file, const RunPicture& run);

}  // namespace sim::world
