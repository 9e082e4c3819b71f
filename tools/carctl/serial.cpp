/*
 * Opens a terminal device as a raw byte line and moves bytes over it with blocking-style calls
 * built on a non-blocking descriptor. The constructor checks the device, saves its line settings
 * and then replaces them; the destructor puts the saved ones back. Between the two, writes and
 * reads use poll to wait whenever the descriptor is not ready. Failures surface as SerialError,
 * with errno text where the system gave a reason.
 */
#include "carctl/serial.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace carctl {
namespace {

std::string os_error(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

std::optional<speed_t> baud_constant(unsigned baud) {
    switch (baud) {
    case 1200: return B1200;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    default: return std::nullopt;
    }
}

SerialPort::SerialPort(const std::string& path, unsigned baud) : path_(path) {
    auto speed = baud_constant(baud);
    if (!speed) throw SerialError("baud rate " + std::to_string(baud) + " is not supported");
    // Non-blocking open: a modem line without carrier would otherwise hang here.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        int err = errno;
        if (err == ENOENT) throw SerialError("no such device: " + path);
        throw SerialError(os_error("cannot open " + path, err));
    }
    if (!::isatty(fd_)) {
        ::close(fd_);
        // A destructor does not run for an object whose constructor throws, so each failure path
        // from here on closes the descriptor itself.
        fd_ = -1;
        throw SerialError(path + " is not a serial device or terminal");
    }
    // The master side of a pseudo-terminal (/dev/ptmx opens a new one) has nothing on its
    // other end: a frame written there reaches no car.
    if (int n = 0; ::ioctl(fd_, TIOCGPTN, &n) == 0) {
        ::close(fd_);
        fd_ = -1;
        throw SerialError(path + " is the master side of a new pseudo-terminal with nothing attached; give the "
                                 "terminal carsim prints (link: /dev/pts/N) or a serial port");
    }
    if (::tcgetattr(fd_, &saved_) != 0) {
        // Saved before close, which may overwrite errno.
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw SerialError(os_error("cannot read the line settings of " + path, err));
    }
    termios t = saved_;
    ::cfmakeraw(&t);  // no echo, no signals, no CR/LF translation, no software flow control
    // CSIZE is a multi-bit field, so it is cleared before CS8 is OR-ed in.
    t.c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    // With a minimum of 1, an empty line gives EAGAIN on this non-blocking descriptor; with 0,
    // read could return 0, which read_some takes as a closed line.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, *speed);
    ::cfsetospeed(&t, *speed);
    // TCSAFLUSH: what arrived before this session (reports queued for no one) is discarded
    // as the settings take effect.
    if (::tcsetattr(fd_, TCSAFLUSH, &t) != 0) {
        int err = errno;
        ::close(fd_);
        fd_ = -1;
        throw SerialError(os_error("cannot set up " + path, err));
    }
    restore_ = true;
}

SerialPort::~SerialPort() {
    if (fd_ < 0) return;
    if (restore_) {
        ::tcdrain(fd_);
        ::tcsetattr(fd_, TCSANOW, &saved_);
    }
    ::close(fd_);
}

void SerialPort::write_all(const std::uint8_t* data, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd_, data + done, n - done);
        if (w > 0) {
            // The kernel may take only part: if 6 of 10 bytes go out, the next call passes data +
            // 6 and a length of 4.
            done += std::size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // The 5 seconds bound one wait, not the whole call; progress in between starts a fresh
            // limit.
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 5000) == 0) throw SerialError("timed out writing to " + path_);
            continue;
        }
        throw SerialError(os_error("cannot write to " + path_, errno));
    }
    if (::tcdrain(fd_) != 0 && errno != EINTR) throw SerialError(os_error("cannot drain " + path_, errno));
}

// `cap` must be above 0, since a read of 0 bytes counts as a closed line.
std::size_t SerialPort::read_some(std::uint8_t* buf, std::size_t cap, int timeout_ms) {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, timeout_ms);
        if (r < 0) {
            // A signal ends the wait early, so 0 does not prove that the full time-out passed.
            if (errno == EINTR) return 0;
            throw SerialError(os_error("cannot wait on " + path_, errno));
        }
        if (r == 0) return 0;
        ssize_t n = ::read(fd_, buf, cap);
        if (n > 0) return std::size_t(n);
        // Readiness can vanish before the read; the loop then waits again with the full
        // `timeout_ms`.
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        // On Linux, a pseudo-terminal whose master side has closed reports EIO rather than end of
        // file.
        if (n == 0 || errno == EIO) throw SerialError("the line " + path_ + " was closed at the other end");
        throw SerialError(os_error("cannot read from " + path_, errno));
    }
}

}  // namespace carctl
