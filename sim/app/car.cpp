// Car mode: a firmware image on the simulated car.
#include <cstdio>

#include "modes.hpp"

namespace carsim {
int car_main(int, char**) {
    std::fputs("carsim: the car mode is not built yet\n", stderr);
    return 2;
}
}  // namespace carsim
