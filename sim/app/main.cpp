// carsim: runs a firmware image on the simulated car, or any program on the bare chip.
#include <cstring>

#include "modes.hpp"

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0) break;
        if (std::strcmp(argv[i], "--bare") == 0) return carsim::bare_main(argc, argv);
    }
    return carsim::car_main(argc, argv);
}
