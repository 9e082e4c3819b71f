// Files replaced whole: nothing planted beside the file is followed, the file keeps its mode
// and owner, a link keeps pointing at the file that gets the saves, and what a killed save
// left behind is cleared (only that).
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "base/atomic_file.hpp"

namespace {

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        char t[] = "/tmp/atomic-file-XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }

    std::string at(const std::string& name) const { return dir + "/" + name; }
    static std::string read(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
    std::set<std::string> names() const {
        std::set<std::string> n;
        DIR* d = opendir(dir.c_str());
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') n.insert(e->d_name);
        closedir(d);
        return n;
    }
    static std::string save(const sim::AtomicFile& f, const std::string& s) {
        return f.save(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }

    std::string dir;
};

// A link planted where an earlier version put its temporary file (FILE.tmp<pid>, a name
// anyone could guess) is not followed: its target is untouched and the file stays regular.
TEST_F(AtomicFileTest, PlantedLinksAreNeverFollowed) {
    const std::string file = at("eeprom.bin"), victim = at("victim");
    write(file, "old");
    write(victim, "precious");
    ASSERT_EQ(symlink(victim.c_str(), (file + ".tmp" + std::to_string(getpid())).c_str()), 0);
    sim::AtomicFile f(file);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(save(f, "new" + std::to_string(i)), "");
    EXPECT_EQ(read(victim), "precious");
    EXPECT_EQ(read(file), "new19");
    struct stat st {};
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // No temporary file of its own is left.
    EXPECT_EQ(names(), (std::set<std::string>{"eeprom.bin", "eeprom.bin.tmp" + std::to_string(getpid()), "victim"}));
}

TEST_F(AtomicFileTest, KeepsModeAndOwner) {
    const std::string file = at("private.bin");
    write(file, "x");
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    const bool root = geteuid() == 0;
    if (root) {
        ASSERT_EQ(chown(file.c_str(), 1234, 4321), 0);
    }
    sim::AtomicFile f(file);
    ASSERT_EQ(save(f, "y"), "");
    struct stat st {};
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 4321u);
    }
    // A new file gets what the umask allows, as any file made by the user.
    const mode_t old_mask = umask(027);
    sim::AtomicFile g(at("new.bin"));
    umask(old_mask);
    ASSERT_EQ(save(g, "z"), "");
    ASSERT_EQ(stat(at("new.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// The saves go to the link's target, resolved when the file is opened; the link stays.
TEST_F(AtomicFileTest, LinksKeepPointingAtTheFileThatGetsTheSaves) {
    ASSERT_EQ(mkdir(at("real").c_str(), 0755), 0);
    write(at("real/data.bin"), "old");
    ASSERT_EQ(symlink("real/data.bin", at("relative").c_str()), 0);  // relative to the link's folder
    ASSERT_EQ(symlink(at("relative").c_str(), at("chain").c_str()), 0);
    ASSERT_EQ(symlink("real/missing.bin", at("dangling").c_str()), 0);
    struct Case {
        const char* link;
        const char* target;
    } cases[] = {{"relative", "real/data.bin"}, {"chain", "real/data.bin"}, {"dangling", "real/missing.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        sim::AtomicFile f(at(c.link));
        EXPECT_EQ(f.target(), at(c.target));
        ASSERT_EQ(save(f, std::string("via ") + c.link), "");
        struct stat st {};
        ASSERT_EQ(lstat(at(c.link).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(read(at(c.target)), std::string("via ") + c.link);
    }
    // A loop is an error, not a hang.
    ASSERT_EQ(symlink("loop_b", at("loop_a").c_str()), 0);
    ASSERT_EQ(symlink("loop_a", at("loop_b").c_str()), 0);
    sim::AtomicFile loop(at("loop_a"));
    EXPECT_NE(loop.error(), "");
    EXPECT_NE(save(loop, "x"), "");
}

TEST_F(AtomicFileTest, RemovesOnlyItsOwnStaleTemporaries) {
    const std::string file = at("eeprom.bin");
    write(file, "data");
    for (const char* n : {"eeprom.bin.tmp.Ab3dE9", "eeprom.bin.tmp4242", "eeprom.bin.tmp.short", "eeprom.bin.tmp.Ab3dE9x",
                          "eeprom.bin.tmp", "eeprom.bin.tmpx1", "eeprom.bin.bak", "other.bin.tmp.Ab3dE9", "eeprom.bin.tmp.a-b_cd"})
        write(at(n), "x");
    sim::AtomicFile f(file);
    auto removed = f.remove_stale_temporaries();
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{at("eeprom.bin.tmp.Ab3dE9"), at("eeprom.bin.tmp4242")}));
    EXPECT_EQ(names(), (std::set<std::string>{"eeprom.bin", "eeprom.bin.tmp.short", "eeprom.bin.tmp.Ab3dE9x",
                                              "eeprom.bin.tmp", "eeprom.bin.tmpx1", "eeprom.bin.bak",
                                              "other.bin.tmp.Ab3dE9", "eeprom.bin.tmp.a-b_cd"}));
    EXPECT_EQ(read(file), "data");
}

TEST_F(AtomicFileTest, AFailedSaveLeavesTheFileAsItWas) {
    const std::string file = at("ro/eeprom.bin");
    ASSERT_EQ(mkdir(at("ro").c_str(), 0755), 0);
    write(file, "kept");
    sim::AtomicFile f(file);
    // A folder that cannot take a new file (even root cannot write into a file as a folder).
    sim::AtomicFile bad(at("ro/eeprom.bin/inner"));
    const std::string e = save(bad, "x");
    EXPECT_NE(e.find("Not a directory"), std::string::npos) << e;
    EXPECT_EQ(read(file), "kept");
}

}  // namespace
