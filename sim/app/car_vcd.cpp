/*
 * Writes the level changes of chosen nets to a VCD file. The constructor writes the header and
 * starting levels, then observes the nets; on_level appends changes until close detaches and ends
 * the file. A net's index in nets_ gives its wire identifier throughout, so the order must not
 * change.
 */
#include "car_vcd.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "soc/machine.hpp"

namespace carsim {

namespace {
// Identifier of the i-th wire: printable characters from '!'.
std::string wire_id(std::size_t i) {
    std::string s;
    // Base 94, lowest digit first: 0 gives "!", 93 gives "~", 94 gives "!" then a double quote.
    do {
        s.push_back(char('!' + i % 94));
        i /= 94;
    } while (i);
    return s;
}
}  // namespace

PinTrace::PinTrace(sim::harness::Car& car, const std::string& path, const std::vector<int>& nets)
    : car_(car), nets_(nets) {
    f_ = std::fopen(path.c_str(), "w");
    if (!f_) throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
    std::fprintf(f_, "$date simulated $end\n$version carsim $end\n$timescale 1ns $end\n$scope module car $end\n");
    for (std::size_t i = 0; i < nets_.size(); ++i)
        std::fprintf(f_, "$var wire 1 %s %s $end\n", wire_id(i).c_str(), sim::net_name(nets_[i]).c_str());
    std::fprintf(f_, "$upscope $end\n$enddefinitions $end\n");
    last_ns_ = car_.time_ns();
    std::fprintf(f_, "#%llu\n$dumpvars\n", last_ns_);
    for (std::size_t i = 0; i < nets_.size(); ++i)
        std::fprintf(f_, "%c%s\n", car_.pin(nets_[i]) ? '1' : '0', wire_id(i).c_str());
    std::fprintf(f_, "$end\n");
    // Last, so no change can precede the header.
    for (int n : nets_) car_.machine().nets().observe(n, this);
}

PinTrace::~PinTrace() { (void)close(); }

bool PinTrace::close() {
    if (!f_) return ok_;
    for (int n : nets_) car_.machine().nets().unobserve(n, this);
    // A closing timestamp makes the final levels last until the car's present time.
    std::fprintf(f_, "#%llu\n", std::max(last_ns_, (unsigned long long)car_.time_ns()));
    if (std::ferror(f_)) ok_ = false;
    // Buffered text may fail to reach the disk only here.
    if (std::fclose(f_) != 0) ok_ = false;
    f_ = nullptr;
    return ok_;
}

void PinTrace::on_level(int net, bool level, sim::Cycles when) {
    if (!f_) return;
    const unsigned long long ns = (unsigned long long)std::llround(car_.seconds_at(when) * 1e9);
    if (ns != last_ns_ || !any_) {
        // VCD time may not run backwards, hence the larger value.
        std::fprintf(f_, "#%llu\n", std::max(ns, last_ns_));
        last_ns_ = std::max(ns, last_ns_);
        any_ = true;
    }
    for (std::size_t i = 0; i < nets_.size(); ++i)
        if (nets_[i] == net) std::fprintf(f_, "%c%s\n", level ? '1' : '0', wire_id(i).c_str());
}

}  // namespace carsim
