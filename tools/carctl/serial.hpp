#pragma once
// A serial line in raw mode: a real serial device or the simulator's pseudo-terminal.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <termios.h>

namespace carctl {

class SerialError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Rates termios can set; nullopt for anything else.
std::optional<speed_t> baud_constant(unsigned baud);

class SerialPort {
public:
    // Opens `path` and puts it in raw mode at `baud`, 8 data bits, no parity, 1 stop bit,
    // no flow control. Throws SerialError with a message naming the path.
    SerialPort(const std::string& path, unsigned baud);
    ~SerialPort();
    SerialPort(const SerialPort&) = delete;
    SerialPort& operator=(const SerialPort&) = delete;

    // Writes every byte and waits until the line has taken them. Throws on failure.
    void write_all(const std::uint8_t* data, std::size_t n);
    // Reads what is there, waiting up to `timeout_ms` (-1: without limit). 0 on time-out.
    // Throws when the line is gone (the other end of a pseudo-terminal closed).
    std::size_t read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms);

    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
    termios saved_{};
    bool restore_ = false;
};

}  // namespace carctl
