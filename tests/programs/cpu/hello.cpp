// Prints a greeting and exits with code 3.
#include "bare.hpp"

int main() {
    bare::put("hello from the bare chip\n");
    return 3;
}
