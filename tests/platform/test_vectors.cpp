// The linked vector table, read back from the ELF files of the firmware tree: the test
// image of the platform layer (which defines a few handlers of its own) and, when they are
// built, the car images. A handler compiled with C++ linkage gets a mangled name and
// silently loses its vector to the weak default; these tests catch that.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "elf32.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kFlash = 0x08000000;
constexpr uint32_t kWords = 16 + 68;
constexpr uint16_t kEmArm = 40;
constexpr uint8_t kSttFunc = 2, kStbGlobal = 1;

// Vector slot of each core exception and interrupt (slot = 16 + IRQn for interrupts),
// as the connectivity line's reference manual lists them.
const std::map<std::string, uint32_t> &slots() {
  static const std::map<std::string, uint32_t> m = [] {
    std::map<std::string, uint32_t> s = {
        {"Reset_Handler", 1}, {"NMI_Handler", 2}, {"HardFault_Handler", 3},
        {"MemManage_Handler", 4}, {"BusFault_Handler", 5}, {"UsageFault_Handler", 6},
        {"SVC_Handler", 11}, {"DebugMon_Handler", 12}, {"PendSV_Handler", 14},
        {"SysTick_Handler", 15}};
    const char *irqs[] = {
        "WWDG", "PVD", "TAMPER", "RTC", "FLASH", "RCC", "EXTI0", "EXTI1", "EXTI2", "EXTI3",
        "EXTI4", "DMA1_Channel1", "DMA1_Channel2", "DMA1_Channel3", "DMA1_Channel4",
        "DMA1_Channel5", "DMA1_Channel6", "DMA1_Channel7", "ADC1_2", "CAN1_TX", "CAN1_RX0",
        "CAN1_RX1", "CAN1_SCE", "EXTI9_5", "TIM1_BRK", "TIM1_UP", "TIM1_TRG_COM", "TIM1_CC",
        "TIM2", "TIM3", "TIM4", "I2C1_EV", "I2C1_ER", "I2C2_EV", "I2C2_ER", "SPI1", "SPI2",
        "USART1", "USART2", "USART3", "EXTI15_10", "RTCAlarm", "OTG_FS_WKUP", nullptr, nullptr,
        nullptr, nullptr, nullptr, nullptr, nullptr, "TIM5", "SPI3", "UART4", "UART5", "TIM6",
        "TIM7", "DMA2_Channel1", "DMA2_Channel2", "DMA2_Channel3", "DMA2_Channel4",
        "DMA2_Channel5", "ETH", "ETH_WKUP", "CAN2_TX", "CAN2_RX0", "CAN2_RX1", "CAN2_SCE",
        "OTG_FS"};
    static_assert(sizeof(irqs) / sizeof(irqs[0]) == 68);
    for (uint32_t n = 0; n < 68; ++n)
      if (irqs[n]) s[std::string(irqs[n]) + "_IRQHandler"] = 16 + n;
    return s;
  }();
  return m;
}

bool reserved_slot(uint32_t slot) {
  return (slot >= 7 && slot <= 10) || slot == 13 || (slot >= 16 + 43 && slot <= 16 + 49);
}

std::string probe_path() {
  return std::string(ROBOCAR_IMAGE_DIR) + "/tests/programs/platform/platform_vectors_probe.elf";
}

uint32_t vector(const Elf32File &elf, uint32_t slot) {
  auto w = elf.word_at(kFlash + 4 * slot);
  if (!w) ADD_FAILURE() << "no vector word " << slot;
  return w.value_or(0);
}

class ProbeImage : public testing::Test {
 protected:
  static void SetUpTestSuite() { elf_ = new Elf32File(probe_path()); }
  static void TearDownTestSuite() {
    delete elf_;
    elf_ = nullptr;
  }
  static uint32_t addr_of(const std::string &name) {
    auto s = elf_->symbol(name);
    if (!s) ADD_FAILURE() << name << " missing from the image";
    return s ? s->value : 0;
  }
  static inline Elf32File *elf_ = nullptr;
};

TEST_F(ProbeImage, TableSitsAtTheStartOfFlash) {
  EXPECT_EQ(elf_->machine(), kEmArm);
  auto isr = elf_->section(".isr_vector");
  ASSERT_TRUE(isr);
  EXPECT_EQ(isr->addr, kFlash);
  EXPECT_EQ(isr->size, 4 * kWords);
  EXPECT_EQ(addr_of("g_pfnVectors"), kFlash);
}

