#pragma once
// The system clock of one machine: its rate now and its history from reset, so that a cycle
// count maps to exact simulated time across every clock switch. The circuit holds it; the
// core, the chip and the board devices all read time through it.
#include <cstdint>
#include <vector>

#include "base/time.hpp"
#include "base/types.hpp"

namespace sim {

class SystemClock {
public:
    // The chip runs on its internal 8 MHz RC oscillator (HSI) from reset.
    static constexpr std::uint32_t kResetHz = 8'000'000;

    explicit SystemClock(std::uint32_t hz = kResetHz) : segments_{{0, 0, hz}} {}

    std::uint32_t hz() const { return segments_.back().hz; }
    // The rate becomes `hz` from cycle `at` on (no earlier than the last change); false when
    // it was that already. A change at the cycle of the last one replaces it.
    bool set_hz(Cycles at, std::uint32_t hz) {
        if (hz == 0 || hz == this->hz()) return false;
        const std::uint64_t ps = ps_at(at);
        if (segments_.back().at == at) segments_.back() = {at, ps, hz};
        else segments_.push_back({at, ps, hz});
        return true;
    }
    // The simulated time at cycle `c`, rounded down to the picosecond.
    Time time_at(Cycles c) const { return Time::from_ps(std::int64_t(ps_at(c))); }
    // The cycles `d` takes at the present rate, rounded up (none for a duration that is not
    // positive).
    Cycles cycles_for(Duration d) const {
        if (d.ps() <= 0) return 0;
        const unsigned __int128 c = (unsigned __int128)d.ps() * hz() + 999'999'999'999u;
        return Cycles(c / 1'000'000'000'000u);
    }

    template <class Io>
    void io_state(Io& io) {
        io(segments_);
    }

private:
    std::uint64_t ps_at(Cycles c) const {
        std::size_t i = segments_.size();
        while (i > 1 && segments_[i - 1].at > c) --i;
        const Segment& s = segments_[i - 1];
        const unsigned __int128 d = c >= s.at ? c - s.at : 0;
        return s.ps + std::uint64_t(d * 1'000'000'000'000ull / s.hz);
    }

    struct Segment {
        Cycles at;          // the first cycle at this rate
        std::uint64_t ps;   // the time then
        std::uint32_t hz;
        template <class Io>
        void io_state(Io& io) {
            io(at, ps, hz);
        }
    };
    std::vector<Segment> segments_;
};

}  // namespace sim
