/*
 * Saves a simulator state to a checksummed file and reads it back. encode_state() lays the header
 * and payload out through StateWriter and ends with a SHA-256 of everything before it;
 * decode_state() checks mark, version and digest in that order before it reads the fields in the
 * same sequence. check_fits() then compares the header with the running simulator, so a state is
 * refused when image, board, build or world differ. Reading problems are thrown as StateError, and
 * the writer and reader must change together, along with the format version.
 */
#include "car/state_file.hpp"

#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nettle/sha2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim::car {

namespace {

// Eight characters without a closing zero, so it is compared by size and never as a C string.
constexpr char kMagic[8] = {'C', 'A', 'R', 'S', 'I', 'M', 'S', 'T'};
// Also sets how much of a file peek_state_label() has to read.
constexpr std::size_t kMaxText = 4096;  // board, simulator and creator strings

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Sha256 sha256(const std::uint8_t* data, std::size_t n) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, n, data);
    Sha256 h;
    sha256_digest(&ctx, h.size(), h.data());
    return h;
}

namespace {

// Reads the regular file `path` in pieces given to `take`, until its end or until `take`
// returns false; `what` names it in messages ("the state file x.state"). Throws StateError.
template <class Take>
void read_file(const std::string& path, const std::string& what, Take&& take) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw StateError("cannot read " + what + ": " + errno_text());
    struct stat st {};
    // Directories and devices are refused before the first read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        throw StateError(what + " is not a regular file");
    }
    std::uint8_t buf[65536];
    for (;;) {
        const ssize_t r = ::read(fd, buf, sizeof buf);
        // A signal interrupted the read before any data came; try again.
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // Taken before close(), which may overwrite errno.
            const std::string e = errno_text();
            ::close(fd);
            throw StateError("cannot read " + what + ": " + e);
        }
        // At the end of the file `take` is not called, so it never sees an empty piece.
        if (r == 0 || !take(buf, std::size_t(r))) break;
    }
    ::close(fd);
}

}  // namespace

Sha256 sha256_file(const std::string& path) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    // Hashes piece by piece, so a large file is never held in memory whole.
    read_file(path, path, [&](const std::uint8_t* b, std::size_t n) {
        sha256_update(&ctx, n, b);
        return true;
    });
    Sha256 h;
    sha256_digest(&ctx, h.size(), h.data());
    return h;
}

std::string hex(const Sha256& h) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // High half first: 0x3F becomes "3f".
    for (std::uint8_t b : h) s += d[b >> 4], s += d[b & 15];
    return s;
}

// ---- values ----

void StateWriter::f64(double v) {
    // Copies the bit pattern, so the value comes back exactly, including negative zero and NaN.
    std::uint64_t u;
    std::memcpy(&u, &v, 8);
    u64(u);
}
// Writes no length; the reader must know n from the format or from a count written before.
void StateWriter::bytes(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
}
// The length counts bytes, not characters: "car" takes 4 + 3 = 7 bytes.
void StateWriter::str(const std::string& s) {
    u32(std::uint32_t(s.size()));
    bytes(s.data(), s.size());
}

void StateReader::fail(const std::string& what) const {
    throw StateError(name_ + " is damaged or not a state file: " + what + " (at byte " + std::to_string(at_) + ")");
}
// Takes n bytes, at most 8, lowest first: 01 02 00 00 reads as 513. The check comes before the
// loop, so a short file throws and at_ stays where it was.
std::uint64_t StateReader::get(int n, const char* what) {
    if (left() < std::size_t(n)) throw StateError(name_ + " is truncated: it ends in " + what);
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint64_t(p_[at_ + std::size_t(i)]) << (8 * i);
    at_ += std::size_t(n);
    return v;
}
double StateReader::f64(const char* what) {
    const std::uint64_t u = u64(what);
    double v;
    std::memcpy(&v, &u, 8);
    return v;
}
void StateReader::bytes(void* dst, std::size_t n, const char* what) {
    if (left() < n) throw StateError(name_ + " is truncated: it ends in " + what);
    // An empty destination may have a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (n) std::memcpy(dst, p_ + at_, n);
    at_ += n;
}
std::string StateReader::str(const char* what, std::size_t max) {
    const std::size_t n = u32(what);
    // Tested before the bytes left, so an absurd length is reported as damage and not as
    // truncation.
    if (n > max) fail(std::string(what) + " of " + std::to_string(n) + " bytes");
    if (left() < n) throw StateError(name_ + " is truncated: it ends in " + what);
    std::string s(reinterpret_cast<const char*>(p_ + at_), n);
    at_ += n;
    return s;
}
std::size_t StateReader::count(const char* what, std::size_t item_size) {
    const std::uint64_t n = u64(what);
    if (item_size == 0) item_size = 1;
    // Divides instead of multiplying, because n * item_size could overflow: with 100 bytes left
    // and items of 8, at most 12 pass. A caller can then size a container by the result without a
    // damaged count asking for huge memory.
    if (n > left() / item_size) fail(std::string(what) + ": " + std::to_string(n) + " items, more than the file holds");
    return std::size_t(n);
}

