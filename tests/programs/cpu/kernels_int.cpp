// Integer kernels: CRC-32, a prime sieve, Collatz chains, an 8x8 matrix product, greatest
// common divisors, integer square roots and bit counts. Each result is kept in `results` and
// checked against its known value; the exit code is the number of wrong results.
#include <cstddef>
#include <cstdint>

#include "bare.hpp"

extern "C" {
volatile std::uint32_t results[8];
volatile std::uint32_t scale = 1;  // read at run time, so the compiler folds nothing
}

namespace {

// Bounds the n that primes_below accepts: main passes 10000 * scale, so scale may be at most 2
// here.
std::uint8_t sieve_flags[20000];
std::int32_t ma[8][8], mb[8][8], mc[8][8];

std::uint32_t crc32(const char* p, std::size_t n) {
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < n; ++i) {
        c ^= std::uint8_t(p[i]);
        for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
    }
    return ~c;
}

// Returns the number of primes below n and leaves their total in sum, which is reset first.
std::uint32_t primes_below(std::uint32_t n, std::uint32_t& sum) {
    for (std::uint32_t i = 0; i < n; ++i) sieve_flags[i] = 1;
    std::uint32_t count = 0;
    sum = 0;
    for (std::uint32_t i = 2; i < n; ++i) {
        if (!sieve_flags[i]) continue;
        ++count;
        sum += i;
        // Smaller multiples of i were already cleared by their smaller prime factors. For n =
        // 10000 the largest square, 9999 * 9999, still fits in 32 bits.
        for (std::uint32_t j = i * i; j < n; j += i) sieve_flags[j] = 0;
    }
    return count;
}

// Finds the start below the limit with the longest chain down to 1. For example, 6 takes 8 steps:
// 3, 10, 5, 16, 8, 4, 2, 1.
std::uint32_t longest_collatz(std::uint32_t below) {
    std::uint32_t best = 0, best_start = 0;
    for (std::uint32_t s = 1; s < below; ++s) {
        std::uint32_t n = s, steps = 0;
        while (n != 1) {
            n = (n & 1) ? 3 * n + 1 : n / 2;
            ++steps;
        }
        // The strict comparison keeps the smallest start when two chains are equally long.
        if (steps > best) best = steps, best_start = s;
    }
    return best_start;
}

// Euclid's algorithm. If a is below b, the first pass merely swaps them; a zero b returns a
// unchanged.
std::uint32_t gcd(std::uint32_t a, std::uint32_t b) {
    while (b) {
        std::uint32_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// Builds the rounded-down root one binary digit at a time, without division. For v = 10, bit
// starts at 4: v becomes 6 and r 4; then bit 1 leaves v = 1 and r = 3. For v = 0 bit shifts down
// to zero and the result is 0.
std::uint32_t isqrt(std::uint32_t v) {
    std::uint32_t r = 0, bit = 1u << 30;
    while (bit > v) bit >>= 2;
    while (bit) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
        bit >>= 2;
    }
    return r;
}

}  // namespace

int main() {
    const std::uint32_t k = scale;
    int wrong = 0;
    // Stores the value before comparing it, so a wrong result can still be read from results as
    // well as from the printed line.
    auto check = [&](int i, std::uint32_t got, std::uint32_t want) {
        results[i] = got;
        if (got != want) {
            ++wrong;
            bare::put("wrong result ");
            bare::put_dec(i);
            bare::put(": ");
            bare::put_hex(got);
            bare::put("\n");
        }
    };
    check(0, crc32("123456789", 9 * k), 0xCBF43926u);
    std::uint32_t sum = 0;
    check(1, primes_below(10000 * k, sum), 1229);
    check(2, sum, 5736396);
    check(3, longest_collatz(10000 * k), 6171);

    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            ma[i][j] = std::int32_t((i + 1) * k) - j;
            mb[i][j] = (i == j) ? 2 : std::int32_t(k) * (i - j);
        }
    std::int32_t trace = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 8; ++j) {
            std::int32_t s = 0;
            for (int x = 0; x < 8; ++x) s += ma[i][x] * mb[x][j];
            mc[i][j] = s;
        }
    for (int i = 0; i < 8; ++i) trace += mc[i][i];
    // The diagonal pairs give 8 * 2 = 16. The others give d - d * d with d = x - i, which sums to
    // -672, hence -656.
    check(4, std::uint32_t(trace), std::uint32_t(-656));

    std::uint32_t g = 0;
    // 7919 is prime and 1234567 = 127 * 9721, so only a = 127 shares a factor: 198 ones plus 127
    // make 325.
    for (std::uint32_t a = 1; a < 200 * k; ++a) g += gcd(a * 7919u, 1234567u * k);
    check(5, g, 325);
    std::uint32_t r = 0;
    for (std::uint32_t v = 0; v < 100000 * k; v += 7) r += isqrt(v * 3001u);
    check(6, r, 164973821u);
    std::uint32_t bits = 0;
    // Starts at 1 because __builtin_clz is undefined for zero. The product wraps modulo 2^32.
    for (std::uint32_t v = 1; v < 5000 * k; ++v) bits += std::uint32_t(__builtin_popcount(v * 2654435761u)) + std::uint32_t(__builtin_clz(v));
    check(7, bits, 183160u);
    bare::put("integer kernels done\n");
    return wrong;
}
