#pragma once
// State files of the bare chip: the same container and refusals as the car's (car/state_file.hpp),
// with the board "bare chip" and the machine's state as the payload, and the run to the point
// where such a state is saved.
#include <cstdint>
#include <optional>
#include <string>

#include "chip/chip.hpp"

namespace carsim::bare {

// The board a bare state names: a state of the car or the modules board is refused here, and
// a bare state there.
inline constexpr const char* kBoard = "bare chip; nothing on the pins";

// Writes the chip running `program` to `path`; "" or the error.
std::string save(sim::Chip& chip, const std::string& program, const std::string& path, const std::string& creator);
// Takes the state in `path` into `chip`, which has just loaded `program`; throws sim::StateError
// naming what does not fit (another image, board, simulator build, format; damage).
void load(sim::Chip& chip, const std::string& program, const std::string& path);

// Where to save: at a cycle, at a simulated time, or on the first arrival at an address.
struct SavePoint {
    std::optional<std::uint64_t> cycle;
    std::optional<sim::Time> time;
    std::optional<std::uint32_t> address;
    std::string symbol;  // the address's name, for messages
};

// Runs `m` to `p`, or until the run ends otherwise or reaches `limit`. True when the point
// was reached (the machine stands there, before the instruction at an address runs); false
// with the stop that ended the run in `stop`.
bool run_to(sim::Machine& m, const SavePoint& p, sim::Cycles limit, sim::Stop& stop);

}  // namespace carsim::bare
