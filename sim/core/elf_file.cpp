/*
 * Loads a file into memory and decodes the tables of the ELF image in it. The constructor accepts
 * or refuses the header and keeps the position, entry size and count of both header tables;
 * segments, sections and symbols rely on those and walk the tables afresh on each call. Results
 * are copies, but decoding reads the caller's buffer, so that buffer has to stay in place between
 * calls.
 */
#include "core/elf_file.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sim {

namespace {
// Lower bounds, not strides: a file may declare larger entries, and the loops step by the size it
// declares.
constexpr std::size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;
constexpr std::uint32_t kPtLoad = 1, kShtSymtab = 2;
}  // namespace

std::vector<std::uint8_t> ElfFile::read_file(const std::string& path) {
    // Reads errno, so it has to run before another call can change it.
    auto sys_fail = [&](const char* what) {
        throw ElfError("cannot " + std::string(what) + " '" + path + "': " + std::strerror(errno));
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) sys_fail("open");
    struct stat st {};
    // Opening a directory read-only succeeds, so it is caught here. A failed fstat is passed over,
    // leaving read to report trouble.
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        throw ElfError("'" + path + "' is a directory");
    }
    std::vector<std::uint8_t> f;
    std::size_t have = 0;
    for (;;) {
        // Keeps 64 KiB free by doubling, up to one byte past the limit. That spare byte tells the
        // cases apart: a file of exactly 256 MiB leaves it free and the next read returns 0, while
        // a longer file fills it and is refused.
        if (f.size() - have < 65536) f.resize(std::min(kMaxFileBytes + 1, std::max<std::size_t>(f.size() * 2, 65536)));
        if (have == f.size()) {
            ::close(fd);
            throw ElfError("'" + path + "' is larger than " + std::to_string(kMaxFileBytes >> 20) + " MiB");
        }
        ssize_t r = ::read(fd, f.data() + have, f.size() - have);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {
            // close may overwrite errno, which sys_fail still needs.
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
    return f;
}

ElfFile::ElfFile(const std::uint8_t* data, std::size_t size, std::string name)
    : data_(data), size_(size), name_(std::move(name)) {
    // The size test comes first, so the identification bytes and fixed header fields read below
    // are in range.
    if (size < kEhdrSize || std::memcmp(data, "\x7F" "ELF", 4) != 0) throw ElfError("'" + name_ + "' is not an ELF file");
    if (data[4] != 1) throw ElfError("'" + name_ + "' is not a 32-bit ELF file");
    if (data[5] != 1) throw ElfError("'" + name_ + "' is not a little-endian ELF file");
    if (machine() != 40) throw ElfError("'" + name_ + "' is not an ARM ELF file");

    // Held as 64-bit values: count times entry size can reach 65535 * 65535, too much for the int
    // that 16-bit operands promote to.
    phoff_ = get<std::uint32_t>(28);
    shoff_ = get<std::uint32_t>(32);
    phentsize_ = get<std::uint16_t>(42);
    phnum_ = get<std::uint16_t>(44);
    shentsize_ = get<std::uint16_t>(46);
    shnum_ = get<std::uint16_t>(48);
    // The header tables: entries at least as large as their structure, wholly inside the file.
    if (phnum_ && (phentsize_ < kPhdrSize || !holds(phoff_, phnum_ * phentsize_)))
        fail("truncated or malformed ELF file (program headers)");
    if (shnum_ && (shentsize_ < kShdrSize || !holds(shoff_, shnum_ * shentsize_)))
        fail("truncated or malformed ELF file (section headers)");
}

std::vector<ElfFile::Segment> ElfFile::segments() const {
    std::vector<Segment> segs;
    for (std::uint64_t i = 0; i < phnum_; ++i) {
        const std::uint64_t ph = phoff_ + i * phentsize_;
        if (get<std::uint32_t>(ph) != kPtLoad) continue;
        // Takes the physical address at 12, not the virtual one at 8, so initialised data lands
        // where it is stored rather than where it runs.
        Segment s{get<std::uint32_t>(ph + 4), get<std::uint32_t>(ph + 12), get<std::uint32_t>(ph + 16),
                  get<std::uint32_t>(ph + 20)};
        if (s.memsz == 0) continue;
        if (!holds(s.offset, s.filesz)) fail("segment outside the file");
        // Machine::load_elf_image copies filesz bytes into a zeroed buffer of memsz, so this keeps
        // the copy in bounds. With filesz 100 and memsz 160, the last 60 bytes stay zero.
        if (s.filesz > s.memsz) fail("segment with more file bytes than memory");
        segs.push_back(s);
    }
    return segs;
}

std::string ElfFile::name_at(std::uint64_t table_off, std::uint64_t table_size, std::uint64_t at) const {
    if (at == 0 || at >= table_size || !holds(table_off, table_size)) return "";
    const char* s = reinterpret_cast<const char*>(data_ + table_off + at);
    // The scan stops at the table's end even without a terminator: at 96 in a table of 100, it
    // sees four bytes at most.
    const std::size_t len = strnlen(s, std::min<std::uint64_t>(table_size - at, kMaxName));
    if (len == kMaxName) return "";  // a runaway name
    return std::string(s, len);
}

std::vector<ElfFile::Section> ElfFile::sections() const {
    std::vector<Section> v;
    const std::uint64_t names = get<std::uint16_t>(50);
    std::uint64_t names_off = 0, names_size = 0;
    // With an index out of range both values stay 0, and name_at gives each section an empty name
    // instead of failing.
    if (names < shnum_) {
        names_off = get<std::uint32_t>(shoff_ + names * shentsize_ + 16);
        names_size = get<std::uint32_t>(shoff_ + names * shentsize_ + 20);
    }
    for (std::uint64_t i = 0; i < shnum_; ++i) {
        const std::uint64_t sh = shoff_ + i * shentsize_;
        v.push_back({name_at(names_off, names_size, get<std::uint32_t>(sh)), get<std::uint32_t>(sh + 4),
                     get<std::uint32_t>(sh + 8), get<std::uint32_t>(sh + 12), get<std::uint32_t>(sh + 16),
                     get<std::uint32_t>(sh + 20)});
    }
    return v;
}

std::vector<ElfFile::Symbol> ElfFile::symbols() const {
    std::vector<Symbol> v;
    for (std::uint64_t i = 0; i < shnum_; ++i) {
        const std::uint64_t sh = shoff_ + i * shentsize_;
        if (get<std::uint32_t>(sh + 4) != kShtSymtab) continue;
        const std::uint64_t off = get<std::uint32_t>(sh + 16), tsize = get<std::uint32_t>(sh + 20);
        const std::uint64_t link = get<std::uint32_t>(sh + 24);
        std::uint64_t entsize = get<std::uint32_t>(sh + 36);
        // Checked before the link is used as an index, which keeps strsh within the section table.
        if (link >= shnum_) fail("symbol table links to a missing string table");
        const std::uint64_t strsh = shoff_ + link * shentsize_;
        const std::uint64_t stroff = get<std::uint32_t>(strsh + 16), strsize = get<std::uint32_t>(strsh + 20);
        if (!holds(stroff, strsize)) fail("string table outside the file");
        if (!holds(off, tsize)) fail("symbol table outside the file");
        // Zero would also keep the loop below from advancing.
        if (entsize == 0) entsize = kSymSize;
        if (entsize < kSymSize) fail("symbol table entries too small");
        // A partial entry at the end is ignored: 40 bytes of 16-byte entries give two symbols.
        for (std::uint64_t e = 0; e + entsize <= tsize; e += entsize) {
            // Binding is in the high four bits and type in the low four: 0x12 gives bind 1, type
            // 2.
            const std::uint8_t info = get<std::uint8_t>(off + e + 12);
            v.push_back({name_at(stroff, strsize, get<std::uint32_t>(off + e)), get<std::uint32_t>(off + e + 4),
                         get<std::uint32_t>(off + e + 8), std::uint8_t(info >> 4), std::uint8_t(info & 15),
                         get<std::uint16_t>(off + e + 14)});
        }
        break;  // an ELF file has one symbol table
    }
    return v;
}

}  // namespace sim
