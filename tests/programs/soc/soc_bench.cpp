// Workload of the simulator benchmarks: SystemInit has run, main sleeps, and the bench
// calls bench_compute by name. The same instructions run on the bare core and on the chip
// with its peripherals, so their speeds compare.
#include <stdint.h>

#include "stm32f10x.h"

namespace {

uint32_t crc32(const uint8_t* p, uint32_t n, uint32_t crc) {
    for (uint32_t i = 0; i < n; ++i) {
        crc ^= p[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return crc;
}

void sort(uint16_t* v, int n) {
    for (int i = 1; i < n; ++i) {
        const uint16_t x = v[i];
        int j = i - 1;
        while (j >= 0 && v[j] > x) {
            v[j + 1] = v[j];
            --j;
        }
        v[j + 1] = x;
    }
}

uint8_t buf[256];
uint16_t vals[48];

}  // namespace

// Checksum, table sorting and arithmetic, `rounds` times; returns a digest of the results.
extern "C" uint32_t bench_compute(uint32_t rounds) {
    uint32_t seed = 12345, digest = 0;
    for (uint32_t r = 0; r < rounds; ++r) {
        for (unsigned i = 0; i < sizeof buf; ++i) {
            seed = seed * 1103515245u + 12345u;
            buf[i] = uint8_t(seed >> 16);
        }
        digest ^= crc32(buf, sizeof buf, ~0u);
        for (unsigned i = 0; i < 48; ++i) vals[i] = uint16_t(buf[i] * 257u + buf[i + 48]);
        sort(vals, 48);
        digest += vals[0] + vals[47] * 3u;
        digest = (digest << 5 | digest >> 27) ^ (digest / (r + 3)) ^ (uint32_t(int32_t(digest) % 977));
    }
    return digest;
}

int main() {
    __disable_irq();
    for (;;) __WFI();
}
