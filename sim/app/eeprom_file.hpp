#pragma once
// The settings EEPROM kept in a file across runs: loaded into the part at the start, written
// back whole after every completed write cycle.
#include <cstdint>
#include <memory>
#include <string>

namespace sim {
class AtomicFile;
namespace board {
class Eeprom24;
}
}  // namespace sim

namespace carsim {

class EepromFile {
public:
    EepromFile();
    ~EepromFile();
    // Loads the file into the part, or creates it erased when it does not exist.
    // Returns "" or the error.
    std::string open(const std::string& path, sim::board::Eeprom24& part);
    bool active() const { return !path_.empty(); }
    // Writes the contents when a write cycle completed since the last save.
    std::string sync(sim::board::Eeprom24& part);

private:
    // Through a new temporary file and a rename: the file is always whole (see AtomicFile).
    std::string save(const sim::board::Eeprom24& part);

    std::string path_;
    std::unique_ptr<sim::AtomicFile> file_;
    std::uint64_t generation_ = 0;
};

}  // namespace carsim
