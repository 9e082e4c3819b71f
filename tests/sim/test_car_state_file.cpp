// The state file's container: what it refuses and why, and writes that leave a whole file
// whatever happens around them.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../support/child_process.hpp"
#include "car/state_file.hpp"

using sim::car::StateError;
using sim::car::StateFile;

namespace {

// Checks the state container at four levels: encoding and decoding in memory, writing and reading
// on disk, matching a header to the car that loads it, and peeking at the label alone. The tests
// start from the deterministic state built here, then damage its bytes, change its header or vary
// its payload size. Decoding, reading, fitting and peeking report failure by throwing StateError,
// while writing returns an error text that is empty on success. Each test builds its own data and
// folder, so they can run in any order.
StateFile sample(std::size_t payload_size = 300) {
    StateFile f;
    // The 32 bytes run 0, 7, 14 up to 217 without wrapping, so all differ and a shifted or
    // reordered hash shows up.
    for (std::size_t i = 0; i < f.header.image_hash.size(); ++i) f.header.image_hash[i] = std::uint8_t(i * 7);
    f.header.board = "car; DHT11 fitted";
    f.header.simulator = "carsim test";
    f.header.creator = "test";
    f.header.saved_unix = 1'798'675'200;
    // This is 45 seconds in picoseconds, too large for 32 bits, so a narrowed field would fail the
    // round trip.
    f.header.car_time_ps = 45'000'000'000'000ull;
    f.header.world = "oval";
    f.header.world_hash[0] = 0xAB;
    // The pattern depends only on the index, so a shorter payload is a prefix of a longer one and
    // the size alone tells two samples apart.
    for (std::size_t i = 0; i < payload_size; ++i) f.payload.push_back(std::uint8_t(i ^ 0x5A));
    return f;
}

// An empty result means the bytes were accepted. Only StateError is caught, so another exception
// type still fails the calling test.
std::string refusal(const std::vector<std::uint8_t>& bytes) {
    try {
        sim::car::decode_state(bytes.data(), bytes.size(), "s.state");
    } catch (const StateError& e) {
        return e.what();
    }
    return "";
}

// A folder that cannot be opened gives the same empty list as an empty one. The order is whatever
// readdir yields, so comparing whole lists is reliable only for a single entry.
std::vector<std::string> files_in(const std::string& dir) {
    std::vector<std::string> v;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (std::string n = e->d_name; n != "." && n != "..") v.push_back(n);
        closedir(d);
    }
    return v;
}

}  // namespace

TEST(StateFile, RoundTripKeepsEveryField) {
    const StateFile f = sample();
    const std::vector<std::uint8_t> bytes = sim::car::encode_state(f);
    const StateFile g = sim::car::decode_state(bytes.data(), bytes.size(), "s.state");
    EXPECT_EQ(g.header.image_hash, f.header.image_hash);
    EXPECT_EQ(g.header.board, f.header.board);
    EXPECT_EQ(g.header.simulator, f.header.simulator);
    EXPECT_EQ(g.header.creator, f.header.creator);
    EXPECT_EQ(g.header.saved_unix, f.header.saved_unix);
    EXPECT_EQ(g.header.car_time_ps, f.header.car_time_ps);
    EXPECT_EQ(g.header.world, f.header.world);
    EXPECT_EQ(g.header.world_hash, f.header.world_hash);
    EXPECT_EQ(g.payload, f.payload);
    // The fixed part of the layout the documentation gives.
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 8), "CARSIMST");
    EXPECT_EQ(bytes[8], sim::car::kStateFormatVersion);
    // The OR is zero only when all three bytes are, which holds for a little-endian version below
    // 256.
    EXPECT_EQ(bytes[9] | bytes[10] | bytes[11], 0);
    EXPECT_EQ(bytes[12 + 1], 7) << "the image hash follows the version";
    // Offset 44 is 8 bytes of magic, 4 of version and 32 of hash. The low 16 bits of the time are
    // 0xD000, so byte 44 must be 0x00 and byte 45 must be 0xD0.
    EXPECT_EQ(bytes[44] | bytes[45] << 8, int(45'000'000'000'000ull & 0xFFFF)) << "car time little-endian at 44";
}

