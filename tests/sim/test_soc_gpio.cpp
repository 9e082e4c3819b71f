// GPIO ports and pin nets: every pin configuration against the level the net resolves to,
// IDR from the net, the set/reset registers, the lock sequence and the bit-band aliases.
#include <string>
#include <vector>

#include "base/state_io.hpp"
#include "test_soc_fixture.hpp"

using namespace soctest;
using namespace soctest::reg;
using sim::Drive;

namespace {

class Gpio : public ::testing::Test {
protected:
    Gpio() {
        load_sleeper(chip);
        chip.write32(RCC + APB2ENR, 0x7Cu | EN_AFIO);  // ports A to E
    }
    // Sets the 4-bit configuration of PBn.
    void config(int pin, unsigned cfg) {
        const Addr r = GPIOB + (pin < 8 ? CRL : CRH);
        const unsigned sh = 4 * (pin & 7);
        chip.write32(r, (chip.read32(r) & ~(0xFu << sh)) | (cfg << sh));
    }
    bool idr(int pin) { return (chip.read32(GPIOB + IDR) >> pin) & 1; }
    sim::Chip chip;
};

// Level codes: '0' low, '1' high, 'z' floating (no driver, or only pulls that cancel).
struct PinCase {
    const char* name;
    unsigned cfg;  // CNF[1:0] MODE[1:0]
    bool odr;
    Drive ext;     // what the board puts on the pin
    char level;    // resolved net level
    bool idr;      // what IDR reads
    bool fight;
};

void PrintTo(const PinCase& k, std::ostream* os) { *os << k.name; }

class GpioModes : public Gpio, public ::testing::WithParamInterface<PinCase> {};

TEST_P(GpioModes, ConfigurationAgainstNetResolution) {
    const auto& k = GetParam();
    // Output modes are tried at each speed (MODE 1, 2, 3): speed changes nothing here.
    const unsigned modes = (k.cfg & 3) ? 3 : 1;
    for (unsigned speed = 0; speed < modes; ++speed) {
        const unsigned cfg = (k.cfg & 3) ? ((k.cfg & ~3u) | (speed + 1)) : k.cfg;
        SCOPED_TRACE("configuration 0x" + std::to_string(cfg));
        sim::Chip c(chip);  // fresh pins for each speed
        const int net = sim::Chip::pin("PB5");
        const int ext = c.attach(net);
        c.write32(GPIOB + ODR, k.odr ? 1u << 5 : 0u);
        const Addr r = GPIOB + CRL;
        c.write32(r, (c.read32(r) & ~(0xFu << 20)) | (cfg << 20));
        c.drive(net, ext, k.ext);
        const auto& nets = c.machine().nets();
        EXPECT_EQ(nets.floating(net), k.level == 'z');
        if (k.level != 'z') {
            EXPECT_EQ(nets.level(net), k.level == '1');
        }
        EXPECT_EQ(((c.read32(GPIOB + IDR) >> 5) & 1) != 0, k.idr);
        EXPECT_EQ(nets.fights().size(), k.fight ? 1u : 0u);
        if (k.fight) {
            EXPECT_EQ(nets.fights()[0].net, net);
            EXPECT_EQ(nets.fights()[0].when, c.now());
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Gpio, GpioModes,
    ::testing::Values(
        // Analog: the pin is released and the input path is off (IDR 0).
        PinCase{"analog_open", 0x0, false, Drive::None, 'z', false, false},
        PinCase{"analog_driven_high", 0x0, false, Drive::High, '1', false, false},
        // Floating input: follows the board, reads the defined floating level when open.
        PinCase{"floating_open", 0x4, false, Drive::None, 'z', false, false},
        PinCase{"floating_pulled_up", 0x4, false, Drive::PullUp, '1', true, false},
        PinCase{"floating_driven_low", 0x4, true, Drive::Low, '0', false, false},
        // Pull-up / pull-down input: ODR picks the pull.
        PinCase{"pull_up_open", 0x8, true, Drive::None, '1', true, false},
        PinCase{"pull_down_open", 0x8, false, Drive::None, '0', false, false},
        PinCase{"pull_up_driven_low", 0x8, true, Drive::Low, '0', false, false},
        PinCase{"pull_down_driven_high", 0x8, false, Drive::High, '1', true, false},
        PinCase{"pull_down_board_pull_up", 0x8, false, Drive::PullUp, 'z', false, false},
        // Push-pull output: drives both levels, IDR reads the pin back.
        PinCase{"push_pull_high", 0x1, true, Drive::None, '1', true, false},
        PinCase{"push_pull_low", 0x1, false, Drive::PullUp, '0', false, false},
        PinCase{"push_pull_high_against_low", 0x1, true, Drive::Low, '0', false, true},
        PinCase{"push_pull_low_against_high", 0x1, false, Drive::High, '0', false, true},
        // Open-drain output: sinks only; released it takes the board's level.
        PinCase{"open_drain_low", 0x5, false, Drive::PullUp, '0', false, false},
        PinCase{"open_drain_released_open", 0x5, true, Drive::None, 'z', false, false},
        PinCase{"open_drain_released_pull_up", 0x5, true, Drive::PullUp, '1', true, false},
        PinCase{"open_drain_released_other_sinks", 0x5, true, Drive::OpenDrainLow, '0', false, false},
        PinCase{"open_drain_low_against_high", 0x5, false, Drive::High, '0', false, true},
        // Alternate function with no peripheral signal on PB5: low whatever ODR says.
        PinCase{"af_push_pull_no_signal", 0x9, true, Drive::None, '0', false, false},
        PinCase{"af_open_drain_no_signal", 0xD, true, Drive::PullUp, '0', false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Gpio, FloatingInputReadsADefinedLevelAndTheReadIsReported) {
    config(3, 0x4);
    const auto& nets = chip.machine().nets();
    EXPECT_EQ(nets.floating_read_count(), 0u);
    EXPECT_FALSE(idr(3));
    ASSERT_EQ(nets.first_floating_reads().size(), 16u) << "all of port B floats after reset";
    EXPECT_EQ(nets.first_floating_reads()[3].net, sim::Chip::pin("PB3"));
    chip.machine().nets().floating_level = true;
    config(3, 0x8);  // pull-up input releases the question; back to floating afterwards
    config(3, 0x4);
    EXPECT_TRUE(idr(3)) << "the defined floating level is a setting";
    EXPECT_EQ(nets.first_floating_reads().size(), 16u) << "the first read of each pin is kept, once";
    EXPECT_EQ(nets.floating_read_count(), 32u);
}

TEST_F(Gpio, SetResetRegistersChangeOnlyTheirPins) {
    struct Step {
        Addr reg;
        unsigned size;
        Addr offset;
        std::uint32_t value, odr;
    };
    const Step steps[] = {
        {ODR, 4, 0, 0xFFFF00F0, 0x00F0},
        {BSRR, 4, 0, 0x00010003, 0x00F3},   // set 0 and 1; reset 0 loses to set 0
        {BSRR, 4, 0, 0x00F00000, 0x0003},   // reset 4..7
        {BRR, 4, 0, 0x00000001, 0x0002},
        {BSRR, 2, 2, 0x0002, 0x0000},       // upper half-word alone: reset bit 1
        {BSRR, 1, 1, 0x80, 0x8000},         // byte 1: set bit 15
        {BRR, 4, 0, 0xFFFF8000, 0x0000},    // BRR has no upper half
    };
    for (const auto& s : steps) {
        chip.machine().write(GPIOB + s.reg + s.offset, s.size, s.value);
        EXPECT_EQ(chip.read32(GPIOB + ODR), s.odr) << "after writing 0x" << std::hex << s.value;
        EXPECT_EQ(chip.read32(GPIOB + BSRR), 0u) << "BSRR reads 0";
    }
}

TEST_F(Gpio, OutputPinsFollowOdrOnTheNetAndObserversSeeEachEdgeOnce) {
    Edges e(chip, {"PB0", "PB1"});
    config(0, 0x3);
    config(1, 0x3);
    chip.write32(GPIOB + BSRR, 0x3);
    chip.run_for(10);
    chip.write32(GPIOB + BSRR, 0x3);  // no change
    chip.write32(GPIOB + BRR, 0x1);
    ASSERT_EQ(e.edges.size(), 3u);
    EXPECT_EQ(e.of("PB0")[1].when - e.of("PB0")[0].when, 10u);
    EXPECT_EQ(chip.read32(GPIOB + IDR) & 3, 2u);
}

TEST_F(Gpio, LockSequenceFreezesTheConfigurationOfLockedPins) {
    chip.write32(GPIOB + CRL, 0x44444411);
    auto lock = [&](std::uint32_t pins, bool right) {
        chip.write32(GPIOB + LCKR, (1u << 16) | pins);
        chip.write32(GPIOB + LCKR, pins);
        chip.write32(GPIOB + LCKR, (1u << 16) | (right ? pins : pins ^ 1));
        chip.read32(GPIOB + LCKR);
        return (chip.read32(GPIOB + LCKR) >> 16) & 1;
    };
    EXPECT_EQ(lock(0x0001, false), 0u) << "a wrong sequence does not lock";
    chip.write32(GPIOB + CRL, 0x44444422);
    EXPECT_EQ(chip.read32(GPIOB + CRL), 0x44444422u);
    EXPECT_EQ(lock(0x0001, true), 1u);
    chip.write32(GPIOB + CRL, 0x33333333);
    EXPECT_EQ(chip.read32(GPIOB + CRL), 0x33333332u) << "pin 0 locked, the others free";
    chip.write32(GPIOB + LCKR, 0);
    EXPECT_EQ(chip.read32(GPIOB + LCKR), 0x00010001u) << "locked until reset";
    chip.write32(GPIOB + BSRR, 1);  // ODR is not locked
    EXPECT_EQ(chip.read32(GPIOB + ODR) & 1, 1u);
}

TEST_F(Gpio, BitBandAliasesOfOdrBsrrAndIdr) {
    chip.write32(GPIOB + CRL, 0x33333333);
    chip.write32(GPIOB + ODR, 0x00A5);
    // ODR alias: read-modify-write of one bit.
    chip.write32(alias(GPIOB + ODR, 1), 1);
    EXPECT_EQ(chip.read32(GPIOB + ODR), 0x00A7u);
    chip.write32(alias(GPIOB + ODR, 0), 0);
    EXPECT_EQ(chip.read32(GPIOB + ODR), 0x00A6u);
    EXPECT_EQ(chip.read32(alias(GPIOB + ODR, 2)), 1u);
    EXPECT_EQ(chip.read32(alias(GPIOB + ODR, 3)), 0u);
    // BSRR alias: a 1 written to a set or reset bit acts on that pin only (BSRR reads 0,
    // so the read-modify-write writes just that bit); a 0 does nothing.
    chip.write32(alias(GPIOB + BSRR, 16 + 7), 1);
    EXPECT_EQ(chip.read32(GPIOB + ODR), 0x0026u);
    chip.write32(alias(GPIOB + BSRR, 3), 1);
    EXPECT_EQ(chip.read32(GPIOB + ODR), 0x002Eu);
    chip.write32(alias(GPIOB + BSRR, 5), 0);
    EXPECT_EQ(chip.read32(GPIOB + ODR), 0x002Eu);
    // IDR alias reads the pin; the net sees every change.
    EXPECT_EQ(chip.read32(alias(GPIOB + IDR, 3)), 1u);
    EXPECT_TRUE(chip.level("PB3"));
    EXPECT_FALSE(chip.level("PB0"));
    // Half-word and byte accesses to an alias work the same way.
    chip.machine().write(alias(GPIOB + ODR, 0), 2, 1);
    chip.machine().write(alias(GPIOB + ODR, 5), 1, 0);
    EXPECT_EQ(chip.read32(GPIOB + ODR), 0x000Fu);
}

// IDR against the nets as the board changes them between reads, one pin at a time in a
// mixed configuration (analog, floating, pull, outputs), then in a copy of the chip and in a
// chip that loaded its state: each port's input word follows every net it shows.
TEST_F(Gpio, IdrFollowsEveryNetChangeOnTheCopyAndAfterALoad) {
    chip.write32(GPIOB + CRL, 0x48044444u);  // PB5 analog, PB6 pull, the others floating
    chip.write32(GPIOB + CRH, 0x14444441u);  // PB8, PB15 push-pull outputs
    chip.write32(GPIOB + ODR, 1u << 6 | 1u << 15);  // pull-up on PB6, PB15 high
    std::vector<int> slot(16);
    for (int pin = 0; pin < 16; ++pin) slot[std::size_t(pin)] = chip.attach(sim::net_id('B', pin));
    auto expected = [](sim::Chip& c) {
        std::uint32_t v = 0;
        for (int pin = 0; pin < 16; ++pin)
            if (pin != 5 && c.level(sim::net_id('B', pin))) v |= 1u << pin;
        return v;
    };
    const Drive drives[] = {Drive::High, Drive::Low, Drive::None, Drive::PullUp, Drive::PullDown};
    std::uint32_t seen = 0;
    for (int step = 0; step < 48; ++step) {
        const int pin = (step * 7) % 16;
        chip.drive(sim::net_id('B', pin), slot[std::size_t(pin)], drives[step % 5]);
        const std::uint32_t idr = chip.read32(GPIOB + IDR);
        ASSERT_EQ(idr, expected(chip)) << "step " << step << ", PB" << pin;
        seen |= idr;
    }
    EXPECT_EQ(seen & (1u << 5), 0u) << "an analog pin reads 0 whatever its net";
    EXPECT_NE(seen & ~(1u << 5), 0u);
    const std::uint32_t now = chip.read32(GPIOB + IDR);

    sim::Chip copy(chip);
    EXPECT_EQ(copy.read32(GPIOB + IDR), now);
    copy.drive(sim::net_id('B', 2), slot[2], Drive::High);
    copy.drive(sim::net_id('B', 3), slot[3], Drive::Low);
    EXPECT_EQ(copy.read32(GPIOB + IDR), expected(copy));
    EXPECT_EQ(chip.read32(GPIOB + IDR), now) << "the original's nets are its own";

    sim::StateOut out;
    copy.machine().save_state(out);
    sim::Chip loaded;
    load_sleeper(loaded);
    for (int pin = 0; pin < 16; ++pin) loaded.attach(sim::net_id('B', pin));
    sim::StateIn in(out.out.data(), out.out.size(), "state");
    loaded.machine().load_state(in);
    EXPECT_EQ(loaded.read32(GPIOB + IDR), copy.read32(GPIOB + IDR));
    loaded.drive(sim::net_id('B', 2), slot[2], Drive::Low);
    EXPECT_EQ(loaded.read32(GPIOB + IDR), expected(loaded));
}

// Every floating input a read of IDR covers is counted, and each pin's first such read is
// kept in pin order; analog pins and driven pins are not counted.
TEST_F(Gpio, AReadOfIdrCountsEachFloatingInputItCovers) {
    chip.write32(GPIOC + CRL, 0x44400444u);  // PC3, PC4 analog
    const int pc1 = chip.attach("PC1");
    chip.drive("PC1", pc1, Drive::PullUp);
    const auto& nets = chip.machine().nets();
    const auto before = nets.floating_read_count();
    const auto first_before = nets.first_floating_reads().size();
    chip.read32(GPIOC + IDR);
    EXPECT_EQ(nets.floating_read_count() - before, 13u) << "16 pins less PC1 and the two analog ones";
    ASSERT_EQ(nets.first_floating_reads().size() - first_before, 13u);
    EXPECT_EQ(nets.first_floating_reads()[first_before].net, sim::Chip::pin("PC0"));
    EXPECT_EQ(nets.first_floating_reads()[first_before + 1].net, sim::Chip::pin("PC2"));
    EXPECT_EQ(nets.first_floating_reads()[first_before + 2].net, sim::Chip::pin("PC5"));
    chip.drive("PC1", pc1, Drive::None);
    chip.read32(GPIOC + IDR);
    EXPECT_EQ(nets.floating_read_count() - before, 13u + 14u);
    EXPECT_EQ(nets.first_floating_reads().size() - first_before, 14u) << "PC1 read floating for the first time";
    EXPECT_EQ(nets.first_floating_reads().back().net, sim::Chip::pin("PC1"));
}

TEST_F(Gpio, ResetValuesOfEveryPort) {
    for (Addr port : {GPIOA, GPIOB, GPIOC, GPIOD, GPIOE}) {
        EXPECT_EQ(chip.read32(port + CRL), 0x44444444u);
        EXPECT_EQ(chip.read32(port + CRH), 0x44444444u);
        EXPECT_EQ(chip.read32(port + ODR), 0u);
        EXPECT_EQ(chip.read32(port + LCKR), 0u);
        chip.write32(port + ODR, 0xFFFFFFFF);
        EXPECT_EQ(chip.read32(port + ODR), 0xFFFFu);
    }
    for (Addr r : {0x00u, 0x04u, 0x08u, 0x0Cu, 0x10u, 0x14u, 0x1Cu}) EXPECT_EQ(chip.read32(AFIO + r), 0u);
}

}  // namespace
