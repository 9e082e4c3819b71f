// libFuzzer entry: random bytes as an ELF image for the loader. A load either succeeds or
// throws ElfError; anything else (a crash, a sanitizer report, a slow input) is a finding.
#include "core/machine.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static sim::Machine machine;  // reused: the load resets it
    try {
        machine.load_elf_image(data, size, "input");
    } catch (const sim::ElfError&) {
    }
    return 0;
}