TEST(StateFile, DamagedTruncatedAndForeignFilesAreRefusedWithTheReason) {
    const std::vector<std::uint8_t> good = sim::car::encode_state(sample());
    // Every truncation, and a flip of every byte, is refused, never believed.
    for (std::size_t n = 0; n < good.size(); ++n) {
        const std::vector<std::uint8_t> cut(good.begin(), good.begin() + std::ptrdiff_t(n));
        const std::string why = refusal(cut);
        ASSERT_FALSE(why.empty()) << "cut to " << n;
        // Below 12 bytes the magic and version are not both complete, so any reason will do; from
        // there on the message must speak of truncation.
        if (n >= 12) {
            EXPECT_NE(why.find("truncated"), std::string::npos) << n << ": " << why;
        }
    }
    // The first 12 bytes are left out because a changed magic or version has its own message,
    // tested below.
    for (std::size_t i = 12; i < good.size(); ++i) {
        std::vector<std::uint8_t> bad = good;
        bad[i] ^= 0x10;
        const std::string why = refusal(bad);
        ASSERT_NE(why.find("damaged"), std::string::npos) << "byte " << i << ": " << why;
    }
    std::vector<std::uint8_t> longer = good;
    longer.push_back(0);
    EXPECT_NE(refusal(longer).find("damaged or truncated"), std::string::npos);

    struct Case {
        std::size_t at;
        std::uint8_t value;
        std::string message;
    };
    const std::string version = "version 7; this simulator reads version " + std::to_string(sim::car::kStateFormatVersion);
    // Both edits leave the rest of the file intact, and the specific message must win over a
    // general report of damage. The second case needs a current version other than 7, or the edit
    // would change nothing.
    for (const Case& c : {Case{0, 'X', "not a carsim state file"}, Case{8, 7, version}}) {
        std::vector<std::uint8_t> bad = good;
        bad[c.at] = c.value;
        EXPECT_NE(refusal(bad).find(c.message), std::string::npos) << refusal(bad);
    }
    // An empty vector may hand over a null pointer with size 0, so the length has to be tested
    // before any byte is read.
    EXPECT_NE(refusal({}).find("too short"), std::string::npos);
}

TEST(StateFile, WritesAreWholeAndLeaveNothingBehind) {
    const childproc::TempDir dir("state-file-test");
    const std::string path = dir.file("car.state");
    ASSERT_EQ(sim::car::write_state_file(path, sample(1000)), "");
    EXPECT_EQ(sim::car::read_state_file(path).payload, sample(1000).payload);
    EXPECT_EQ(files_in(dir.path()), std::vector<std::string>{"car.state"}) << "no temporary left";

    // Writers racing for one name: the file is always one of theirs, whole.
    std::vector<pid_t> kids;
    // Writer k stores 1000 + 4096 * k bytes, from 1000 up to 21480, so the size read back shows
    // whether it belongs to one of the writers.
    for (int k = 0; k < 6; ++k) {
        const pid_t pid = fork();
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < 20; ++i) ok = ok && sim::car::write_state_file(path, sample(1000 + 4096 * k)).empty();
            // Leaves the child at once, so it neither runs the rest of the test nor flushes output
            // buffers copied from the parent.
            _exit(ok ? 0 : 1);
        }
        kids.push_back(pid);
    }
    for (int i = 0; i < 40; ++i) {
        // The file exists since before the forks, so a reader must find a complete one at every
        // moment; a missing or torn file would throw here.
        const std::size_t size = sim::car::read_state_file(path).payload.size();
        EXPECT_EQ((size - 1000) % 4096, 0u) << size;
    }
    for (pid_t pid : kids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // Counted before the "ro" folder is made, which would be a second entry.
    EXPECT_EQ(files_in(dir.path()).size(), 1u);

    // A folder that cannot be written: an error, and the old file as it was.
    const std::string ro = dir.file("ro");
    mkdir(ro.c_str(), 0755);
    ASSERT_EQ(sim::car::write_state_file(ro + "/x.state", sample(10)), "");
    chmod(ro.c_str(), 0555);
    // Root is not held back by permission bits, so the refusal can only be seen as another user.
    if (geteuid() != 0) {
        // The folder's mode bars new names but not writes into an existing file, so this also
        // rules out falling back to overwriting x.state in place.
        EXPECT_NE(sim::car::write_state_file(ro + "/x.state", sample(20)), "");
        EXPECT_EQ(sim::car::read_state_file(ro + "/x.state").payload.size(), 10u);
    }
    // Write permission is needed again before the entries inside can be removed.
    chmod(ro.c_str(), 0755);
    EXPECT_NE(sim::car::write_state_file(dir.file("no/such/dir/x.state"), sample()).find("no/such/dir"), std::string::npos);
    try {
        sim::car::read_state_file(dir.path());
        ADD_FAILURE() << "a folder read as a state file";
    } catch (const StateError& e) {
        EXPECT_NE(std::string(e.what()).find("not a regular file"), std::string::npos) << e.what();
    }
}

