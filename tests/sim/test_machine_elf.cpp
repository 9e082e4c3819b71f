// Loading ELF files that are not what they should be: a clear error, never a crash, and
// nothing half-believed (a load either succeeds or throws).
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/machine.hpp"

namespace {

// Feeds load_elf damaged or hand-built images and expects sim::ElfError with a telling message.
// One table spoils a copy of this working program, the other builds small files from bare headers;
// both write the bytes to a temporary file and load that into a new Machine. The later tests cover
// paths that cannot be read, the state kept after a refusal, and random damage. An exception of
// another type is not caught, so it fails the test.
const std::string kHello = std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/cpu/hello.elf";

// A file that cannot be opened gives an empty vector and no error, which is why the callers assert
// a minimum size before they change bytes.
std::vector<std::uint8_t> read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Returns only after the unnamed stream has closed the file, so the path can be loaded at once. An
// existing file of the same name is replaced.
std::string write_temp(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const std::string p = ::testing::TempDir() + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

// Writes in host byte order, which matches the file on a little-endian host; off + sizeof v must
// lie within f. Callers name T because it sets the width: a plain 62 at offset 18 would be an int
// and also overwrite the version field at 20.
template <class T>
void put(std::vector<std::uint8_t>& f, std::size_t off, T v) {
    std::memcpy(f.data() + off, &v, sizeof v);
}
template <class T>
T get(const std::vector<std::uint8_t>& f, std::size_t off) {
    T v;
    std::memcpy(&v, f.data() + off, sizeof v);
    return v;
}

// The spoil function edits the bytes in place and may also shrink or empty them.
struct Bad {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    const char* message;  // a piece of the error
};

class BadElf : public ::testing::TestWithParam<Bad> {};

TEST_P(BadElf, IsRefusedWithAClearMessage) {
    auto f = read_file(kHello);
    ASSERT_GT(f.size(), 1000u);
    // Comes after the size check because the spoilers index into the headers without checking the
    // length themselves.
    GetParam().spoil(f);
    const std::string p = write_temp(f, std::string("bad_") + GetParam().name + ".elf");
    sim::Machine m;
    try {
        m.load_elf(p);
        // FAIL records the failure and returns from the test; it does not throw, so the handler
        // below is not involved.
        FAIL() << "loaded";
    } catch (const sim::ElfError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// Offsets in the ELF header: e_phoff 28, e_shoff 32, e_phnum 44, e_shnum 48.
INSTANTIATE_TEST_SUITE_P(
    Files, BadElf,
    ::testing::Values(
        Bad{"Empty", [](auto& f) { f.clear(); }, "is not an ELF file"},
        Bad{"Truncated", [](auto& f) { f.resize(60); }, "truncated or malformed"},
        Bad{"SixtyFourBit", [](auto& f) { f[4] = 2; }, "not a 32-bit ELF"},
        Bad{"BigEndian", [](auto& f) { f[5] = 2; }, "not a little-endian ELF"},
        Bad{"NotArm", [](auto& f) { put<std::uint16_t>(f, 18, 62); }, "not an ARM ELF"},
        Bad{"ProgramHeadersPastTheEnd", [](auto& f) { put<std::uint32_t>(f, 28, 0x7FFFFFF0); }, "truncated or malformed"},
        Bad{"SegmentPastTheEnd",
            [](auto& f) { put<std::uint32_t>(f, get<std::uint32_t>(f, 28) + 4, 0x7FFFFFF0); }, "segment outside the file"},
        Bad{"MoreFileBytesThanMemory",
            [](auto& f) {
                // Follows e_phoff to the first program header, where p_filesz is at +16 and
                // p_memsz at +20. Half the file size is too little memory whenever the segment has
                // file bytes: 0x200 bytes would get 0x100.
                const std::size_t ph = get<std::uint32_t>(f, 28);
                put<std::uint32_t>(f, ph + 20, get<std::uint32_t>(f, ph + 16) / 2);  // p_memsz
            },
            "more file bytes than memory"},
        Bad{"SegmentOutsideMemory",
            [](auto& f) { put<std::uint32_t>(f, get<std::uint32_t>(f, 28) + 12, 0x60000000); }, "outside flash and SRAM"},
        Bad{"NothingToLoad", [](auto& f) { put<std::uint16_t>(f, 44, 0); }, "nothing to load"},
        Bad{"SectionHeadersPastTheEnd", [](auto& f) { put<std::uint32_t>(f, 32, 0x7FFFFFF0); }, "truncated or malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

// A minimal ELF: the 52-byte header and `phnum` program headers of `phentsize` bytes after it.
struct Phdr {
    // Eight 32-bit fields in the order of an ELF32 program header, 32 bytes without padding, so
    // tiny_elf can copy the struct as it is. Type 1 is a loadable segment.
    std::uint32_t type, off, vaddr, paddr, filesz, memsz, flags, align;
};
// The entry size and a nonzero phnum_override change only what the ELF header claims; the entries
// written stay 32 bytes each and as many as ph holds. With one entry and no pad the file is 52 +
// 32 = 84 bytes, so offset 84 is exactly its end.
std::vector<std::uint8_t> tiny_elf(const std::vector<Phdr>& ph, std::uint16_t phentsize = 32,
                                   std::uint16_t phnum_override = 0, std::size_t pad = 0) {
    std::vector<std::uint8_t> f(52, 0);
    // The literal is split because E is a hex digit and would otherwise be read as part of the \x
    // escape. The three bytes after the magic say 32-bit, little-endian, version 1.
    std::memcpy(f.data(), "\x7F" "ELF\x01\x01\x01", 7);
    put<std::uint16_t>(f, 16, 2);   // ET_EXEC
    put<std::uint16_t>(f, 18, 40);  // EM_ARM
    put<std::uint32_t>(f, 20, 1);
    put<std::uint32_t>(f, 24, 0x08000000);
    put<std::uint32_t>(f, 28, 52);  // e_phoff
    put<std::uint16_t>(f, 40, 52);
    put<std::uint16_t>(f, 42, phentsize);
    put<std::uint16_t>(f, 44, phnum_override ? phnum_override : std::uint16_t(ph.size()));
    put<std::uint16_t>(f, 46, 40);
    for (const Phdr& h : ph) {
        // Taken before the resize, as the old end is where this entry goes; an offset also stays
        // valid if the vector reallocates.
        const std::size_t at = f.size();
        f.resize(at + sizeof h);
        std::memcpy(f.data() + at, &h, sizeof h);
    }
    f.resize(f.size() + pad, 0);
    return f;
}

struct BadTiny {
    const char* name;
    std::vector<std::uint8_t> bytes;
    const char* message;
};

class BadTinyElf : public ::testing::TestWithParam<BadTiny> {};

// Crafted headers whose sizes wrap 32-bit arithmetic or multiply the work: refused with a
// message (before the mend these crashed with a heap overflow or took half a minute).
TEST_P(BadTinyElf, IsRefused) {
    const std::string p = write_temp(GetParam().bytes, std::string("tiny_") + GetParam().name + ".elf");
    sim::Machine m;
    try {
        m.load_elf(p);
        FAIL() << "loaded";
    } catch (const sim::ElfError& e) {
        EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
    }
}

// FileSizeWraps has 84 + 0xFFFFFFF0, which is 0x44 in 32 bits and would seem to fit the 84-byte
// file. FlashAliasWraps likewise ends at 0x80. MoreHeadersThanTheFileHolds claims 1000 * 32 =
// 32000 bytes of headers.
INSTANTIATE_TEST_SUITE_P(
    Crafted, BadTinyElf,
    ::testing::Values(
        // p_memsz 0xFFFFFFF8 at the start of SRAM + 16: its end wraps round to inside SRAM.
        BadTiny{"MemorySizeWraps", tiny_elf({{1, 84, 0x20000010, 0x20000010, 0, 0xFFFFFFF8, 7, 4}}), "outside flash and SRAM"},
        BadTiny{"FileSizeWraps", tiny_elf({{1, 84, 0x08000000, 0x08000000, 0xFFFFFFF0, 0xFFFFFFF0, 7, 4}}),
                "segment outside the file"},
        BadTiny{"FlashAliasWraps", tiny_elf({{1, 84, 0x100, 0x100, 0, 0xFFFFFF80, 7, 4}}), "outside flash and SRAM"},
        // Entry size 0: every one of 65535 headers is the same 256 KiB segment.
        BadTiny{"EntrySizeZero", tiny_elf({{1, 0, 0x08000000, 0x08000000, 0x100, 0x40000, 7, 4}}, 0, 65535, 0x100),
                "program headers"},
        BadTiny{"MoreHeadersThanTheFileHolds", tiny_elf({{1, 84, 0x08000000, 0x08000000, 0, 0x100, 7, 4}}, 32, 1000),
                "program headers"},
        BadTiny{"OverlappingSegments",
                tiny_elf({{1, 0, 0x08000000, 0x08000000, 0, 0x40000, 7, 4}, {1, 0, 0x08000100, 0x08000100, 0, 0x100, 7, 4}}),
                "overlap"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BadElfPath, UnreadableImageSaysWhy) {
    sim::Machine m;
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/nonexistent/x.elf", "No such file or directory"},
        {kHello + "/x.elf", "Not a directory"},
    };
    // The message must hold both the system's reason and the path. The second path uses a regular
    // file as a directory, which gives a different reason from a missing one.
    for (const auto& [path, reason] : cases) {
        try {
            m.load_elf(path);
            // ADD_FAILURE does not return, so the remaining path is still tried.
            ADD_FAILURE() << path << " loaded";
        } catch (const sim::ElfError& e) {
            EXPECT_NE(std::string(e.what()).find(reason), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        }
    }
}

// A refused file leaves what was loaded before as it was.
TEST(BadElfPath, RefusedLoadChangesNothing) {
    sim::Machine m;
    m.load_elf(kHello);
    const auto main_addr = m.symbol("main");
    ASSERT_TRUE(main_addr.has_value());
    const std::uint32_t sp = m.read32(sim::kFlashBase);
    // The first segment is valid alone and covers 0x08000000 to 0x08000040; the second starts
    // inside it at 0x08000020. Copying the first before checking the second would put the ELF
    // magic, read as 0x464C457F, where the saved stack pointer word stands.
    auto f = tiny_elf({{1, 0, 0x08000000, 0x08000000, 0x40, 0x40, 7, 4}, {1, 0, 0x08000020, 0x08000020, 0, 0x100, 7, 4}});
    EXPECT_THROW(m.load_elf(write_temp(f, "overlap_after_good.elf")), sim::ElfError);
    EXPECT_EQ(m.read32(sim::kFlashBase), sp);
    EXPECT_EQ(m.symbol("main"), main_addr);
}

TEST(BadElfPath, DirectoryAndMissingFile) {
    sim::Machine m;
    EXPECT_THROW(m.load_elf(::testing::TempDir()), sim::ElfError);
    try {
        // Loaded again to read the message, which EXPECT_THROW discards; that an error is thrown
        // was checked just above.
        m.load_elf(::testing::TempDir());
    } catch (const sim::ElfError& e) {
        EXPECT_NE(std::string(e.what()).find("is a directory"), std::string::npos) << e.what();
    }
    EXPECT_THROW(m.load_elf("/nonexistent/x.elf"), sim::ElfError);
}

// Random damage to the headers and tables: every load ends in success or an ElfError.
TEST(BadElfRandom, DamagedHeadersNeverCrash) {
    const auto good = read_file(kHello);
    ASSERT_GT(good.size(), 1000u);
    const std::size_t shoff = get<std::uint32_t>(good, 32);
    // The fixed seed gives the same damage in each run, so a failing round can be repeated.
    std::mt19937 rng(12345);
    int refused = 0, loaded = 0;
    for (int i = 0; i < 300; ++i) {
        auto f = good;
        // Up to four bytes change: a third of the draws fall in the first 0x80 bytes, a third from
        // the section headers to the file's end, a third in the 52-byte header. A byte may get its
        // old value back, so some files may still load.
        for (int k = 0; k < 4; ++k) {
            // The ELF header, the program headers or the section headers.
            std::size_t at = (rng() % 3 == 0) ? rng() % 0x80 : (rng() % 2 ? shoff + rng() % (good.size() - shoff) : rng() % 52);
            if (at < f.size()) f[at] = std::uint8_t(rng());
        }
        const std::string p = write_temp(f, "random.elf");
        sim::Machine m;
        try {
            m.load_elf(p);
            ++loaded;
        } catch (const sim::ElfError&) {
            ++refused;
        }
    }
    // Reaching this line is the real check, since a crash or another exception type would end the
    // test inside the loop.
    EXPECT_EQ(refused + loaded, 300);
    EXPECT_GT(refused, 0);
}

}  // namespace
