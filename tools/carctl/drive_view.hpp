#pragma once
// What a drive session shows: each key's confirmation on a line of its own, scrolling, and
// under them one line with the last report of each kind, redrawn in place as reports come,
// so that a car that reports on every pass never scrolls the confirmations away.
#include <string>

#include "carctl/codec.hpp"

namespace carctl {

class DriveView {
public:
    // `width` is the terminal's width in columns (0: unknown, nothing is cut). The report
    // line is cut to one column less, so that it never wraps and can be redrawn with a
    // carriage return.
    explicit DriveView(int width = 0) : width_(width) {}
    void set_width(int width) { width_ = width; }

    // The bytes to write for a line that scrolls (a key's confirmation, a message): the
    // report line is taken down, the line written, and the report line put back below it.
    std::string line(const std::string& text) const;
    // The bytes to write when a report arrives, `seconds` after the session started.
    std::string report(const Report& r, double seconds);
    // The bytes that leave the report line on the screen and move below it, at the end.
    std::string finish() const;

    // The report line as it stands: "distance 123 mm at 4.2 s | humidity ... | temperature ...".
    std::string reports() const;

private:
    struct Last {
        bool seen = false;
        std::uint8_t value = 0;
        double seconds = 0;
    };
    std::string fitted(const std::string& s) const;

    int width_ = 0;
    Last distance_, humidity_, temperature_;
};

}  // namespace carctl
