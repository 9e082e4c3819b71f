// ELF loading: PT_LOAD segments at their load addresses, and the symbol table.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "core/machine.hpp"

namespace sim {

namespace {

template <class T>
T get(const std::vector<std::uint8_t>& f, std::size_t off) {
    T v{};
    if (off + sizeof(T) > f.size()) throw ElfError("truncated or malformed ELF file");
    std::memcpy(&v, f.data() + off, sizeof(T));
    return v;
}

}  // namespace

void Machine::load_elf(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) throw ElfError("'" + path + "' is a directory");
    std::ifstream in(path, std::ios::binary);
    if (!in) throw ElfError("cannot open '" + path + "'");
    std::vector<std::uint8_t> f((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (f.size() < 52 || std::memcmp(f.data(), "\x7F" "ELF", 4) != 0)
        throw ElfError("'" + path + "' is not an ELF file");
    if (f[4] != 1) throw ElfError("'" + path + "' is not a 32-bit ELF file");
    if (f[5] != 1) throw ElfError("'" + path + "' is not a little-endian ELF file");
    if (get<std::uint16_t>(f, 18) != 40) throw ElfError("'" + path + "' is not an ARM ELF file");

    std::uint32_t phoff = get<std::uint32_t>(f, 28), shoff = get<std::uint32_t>(f, 32);
    std::uint16_t phentsize = get<std::uint16_t>(f, 42), phnum = get<std::uint16_t>(f, 44);
    std::uint16_t shentsize = get<std::uint16_t>(f, 46), shnum = get<std::uint16_t>(f, 48);

    bool loaded = false;
    for (unsigned i = 0; i < phnum; ++i) {
        std::size_t ph = phoff + std::size_t(i) * phentsize;
        if (get<std::uint32_t>(f, ph) != 1) continue;  // PT_LOAD
        std::uint32_t off = get<std::uint32_t>(f, ph + 4), paddr = get<std::uint32_t>(f, ph + 12);
        std::uint32_t filesz = get<std::uint32_t>(f, ph + 16), memsz = get<std::uint32_t>(f, ph + 20);
        if (memsz == 0) continue;
        if (std::size_t(off) + filesz > f.size()) throw ElfError("segment outside the file in '" + path + "'");
        if (filesz > memsz) throw ElfError("segment with more file bytes than memory in '" + path + "'");
        if (!bus_.memory_at(paddr, memsz)) {
            char buf[96];
            std::snprintf(buf, sizeof buf, "segment at 0x%08x (%u bytes) is outside flash and SRAM", paddr, memsz);
            throw ElfError(buf);
        }
        std::vector<std::uint8_t> seg(memsz, 0);
        std::memcpy(seg.data(), f.data() + off, filesz);
        load_bytes(paddr, seg.data(), seg.size());
        loaded = true;
    }
    if (!loaded) throw ElfError("'" + path + "' has nothing to load");

    symbols_.clear();
    for (unsigned i = 0; i < shnum; ++i) {
        std::size_t sh = shoff + std::size_t(i) * shentsize;
        if (get<std::uint32_t>(f, sh + 4) != 2) continue;  // SHT_SYMTAB
        std::uint32_t off = get<std::uint32_t>(f, sh + 16), size = get<std::uint32_t>(f, sh + 20);
        std::uint32_t link = get<std::uint32_t>(f, sh + 24), entsize = get<std::uint32_t>(f, sh + 36);
        std::size_t strsh = shoff + std::size_t(link) * shentsize;
        std::uint32_t stroff = get<std::uint32_t>(f, strsh + 16), strsize = get<std::uint32_t>(f, strsh + 20);
        if (std::size_t(stroff) + strsize > f.size()) throw ElfError("string table outside the file in '" + path + "'");
        if (entsize == 0) entsize = 16;
        for (std::uint32_t e = 0; e + entsize <= size; e += entsize) {
            std::uint32_t name = get<std::uint32_t>(f, off + e), value = get<std::uint32_t>(f, off + e + 4);
            std::uint8_t info = get<std::uint8_t>(f, off + e + 12);
            std::uint16_t shndx = get<std::uint16_t>(f, off + e + 14);
            unsigned type = info & 15;
            if (name == 0 || name >= strsize || shndx == 0 || type == 4 /* FILE */ || type == 3 /* SECTION */) continue;
            const char* s = reinterpret_cast<const char*>(f.data() + stroff + name);
            std::size_t maxlen = strsize - name;
            std::string sym(s, strnlen(s, maxlen));
            if (sym.empty() || sym[0] == '$') continue;  // mapping symbols
            // Globals win over locals of the same name.
            bool global = (info >> 4) != 0;
            if (global || !symbols_.count(sym)) symbols_[sym] = value;
        }
    }
    reset();
}

std::optional<std::uint32_t> Machine::symbol(const std::string& name) const {
    auto it = symbols_.find(name);
    if (it == symbols_.end()) return std::nullopt;
    return it->second;
}

}  // namespace sim