// ---- the container ----
//
//  0  8  "CARSIMST"
//  8  4  format version
// 12 32  SHA-256 of the image
// 44  8  car time, ps          52  8  saved, seconds since 1970
// 60  .  board, simulator, creator, world: each a 4-byte length and UTF-8 text
//  . 32  SHA-256 of the world (all zero: none)
//  .  8  payload length, then the payload
//  . 32  SHA-256 of all the bytes before it

std::vector<std::uint8_t> encode_state(const StateFile& f) {
    // The order of these calls is the file format; decode_state() repeats it field by field.
    StateWriter w;
    w.bytes(kMagic, sizeof kMagic);
    w.u32(kStateFormatVersion);
    w.bytes(f.header.image_hash.data(), f.header.image_hash.size());
    w.u64(f.header.car_time_ps);
    w.u64(f.header.saved_unix);
    w.str(f.header.board);
    w.str(f.header.simulator);
    w.str(f.header.creator);
    w.str(f.header.world);
    w.bytes(f.header.world_hash.data(), f.header.world_hash.size());
    w.u64(f.payload.size());
    w.bytes(f.payload.data(), f.payload.size());
    // Computed before the digest itself is appended, so it covers header and payload but not its
    // own bytes.
    const Sha256 d = sha256(w.data().data(), w.data().size());
    w.bytes(d.data(), d.size());
    return std::move(w.data());
}

StateFile decode_state(const std::uint8_t* data, std::size_t n, const std::string& name) {
    StateReader r(data, n, name);
    char magic[8];
    if (n < sizeof magic) throw StateError(name + " is not a state file (too short)");
    r.bytes(magic, sizeof magic, "its mark");
    if (std::memcmp(magic, kMagic, sizeof magic) != 0) throw StateError(name + " is not a carsim state file");
    const std::uint32_t version = r.u32("the format version");
    // Comes before the length and digest checks, since another version may be laid out differently
    // and would otherwise be reported as damaged.
    if (version != kStateFormatVersion)
        throw StateError(name + " has state format version " + std::to_string(version) + "; this simulator reads version " +
                         std::to_string(kStateFormatVersion));
    // The shortest file: every text and the payload empty.
    if (n < 8 + 4 + 32 + 16 + 16 + 32 + 8 + 32) throw StateError(name + " is truncated: it ends in its header");
    // The digest decides before anything else is believed.
    const std::size_t body = n - 32;
    if (sha256(data, body) != [&] {
            Sha256 d;
            std::memcpy(d.data(), data + body, 32);
            return d;
        }())
        throw StateError(name + " is damaged or truncated: its contents do not match their checksum");
    // A second reader starts again at byte 0 but ends before the digest, so no field can run into
    // it and the positions in messages are still offsets in the file.
    StateReader b(data, body, name);
    b.bytes(magic, sizeof magic, "its mark");
    b.u32("the format version");
    StateFile f;
    b.bytes(f.header.image_hash.data(), f.header.image_hash.size(), "the image hash");
    f.header.car_time_ps = b.u64("the car time");
    f.header.saved_unix = b.u64("the time saved");
    f.header.board = b.str("the board", kMaxText);
    f.header.simulator = b.str("the simulator version", kMaxText);
    f.header.creator = b.str("the creator", kMaxText);
    f.header.world = b.str("the world's name", kMaxText);
    b.bytes(f.header.world_hash.data(), f.header.world_hash.size(), "the world hash");
    // count() has limited the length to the bytes left, which bounds the resize below.
    const std::size_t len = b.count("the payload length");
    f.payload.resize(len);
    b.bytes(f.payload.data(), len, "the payload");
    // The payload must end exactly where the digest begins; a matching checksum alone does not
    // show that the lengths inside agree.
    if (b.left() != 0) b.fail(std::to_string(b.left()) + " bytes after the payload");
    return f;
}

std::string write_state_file(const std::string& path, const StateFile& f) {
    // Encoded in full before the target is touched. A failure to open it is returned as text, not
    // thrown as on the reading side.
    const std::vector<std::uint8_t> bytes = encode_state(f);
    const AtomicFile file(path);
    if (!file.error().empty()) return "cannot write the state file " + path + ": " + file.error();
    return file.save(bytes.data(), bytes.size());
}

StateFile read_state_file(const std::string& path) {
    std::vector<std::uint8_t> data;
    read_file(path, "the state file " + path,
              [&](const std::uint8_t* b, std::size_t n) {
                  // Collects the whole file, because the digest at its end covers everything
                  // before it.
                  data.insert(data.end(), b, b + n);
                  return true;
              });
    return decode_state(data.data(), data.size(), path);
}

