#include "host_registers.h"

#include <array>
#include <cstring>
#include <map>

namespace {
// 4 KiB per block covers the largest one (NVIC, 0xE04 bytes).
using Block = std::array<uint32_t, 1024>;
std::map<uint32_t, Block> &blocks() {
  static std::map<uint32_t, Block> b;
  return b;
}
}  // namespace

extern "C" void *host_register_block(uint32_t base) {
  auto [it, inserted] = blocks().try_emplace(base);
  if (inserted) it->second.fill(0);
  return it->second.data();
}

extern "C" void host_registers_clear(void) {
  for (auto &entry : blocks()) entry.second.fill(0);
}
