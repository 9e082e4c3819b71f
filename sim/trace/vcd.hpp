#pragma once
// Value change dump of pin nets, in the standard format waveform viewers and protocol
// decoders read (IEEE 1364 VCD):
//   - timescale 1 ns, times in simulated time (exact over clock changes, rounded down to
//     the nanosecond);
//   - one 1-bit wire per traced pin, named after the pin ("PA9");
//   - every traced net's value dumped at the start (time 0 when tracing from power-on);
//   - resolved levels only: a released open-drain line with its pull-up is 1, a net that
//     nothing drives shows the level an input would read, never z;
//   - a final timestamp at the end of the run, after the last change.
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/net.hpp"
#include "base/time.hpp"
#include "base/types.hpp"

namespace sim::trace {

// "PA9,PA0" -> net ids in that order. Throws std::invalid_argument naming a bad or repeated
// pin, or an empty list.
std::vector<int> parse_pins(const std::string& list);

class VcdWriter final : public NetObserver {
public:
    // Simulated time at a cycle.
    using Clock = std::function<Time(Cycles)>;

    // Opens `path` (throws std::runtime_error naming it when it cannot be written), writes
    // the header and the present levels of `pins` at the time of `now`, and starts
    // observing the nets.
    VcdWriter(const std::string& path, Nets& nets, const std::vector<int>& pins, Clock time_at, Cycles now,
              const std::string& scope = "chip");
    ~VcdWriter() override;
    VcdWriter(const VcdWriter&) = delete;
    VcdWriter& operator=(const VcdWriter&) = delete;

    void on_level(int net, bool level, Cycles when) override;
    // Writes the final timestamp (the time of `now`, or the last change if later), stops
    // observing and closes the file. Throws std::runtime_error when the file could not be
    // written completely. Called by the destructor if not before (errors then go unheard).
    void finish(Cycles now);

    std::uint64_t changes() const { return changes_; }

private:
    std::uint64_t ns_at(Cycles c) const;
    void stamp(std::uint64_t ns);
    void close_file();

    std::FILE* f_ = nullptr;
    std::string path_;
    Nets& nets_;
    std::vector<int> pins_;
    std::vector<std::string> ids_;
    Clock time_at_;
    std::uint64_t last_ns_ = 0;
    std::uint64_t changes_ = 0;
    Cycles last_cycle_ = 0;
};

}  // namespace sim::trace