// Reads just enough to tell which format and simulator build wrote the file. The digest is not
// checked, so a label says nothing about whether the rest is intact.
StateLabel peek_state_label(const std::string& path) {
    // The header up to the simulator: the mark, version, hash, two times and two texts.
    constexpr std::size_t kEnough = 60 + 2 * (4 + kMaxText);
    std::vector<std::uint8_t> head;
    read_file(path, path, [&](const std::uint8_t* b, std::size_t n) {
        // Cuts the last piece so that head stops at exactly kEnough, 60 + 2 * 4100 = 8260 bytes; a
        // shorter file simply ends earlier.
        head.insert(head.end(), b, b + std::min(n, kEnough - head.size()));
        return head.size() < kEnough;
    });
    StateReader r(head.data(), head.size(), path);
    char magic[8];
    r.bytes(magic, sizeof magic, "its mark");
    if (std::memcmp(magic, kMagic, sizeof magic) != 0) throw StateError(path + " is not a carsim state file");
    StateLabel l;
    l.version = r.u32("the format version");
    // Beyond the version the layout is known only for this format, so simulator keeps its default
    // for any other.
    if (l.version != kStateFormatVersion) return l;
    // These fields are read only to move past them; the texts vary in length, so the simulator has
    // no fixed offset.
    Sha256 skip;
    r.bytes(skip.data(), skip.size(), "the image hash");
    r.u64("the car time");
    r.u64("the time saved");
    r.str("the board", kMaxText);
    l.simulator = r.str("the simulator version", kMaxText);
    return l;
}

// ---- what a state belongs to ----

Sha256 world_hash(const world::World& w) {
    // Hashes the world's contents rather than its file, so only values matter. Changing the order
    // or the set of fields changes the hashes, and states saved in a world before would no longer
    // fit.
    StateWriter o;
    auto point = [&](const world::Vec2& p) {
        o.f64(p.x);
        o.f64(p.y);
    };
    auto points = [&](const std::vector<world::Vec2>& v) {
        // The count goes in first, so moving a point from the end of one list to the start of the
        // next gives a different hash.
        o.u64(v.size());
        for (const world::Vec2& p : v) point(p);
    };
    o.str(w.name);
    o.f64(w.width);
    o.f64(w.height);
    o.u8(std::uint8_t(w.floor));
    o.u64(w.bands.size());
    for (const world::Band& b : w.bands) {
        o.u8(std::uint8_t(b.kind));
        o.str(b.name);
        points(b.points);
        o.u8(b.closed);
        o.f64(b.width);
        o.u8(std::uint8_t(b.shade));
    }
    o.u64(w.obstacles.size());
    for (const world::Obstacle& b : w.obstacles) {
        o.u8(std::uint8_t(b.kind));
        o.str(b.name);
        point(b.centre);
        // Written for each obstacle whatever its kind, so the layout does not depend on it.
        for (double v : {b.width, b.height, b.angle, b.radius, b.thickness}) o.f64(v);
        points(b.points);
    }
    o.f64(w.start.x);
    o.f64(w.start.y);
    o.f64(w.start.heading);
    return sha256(o.data().data(), o.data().size());
}

// Returns quietly when the state fits and throws on the first difference, in the order image,
// board, simulator, world. Only the first 16 hex digits, 8 bytes, of a hash go into the messages,
// but the comparison uses all 32 bytes.
void check_fits(const StateHeader& h, const StateOwner& me, const std::string& name) {
    if (h.image_hash != me.image_hash)
        throw StateError(name + " is the state of another image (SHA-256 " + hex(h.image_hash).substr(0, 16) + "...; " +
                         me.image + " has " + hex(me.image_hash).substr(0, 16) + "...)");
    if (h.board != me.board)
        throw StateError(name + " is the state of another board (" + h.board + "; this one: " + me.board + ")");
    if (h.simulator != me.simulator)
        throw StateError(name + " was written by another simulator build (" + h.simulator + "; this is " +
                         me.simulator + ")");
    // Also covers a state and a car that are both in no world.
    if (h.world_hash == me.world_hash) return;
    const Sha256 none{};
    auto in = [](const std::string& world, const Sha256& hash) {
        return "world '" + world + "' (SHA-256 " + hex(hash).substr(0, 16) + "...)";
    };
    if (me.world_hash == none)
        throw StateError(name + " is the state of a car in " + in(h.world, h.world_hash) +
                         "; this car is in no world (give the same world)");
    if (h.world_hash == none)
        throw StateError(name + " is the state of a car in no world; this car is in " + in(me.world, me.world_hash));
    // Both are in a world here, and the hash decides: an edited world under an unchanged name is
    // still refused, with a hint.
    throw StateError(name + " is the state of a car in another world: " + in(h.world, h.world_hash) + "; this car is in " +
                     in(me.world, me.world_hash) +
                     (h.world == me.world ? " (the same name: the world file has changed since the save)" : ""));
}

}  // namespace sim::car
