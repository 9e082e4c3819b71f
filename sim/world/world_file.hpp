#pragma once
// World files: YAML, as docs/world.md describes them.
#include <stdexcept>
#include <string>

#include "world/world.hpp"

namespace sim::world {

// A world file that cannot be read or does not describe a world; the message names the
// file and, where it can, the line.
class WorldError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

World parse_world(const std::string& text, const std::string& origin = "world");
World load_world(const std::string& path);

// A world by file name, or by the name of a shipped world ("oval") looked up in `dirs`
// (NAME.yaml). Throws WorldError naming the shipped worlds when there is no such world.
std::string find_world(const std::string& name, const std::vector<std::string>& dirs);
// The shipped worlds' names found in `dirs`.
std::vector<std::string> shipped_worlds(const std::vector<std::string>& dirs);

}  // namespace sim::world