TEST_F(ProbeImage, OwnHandlersTakeTheirVectors) {
  const struct { const char *name; uint32_t slot; } own[] = {
      {"Reset_Handler", 1}, {"SysTick_Handler", 15}, {"TIM2_IRQHandler", 44},
      {"TIM4_IRQHandler", 46}, {"USART1_IRQHandler", 53}, {"USART2_IRQHandler", 54},
  };
  const uint32_t deflt = addr_of("Default_Handler");
  for (const auto &h : own) {
    SCOPED_TRACE(h.name);
    EXPECT_EQ(slots().at(h.name), h.slot);
    auto sym = elf_->symbol(h.name);
    ASSERT_TRUE(sym);
    EXPECT_EQ(sym->bind, kStbGlobal);  // the strong definition, not the weak alias
    EXPECT_EQ(sym->type, kSttFunc);
    EXPECT_NE(sym->value, deflt);
    EXPECT_EQ(vector(*elf_, h.slot), sym->value | 1u);  // Thumb bit set
    EXPECT_EQ(sym->value & 1u, 1u);
  }
}

TEST_F(ProbeImage, EveryOtherVectorLeadsToTheDefaultHandler) {
  const uint32_t deflt = addr_of("Default_Handler") | 1u;
  std::map<uint32_t, std::string> by_slot;
  for (const auto &[name, slot] : slots()) by_slot[slot] = name;
  const std::set<uint32_t> own = {1, 15, 44, 46, 53, 54};
  for (uint32_t slot = 1; slot < kWords; ++slot) {
    uint32_t v = vector(*elf_, slot);
    if (reserved_slot(slot)) {
      EXPECT_EQ(v, 0u) << "reserved slot " << slot;
      continue;
    }
    ASSERT_TRUE(by_slot.count(slot)) << slot;
    if (own.count(slot)) continue;
    EXPECT_EQ(v, deflt) << by_slot[slot];
    // The name exists as a weak alias, so a program can take over the vector by defining it.
    auto sym = elf_->symbol(by_slot[slot]);
    ASSERT_TRUE(sym) << by_slot[slot];
    EXPECT_EQ(sym->value | 1u, deflt) << by_slot[slot];
  }
}

TEST_F(ProbeImage, StackIsTheFirstKilobyteOfRamAndThereIsNoHeap) {
  EXPECT_EQ(vector(*elf_, 0), 0x20000400u);
  EXPECT_EQ(addr_of("_estack"), 0x20000400u);
  auto stack = elf_->section(".stack");
  ASSERT_TRUE(stack);
  EXPECT_EQ(stack->addr, 0x20000000u);
  EXPECT_EQ(stack->size, 1024u);
  auto data = elf_->section(".data");
  ASSERT_TRUE(data);
  EXPECT_GE(data->addr, 0x20000400u);
  for (const char *heap : {"malloc", "_malloc_r", "_sbrk_r", "__malloc_av_"})
    EXPECT_FALSE(elf_->symbol(heap)) << heap << " linked in";
}

TEST_F(ProbeImage, StartupSymbolsDescribeTheImage) {
  // The reset handler copies [_sdata, _edata) from _sidata and zeroes [_sbss, _ebss).
  uint32_t sidata = addr_of("_sidata"), sdata = addr_of("_sdata"), edata = addr_of("_edata");
  uint32_t sbss = addr_of("_sbss"), ebss = addr_of("_ebss");
  EXPECT_GE(sidata, kFlash);
  EXPECT_LT(sidata, kFlash + 256 * 1024);
  EXPECT_LE(sdata, edata);
  EXPECT_LE(edata, sbss);
  EXPECT_LT(sbss, ebss);
  EXPECT_LE(ebss, 0x20000000u + 64 * 1024);
  // The initial value of probe_data sits in flash at its load address.
  uint32_t var = addr_of("probe_data");
  ASSERT_GE(var, sdata);
  ASSERT_LT(var, edata);
  EXPECT_EQ(elf_->load_word_at(sidata + (var - sdata)), 0x5A5AA5A5u);
  // A static constructor is registered for the reset handler to run.
  EXPECT_EQ(addr_of("__init_array_end") - addr_of("__init_array_start"), 4u);
}

// ---------------------------------------------------------------------------------------
// The car images, once they are built: every handler they define must own its vector, and
// none may carry a C++ (mangled) name.

std::vector<fs::path> car_images() {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(ROBOCAR_IMAGE_DIR, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (name == "Tarvik.elf" || name == "Pemrod.elf") out.push_back(it->path());
  }
  return out;
}

TEST(CarImages, HandlersOwnTheirVectors) {
  auto images = car_images();
  if (images.empty()) GTEST_SKIP() << "no car image built yet";
  const std::regex mangled(R"(_Z\d+(\w+_(IRQ)?Handler)v)");
  for (const auto &path : images) {
    SCOPED_TRACE(path.string());
    Elf32File elf(path.string());
    for (const auto &sym : elf.symbols()) {
      std::smatch m;
      if (std::regex_match(sym.name, m, mangled) && slots().count(m[1].str()))
        ADD_FAILURE() << "handler with C++ linkage: " << sym.name;
    }
    for (const auto &[name, slot] : slots()) {
      auto sym = elf.symbol(name);
      if (!sym || sym->bind != kStbGlobal) continue;  // not defined: default handler
      EXPECT_EQ(vector(elf, slot), sym->value | 1u) << name;
    }
  }
}

}  // namespace
