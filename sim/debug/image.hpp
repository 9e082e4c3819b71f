#pragma once
// What an image says about its code: the functions from the ELF symbol table (demangled,
// with their sizes) and, when the image carries DWARF, the source line of an address
// (read with elfutils' libdw). Fault reports, profiles and call traces name code by it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/types.hpp"

namespace sim::debug {

class Image {
public:
    struct Function {
        Addr lo = 0, hi = 0;  // [lo, hi), the Thumb bit cleared
        std::string name;     // demangled, without the argument list
    };
    struct Line {
        std::string file;
        unsigned line = 0;
    };

    // Reads `path`; an unreadable file or one without symbols gives an empty image
    // (addresses are then shown as numbers only), `error()` tells why.
    explicit Image(const std::string& path);
    Image() = default;

    const std::vector<Function>& functions() const { return functions_; }
    // The function whose code holds `a`, or nullptr.
    const Function* function_at(Addr a) const;
    // The function that starts at `a` exactly (a call's target), or nullptr.
    const Function* function_starting_at(Addr a) const;
    std::optional<Line> line_at(Addr a) const;
    bool has_lines() const { return !lines_.empty(); }
    const std::string& error() const { return error_; }

    // "0x0800015a main+0x4 (tests/programs/cpu/lockup.cpp:5)", as much as is known.
    std::string describe(Addr a) const;
    // "main+0x4" or "0x0800015a".
    std::string symbolic(Addr a) const;

private:
    struct LineEntry {
        Addr addr;
        std::uint32_t file;  // into files_
        std::uint32_t line;  // 0: the end of a sequence (no line from here)
    };
    std::vector<Function> functions_;  // sorted by lo
    std::vector<LineEntry> lines_;     // sorted by addr
    std::vector<std::string> files_;
    std::string error_;
};

// Shell-style glob match (* ? [...]) of a function name, as --trace-filter takes it.
bool glob_match(const std::string& pattern, const std::string& name);

}  // namespace sim::debug
