// Random halfwords as code on the bare chip, from a fixed seed: every run ends within its
// cycle budget with the PC halfword-aligned, and a second run of the same input ends in the
// same state (nothing depends on memory the simulator never set). Under the sanitizer preset
// this is the long random run of the decoder and executor.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "core_input.hpp"

namespace {

// Inputs of three kinds: bytes, halfwords that start 32-bit instructions, and registers
// that point where accesses do something (SRAM, flash, bit-band, peripherals, system space).
std::vector<std::uint8_t> make_input(std::mt19937& rng, int kind) {
    std::vector<std::uint8_t> in(1 + 56 + 2 * (1 + rng() % 512));
    for (auto& b : in) b = std::uint8_t(rng());
    if (kind >= 1) {
        for (std::size_t i = 57; i + 1 < in.size(); i += 4) {
            std::uint16_t hw = std::uint16_t(0xE800 | (rng() & 0x17FF));
            in[i] = std::uint8_t(hw);
            in[i + 1] = std::uint8_t(hw >> 8);
        }
    }
    if (kind == 2) {
        static const std::uint32_t places[] = {0x20000100, 0x2000FFF0, 0x08000000, 0x22000000, 0x40011000,
                                               0x42000000, 0xE000E000, 0xE000ED00, 0xFFFFFFF0, 0x00000000};
        for (int r = 0; r < 13; ++r) {
            std::uint32_t v = places[rng() % 10] + (rng() % 64) * 4;
            std::memcpy(&in[1 + 4 * r], &v, 4);
        }
    }
    return in;
}

TEST(RandomCode, EndsInBudgetAlignedAndTheSameTwice) {
    std::mt19937 rng(20261231);
    int stops[9] = {};
    for (int n = 0; n < 1500; ++n) {
        std::vector<std::uint8_t> in = make_input(rng, n % 3);
        fuzzcore::Outcome a = fuzzcore::run(in.data(), in.size());
        ASSERT_TRUE(a.pc_even) << "input " << n;
        ASSERT_NE(int(a.stop), int(sim::Stop::None)) << "input " << n;
        // Budget: an instruction or an exception entry may end past the bound, never far.
        ASSERT_LE(a.cycles, fuzzcore::kBudget + 64) << "input " << n;
        ++stops[int(a.stop)];
        if (n % 10 == 0) {
            fuzzcore::Outcome b = fuzzcore::run(in.data(), in.size());
            ASSERT_EQ(int(a.stop), int(b.stop)) << "input " << n;
            ASSERT_EQ(a.cycles, b.cycles) << "input " << n;
            ASSERT_EQ(a.instructions, b.instructions) << "input " << n;
            ASSERT_EQ(a.xpsr, b.xpsr) << "input " << n;
            for (int i = 0; i < 16; ++i) ASSERT_EQ(a.r[i], b.r[i]) << "input " << n << " r" << i;
            ASSERT_EQ(a.sram_hash, b.sram_hash) << "input " << n;
        }
    }
    // The inputs reach more than one ending: faults that lock up, sleep, the bound.
    int kinds = 0;
    for (int s : stops) kinds += s > 0;
    EXPECT_GE(kinds, 3);
}

// Inputs that once made the host misbehave (found by the fuzzer), kept in regressions/:
// each ends within its budget with the PC aligned. Under the sanitizer preset this shows
// the fault itself.
TEST(RandomCode, RegressionInputsEndCleanly) {
    const std::filesystem::path dir = ROBOCAR_FUZZ_REGRESSIONS;
    int n = 0;
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        SCOPED_TRACE(f.path().filename().string());
        std::ifstream in(f.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        fuzzcore::Outcome o = fuzzcore::run(bytes.data(), bytes.size());
        EXPECT_TRUE(o.pc_even);
        EXPECT_NE(int(o.stop), int(sim::Stop::None));
        EXPECT_LE(o.cycles, fuzzcore::kBudget + 64);
        ++n;
    }
    EXPECT_GT(n, 0) << "no inputs in " << dir;
}

}  // namespace
