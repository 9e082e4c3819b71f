// Bit-band alias addresses. The macros are pure address arithmetic, so taking the address of
// an alias on the host gives the word the firmware would write on the chip.
#include <gtest/gtest.h>

#include <cstdint>
#include <type_traits>

#include "bitband.h"

namespace {

template <class T>
uint32_t addr(T &word) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&word));
}

TEST(BitBand, PinAliasesOfThePorts) {
  const struct { const char *pin; uint32_t got, want; } cases[] = {
      {"PBout(6)", addr(PBout(6)), 0x42218198},   // SCL of the IIC module
      {"PBout(7)", addr(PBout(7)), 0x4221819C},   // SDA
      {"PBin(7)", addr(PBin(7)), 0x4221811C},     // SDA_read
      {"PCout(2)", addr(PCout(2)), 0x42220188},   // RS-485 direction pin
      {"PCout(12)", addr(PCout(12)), 0x422201B0}, // RS-485 direction pin (other module)
      {"PAin(0)", addr(PAin(0)), 0x42210100},
      {"PAout(15)", addr(PAout(15)), 0x422101BC},
      {"PEin(3)", addr(PEin(3)), 0x4223010C},
      {"PGout(15)", addr(PGout(15)), 0x422401BC},
  };
  for (const auto &c : cases) EXPECT_EQ(c.got, c.want) << c.pin;
}

TEST(BitBand, MacroArgumentsAreExpressions) {
  int n = 3;
  EXPECT_EQ(addr(PBout(n + 3)), 0x42218198u);
  EXPECT_EQ(addr(PCout(n * 4)), 0x422201B0u);
  EXPECT_EQ(BITBAND(GPIOB_BASE + 12, 3 + 3), 0x42218198u);
}

TEST(BitBand, SramRegionAndGeneralFormula) {
  EXPECT_EQ(BITBAND(0x20000000u, 0), 0x22000000u);
  EXPECT_EQ(BITBAND(0x2000FFFCu, 31), 0x221FFFFCu);
  EXPECT_EQ(BITBAND(0x40021018u, 4), 0x42420310u);  // RCC_APB2ENR bit 4 (GPIOC clock)
  EXPECT_EQ(GPIOA_ODR_Addr, 0x4001080Cu);
  EXPECT_EQ(GPIOG_IDR_Addr, 0x40012008u);
}

TEST(BitBand, AliasIsOneVolatileWord) {
  static_assert(std::is_same_v<decltype(PBout(6)), volatile uint32_t &>);
  static_assert(std::is_same_v<decltype(PBin(7)), volatile uint32_t &>);
  static_assert(std::is_same_v<decltype(MEM_ADDR(0x20000000u)), volatile uint32_t &>);
  SUCCEED();
}

}  // namespace
