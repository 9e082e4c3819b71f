#include "base/link_frame.hpp"

namespace sim {

std::optional<FramePayload> FrameSplitter::push(std::uint8_t b) {
    opened_ = false;
    opened_before_ = false;
    if (pending_ff_) {
        // Two payload bytes and a 0xFF: either a frame whose value is 255 or a short frame.
        // A second 0xFF settles it.
        pending_ff_ = false;
        if (b == kFrameDelimiter) {
            inside_ = false;
            count_ = 0;
            return FramePayload{payload_[0], payload_[1], kFrameDelimiter};
        }
        dropped_ += 3;  // the short frame; its 0xFF opened this one
        count_ = 0;
        opened_before_ = true;
    }
    if (!inside_) {
        if (b == kFrameDelimiter) {
            inside_ = true;
            count_ = 0;
            opened_ = true;
        } else {
            ++dropped_;
        }
        return std::nullopt;
    }
    if (b != kFrameDelimiter) {
        if (count_ < 3) payload_[std::size_t(count_)] = b;
        if (count_ < 4) ++count_;
        else ++dropped_;
        return std::nullopt;
    }
    if (count_ == 3) {
        inside_ = false;
        count_ = 0;
        return FramePayload{payload_[0], payload_[1], payload_[2]};
    }
    if (count_ == 2) {
        pending_ff_ = true;
        return std::nullopt;
    }
    // Wrong length: everything since the opening delimiter is lost; this 0xFF opens anew.
    dropped_ += 1 + std::uint64_t(count_);
    count_ = 0;
    opened_ = true;
    return std::nullopt;
}

}  // namespace sim
