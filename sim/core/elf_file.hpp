#pragma once
// A 32-bit little-endian ARM ELF file, read with every offset, size and count checked: its
// loadable segments, its sections by name and its symbol table. The file is untrusted: all
// arithmetic is 64-bit and checked against the file's size, the work is bounded by that size
// (one symbol table, names of at most kMaxName bytes), and a malformed file is an ElfError
// naming it, never a crash.
//
//   auto bytes = sim::ElfFile::read_file("prog.elf");
//   sim::ElfFile elf(bytes.data(), bytes.size(), "prog.elf");
//   for (const auto& s : elf.symbols()) ...
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class ElfError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class ElfFile {
public:
    static constexpr std::size_t kMaxFileBytes = std::size_t(256) << 20;  // far beyond any image with debug info
    static constexpr std::size_t kMaxName = 4096;

    struct Segment {  // a PT_LOAD program header with memory to fill
        std::uint32_t offset, paddr, filesz, memsz;
    };
    struct Section {
        std::string name;  // empty when the name table does not hold it
        std::uint32_t type, flags, addr, offset, size;
    };
    struct Symbol {
        std::string name;  // empty for an unnamed symbol or one whose name is not in the table
        std::uint32_t value, size;
        std::uint8_t bind, type;  // STB_* and STT_*
        std::uint16_t shndx;
    };

    // The whole file; ElfError for a missing or unreadable file, a directory, or one larger
    // than kMaxFileBytes.
    static std::vector<std::uint8_t> read_file(const std::string& path);

    // Checks the header and that the header tables lie in the file. `data` must outlive
    // the reader; `name` names the file in error messages.
    ElfFile(const std::uint8_t* data, std::size_t size, std::string name);

    std::uint16_t machine() const { return get<std::uint16_t>(18); }
    // Loadable segments (those with memory to fill), each checked to lie in the file.
    std::vector<Segment> segments() const;
    std::vector<Section> sections() const;
    // The entries of the symbol table (the first one, as an ELF file has one), none when
    // there is none.
    std::vector<Symbol> symbols() const;

    // True when [off, off + len) lies in the file (64-bit: no wrap for 32-bit fields).
    bool holds(std::uint64_t off, std::uint64_t len) const { return off <= size_ && len <= size_ - off; }
    const std::uint8_t* at(std::uint64_t off) const { return data_ + off; }
    template <class T>
    T get(std::uint64_t off) const {
        if (!holds(off, sizeof(T))) fail("truncated or malformed ELF file");
        T v;
        std::memcpy(&v, data_ + off, sizeof(T));
        return v;
    }
    [[noreturn]] void fail(const std::string& what) const { throw ElfError("'" + name_ + "': " + what); }

private:
    std::string name_at(std::uint64_t table_off, std::uint64_t table_size, std::uint64_t at) const;

    const std::uint8_t* data_;
    std::size_t size_;
    std::string name_;
    std::uint64_t phoff_ = 0, shoff_ = 0, phentsize_ = 0, phnum_ = 0, shentsize_ = 0, shnum_ = 0;
};

}  // namespace sim