// What a state belongs to is checked field by field, and the first that differs is named; a
// world is told by every number that can move the car, not by its name alone.
TEST(StateFile, AStateFitsOnlyTheCarItBelongsTo) {
    namespace w = sim::world;
    w::World oval;
    oval.name = "oval";
    oval.obstacles.push_back({w::Obstacle::Kind::Box, "crate", {500, 500}, 100, 100, 0, 0, {}, 20, {}});
    w::World moved = oval;
    moved.obstacles[0].centre.x += 1;
    w::World renamed = oval;
    renamed.name = "room";
    w::World restarted = oval;
    restarted.start.heading = 0.5;
    // A copy has its own storage, so equal hashes show that values are hashed and not addresses.
    EXPECT_EQ(sim::car::world_hash(oval), sim::car::world_hash(w::World(oval)));
    for (const w::World* other : {&moved, &renamed, &restarted})
        EXPECT_NE(sim::car::world_hash(*other), sim::car::world_hash(oval)) << other->name;

    sim::car::StateOwner me;
    me.image = "Pemrod.elf";
    me.image_hash = sample().header.image_hash;
    me.board = "car; DHT11 fitted";
    me.simulator = "carsim test";
    me.world = "oval";
    me.world_hash = sim::car::world_hash(oval);
    sim::car::StateHeader fits = sample().header;
    // The sample carries a made-up world hash, so the real one replaces it to give a header that
    // fits.
    fits.world_hash = me.world_hash;
    // This baseline must pass, or the refusals below could come from something other than each
    // case's own change.
    EXPECT_NO_THROW(sim::car::check_fits(fits, me, "s.state"));

    struct Case {
        const char* what;
        void (*change)(sim::car::StateHeader&, sim::car::StateOwner&);
        std::string message;
    };
    // The last two cases share a hash mismatch and differ in the name: a different name means
    // another world, the same name means an edited world file.
    const Case cases[] = {
        {"image", [](auto& h, auto&) { h.image_hash[3] ^= 1; }, "the state of another image"},
        {"board", [](auto& h, auto&) { h.board = "car; DHT11 not fitted"; },
         "another board (car; DHT11 not fitted; this one: car; DHT11 fitted)"},
        {"simulator", [](auto& h, auto&) { h.simulator = "carsim old"; }, "another simulator build (carsim old"},
        {"no world here", [](auto&, auto& o) { o.world.clear(), o.world_hash = {}; },
         "a car in world 'oval' (SHA-256 "},
        {"no world there", [](auto& h, auto&) { h.world.clear(), h.world_hash = {}; },
         "a car in no world; this car is in world 'oval'"},
        {"another world", [](auto& h, auto&) { h.world = "room", h.world_hash[0] ^= 1; },
         "another world: world 'room'"},
        {"the world changed", [](auto& h, auto&) { h.world_hash[0] ^= 1; }, "the world file has changed since"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Fresh copies keep one case's change from leaking into the next.
        sim::car::StateHeader h = fits;
        sim::car::StateOwner o = me;
        c.change(h, o);
        try {
            sim::car::check_fits(h, o, "s.state");
            ADD_FAILURE() << "taken";
        } catch (const StateError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

// The label read from a file's first bytes: what pruning a cache decides by.
TEST(StateFile, TheLabelComesFromTheFirstBytes) {
    const childproc::TempDir dir("state-label-test");
    const std::string path = dir.file("a.state");
    ASSERT_EQ(sim::car::write_state_file(path, sample(200'000)), "");
    sim::car::StateLabel l = sim::car::peek_state_label(path);
    EXPECT_EQ(l.version, sim::car::kStateFormatVersion);
    EXPECT_EQ(l.simulator, "carsim test");
    // Another version: its simulator is not read (the layout may differ).
    std::vector<std::uint8_t> bytes = sim::car::encode_state(sample(10));
    // Only the version byte is patched in otherwise current bytes, so the simulator text is still
    // there and an empty answer shows it was deliberately not read.
    bytes[8] = 1;
    const std::string old = dir.file("old.state");
    {
        FILE* f = fopen(old.c_str(), "wb");
        ASSERT_TRUE(f);
        fwrite(bytes.data(), 1, bytes.size(), f);
        // Closing flushes the buffered bytes, so the peek below sees the whole file.
        fclose(f);
    }
    l = sim::car::peek_state_label(old);
    EXPECT_EQ(l.version, 1u);
    EXPECT_EQ(l.simulator, "");
    const std::string text = dir.file("text.state");
    {
        FILE* f = fopen(text.c_str(), "wb");
        // These 18 bytes are more than the magic and version take up, but do not begin with the
        // magic.
        fputs("hello, not a state", f);
        fclose(f);
    }
    EXPECT_THROW(sim::car::peek_state_label(text), StateError);
}
