#pragma once
// The car's serial link as a pseudo-terminal: a peer (carctl, a terminal program) opens its
// path as it would a serial port.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace carsim {

class PtyLink {
public:
    PtyLink() = default;
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;
    ~PtyLink() { close(); }
    // Creates the terminal, raw and 9600 baud, readable by its owner only. Returns "" or the error.
    std::string open();
    void close();
    int fd() const { return fd_; }
    const std::string& path() const { return path_; }

    // What the peer typed, at most `max` bytes: the rest waits in the terminal, whose
    // buffer fills until the writer blocks, as at a serial port. Nothing while no one has
    // the terminal open.
    std::vector<std::uint8_t> read_available(std::size_t max);
    // What the car sent. With no one listening the bytes are gone, as on an unplugged line
    // (a terminal would keep them for the next peer).
    void write_bytes(const std::uint8_t* p, std::size_t n);
    bool hung_up() const { return hung_up_; }
    // True while a peer has the terminal open. When the last one closes it, what it left
    // unread is discarded (only the terminal's own side can), so a later peer gets nothing
    // stale.
    bool peer_attached();

private:
    bool attached_ = false;
    int fd_ = -1;
    std::string path_;
    bool hung_up_ = false;
};

}  // namespace carsim
