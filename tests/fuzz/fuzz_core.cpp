// libFuzzer entry: random bytes as registers and code on the bare chip (see core_input.hpp).
#include <cstdlib>

#include "core_input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static sim::Machine machine;  // reused: a fresh one per input costs more than the run
    fuzzcore::Outcome o = fuzzcore::run(machine, data, size);
    if (!o.pc_even) std::abort();  // the PC of a Thumb core is always halfword-aligned
    return 0;
}
