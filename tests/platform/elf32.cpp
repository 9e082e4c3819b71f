#include "elf32.h"

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace {
constexpr uint32_t SHT_SYMTAB = 2, SHT_NOBITS = 8;

uint32_t rd32(const std::vector<uint8_t> &b, size_t at) {
  if (at + 4 > b.size()) throw std::runtime_error("ELF read past end");
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}
uint16_t rd16(const std::vector<uint8_t> &b, size_t at) {
  if (at + 2 > b.size()) throw std::runtime_error("ELF read past end");
  return uint16_t(b[at] | b[at + 1] << 8);
}
std::string rdstr(const std::vector<uint8_t> &b, size_t at) {
  std::string s;
  while (at < b.size() && b[at] != 0) s.push_back(char(b[at++]));
  return s;
}
}  // namespace

Elf32File::Elf32File(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  bytes_.assign(std::istreambuf_iterator<char>(in), {});
  if (bytes_.size() < 52 || bytes_[0] != 0x7F || bytes_[1] != 'E' || bytes_[2] != 'L' ||
      bytes_[3] != 'F' || bytes_[4] != 1 /*ELFCLASS32*/ || bytes_[5] != 1 /*little endian*/)
    throw std::runtime_error(path + " is not a 32-bit little-endian ELF file");
  machine_ = rd16(bytes_, 18);
  uint32_t phoff = rd32(bytes_, 28);
  uint16_t phentsize = rd16(bytes_, 42), phnum = rd16(bytes_, 44);
  for (uint16_t i = 0; i < phnum; ++i) {
    size_t h = phoff + size_t(i) * phentsize;
    if (rd32(bytes_, h) == 1 /*PT_LOAD*/)
      segments_.push_back({rd32(bytes_, h + 12), rd32(bytes_, h + 4), rd32(bytes_, h + 16)});
  }
  uint32_t shoff = rd32(bytes_, 32);
  uint16_t shentsize = rd16(bytes_, 46), shnum = rd16(bytes_, 48), shstrndx = rd16(bytes_, 50);

  struct Raw { uint32_t name, type, flags, addr, offset, size, link, entsize; };
  std::vector<Raw> raw;
  for (uint16_t i = 0; i < shnum; ++i) {
    size_t h = shoff + size_t(i) * shentsize;
    raw.push_back({rd32(bytes_, h), rd32(bytes_, h + 4), rd32(bytes_, h + 8), rd32(bytes_, h + 12),
                   rd32(bytes_, h + 16), rd32(bytes_, h + 20), rd32(bytes_, h + 24),
                   rd32(bytes_, h + 36)});
  }
  if (shstrndx >= raw.size()) throw std::runtime_error("bad section name table");
  for (const Raw &r : raw)
    sections_.push_back({rdstr(bytes_, raw[shstrndx].offset + r.name), r.type, r.flags, r.addr,
                         r.offset, r.size});

  for (const Raw &r : raw) {
    if (r.type != SHT_SYMTAB || r.entsize < 16) continue;
    const Raw &strtab = raw.at(r.link);
    for (uint32_t off = 0; off + 16 <= r.size; off += r.entsize) {
      size_t e = r.offset + off;
      Elf32Symbol s;
      s.name = rdstr(bytes_, strtab.offset + rd32(bytes_, e));
      s.value = rd32(bytes_, e + 4);
      s.size = rd32(bytes_, e + 8);
      s.bind = bytes_.at(e + 12) >> 4;
      s.type = bytes_.at(e + 12) & 0xF;
      s.shndx = rd16(bytes_, e + 14);
      symbols_.push_back(s);
    }
  }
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

std::optional<uint32_t> Elf32File::word_at(uint32_t addr) const {
  for (const auto &s : sections_) {
    if (s.type == SHT_NOBITS || s.addr == 0 || addr < s.addr || addr + 4 > s.addr + s.size) continue;
    return rd32(bytes_, s.offset + (addr - s.addr));
  }
  return std::nullopt;
}

std::optional<uint32_t> Elf32File::load_word_at(uint32_t paddr) const {
  for (const auto &s : segments_) {
    if (paddr < s.paddr || paddr + 4 > s.paddr + s.filesz) continue;
    return rd32(bytes_, s.offset + (paddr - s.paddr));
  }
  return std::nullopt;
}
