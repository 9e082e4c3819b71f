// ELF loading: PT_LOAD segments at their load addresses, and the symbol table, read with
// the checked reader of core/elf_file.hpp. The segments must lie in the memories and may
// not overlap, so a load writes at most the memories' size once.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/elf_file.hpp"
#include "core/machine.hpp"

namespace sim {

namespace {

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08x", v);
    return buf;
}

}  // namespace

void Machine::load_elf(const std::string& path) {
    const std::vector<std::uint8_t> f = ElfFile::read_file(path);
    load_elf_image(f.data(), f.size(), path);
}

void Machine::load_elf_image(const std::uint8_t* data, std::size_t size, const std::string& name) {
    using Segment = ElfFile::Segment;
    const ElfFile f(data, size, name);
    const std::vector<Segment> segs = f.segments();
    for (const Segment& s : segs)
        if (!bus_.memory_at(s.paddr, s.memsz))
            f.fail("segment at " + hex(s.paddr) + " (" + std::to_string(s.memsz) + " bytes) is outside flash and SRAM");
    if (segs.empty()) throw ElfError("'" + name + "' has nothing to load");
    std::vector<Segment> by_addr = segs;
    std::sort(by_addr.begin(), by_addr.end(), [](const Segment& a, const Segment& b) { return a.paddr < b.paddr; });
    for (std::size_t i = 1; i < by_addr.size(); ++i)
        if (std::uint64_t(by_addr[i - 1].paddr) + by_addr[i - 1].memsz > by_addr[i].paddr)
            f.fail("segments at " + hex(by_addr[i - 1].paddr) + " and " + hex(by_addr[i].paddr) + " overlap");

    // Symbols: read fully before anything is loaded, so a refused file changes nothing.
    decltype(symbols_) symbols;
    for (const ElfFile::Symbol& sym : f.symbols()) {
        // Undefined, file and section symbols name no code or data; "$"-names are mapping symbols.
        if (sym.name.empty() || sym.shndx == 0 || sym.type == 4 || sym.type == 3 || sym.name[0] == '$') continue;
        // Globals win over locals of the same name.
        if (sym.bind != 0 || !symbols.count(sym.name)) symbols[sym.name] = sym.value;
    }

    for (const Segment& s : segs) {
        std::vector<std::uint8_t> seg(s.memsz, 0);
        std::memcpy(seg.data(), f.at(s.offset), s.filesz);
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
