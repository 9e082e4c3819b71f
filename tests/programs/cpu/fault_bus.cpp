// A store to an address where nothing answers, made by a function of its own: a precise
// bus fault, escalated to HardFault (BusFault is not enabled); the start-up's handler ends
// the program with code 93.
#include <cstdint>

__attribute__((noinline)) void store_to_nowhere(volatile std::uint32_t* p) { *p = 0x5A; }

int main() {
    store_to_nowhere(reinterpret_cast<volatile std::uint32_t*>(0x60000000));
    return 0;
}
