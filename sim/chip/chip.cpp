#include "chip/chip.hpp"

namespace sim {

Chip::Chip() {
    soc_.for_each_block([this](Addr base, Addr size, Mmio* dev) { m_.map(base, size, dev); });
    soc_.attach(this);
    wire();
}

Chip::Chip(const Chip& o) : SocHost(o), m_(o.m_), soc_(o.soc_) {
    soc_.rebind(this);
    m_.remap_devices([&](Mmio* p) { return soc_.map_device(p, o.soc_); });
    m_.scheduler().remap([&](EventSink* p) { return soc_.map_sink(p, o.soc_); });
    m_.nets().remap([&](NetObserver* p) { return soc_.map_observer(p, o.soc_); });
    wire();
}

void Chip::wire() {
    m_.on_system_reset = [this] {
        soc_.system_reset();
        soc_.rcc().add_reset_flags(Rcc::kSoftwareReset);
    };
}

void Chip::load_elf(const std::string& path) {
    m_.load_elf(path);
    soc_.system_reset();
}

std::uint32_t Chip::address_of(const std::string& name) const {
    if (auto a = m_.symbol(name)) return *a;
    throw std::out_of_range("no symbol '" + name + "' in the loaded image");
}

void Chip::reset() {
    m_.reset();
    soc_.system_reset();
    soc_.rcc().add_reset_flags(Rcc::kPinReset);
}

int Chip::pin(const std::string& name) {
    const int net = parse_net(name);
    if (net < 0) throw std::invalid_argument("'" + name + "' is not a pin name (PA0 to PE15)");
    return net;
}

}  // namespace sim
