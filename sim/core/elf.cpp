// ELF loading: PT_LOAD segments at their load addresses, and the symbol table.
//
// The file is untrusted: every offset, size and count is checked against the file's size in
// 64-bit arithmetic before use, and the work done is bounded by the file's size and the
// memories' sizes (segments may not overlap, one symbol table, bounded symbol names), so no
// file makes the load crash or take long.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/machine.hpp"

namespace sim {

namespace {

constexpr std::size_t kMaxFileBytes = std::size_t(256) << 20;  // far beyond any image with debug info
constexpr std::size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;
constexpr std::size_t kMaxSymbolName = 4096;

class Image {
public:
    Image(const std::uint8_t* data, std::size_t size, const std::string& name) : d_(data), n_(size), name_(name) {}
    std::size_t size() const { return n_; }
    // True when [off, off + len) lies in the file (64-bit: no wrap for 32-bit fields).
    bool holds(std::uint64_t off, std::uint64_t len) const { return off <= n_ && len <= n_ - off; }
    template <class T>
    T get(std::uint64_t off) const {
        if (!holds(off, sizeof(T))) fail("truncated or malformed ELF file");
        T v;
        std::memcpy(&v, d_ + off, sizeof(T));
        return v;
    }
    const std::uint8_t* at(std::uint64_t off) const { return d_ + off; }
    [[noreturn]] void fail(const std::string& what) const { throw ElfError("'" + name_ + "': " + what); }

private:
    const std::uint8_t* d_;
    std::size_t n_;
    const std::string& name_;
};

struct Segment {
    std::uint32_t off, paddr, filesz, memsz;
};

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

void Machine::load_elf(const std::string& path) {
    auto sys_fail = [&](const char* what) {
        throw ElfError("cannot " + std::string(what) + " '" + path + "': " + std::strerror(errno));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) sys_fail("open");
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw ElfError("'" + path + "' is a directory");
    }
    std::vector<std::uint8_t> f;
    std::size_t have = 0;
    for (;;) {
        if (f.size() - have < 65536) f.resize(std::min(kMaxFileBytes + 1, std::max<std::size_t>(f.size() * 2, 65536)));
        if (have == f.size()) {
            ::close(fd);
            throw ElfError("'" + path + "' is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
        }
        ssize_t r = ::read(fd, f.data() + have, f.size() - have);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            int e = errno;
            ::close(fd);
            errno = e;
            sys_fail("read");
        }
        if (r == 0) break;
        have += std::size_t(r);
    }
    ::close(fd);
    f.resize(have);
    load_elf_image(f.data(), f.size(), path);
}

void Machine::load_elf_image(const std::uint8_t* data, std::size_t size, const std::string& name) {
    const Image f(data, size, name);
    if (size < kEhdrSize || std::memcmp(data, "\x7F" "ELF", 4) != 0) throw ElfError("'" + name + "' is not an ELF file");
    if (data[4] != 1) throw ElfError("'" + name + "' is not a 32-bit ELF file");
    if (data[5] != 1) throw ElfError("'" + name + "' is not a little-endian ELF file");
    if (f.get<std::uint16_t>(18) != 40) throw ElfError("'" + name + "' is not an ARM ELF file");

    const std::uint64_t phoff = f.get<std::uint32_t>(28), shoff = f.get<std::uint32_t>(32);
    const std::uint64_t phentsize = f.get<std::uint16_t>(42), phnum = f.get<std::uint16_t>(44);
    const std::uint64_t shentsize = f.get<std::uint16_t>(46), shnum = f.get<std::uint16_t>(48);

    // The header tables: entries at least as large as their structure, wholly inside the file.
    if (phnum && (phentsize < kPhdrSize || !f.holds(phoff, phnum * phentsize)))
        f.fail("truncated or malformed ELF file (program headers)");
    if (shnum && (shentsize < kShdrSize || !f.holds(shoff, shnum * shentsize)))
        f.fail("truncated or malformed ELF file (section headers)");

    std::vector<Segment> segs;
    for (std::uint64_t i = 0; i < phnum; ++i) {
        const std::uint64_t ph = phoff + i * phentsize;
        if (f.get<std::uint32_t>(ph) != 1) continue;  // PT_LOAD
        Segment s{f.get<std::uint32_t>(ph + 4), f.get<std::uint32_t>(ph + 12), f.get<std::uint32_t>(ph + 16),
                  f.get<std::uint32_t>(ph + 20)};
        if (s.memsz == 0) continue;
        if (!f.holds(s.off, s.filesz)) f.fail("segment outside the file");
        if (s.filesz > s.memsz) f.fail("segment with more file bytes than memory");
        if (!bus_.memory_at(s.paddr, s.memsz))
            f.fail("segment at " + hex(s.paddr) + " (" + std::to_string(s.memsz) + " bytes) is outside flash and SRAM");
        segs.push_back(s);
    }
    if (segs.empty()) throw ElfError("'" + name + "' has nothing to load");
    // Segments lie inside the memories and may not overlap, so all of them together load at
    // most the memories' size once.
    std::vector<Segment> by_addr = segs;
    std::sort(by_addr.begin(), by_addr.end(), [](const Segment& a, const Segment& b) { return a.paddr < b.paddr; });
    for (std::size_t i = 1; i < by_addr.size(); ++i)
        if (std::uint64_t(by_addr[i - 1].paddr) + by_addr[i - 1].memsz > by_addr[i].paddr)
            f.fail("segments at " + hex(by_addr[i - 1].paddr) + " and " + hex(by_addr[i].paddr) + " overlap");

    // Symbols: read fully before anything is loaded, so a refused file changes nothing.
    decltype(symbols_) symbols;
    for (std::uint64_t i = 0; i < shnum; ++i) {
        const std::uint64_t sh = shoff + i * shentsize;
        if (f.get<std::uint32_t>(sh + 4) != 2) continue;  // SHT_SYMTAB
        const std::uint64_t off = f.get<std::uint32_t>(sh + 16), tsize = f.get<std::uint32_t>(sh + 20);
        const std::uint64_t link = f.get<std::uint32_t>(sh + 24);
        std::uint64_t entsize = f.get<std::uint32_t>(sh + 36);
        if (link >= shnum) f.fail("symbol table links to a missing string table");
        const std::uint64_t strsh = shoff + link * shentsize;
        const std::uint64_t stroff = f.get<std::uint32_t>(strsh + 16), strsize = f.get<std::uint32_t>(strsh + 20);
        if (!f.holds(stroff, strsize)) f.fail("string table outside the file");
        if (!f.holds(off, tsize)) f.fail("symbol table outside the file");
        if (entsize == 0) entsize = kSymSize;
        if (entsize < kSymSize) f.fail("symbol table entries too small");
        for (std::uint64_t e = 0; e + entsize <= tsize; e += entsize) {
            const std::uint32_t sname = f.get<std::uint32_t>(off + e), value = f.get<std::uint32_t>(off + e + 4);
            const std::uint8_t info = f.get<std::uint8_t>(off + e + 12);
            const std::uint16_t shndx = f.get<std::uint16_t>(off + e + 14);
            const unsigned type = info & 15;
            if (sname == 0 || sname >= strsize || shndx == 0 || type == 4 /* FILE */ || type == 3 /* SECTION */) continue;
            const char* s = reinterpret_cast<const char*>(f.at(stroff + sname));
            const std::size_t len = strnlen(s, std::min<std::uint64_t>(strsize - sname, kMaxSymbolName));
            if (len == 0 || len == kMaxSymbolName || s[0] == '$') continue;  // mapping symbols, runaway names
            std::string sym(s, len);
            // Globals win over locals of the same name.
            const bool global = (info >> 4) != 0;
            if (global || !symbols.count(sym)) symbols[sym] = value;
        }
        break;  // an ELF file has one symbol table
    }

    for (const Segment& s : segs) {
        std::vector<std::uint8_t> seg(s.memsz, 0);
        std::memcpy(seg.data(), f.at(s.off), s.filesz);
        load_bytes(s.paddr, seg.data(), seg.size());
    }
    symbols_ = std::move(symbols);
    reset();
}

std::optional<std::uint32_t> Machine::symbol(const std::string& name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

}  // namespace sim
