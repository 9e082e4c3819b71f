/*
 * Turns a pin list into net ids and streams those nets' level changes into a waveform text file.
 * The constructor writes the header, gives each pin an identifier, dumps the starting levels and
 * then begins observing. From there on_level prints a timestamp when time has moved on, then the
 * new value. finish stops observing, adds the closing time and closes the file, leaving f_ null so
 * that later calls return at once.
 */
#include "trace/vcd.hpp"
#include "base/errors.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace sim::trace {

std::vector<int> parse_pins(const std::string& list) {
    std::vector<int> pins;
    std::size_t pos = 0;
    // The exit test sits after the parse, so an empty list or a trailing comma still hands an
    // empty name to parse_net.
    for (;;) {
        const std::size_t comma = list.find(',', pos);
        const std::string name = list.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        const int net = parse_net(name);
        if (net < 0) throw std::invalid_argument("'" + name + "' is not a pin name (PA0 to PE15)");
        if (std::find(pins.begin(), pins.end(), net) != pins.end())
            throw std::invalid_argument("pin " + net_name(net) + " is listed twice");
        pins.push_back(net);
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return pins;
}

namespace {
// Identifier codes of the wires: printable characters from '!' to '~'.
std::string id_code(std::size_t i) {
    std::string s;
    // Base 94 digits, lowest first: 0 gives "!", 93 gives "~" and 94 gives "!" followed by a
    // double quote. The body runs once even for 0, so no code is empty.
    do {
        s.push_back(char('!' + i % 94));
        i /= 94;
    } while (i);
    return s;
}
}  // namespace

VcdWriter::VcdWriter(const std::string& path, Nets& nets, const std::vector<int>& pins, Clock time_at, Cycles now,
                     const std::string& scope)
    : path_(path), nets_(nets), pins_(pins), time_at_(std::move(time_at)) {
    f_ = std::fopen(path.c_str(), "w");
    if (!f_) throw OutputError("cannot write '" + path + "': " + std::strerror(errno));
    std::fprintf(f_, "$version carsim $end\n$timescale 1ns $end\n$scope module %s $end\n", scope.c_str());
    for (std::size_t i = 0; i < pins_.size(); ++i) {
        ids_.push_back(id_code(i));
        std::fprintf(f_, "$var wire 1 %s %s $end\n", ids_[i].c_str(), net_name(pins_[i]).c_str());
    }
    std::fprintf(f_, "$upscope $end\n$enddefinitions $end\n");
    last_cycle_ = now;
    last_ns_ = ns_at(now);
    std::fprintf(f_, "#%llu\n$dumpvars\n", (unsigned long long)last_ns_);
    for (std::size_t i = 0; i < pins_.size(); ++i) std::fprintf(f_, "%c%s\n", nets.level(pins_[i]) ? '1' : '0', ids_[i].c_str());
    std::fprintf(f_, "$end\n");
    // Observing comes last, so no change can be written ahead of the header and the starting
    // levels.
    for (int n : pins_) nets_.observe(n, this);
}

VcdWriter::~VcdWriter() {
    if (!f_) return;
    for (int n : pins_) nets_.unobserve(n, this);
    std::fclose(f_);
}

// The 1 ns timescale: times rounded down to whole nanoseconds.
std::uint64_t VcdWriter::ns_at(Cycles c) const { return std::uint64_t(time_at_(c).since_reset() / Duration::ns(1)); }

void VcdWriter::stamp(std::uint64_t ns) {
    // Times only go forward; changes within one nanosecond share its timestamp.
    if (ns > last_ns_) {
        last_ns_ = ns;
        std::fprintf(f_, "#%llu\n", (unsigned long long)ns);
    }
}

void VcdWriter::on_level(int net, bool level, Cycles when) {
    if (!f_) return;
    last_cycle_ = std::max(last_cycle_, when);
    // A value line belongs to the timestamp printed before it, so the stamp must come first.
    stamp(ns_at(when));
    for (std::size_t i = 0; i < pins_.size(); ++i)
        if (pins_[i] == net) std::fprintf(f_, "%c%s\n", level ? '1' : '0', ids_[i].c_str());
    ++changes_;
}

void VcdWriter::finish(Cycles now) {
    if (!f_) return;
    for (int n : pins_) nets_.unobserve(n, this);
    // With last_ns_ and the end both at 1500, the closing line is #1501.
    const std::uint64_t end = ns_at(std::max(now, last_cycle_));
    // The closing timestamp comes after the last change even when the run ends on it.
    std::fprintf(f_, "#%llu\n", (unsigned long long)std::max(end, last_ns_ + 1));
    // The error flag must be read while the stream is still open.
    const bool bad = std::ferror(f_) != 0;
    close_file();
    if (bad) throw OutputError("could not write all of '" + path_ + "'");
}

void VcdWriter::close_file() {
    // fclose writes out what is still buffered, so a full disk may show up only here. f_ is
    // cleared before the throw, which keeps the destructor from closing twice.
    const bool ok = std::fclose(f_) == 0;
    f_ = nullptr;
    if (!ok) throw OutputError("could not write all of '" + path_ + "'");
}

}  // namespace sim::trace
