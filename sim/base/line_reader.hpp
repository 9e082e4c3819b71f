#pragma once
// Lines from a file descriptor read without blocking (carsim's standard input): in time
// linear in the input, each line bounded in length, and a descriptor that cannot be read
// (a directory, say) closed with one notice instead of being polled for ever.
//
//   sim::LineReader in(STDIN_FILENO);           // sets O_NONBLOCK
//   in.fill();                                  // what is there now, without waiting
//   while (auto line = in.next()) run(*line);
//   for (auto& n : in.take_notices()) warn(n);  // "a line longer than 4096 bytes was ignored"
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace sim {

class LineReader {
public:
    static constexpr std::size_t kMaxLine = 4096;

    explicit LineReader(int fd, std::size_t max_line = kMaxLine);

    // Reads what is available now, at most `budget` bytes, without waiting.
    void fill(std::size_t budget = 1 << 20);
    // The next complete line without its newline (at the end of the input, also a last line
    // without one); nullopt when no line is complete yet.
    std::optional<std::string> next();
    // False once the input has ended or failed: no more reads, nothing to poll.
    bool open() const { return open_; }
    int fd() const { return fd_; }
    // What went wrong since the last call, each once: a line too long (dropped whole), or
    // the reason the input could not be read.
    std::vector<std::string> take_notices();

private:
    int fd_;
    std::size_t max_;
    bool open_ = true;
    bool skipping_ = false;  // inside a line too long: dropped up to its newline
    std::string buf_;
    std::size_t start_ = 0;  // buf_[start_..] is not yet returned
    std::vector<std::string> notices_;
};

}  // namespace sim
