#pragma once
// The state file's container: a fixed header that says what the state belongs to (the
// image's SHA-256, the board, the simulator's state-format version), the payload the
// machine writes, and a SHA-256 of everything before it that finds any damage. Integers are
// little-endian with fixed sizes; docs/carsim.md gives the layout byte by byte.
//
// Files are written whole or not at all (sim::AtomicFile: a temporary created exclusively
// beside the target, synced, renamed over it), and read back only when every check passes; a
// failed check throws StateError with a message that names the difference.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/state_io.hpp"
#include "world/world.hpp"

namespace sim::car {

using StateError = sim::StateError;

using Sha256 = std::array<std::uint8_t, 32>;
Sha256 sha256(const std::uint8_t* data, std::size_t n);
// The file's SHA-256; throws StateError when it cannot be read.
Sha256 sha256_file(const std::string& path);
std::string hex(const Sha256& h);

// The version of the file's layout; a file of another version is refused.
constexpr std::uint32_t kStateFormatVersion = 3;

// The SHA-256 of a world as the simulator holds it (name, floor, bands, obstacles, start):
// what a state of a car in that world belongs to. Comments and layout of the world file do
// not count; every number that can move the car does.
Sha256 world_hash(const world::World& w);

struct StateHeader {
    Sha256 image_hash{};
    std::string board;         // the board options in words ("car; DHT11 fitted; link 9600 baud")
    std::string simulator;     // the simulator that wrote it
    std::string creator;       // the program that wrote it ("carsim --save-at 45", "harness")
    std::uint64_t saved_unix = 0;  // host time of writing, seconds since 1970
    std::uint64_t car_time_ps = 0;
    // The world the car drives in: its name and world_hash(); "" and all zero for none.
    std::string world;
    Sha256 world_hash{};
};

// What a state must belong to, to be taken up: the image (its path for messages), the board
// in words, the simulator, the world.
struct StateOwner {
    std::string image;
    Sha256 image_hash{};
    std::string board;
    std::string simulator;
    std::string world;
    Sha256 world_hash{};
};
// Throws StateError naming the first difference between what `h` belongs to and `owner`.
void check_fits(const StateHeader& h, const StateOwner& owner, const std::string& name);

struct StateFile {
    StateHeader header;
    std::vector<std::uint8_t> payload;
};

// The whole file as bytes, and back; `name` names it in messages.
std::vector<std::uint8_t> encode_state(const StateFile& f);
StateFile decode_state(const std::uint8_t* data, std::size_t n, const std::string& name);

// Writes atomically; returns "" or the error.
std::string write_state_file(const std::string& path, const StateFile& f);
// Reads and checks the container (not yet what it belongs to); throws StateError.
StateFile read_state_file(const std::string& path);

// What a file's first bytes say without the checksum's word: its format version and, for a
// file of this version, the simulator that wrote it. Enough to tell files this simulator can
// never take from those it may (the boot cache's pruning). Throws StateError for a file that
// cannot be read or is not a state file.
struct StateLabel {
    std::uint32_t version = 0;
    std::string simulator;  // "" for another version
};
StateLabel peek_state_label(const std::string& path);

// Plain little-endian encoding of the payload's values.
class StateWriter {
public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) { put(v, 2); }
    void u32(std::uint32_t v) { put(v, 4); }
    void u64(std::uint64_t v) { put(v, 8); }
    void f64(double v);
    void bytes(const void* p, std::size_t n);
    void str(const std::string& s);
    std::vector<std::uint8_t>& data() { return out_; }

private:
    void put(std::uint64_t v, int n) {
        for (int i = 0; i < n; ++i) out_.push_back(std::uint8_t(v >> (8 * i)));
    }
    std::vector<std::uint8_t> out_;
};

// Reads what StateWriter wrote; every read past the end, and every length or count larger
// than what is left, throws StateError naming `what` was being read.
class StateReader {
public:
    StateReader(const std::uint8_t* p, std::size_t n, std::string name) : p_(p), n_(n), name_(std::move(name)) {}
    std::uint8_t u8(const char* what) { return std::uint8_t(get(1, what)); }
    std::uint16_t u16(const char* what) { return std::uint16_t(get(2, what)); }
    std::uint32_t u32(const char* what) { return std::uint32_t(get(4, what)); }
    std::uint64_t u64(const char* what) { return get(8, what); }
    double f64(const char* what);
    void bytes(void* dst, std::size_t n, const char* what);
    std::string str(const char* what, std::size_t max = 1 << 20);
    // A count of items of at least `item_size` bytes each, checked against what is left.
    std::size_t count(const char* what, std::size_t item_size = 1);
    std::size_t left() const { return n_ - at_; }
    std::size_t offset() const { return at_; }
    [[noreturn]] void fail(const std::string& what) const;

private:
    std::uint64_t get(int n, const char* what);
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t at_ = 0;
    std::string name_;
};

}  // namespace sim::car
