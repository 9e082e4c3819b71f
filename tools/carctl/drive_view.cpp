/*
 * Builds the strings a drive session writes to the terminal, and writes nothing itself. A known
 * report is stored as the latest of its kind before the bottom line is redrawn from all three.
 * Every string but the one from finish() leaves the cursor on that bottom line, which the next
 * erase relies on.
 */
#include "carctl/drive_view.hpp"

#include <fmt/core.h>

namespace carctl {

namespace {
// The terminal is in raw mode during a session: no newline translation.
constexpr const char* kNewline = "\r\n";
constexpr const char* kEraseLine = "\r\033[K";
}  // namespace

std::string DriveView::fitted(const std::string& s) const {
    // At width 80, a text of 80 characters or more is cut to 79.
    if (width_ > 1 && s.size() >= std::size_t(width_)) return s.substr(0, std::size_t(width_ - 1));
    return s;
}

std::string DriveView::reports() const {
    auto part = [](const Last& l, const char* what, const char* unit) {
        if (!l.seen) return fmt::format("{} -", what);
        return fmt::format("{} {}{} at {:.1f} s", what, l.value, unit, l.seconds);
    };
    return "car: " + part(distance_, "distance", " mm (mod 256)") + " | " + part(humidity_, "humidity", " %RH") + " | " +
           part(temperature_, "temperature", " C");
}

std::string DriveView::line(const std::string& text) const {
    return kEraseLine + text + kNewline + fitted(reports());
}

std::string DriveView::report(const Report& r, double seconds) {
    Last* l = nullptr;
    switch (r.kind) {
    case Report::Kind::Distance: l = &distance_; break;
    case Report::Kind::Humidity: l = &humidity_; break;
    case Report::Kind::Temperature: l = &temperature_; break;
    // Returns before l is used, since an unknown kind has no slot to store into.
    case Report::Kind::Unknown: return line("car: " + describe_report(r));
    }
    *l = {true, r.value(), seconds};
    return kEraseLine + fitted(reports());
}

std::string DriveView::finish() const { return kNewline; }

}  // namespace carctl
