#pragma once
// The page's JSON, written with nlohmann/json. Objects keep their members in the order they
// are added (the page's messages read in a fixed order); numbers are given at the precision
// the page shows, as a printf format would print them, so that a snapshot stays small and a
// length of 1234.5 mm is not sent as 1234.4999999999998.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

namespace carsim::web {

using Json = nlohmann::ordered_json;

// `v` as `fmt` prints it ("%.1f", "%.6g"), as a JSON number; null when it is not finite
// (JSON has no infinity).
inline Json number(double v, const char* fmt = "%.6g") {
    if (!std::isfinite(v)) return nullptr;
    char b[40];
    std::snprintf(b, sizeof b, fmt, v);
    return std::strtod(b, nullptr);
}

// The text of a message. Text that is not UTF-8 (an image's path, a line the page sent) is
// written with U+FFFD for what is not, never as bytes that make the message unreadable.
inline std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

}  // namespace carsim::web
