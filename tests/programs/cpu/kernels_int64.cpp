// 64-bit arithmetic: xorshift64* numbers, products, signed and unsigned division and
// remainder through the run-time library, shifts by variable amounts, and 64-bit compares.
// Results go to `results`; the checks the program can make on its own (q*d + r == n, the
// remainder below the divisor) count into the exit code.
#include <cstdint>

#include "bare.hpp"

extern "C" {
volatile std::uint64_t results[8];
volatile std::uint64_t seed = 0x9E3779B97F4A7C15ull;
}

namespace {
std::uint64_t state;
std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 0x2545F4914F6CDD1Dull;
}
}  // namespace

int main() {
    state = seed;
    int wrong = 0;
    std::uint64_t sum = 0, prod = 1, shifted = 0;
    std::int64_t ssum = 0;
    std::uint32_t less = 0;
    for (int i = 0; i < 3000; ++i) {
        std::uint64_t a = next(), b = next() >> (next() & 63);
        if (b == 0) b = 3;
        std::uint64_t q = a / b, r = a % b;
        if (q * b + r != a || r >= b) ++wrong;
        std::int64_t sa = std::int64_t(a), sb = std::int64_t(next()) >> (i & 31);
        if (sb == 0) sb = -7;
        std::int64_t sq = sa / sb, sr = sa % sb;
        if (sq * sb + sr != sa) ++wrong;
        sum += q ^ r;
        ssum += sq - sr;
        prod = prod * (a | 1);
        unsigned s = unsigned(a & 63);
        shifted ^= (a << s) ^ (b >> s) ^ std::uint64_t(std::int64_t(a) >> s);
        less += (sa < sb) + (a < b) * 2;
    }
    results[0] = sum;
    results[1] = std::uint64_t(ssum);
    results[2] = prod;
    results[3] = shifted;
    results[4] = less;
    results[5] = state;
    bare::put("64-bit arithmetic: ");
    bare::put_hex(std::uint32_t(sum >> 32));
    bare::put_hex(std::uint32_t(sum));
    bare::put("\n");
    return wrong;
}
