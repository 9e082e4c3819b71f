#pragma once
// A value change dump of chosen pins, written as their nets change: one 1-bit wire per
// pin, named after it, with a 1 ns timescale in simulated time.
#include <cstdio>
#include <string>
#include <vector>

#include "harness/car.hpp"
#include "soc/net.hpp"

namespace carsim {

class PinTrace : public sim::NetObserver {
public:
    // Opens `path` and writes the header with the pins' present levels. Throws
    // std::runtime_error when the file cannot be written.
    PinTrace(sim::harness::Car& car, const std::string& path, const std::vector<int>& nets);
    ~PinTrace() override;
    PinTrace(const PinTrace&) = delete;
    PinTrace& operator=(const PinTrace&) = delete;

    void on_level(int net, bool level, sim::Cycles when) override;
    // Ends the dump; false when writing it failed.
    bool close();

private:
    sim::harness::Car& car_;
    std::FILE* f_ = nullptr;
    std::vector<int> nets_;
    unsigned long long last_ns_ = 0;
    bool any_ = false;
    bool ok_ = true;
};

}  // namespace carsim
