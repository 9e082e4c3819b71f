/*
 * Loads an ELF32 file through the simulator's own reader and answers lookups from the tables
 * copied in the constructor. Address lookups turn an address into a file offset by the section
 * table (run address) or the segment table (load address), then read the word from the kept bytes.
 * What isn't found gives nullopt.
 */
#include "elf32.h"

#include "core/elf_file.hpp"

namespace {
constexpr uint32_t SHT_NOBITS = 8;
}  // namespace

Elf32File::Elf32File(const std::string &path) : bytes_(sim::ElfFile::read_file(path)) {
  const sim::ElfFile elf(bytes_.data(), bytes_.size(), path);
  machine_ = elf.machine();
  for (const auto &s : elf.segments()) segments_.push_back({s.paddr, s.offset, s.filesz});
  for (const auto &s : elf.sections())
    sections_.push_back({s.name, s.type, s.flags, s.addr, s.offset, s.size});
  for (const auto &s : elf.symbols())
    symbols_.push_back({s.name, s.value, s.size, s.bind, s.type, s.shndx});
}

std::optional<Elf32Section> Elf32File::section(const std::string &name) const {
  for (const auto &s : sections_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::optional<Elf32Symbol> Elf32File::symbol(const std::string &name) const {
  for (const auto &s : symbols_)
    if (s.name == name) return s;
  return std::nullopt;
}

std::optional<uint32_t> Elf32File::word(uint64_t offset) const {
  // The last valid offset is size - 4. Bytes are joined low first.
  if (offset + 4 > bytes_.size()) return std::nullopt;
  return uint32_t(bytes_[offset]) | uint32_t(bytes_[offset + 1]) << 8 | uint32_t(bytes_[offset + 2]) << 16 |
         uint32_t(bytes_[offset + 3]) << 24;
}

std::optional<uint32_t> Elf32File::word_at(uint32_t addr) const {
  for (const auto &s : sections_) {
    // NOBITS sections have no bytes in the file, and address 0 marks sections that aren't loaded.
    // The 64-bit sums can't wrap at the top of the address space.
    if (s.type == SHT_NOBITS || s.addr == 0 || addr < s.addr || uint64_t(addr) + 4 > uint64_t(s.addr) + s.size) continue;
    return word(uint64_t(s.offset) + (addr - s.addr));
  }
  return std::nullopt;
}

std::optional<uint32_t> Elf32File::load_word_at(uint32_t paddr) const {
  for (const auto &s : segments_) {
    // Bounded by filesz, so a segment's zero-filled tail isn't found.
    if (paddr < s.paddr || uint64_t(paddr) + 4 > uint64_t(s.paddr) + s.filesz) continue;
    return word(uint64_t(s.offset) + (paddr - s.paddr));
  }
  return std::nullopt;
}
