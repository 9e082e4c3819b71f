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

const std::string kHello = std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/cpu/hello.elf";

std::vector<std::uint8_t> read_file(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string write_temp(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const std::string p = ::testing::TempDir() + name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return p;
}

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

struct Bad {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    const char* message;  // a piece of the error
};

class BadElf : public ::testing::TestWithParam<Bad> {};

TEST_P(BadElf, IsRefusedWithAClearMessage) {
    auto f = read_file(kHello);
    ASSERT_GT(f.size(), 1000u);
    GetParam().spoil(f);
    const std::string p = write_temp(f, std::string("bad_") + GetParam().name + ".elf");
    sim::Machine m;
    try {
        m.load_elf(p);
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
                const std::size_t ph = get<std::uint32_t>(f, 28);
                put<std::uint32_t>(f, ph + 20, get<std::uint32_t>(f, ph + 16) / 2);  // p_memsz
            },
            "more file bytes than memory"},
        Bad{"SegmentOutsideMemory",
            [](auto& f) { put<std::uint32_t>(f, get<std::uint32_t>(f, 28) + 12, 0x60000000); }, "outside flash and SRAM"},
        Bad{"NothingToLoad", [](auto& f) { put<std::uint16_t>(f, 44, 0); }, "nothing to load"},
        Bad{"SectionHeadersPastTheEnd", [](auto& f) { put<std::uint32_t>(f, 32, 0x7FFFFFF0); }, "truncated or malformed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BadElfPath, DirectoryAndMissingFile) {
    sim::Machine m;
    EXPECT_THROW(m.load_elf(::testing::TempDir()), sim::ElfError);
    try {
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
    std::mt19937 rng(12345);
    int refused = 0, loaded = 0;
    for (int i = 0; i < 300; ++i) {
        auto f = good;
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
    EXPECT_EQ(refused + loaded, 300);
    EXPECT_GT(refused, 0);
}

}  // namespace
