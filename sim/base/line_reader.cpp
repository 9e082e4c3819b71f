/*
 * Cuts a descriptor's input into lines without waiting for more. fill() appends what is ready to
 * buf_, next() takes lines from start_ on, and problems gather as notices until take_notices()
 * empties the list. skipping_ lasts between calls: once the start of an overlong line is dropped,
 * next() discards the rest up to its newline.
 */
#include "base/line_reader.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sim {

LineReader::LineReader(int fd, std::size_t max_line) : fd_(fd), max_(max_line) {
    const int fl = ::fcntl(fd_, F_GETFL);
    if (fl < 0) {
        open_ = false;
        return;
    }
    ::fcntl(fd_, F_SETFL, fl | O_NONBLOCK);
}

void LineReader::fill(std::size_t budget) {
    char chunk[8192];
    while (open_ && budget > 0) {
        // The budget caps the bytes taken per call, so a steady writer cannot hold the caller
        // here.
        const ssize_t n = ::read(fd_, chunk, std::min(sizeof chunk, budget));
        if (n > 0) {
            buf_.append(chunk, std::size_t(n));
            budget -= std::size_t(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Nothing is ready now; open_ stays set, so a later fill() tries again.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (n < 0) notices_.push_back(std::string("cannot be read: ") + std::strerror(errno) + "; no more commands are read");
        open_ = false;  // end of input, or an error that will not go away
    }
}

std::optional<std::string> LineReader::next() {
    for (;;) {
        const std::size_t nl = buf_.find('\n', start_);
        if (nl == std::string::npos) {
            // Keep only the unread part, once per fill: linear in the input.
            buf_.erase(0, start_);
            start_ = 0;
            if (buf_.size() > max_) {
                if (!skipping_) notices_.push_back("a line longer than " + std::to_string(max_) + " bytes was ignored");
                skipping_ = true;
                buf_.clear();
            }
            // Once input has ended, a last line without a newline still counts, unless it is the
            // tail of a skipped one.
            if (!open_ && !buf_.empty() && !skipping_) {
                std::string last = std::move(buf_);
                buf_.clear();
                return last;
            }
            return std::nullopt;
        }
        const std::size_t from = start_;
        start_ = nl + 1;
        // A skipped line ends here without a second notice.
        if (skipping_ || nl - from > max_) {
            if (!skipping_) notices_.push_back("a line longer than " + std::to_string(max_) + " bytes was ignored");
            skipping_ = false;
            continue;
        }
        return buf_.substr(from, nl - from);
    }
}

std::vector<std::string> LineReader::take_notices() {
    std::vector<std::string> n;
    n.swap(notices_);
    return n;
}

}  // namespace sim
