/*
 * Builds the chip by adding a Soc to the machine's circuit and mapping its register blocks on the
 * bus. Loads and resets go to the machine first, then to the peripherals.
 */
#include "chip/chip.hpp"

namespace sim {

Chip::Chip() : soc_id_(m_.circuit().add<Soc>().id()) {
    Soc::for_each_block([this](Addr base, Addr size, int block) { m_.bus().map_part(base, size, soc_id_, block); });
    soc().attach();
}

void Chip::load_elf(const std::string& path) {
    m_.load_elf(path);
    soc().system_reset();
}

std::uint32_t Chip::address_of(const std::string& name) const {
    if (auto a = m_.symbol(name)) return *a;
    throw SymbolError("no symbol '" + name + "' in the loaded image");
}

void Chip::reset() {
    m_.reset();
    soc().system_reset();
    // Added after system_reset(), so the pin flag joins whatever reset flags that call leaves.
    soc().rcc().add_reset_flags(Rcc::kPinReset);
}

int Chip::pin(const std::string& name) {
    const int net = parse_net(name);
    if (net < 0) throw std::invalid_argument("'" + name + "' is not a pin name (PA0 to PE15)");
    return net;
}

}  // namespace sim
