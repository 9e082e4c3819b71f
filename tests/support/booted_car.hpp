#pragma once
// The two car images started once per test program and kept in the build's boot cache
// (ROBOCAR_BOOT_CACHE), so that a test copies a started car instead of starting one: at the
// firmware's loader (Init_Steer, before the peripherals are set up) and booted (the serial
// link set up, the main loop about to begin).
#include <array>
#include <memory>

#include "harness/boot_cache.hpp"
#include "harness/car.hpp"

namespace cartest {

enum class Build { Buffered, Direct };

inline const char* image_name(Build b) { return b == Build::Buffered ? "Tarvik" : "Pemrod"; }

inline sim::harness::BootCache& boot_cache() {
    static sim::harness::BootCache cache(ROBOCAR_BOOT_CACHE);
    return cache;
}

inline const sim::harness::Car& at_loader(Build b) {
    static std::array<std::unique_ptr<sim::harness::Car>, 2> cars;
    auto& slot = cars[b == Build::Buffered ? 0 : 1];
    if (!slot) {
        slot = std::make_unique<sim::harness::Car>(sim::harness::image_path(image_name(b)));
        boot_cache().through(*slot, "boot_until_symbol Init_Steer",
                             [](sim::harness::Car& c) { c.boot_until_symbol("Init_Steer"); });
    }
    return *slot;
}

inline const sim::harness::Car& booted(Build b) {
    static std::array<std::unique_ptr<sim::harness::Car>, 2> cars;
    auto& slot = cars[b == Build::Buffered ? 0 : 1];
    if (!slot) {
        slot = std::make_unique<sim::harness::Car>(at_loader(b));
        boot_cache().through(*slot, "boot", [](sim::harness::Car& c) { c.boot(); });
    }
    return *slot;
}

}  // namespace cartest
