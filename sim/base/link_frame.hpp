#pragma once
// The framing of the car's serial link: five bytes 0xFF, type, command, value, 0xFF. The
// remote tool and the simulated peers split the byte stream with the same splitter.
#include <array>
#include <cstdint>
#include <optional>

namespace sim {

inline constexpr std::uint8_t kFrameDelimiter = 0xFF;

// The three bytes between the delimiters.
struct FramePayload {
    std::uint8_t type = 0, command = 0, value = 0;
};

// Splits a byte stream into frames. It follows the car's own framing rules, with two
// differences: a 0xFF that ends a frame of the wrong length opens the next frame instead of
// leaving the splitter idle, so a listener that starts in the middle of a frame falls into
// step at the next one; and 0xFF t c 0xFF 0xFF is a frame whose value is 255, since the
// car sends its report values unescaped (a distance of 255 mm modulo 256).
class FrameSplitter {
public:
    // Feeds one byte; returns the frame this byte completed, if it completed one.
    std::optional<FramePayload> push(std::uint8_t b);
    // Whether the byte last fed opened a frame (is the opening delimiter of the next one).
    bool opened() const { return opened_; }
    // Whether the byte before the one last fed opened the frame this one is in: a 0xFF after
    // two payload bytes, known to close a short frame and open the next only now.
    bool opened_before() const { return opened_before_; }
    // Bytes that belonged to no complete frame so far.
    std::uint64_t dropped() const { return dropped_; }

    // Its state, member by member, for state files (base/state_io.hpp); the count of
    // dropped bytes is a statistic, not state.
    template <class Io>
    void io_state(Io& io) {
        io(inside_, pending_ff_, count_, payload_);
    }

private:
    bool inside_ = false;
    bool pending_ff_ = false;  // 0xFF after two payload bytes: value 255 or a short frame
    int count_ = 0;            // payload bytes since the opening 0xFF, held at 4 beyond three
    std::array<std::uint8_t, 3> payload_{};
    std::uint64_t dropped_ = 0;
    bool opened_ = false;
    bool opened_before_ = false;
};

}  // namespace sim
