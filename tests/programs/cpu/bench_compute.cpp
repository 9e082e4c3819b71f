// The compute load of the speed benchmark: CRC-32 over a buffer, a prime sieve, an integer
// matrix product and an insertion sort, `rounds` times over. Exits with a checksum's low byte.
#include <cstdint>

#include "bare.hpp"

extern "C" {
#ifndef BENCH_ROUNDS
#define BENCH_ROUNDS 20
#endif
volatile std::uint32_t rounds = BENCH_ROUNDS;  // the benchmark may change it before the run
volatile std::uint32_t checksum;
}

namespace {
std::uint8_t buf[4096];
std::uint8_t flags[8192];
std::int32_t a[16][16], b[16][16], c[16][16];
std::int32_t keys[256];

// The inversions on entry and exit cancel between calls, so passing an earlier result as crc
// continues that checksum.
std::uint32_t crc32(const std::uint8_t* p, unsigned n, std::uint32_t crc) {
    crc = ~crc;
    for (unsigned i = 0; i < n; ++i) {
        crc ^= p[i];
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

std::uint32_t sieve(unsigned n) {
    // The previous round left composites cleared, so the flags are set again. n must not exceed
    // the 8192 entries.
    for (unsigned i = 0; i < n; ++i) flags[i] = 1;
    std::uint32_t count = 0;
    for (unsigned i = 2; i < n; ++i)
        if (flags[i]) {
            ++count;
            for (unsigned j = i * i; j < n; j += i) flags[j] = 0;
        }
    return count;
}

std::uint32_t matmul() {
    std::uint32_t s = 0;
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) {
            std::int32_t t = 0;
            // With main's values a term is at most 15 * 226, so sixteen of them stay far inside 32
            // bits.
            for (int k = 0; k < 16; ++k) t += a[i][k] * b[k][j];
            c[i][j] = t;
            s += std::uint32_t(t);
        }
    return s;
}

std::uint32_t sort(std::uint32_t seed) {
    // Refilling from the seed gives every round unsorted keys; the unsigned arithmetic wraps by
    // design.
    for (auto& k : keys) k = std::int32_t(seed = seed * 1664525u + 1013904223u);
    for (int i = 1; i < 256; ++i) {
        std::int32_t x = keys[i];
        int j = i - 1;
        while (j >= 0 && keys[j] > x) keys[j + 1] = keys[j], --j;
        keys[j + 1] = x;
    }
    return std::uint32_t(keys[0] ^ keys[255]);
}
}  // namespace

int main() {
    for (unsigned i = 0; i < sizeof buf; ++i) buf[i] = std::uint8_t(i * 31 + 7);
    for (int i = 0; i < 16; ++i)
        for (int j = 0; j < 16; ++j) a[i][j] = i - j, b[i][j] = i * j + 1;
    std::uint32_t sum = 0;
    const std::uint32_t n = rounds;
    for (std::uint32_t r = 0; r < n; ++r) {
        // Each round starts from the last round's sum, so the order of the steps matters to the
        // final checksum.
        sum = crc32(buf, sizeof buf, sum);
        sum += sieve(sizeof flags);
        sum ^= matmul();
        sum += sort(sum);
    }
    checksum = sum;
    return int(sum & 0xFF);
}
