// The chip as a whole: reset values of the system blocks, pin names, loading, copies that
// run on independently, and the system reset the program requests.
#include <fstream>
#include <string>

#include <unistd.h>

#include "base/state_io.hpp"
#include "test_soc_fixture.hpp"

using namespace soctest;
using namespace soctest::reg;

namespace {

TEST(Chip, ResetValuesAndWriteMasksOfTheSystemBlocks) {
    struct Case {
        const char* name;
        Addr addr;
        std::uint32_t reset;
        std::uint32_t written, read;  // written == read == 0: not written
    };
    const Case cases[] = {
        {"RCC_CR", RCC + CR, 0x00000083, 0, 0},
        {"RCC_CFGR2", RCC + CFGR2, 0, 0xFFFFFFFE, 0x0007FFFE},  // bit 0 is CFGR PLLXTPRE
        {"RCC_CFGR", RCC + CFGR, 0, 0xFFFFFFFC, 0x0F7FFFF0},  // SWS is read-only
        {"RCC_CIR", RCC + CIR, 0, 0, 0},
        {"RCC_AHBENR", RCC + AHBENR, 0x00000014, 0xFFFFFFFF, 0x0001D057},
        {"RCC_APB2ENR", RCC + APB2ENR, 0, 0xFFFFFFFF, 0x00005E7D},
        {"RCC_APB1ENR", RCC + APB1ENR, 0, 0xFFFFFFFF, 0x3E7EC83F},
        {"RCC_BDCR", RCC + BDCR, 0, 0, 0},
        {"RCC_CSR", RCC + CSR, 0x0C000000, 0, 0},  // PINRSTF, PORRSTF
        {"FLASH_ACR", FLASH, 0x00000030, 0x0000000A, 0x0000000A},  // PRFTBS follows PRFTBE
        {"FLASH_CR", FLASH + 0x10, 0x00000080, 0, 0},              // LOCK
        {"AFIO_MAPR", AFIO + 0x04, 0, 0, 0},
    };
    sim::Chip chip;
    load_sleeper(chip);
    for (const auto& c : cases) {
        EXPECT_EQ(chip.read32(c.addr), c.reset) << c.name;
        if (c.written == 0 && c.read == 0) continue;
        chip.write32(c.addr, c.written);
        EXPECT_EQ(chip.read32(c.addr), c.read) << c.name;
    }
}

TEST(Chip, PinNames) {
    struct Name {
        const char* given;
        int net;
        const char* canonical;
    };
    for (const auto& n : {Name{"PA0", 0, "PA0"}, Name{"PA9", 9, "PA9"}, Name{"pa10", 10, "PA10"},
                          Name{"PB15", 31, "PB15"}, Name{"PE15", 79, "PE15"}}) {
        EXPECT_EQ(sim::Chip::pin(n.given), n.net) << n.given;
        EXPECT_EQ(sim::net_name(n.net), n.canonical);
    }
    for (const char* bad : {"", "P", "PA", "PA16", "PF0", "PA-1", "A9", "PA9x", "PA009", "GPIOA9"})
        EXPECT_THROW(sim::Chip::pin(bad), std::invalid_argument) << "'" << bad << "'";
}

TEST(Chip, LoadErrorsAreClear) {
    sim::Chip chip;
    EXPECT_THROW(chip.load_elf("/nonexistent/program.elf"), sim::ElfError);
    const std::string junk = ::testing::TempDir() + std::to_string(getpid()) + "-not_an_elf.bin";
    std::ofstream(junk) << "this is text, not an ELF image, but long enough to have a header......";
    try {
        chip.load_elf(junk);
        FAIL() << "a text file loaded";
    } catch (const sim::ElfError& e) {
        EXPECT_NE(std::string(e.what()).find("not an ELF"), std::string::npos) << e.what();
    }
    EXPECT_THROW(chip.address_of("main"), sim::SymbolError);
}

TEST(Chip, FlashLatencyTooSmallAndReservedPllFactorsAreReported) {
    sim::Chip chip;
    load_sleeper(chip);
    auto warned = [&](const char* what) {
        for (const auto& e : chip.soc().events())
            if (e.kind == "warning" && e.text.find(what) != std::string::npos) return true;
        return false;
    };
    // x16 is not a factor of the connectivity line's main PLL: it never locks.
    chip.write32(RCC + CFGR, 14u << 18);
    chip.write32(RCC + CR, chip.read32(RCC + CR) | (1u << 24));
    chip.run_for(100'000);
    EXPECT_EQ(chip.read32(RCC + CR) & (1u << 25), 0u);
    EXPECT_TRUE(warned("PLLMUL"));
    chip.write32(RCC + CR, chip.read32(RCC + CR) & ~(1u << 24));

    // HSE x9 = 72 MHz with the reset latency of zero wait states.
    chip.write32(RCC + CR, chip.read32(RCC + CR) | (1u << 16));
    chip.run_for(10'000);
    chip.write32(RCC + CFGR, (1u << 16) | (7u << 18));
    chip.write32(RCC + CR, chip.read32(RCC + CR) | (1u << 24));
    chip.run_for(10'000);
    chip.write32(RCC + CFGR, (1u << 16) | (7u << 18) | 2u);
    chip.run_for(1000);
    ASSERT_EQ(chip.core_clock_hz(), 72'000'000u);
    EXPECT_TRUE(warned("latency"));
}

// A copy taken in the middle of the demonstration program runs to the same end as the
// original, on its own peripherals, events and nets.
TEST(Chip, CopyRunsOnIndependently) {
    sim::Chip a;
    Edges ea(a, {"PA0", "PA9", "PB5"});
    a.load_elf(image("soc_demo"));
    a.run_for(150'000);  // clocks up, PWM running, frames on the way
    ASSERT_FALSE(a.machine().exited());
    ASSERT_FALSE(ea.edges.empty());

    sim::Chip b(a);
    Edges eb(ea, b);  // the copy's own recorder, with the history so far
    EXPECT_EQ(b.core_clock_hz(), 72'000'000u);

    // Disturb the copy's pins: the original must not see it.
    const int probe = b.attach("PC3");
    b.drive("PC3", probe, sim::Drive::High);
    EXPECT_TRUE(b.level("PC3"));
    EXPECT_FALSE(a.level("PC3"));

    ASSERT_EQ(a.run_for(100'000'000), sim::Stop::Exit);
    const std::size_t edges_a = ea.edges.size();
    ASSERT_EQ(b.run_for(100'000'000), sim::Stop::Exit);
    EXPECT_EQ(ea.edges.size(), edges_a) << "the copy's edges went to the original's observer";
    EXPECT_EQ(a.now(), b.now());
    EXPECT_EQ(a.machine().console(), b.machine().console());
    EXPECT_EQ(a.machine().exit_code(), b.machine().exit_code());
    ASSERT_EQ(ea.edges.size(), eb.edges.size());
    for (std::size_t i = 0; i < ea.edges.size(); ++i) {
        EXPECT_EQ(ea.edges[i].net, eb.edges[i].net) << i;
        EXPECT_EQ(ea.edges[i].when, eb.edges[i].when) << i;
        EXPECT_EQ(ea.edges[i].level, eb.edges[i].level) << i;
    }
}

// A state loaded into a fresh chip runs at the bus clocks its RCC sets: the timers count and
// the USARTs time their bits as in the chip that was saved.
TEST(Chip, ALoadedStateRunsAtTheBusClocksOfItsRcc) {
    sim::Chip a(booted_72mhz());
    // APB1 at HCLK/4: TIM2 counts at HCLK/2, and a USART2 bit takes 4 core cycles per BRR unit.
    a.write32(RCC + CFGR, (a.read32(RCC + CFGR) & ~(7u << 8)) | (5u << 8));
    a.write32(RCC + APB1ENR, a.read32(RCC + APB1ENR) | EN_TIM2 | EN_USART2);
    a.write32(TIM2 + ARR, 0xFFFF);
    a.write32(TIM2 + TCR1, 1);
    a.write32(USART2 + UBRR, 625);

    sim::StateOut out;
    a.machine().save_state(out);
    sim::Chip b;
    sim::StateIn in(out.out.data(), out.out.size(), "state");
    b.machine().load_state(in);
    ASSERT_EQ(in.left(), 0u);

    for (sim::Chip* c : {&a, &b}) {
        const char* which = c == &a ? "saved chip" : "loaded chip";
        const std::uint32_t before = c->read32(TIM2 + CNT);
        c->run_for(2000);
        EXPECT_EQ((c->read32(TIM2 + CNT) - before) & 0xFFFF, 1000u) << which;
        EXPECT_EQ(c->usart(2).bit_cycles(), 2500u) << which;
    }
}

TEST(Chip, SystemResetRequestResetsThePeripheralsToo) {
    sim::Chip chip(booted_72mhz());
    chip.write32(RCC + APB2ENR, chip.read32(RCC + APB2ENR) | EN_GPIOB);
    chip.write32(GPIOB + CRL, 0x33333333);
    chip.write32(GPIOB + ODR, 0xFF);
    ASSERT_TRUE(chip.level("PB0"));

    // What the program sees when it runs again from the reset vector.
    struct Seen {
        bool reached = false;
        std::uint32_t hz = 0, apb2enr = 0, cfgr = 0;
        bool pb0 = true;
    } seen;
    const Addr reset_handler = chip.read32(4) & ~1u;
    chip.machine().on_address(reset_handler, [&](sim::Machine&) {
        if (!seen.reached) {
            seen = {true, chip.core_clock_hz(), chip.read32(RCC + APB2ENR), chip.read32(RCC + CFGR), chip.level("PB0")};
        }
        return false;
    });
    chip.write32(0xE000ED0C, 0x05FA0004);  // AIRCR: VECTKEY, SYSRESETREQ
    chip.run_for(10'000'000);
    ASSERT_TRUE(seen.reached);
    EXPECT_EQ(seen.hz, 8'000'000u);
    EXPECT_EQ(seen.apb2enr, 0u);
    EXPECT_EQ(seen.cfgr, 0u);
    EXPECT_FALSE(seen.pb0) << "PB0 floats again";
    EXPECT_EQ(chip.core_clock_hz(), 72'000'000u) << "and SystemInit ran once more";
    // RCC_CSR: power-on and pin reset flags from power-on, the software reset flag now;
    // RMVF clears them all.
    EXPECT_EQ(chip.read32(RCC + CSR) & 0xFC000000u, 0x1C000000u);
    chip.write32(RCC + CSR, 1u << 24);
    EXPECT_EQ(chip.read32(RCC + CSR) & 0xFC000000u, 0u);
    chip.reset();
    EXPECT_EQ(chip.read32(RCC + CSR) & 0xFC000000u, 0x04000000u) << "a reset through the pin: PINRSTF";
}

// Peripheral interrupts reaching the program's handlers through the NVIC: TIM2's update
// every 1 ms toggles PB0, USART1's receive interrupt echoes each byte.
TEST(Chip, TimerAndReceiveInterruptsRunTheirHandlers) {
    constexpr Cycles kBit = 7500;
    sim::Chip chip;
    chip.load_elf(image("soc_irq"));
    for (int i = 0; i < 100 && chip.machine().console() != "ready\n"; ++i) chip.run_for(10'000);
    ASSERT_EQ(chip.machine().console(), "ready\n");
    const int rx = chip.attach("PA10");
    chip.drive("PA10", rx, sim::Drive::High);
    Edges e(chip, {"PB0", "PA9"});
    const std::uint32_t ticks0 = chip.read32(chip.address_of("irq_ticks"));
    chip.run_for(20 * kBit);  // past the idle frame the transmitter sends first

    std::vector<Cycles> stop_centres;
    for (char c : std::string("abq")) {
        const Cycles start = chip.now();
        const std::uint32_t frame = (std::uint32_t(std::uint8_t(c)) << 1) | (1u << 9);
        for (int i = 0; i < 10; ++i) {
            chip.drive("PA10", rx, ((frame >> i) & 1) ? sim::Drive::High : sim::Drive::Low);
            chip.run_for(kBit);
        }
        stop_centres.push_back(start + 9 * kBit + kBit / 2);
        chip.run_for(3 * kBit);
    }
    ASSERT_EQ(chip.run_for(100'000'000), sim::Stop::Exit);
    EXPECT_EQ(chip.read32(chip.address_of("irq_received")), 3u);

    // The echo: each frame decoded from PA9 at the bit centres, starting soon after the
    // received stop bit was sampled.
    const auto tx = e.of("PA9");
    auto level_at = [&](Cycles t) {
        bool v = true;
        for (const auto& ed : tx)
            if (ed.when <= t) v = ed.level;
        return v;
    };
    std::string echoed;
    std::size_t k = 0;
    for (Cycles centre : stop_centres) {
        while (k < tx.size() && (tx[k].level || tx[k].when < centre)) ++k;
        ASSERT_LT(k, tx.size()) << "no echo after byte " << echoed.size();
        const Cycles start = tx[k].when;
        EXPECT_LT(start - centre, kBit / 2) << "the receive interrupt was served late";
        unsigned v = 0;
        for (int b = 0; b < 8; ++b) v |= unsigned(level_at(start + (b + 1) * kBit + kBit / 2)) << b;
        EXPECT_TRUE(level_at(start + 9 * kBit + kBit / 2)) << "stop bit";
        echoed.push_back(char(v));
    }
    EXPECT_EQ(echoed, "abq");

    // The timer handler: one toggle of PB0 per update, on the 1 ms grid of the first one
    // give or take the latency of the moment (an instruction finishing, the higher
    // priority receive handler running).
    const auto pb0 = e.of("PB0");
    ASSERT_GE(pb0.size(), 4u);
    EXPECT_EQ(pb0.size(), chip.read32(chip.address_of("irq_ticks")) - ticks0);
    Cycles latest = 0;
    for (std::size_t i = 1; i < pb0.size(); ++i) {
        const Cycles grid = pb0[0].when + i * 72'000;
        EXPECT_GE(pb0[i].when + 20, grid) << i;
        latest = std::max(latest, pb0[i].when > grid ? pb0[i].when - grid : 0);
    }
    EXPECT_LT(latest, 400u) << "a toggle came late by " << latest << " cycles";
}

}  // namespace
