// Bare mode: the chip without the car, a program with semihosting.
#include <cstdio>

#include "modes.hpp"

namespace carsim {
int bare_main(int, char**) {
    std::fputs("carsim: --bare is not built yet\n", stderr);
    return 2;
}
}  // namespace carsim
