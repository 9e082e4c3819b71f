// newlib's snprintf into a buffer: integers in every base, padding, strings, characters,
// doubles, and a truncated write (the nano library has no long long conversions). The text is printed and compared
// with what the C library must produce; the exit code says whether it was.
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "bare.hpp"

extern "C" {
char text[512];
volatile int base_value = -42;
}

int main() {
    const int v = base_value;
    int n = std::snprintf(text, sizeof text, "%d|%5d|%-5d|%05d|%u|%x|%X|%#o|%ld|%c|%s|%.3s|%%",
                          v, v, -v, v, unsigned(v), unsigned(v) >> 4, 0xBEEFu + unsigned(v), 8u - unsigned(v),
                          long(v) * 1000000L,
                          'A' - v - 23, "string", "truncated");
    const char* want =
        "-42|  -42|42   |-0042|4294967254|ffffffd|BEC5|062|-42000000|T|string|tru|%";
    int wrong = std::strcmp(text, want) != 0 || n != int(std::strlen(want));
    char small[8];
    int full = std::snprintf(small, sizeof small, "%d-%d", v * 1000, v);
    if (full != 10 || std::strcmp(small, "-42000-") != 0) wrong |= 2;
    char dbl[64];
    std::snprintf(dbl, sizeof dbl, "%.3f %e %g", v / 8.0, v * 1e10, 1.0 / 3);
    if (std::strcmp(dbl, "-5.250 -4.200000e+11 0.333333") != 0) wrong |= 4;
    bare::put(text);
    bare::put("\n");
    bare::put(dbl);
    bare::put("\n");
    return wrong;
}
