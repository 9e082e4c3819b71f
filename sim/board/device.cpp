/*
 * Conversions between durations and clock cycles for the device models, and a helper that puts a
 * fixed pull on a net.
 */
#include "board/device.hpp"

#include <cmath>

namespace sim::board {

Cycles Device::cycles(double ns) const {
    if (ns <= 0) return 0;
    return Cycles(std::llround(ns * double(sysclk_hz()) / 1e9));
}

Cycles Device::cycles(Duration d) const {
    if (d.ps() <= 0) return 0;
    // Half the divisor is added so the division rounds to nearest: 20 ns at 72 MHz is 1.44, giving
    // 1 cycle.
    const unsigned __int128 c = (unsigned __int128)d.ps() * sysclk_hz() + 500'000'000'000u;
    return Cycles(c / 1'000'000'000'000u);
}

double Device::ns(Cycles c) const { return double(c) * 1e9 / double(sysclk_hz()); }

int attach_pull(Nets& nets, int net, bool up, Cycles now) {
    int slot = nets.attach(net);
    nets.drive(net, slot, up ? Drive::PullUp : Drive::PullDown, now);
    return slot;
}

}  // namespace sim::board
