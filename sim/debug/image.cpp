/*
 * Builds two address-sorted tables from an ELF file, one of functions and one of source lines, and
 * answers address queries by binary search in them. The constructor does all the reading: symbols
 * first, through ElfFile, then line rows through libdw, for which the file is opened again. The
 * lookups change nothing and depend on the sort orders the constructor leaves behind. `symbolic`
 * and `describe` turn their results into text and fall back to the bare address.
 */
#include "debug/image.hpp"

#include <cxxabi.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <libelf.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "core/elf_file.hpp"

namespace sim::debug {

namespace {

// "Wait_Ticks(unsigned long)" -> "Wait_Ticks"; C names pass unchanged.
std::string plain_name(const char* mangled) {
    int status = 0;
    char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string s = status == 0 && d ? d : mangled;
    std::free(d);
    int depth = 0;
    // Cuts at the first parenthesis outside template brackets: `void run<int (*)(int)>(long)`
    // becomes `void run<int (*)(int)>`. A parenthesis at index 0 is part of the name, as in
    // `(anonymous namespace)::f()`.
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '<') ++depth;
        else if (s[i] == '>') --depth;
        else if (s[i] == '(' && depth == 0 && i > 0) return s.substr(0, i);
    }
    return s;
}

// Globals first; weak aliases name the same code last.
int binding_rank(std::uint8_t bind) {
    switch (bind) {
    case 1: return 0;  // STB_GLOBAL
    case 0: return 1;  // STB_LOCAL
    default: return 2;
    }
}

}  // namespace

Image::Image(const std::string& path) {
    struct Candidate {
        Function f;
        int rank;
    };
    std::vector<Candidate> found;
    try {
        const std::vector<std::uint8_t> bytes = ElfFile::read_file(path);
        const ElfFile file(bytes.data(), bytes.size(), path);
        for (const ElfFile::Symbol& sym : file.symbols()) {
            if (sym.type != 2 /* STT_FUNC */ || sym.shndx == 0 || sym.name.empty()) continue;
            // Bit 0 of a Thumb function symbol is a state flag, so 0x08000101 is stored as
            // 0x08000100. A symbol of size 0 gets 2 bytes, one halfword, since `function_at` could
            // never match an empty range.
            const Addr lo = Addr(sym.value) & ~1u;
            found.push_back({{lo, lo + std::max<Addr>(Addr(sym.size), 2), plain_name(sym.name.c_str())},
                             binding_rank(sym.bind)});
        }
    } catch (const ElfError& e) {
        error_ = e.what();
        return;
    }
    std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
        return a.f.lo != b.f.lo ? a.f.lo < b.f.lo : a.rank < b.rank;
    });
    // The best-ranked alias comes first at each address, so keeping the first leaves every `lo`
    // unique.
    for (auto& c : found)
        if (functions_.empty() || functions_.back().lo != c.f.lo) functions_.push_back(std::move(c.f));
    if (functions_.empty()) error_ = path + " has no function symbols";

    // The source lines, from the DWARF that libdw reads.
    elf_version(EV_CURRENT);
    // From here on a failure only costs the source lines: the functions stay, and `error_` is not
    // set.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    Elf* elf = elf_begin(fd, ELF_C_READ, nullptr);
    if (!elf) {
        ::close(fd);
        return;
    }
    if (Dwarf* dw = dwarf_begin_elf(elf, DWARF_C_READ, nullptr)) {
        std::map<std::string, std::uint32_t> file_ids;
        Dwarf_Off off = 0, next = 0;
        std::size_t header = 0;
        while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
            Dwarf_Die cu;
            Dwarf_Lines* lines = nullptr;
            std::size_t count = 0;
            // The unit's top DIE follows its header, hence `off + header`. A unit without a
            // readable line table is passed over.
            if (dwarf_offdie(dw, off + header, &cu) && dwarf_getsrclines(&cu, &lines, &count) == 0) {
                for (std::size_t i = 0; i < count; ++i) {
                    Dwarf_Line* l = dwarf_onesrcline(lines, i);
                    Dwarf_Addr a = 0;
                    int line = 0;
                    bool end = false;
                    if (!l || dwarf_lineaddr(l, &a) != 0 || dwarf_lineno(l, &line) != 0) continue;
                    dwarf_lineendsequence(l, &end);
                    const char* file = dwarf_linesrc(l, nullptr, nullptr);
                    std::uint32_t id = 0;
                    if (file) {
                        auto [it, added] = file_ids.try_emplace(file, std::uint32_t(files_.size()));
                        if (added) files_.push_back(file);
                        id = it->second;
                    }
                    // A row without a file keeps id 0, but its line is 0 too, and `line_at`
                    // returns before it uses the id.
                    lines_.push_back({Addr(a), id, end || !file ? 0u : std::uint32_t(line)});
                }
            }
            off = next;
        }
        dwarf_end(dw);
    }
    // The end of one sequence and the start of the next at the same address: the start wins.
    std::stable_sort(lines_.begin(), lines_.end(), [](const LineEntry& a, const LineEntry& b) {
        // `line_at` takes the last entry at an address, so end markers must sort ahead of real
        // rows. Stability lets the later of several real rows win.
        return a.addr != b.addr ? a.addr < b.addr : (a.line == 0) > (b.line == 0);
    });
    elf_end(elf);
    ::close(fd);
}

const Image::Function* Image::function_at(Addr a) const {
    auto it = std::upper_bound(functions_.begin(), functions_.end(), a,
                               [](Addr x, const Function& f) { return x < f.lo; });
    if (it == functions_.begin()) return nullptr;
    // Steps back to the last function starting at or below `a`. With [0x100, 0x120), 0x11e is
    // found, while 0x120 gives nullptr unless another function starts there.
    --it;
    return a < it->hi ? &*it : nullptr;
}

const Image::Function* Image::function_starting_at(Addr a) const {
    auto it = std::lower_bound(functions_.begin(), functions_.end(), a,
                               [](const Function& f, Addr x) { return f.lo < x; });
    return it != functions_.end() && it->lo == a ? &*it : nullptr;
}

std::optional<Image::Line> Image::line_at(Addr a) const {
    auto it = std::upper_bound(lines_.begin(), lines_.end(), a, [](Addr x, const LineEntry& e) { return x < e.addr; });
    if (it == lines_.begin()) return std::nullopt;
    --it;
    if (it->line == 0) return std::nullopt;
    return Line{files_[it->file], it->line};
}

std::string Image::symbolic(Addr a) const {
    char b[24];
    if (const Function* f = function_at(a)) {
        if (a == f->lo) return f->name;
        std::snprintf(b, sizeof b, "+0x%x", a - f->lo);
        return f->name + b;
    }
    std::snprintf(b, sizeof b, "0x%08x", a);
    return b;
}

std::string Image::describe(Addr a) const {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08x", a);
    std::string s = b;
    // Without a function `symbolic` would only repeat the address.
    if (function_at(a)) s += " " + symbolic(a);
    if (auto l = line_at(a)) s += " (" + l->file + ":" + std::to_string(l->line) + ")";
    return s;
}

bool glob_match(const std::string& pattern, const std::string& name) {
    // With flags 0 the pattern must match the whole name, and `*` also crosses slashes.
    return ::fnmatch(pattern.c_str(), name.c_str(), 0) == 0;
}

}  // namespace sim::debug
