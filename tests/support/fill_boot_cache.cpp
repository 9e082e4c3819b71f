// Brings one car image through the start-up stages the test programs take from the boot
// cache (at the loader, booted), so that the tests find them there instead of each running
// the same 38 s start-up side by side when the cache is empty.
//   fill_boot_cache Tarvik|Pemrod
#include <cstdio>
#include <cstring>
#include <exception>

#include "booted_car.hpp"

int main(int argc, char** argv) {
    if (argc != 2 || (std::strcmp(argv[1], "Tarvik") != 0 && std::strcmp(argv[1], "Pemrod") != 0)) {
        std::fprintf(stderr, "usage: fill_boot_cache Tarvik|Pemrod\n");
        return 2;
    }
    const cartest::Build b = std::strcmp(argv[1], "Tarvik") == 0 ? cartest::Build::Buffered : cartest::Build::Direct;
    try {
        const sim::harness::Car& car = cartest::booted(b);
        std::printf("%s booted at %.6f s, in %s\n", argv[1], car.time().seconds(), cartest::boot_cache().folder().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "fill_boot_cache: %s: %s\n", argv[1], e.what());
        return 1;
    }
    return 0;
}
