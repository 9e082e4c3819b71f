// The linked image as the vector-table tests look at it: sections by name, the symbol table
// and words at addresses, over the simulator's checked ELF reader.
#ifndef TESTS_PLATFORM_ELF32_H
#define TESTS_PLATFORM_ELF32_H

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct Elf32Section {
  std::string name;
  uint32_t type = 0, flags = 0, addr = 0, offset = 0, size = 0;
};

struct Elf32Symbol {
  std::string name;
  uint32_t value = 0, size = 0;
  uint8_t bind = 0, type = 0;  // STB_* and STT_*
  uint16_t shndx = 0;
};

class Elf32File {
 public:
  // Throws std::runtime_error (sim::ElfError) when the file is missing or not a 32-bit
  // little-endian ARM ELF.
  explicit Elf32File(const std::string &path);

  const std::vector<Elf32Section> &sections() const { return sections_; }
  const std::vector<Elf32Symbol> &symbols() const { return symbols_; }
  std::optional<Elf32Section> section(const std::string &name) const;
  std::optional<Elf32Symbol> symbol(const std::string &name) const;
  // Little-endian word at a virtual address inside a section with file contents.
  std::optional<uint32_t> word_at(uint32_t addr) const;
  // Little-endian word at a physical (load) address, from the loadable segments: what a
  // programmer writes to flash, e.g. the initial values of .data.
  std::optional<uint32_t> load_word_at(uint32_t paddr) const;
  uint16_t machine() const { return machine_; }

 private:
  std::optional<uint32_t> word(uint64_t offset) const;
  std::vector<uint8_t> bytes_;
  std::vector<Elf32Section> sections_;
  std::vector<Elf32Symbol> symbols_;
  struct Segment { uint32_t paddr, offset, filesz; };
  std::vector<Segment> segments_;
  uint16_t machine_ = 0;
};

#endif
