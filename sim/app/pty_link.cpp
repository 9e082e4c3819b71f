/*
 * Creates a pseudo-terminal that a peer opens by its path, and moves bytes over it without
 * blocking the caller. open has to succeed before anything is read or written. write_bytes asks
 * peer_attached first, and that call also notices when the last peer has left.
 */
#include "pty_link.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace carsim {

std::string PtyLink::open() {
    fd_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) return std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
    if (::grantpt(fd_) != 0 || ::unlockpt(fd_) != 0) return std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
    const char* name = ::ptsname(fd_);
    if (!name) return "cannot name the pseudo-terminal";
    path_ = name;
    if (::chmod(path_.c_str(), 0600) != 0)
        return "cannot restrict " + path_ + " to its owner: " + std::strerror(errno);
    // A raw line, as a serial port: no echo, no line editing, no translation.
    const int s = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s >= 0) {
        termios t{};
        if (::tcgetattr(s, &t) == 0) {
            ::cfmakeraw(&t);
            ::cfsetispeed(&t, B9600);
            ::cfsetospeed(&t, B9600);
            ::tcsetattr(s, TCSANOW, &t);
        }
        ::close(s);
    }
    return "";
}

void PtyLink::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::vector<std::uint8_t> PtyLink::read_available(std::size_t max) {
    std::vector<std::uint8_t> v;
    std::uint8_t buf[512];
    while (v.size() < max) {
        const ssize_t n = ::read(fd_, buf, std::min(sizeof buf, max - v.size()));
        if (n > 0) {
            v.insert(v.end(), buf, buf + n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // Linux fails the read with EIO while nobody has the other side open; EAGAIN only means
        // that nothing has been typed yet.
        hung_up_ = n < 0 && errno == EIO;
        break;
    }
    // Bytes that came in before the error still count, so a hang-up shows only after a call that
    // got nothing.
    if (!v.empty()) hung_up_ = false;
    return v;
}

void PtyLink::write_bytes(const std::uint8_t* p, std::size_t n) {
    if (!peer_attached()) return;
    while (n > 0) {
        const ssize_t w = ::write(fd_, p, n);
        if (w < 0 && errno == EINTR) continue;
        // A full buffer ends the write, and the rest is dropped rather than waited for.
        if (w <= 0) return;
        p += w;
        n -= std::size_t(w);
    }
}

bool PtyLink::peer_attached() {
    pollfd p{fd_, 0, 0};
    const bool attached = ::poll(&p, 1, 0) >= 0 && !(p.revents & POLLHUP);
    // Only the change from attached to detached flushes, by opening the peer's side for a moment.
    if (attached_ && !attached) {
        const int s = ::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (s >= 0) {
            ::tcflush(s, TCIFLUSH);
            ::close(s);
        }
    }
    attached_ = attached;
    return attached;
}

}  // namespace carsim
