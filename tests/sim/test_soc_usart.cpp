// USART1 and USART2 at register and pin level on a chip at 72 MHz (APB2 72 MHz, APB1 36 MHz).
#include <string>

#include "test_soc_fixture.hpp"

using namespace soctest;
using namespace soctest::reg;

namespace {

constexpr Cycles kBit = 7500;  // 9600 baud at 72 MHz

// Drives one net from another's level, like a wire between two pins of the board.
class Wire final : public sim::NetObserver {
public:
    Wire(sim::Chip& chip, const char* from, const char* to)
        : chip_(chip), from_(sim::Chip::pin(from)), to_(sim::Chip::pin(to)) {
        slot_ = chip.attach(to_);
        chip.machine().nets().observe(from_, this);
        chip.drive(to_, slot_, chip.level(from) ? sim::Drive::High : sim::Drive::Low);
    }
    ~Wire() override { chip_.machine().nets().unobserve(from_, this); }
    Wire(const Wire&) = delete;
    Wire& operator=(const Wire&) = delete;
    void on_level(int, bool level, Cycles when) override {
        chip_.machine().nets().drive(to_, slot_, level ? sim::Drive::High : sim::Drive::Low, when);
    }

private:
    sim::Chip& chip_;
    int from_, to_, slot_ = 0;
};

class Usart : public ::testing::Test {
protected:
    Usart() : chip(booted_72mhz()) {
        chip.write32(RCC + APB2ENR, chip.read32(RCC + APB2ENR) | EN_GPIOA | EN_USART1);
        chip.write32(RCC + APB1ENR, chip.read32(RCC + APB1ENR) | EN_USART2);
        // PA9 and PA2 alternate-function push-pull (TX), PA10 and PA3 floating inputs (RX).
        chip.write32(GPIOA + CRH, (chip.read32(GPIOA + CRH) & ~0xFF0u) | 0x4B0u);
        chip.write32(GPIOA + CRL, (chip.read32(GPIOA + CRL) & ~0xFF00u) | 0x4B00u);
        rx = chip.attach("PA10");
        chip.drive("PA10", rx, sim::Drive::High);
    }
    static Addr base(int n) { return n == 1 ? USART1 : USART2; }
    // 9600 baud on either port: BRR is pclk / baud.
    void setup(int n, std::uint32_t cr1, std::uint32_t cr2 = 0) {
        chip.write32(base(n) + UBRR, n == 1 ? 7500 : 3750);
        chip.write32(base(n) + UCR2, cr2);
        chip.write32(base(n) + UCR1, cr1 | UE);
    }
    std::uint32_t sr(int n = 1) { return chip.read32(base(n) + SR); }
    // Sends a frame into PA10 bit by bit: `bits` LSB first, start bit included.
    void send_rx(std::uint32_t bits, unsigned count, Cycles bit = kBit) {
        for (unsigned i = 0; i < count; ++i) {
            chip.drive("PA10", rx, ((bits >> i) & 1) ? sim::Drive::High : sim::Drive::Low);
            chip.run_for(bit);
        }
        chip.drive("PA10", rx, sim::Drive::High);
    }
    void send_byte(std::uint8_t b, bool stop_ok = true) {
        send_rx((std::uint32_t(b) << 1) | (stop_ok ? 1u << 9 : 0u), 10);
        if (!stop_ok) chip.run_for(kBit);  // back to idle after the bad stop bit
    }
    sim::Chip chip;
    int rx = 0;
};

TEST_F(Usart, ResetValuesAndWriteMasks) {
    struct Case {
        Addr reg;
        std::uint32_t reset, written, read;
    };
    const Case cases[] = {
        {SR, TXE | TC, 0, 0},  // written last: RXNE, TC, LBD and CTS clear by writing 0
        {UBRR, 0, 0xFFFFFFFF, 0xFFFF},
        {UCR1, 0, 0xFFFFFFFF & ~UE, 0x3FFF & ~UE},
        {UCR2, 0, 0xFFFFFFFF, 0x7F6F},
        {UCR3, 0, 0xFFFFFFFF, 0x07FF},
    };
    for (int n : {1, 2}) {
        for (const auto& c : cases) {
            EXPECT_EQ(chip.read32(base(n) + c.reg), c.reset) << "USART" << n << " offset " << c.reg;
            if (c.reg == SR) continue;
            chip.write32(base(n) + c.reg, c.written);
            EXPECT_EQ(chip.read32(base(n) + c.reg), c.read) << "USART" << n << " offset " << c.reg;
        }
        chip.write32(base(n) + SR, 0);
        EXPECT_EQ(chip.read32(base(n) + SR), TXE) << "TC cleared by writing 0, TXE is read-only";
    }
}

// Frame formats on the TX pin, sampled at the centre of each bit.
struct FrameCase {
    const char* name;
    int usart;
    std::uint32_t cr1, cr2;
    std::uint32_t data;
    const char* bits;  // levels from the start bit through the stop bit(s), then idle
};

void PrintTo(const FrameCase& k, std::ostream* os) { *os << k.name; }

class UsartFrames : public Usart, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(UsartFrames, TransmitShiftsEachBitOntoThePinAtTheProgrammedRate) {
    const auto& k = GetParam();
    const char* pin = k.usart == 1 ? "PA9" : "PA2";
    Edges e(chip, {pin});
    setup(k.usart, k.cr1 | TE, k.cr2);
    // TE first sends an idle frame; the data frame follows straight after it.
    chip.write32(base(k.usart) + DR, k.data);
    const std::size_t frame = std::strlen(k.bits);
    chip.run_for(kBit * (frame + 12));
    // The pin goes high as the transmitter is enabled; the frame starts at the next edge.
    auto x = e.of(pin);
    ASSERT_GE(x.size(), 2u);
    EXPECT_TRUE(x[0].level);
    x.erase(x.begin());
    ASSERT_FALSE(x[0].level);
    const Cycles start = x[0].when;
    std::string seen;
    for (std::size_t i = 0; i < frame; ++i) {
        const Cycles centre = start + i * kBit + kBit / 2;
        bool level = true;
        for (const auto& ed : x)
            if (ed.when <= centre) level = ed.level;
        seen += level ? '1' : '0';
    }
    EXPECT_EQ(seen, k.bits);
    // Edges only on bit boundaries.
    for (const auto& ed : x) EXPECT_EQ((ed.when - start) % (kBit / 2), 0u);
    EXPECT_EQ(sr(k.usart) & (TXE | TC), TXE | TC);
}

// Bits: start (0), data LSB first, parity if any, stop (1), then the idle line.
INSTANTIATE_TEST_SUITE_P(
    Usart, UsartFrames,
    ::testing::Values(FrameCase{"usart1_8n1_0x55", 1, 0, 0, 0x55, "0101010101" "1"},
                      FrameCase{"usart1_8n1_0xa3", 1, 0, 0, 0xA3, "0110001011" "1"},
                      FrameCase{"usart2_8n1_0xa3", 2, 0, 0, 0xA3, "0110001011" "1"},
                      FrameCase{"usart1_9n1_0x1a5", 1, M, 0, 0x1A5, "01010010111" "1"},
                      // 8 bits with parity: 7 data bits and the parity bit.
                      FrameCase{"usart1_7e1_0x41", 1, PCE, 0, 0x41, "010000010" "1" "1"},
                      FrameCase{"usart1_7o1_0x41", 1, PCE | PS, 0, 0x41, "010000011" "1" "1"},
                      FrameCase{"usart1_8e1_0x03", 1, M | PCE, 0, 0x03, "0110000000" "1" "1"},
                      FrameCase{"usart2_8n2_0x00", 2, 0, 2u << 12, 0x00, "000000000" "11" "1"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Usart, TransmitBufferAndCompleteFlagsFollowTheShiftRegister) {
    setup(1, TE);  // idle frame starts: 10 bits
    EXPECT_EQ(sr() & TXE, TXE);
    chip.write32(USART1 + DR, 'a');
    EXPECT_EQ(sr() & (TXE | TC), 0u) << "data waits behind the idle frame";
    chip.run_for(10 * kBit - 1);
    EXPECT_EQ(sr() & TXE, 0u);
    chip.run_for(1);
    EXPECT_EQ(sr() & (TXE | TC), TXE) << "moved into the shift register";
    chip.write32(USART1 + DR, 'b');
    EXPECT_EQ(sr() & TXE, 0u) << "one byte buffered behind the one being sent";
    chip.run_for(10 * kBit);
    EXPECT_EQ(sr() & (TXE | TC), TXE);
    chip.run_for(10 * kBit - 1);
    EXPECT_EQ(sr() & TC, 0u);
    chip.run_for(1);
    EXPECT_EQ(sr() & TC, TC) << "TC at the end of the last stop bit";
}

TEST_F(Usart, ClockSequencesClearTheFlagsAsTheHardwareDoes) {
    setup(1, TE | RE);
    chip.run_for(12 * kBit);  // the idle frame is out: TC set
    // TC: a write of DR that does not follow a read of SR leaves it set; the sequence
    // SR read, DR write clears it; so does writing 0.
    chip.write32(USART1 + DR, 1);
    EXPECT_EQ(sr() & TC, TC);
    chip.write32(USART1 + DR, 2);
    EXPECT_EQ(sr() & TC, 0u);
    chip.run_for(25 * kBit);
    ASSERT_EQ(sr() & TC, TC);
    chip.write32(USART1 + SR, ~TC);
    EXPECT_EQ(sr() & TC, 0u);

    // RXNE: a read of DR clears it.
    send_byte(0x31);
    ASSERT_EQ(sr() & RXNE, RXNE);
    EXPECT_EQ(chip.read32(USART1 + DR), 0x31u);
    EXPECT_EQ(sr() & RXNE, 0u);

    // FE: a read of DR that does not follow a read of SR clears RXNE but not FE; the
    // sequence SR read, DR read clears it.
    send_byte(0x32, false);
    EXPECT_EQ(chip.read32(USART1 + DR), 0x32u);
    EXPECT_EQ(sr() & (FE | RXNE), FE);
    chip.read32(USART1 + DR);
    EXPECT_EQ(sr() & FE, 0u);
}

TEST_F(Usart, ReceiveOverrunKeepsTheUnreadByteAndClearsOnSrThenDr) {
    setup(1, RE | RXNEIE);
    send_byte('x');
    EXPECT_EQ(sr() & (RXNE | ORE), RXNE);
    EXPECT_TRUE(chip.machine().nvic().is_pending(16 + 37));
    send_byte('y');  // before 'x' was read
    const std::uint32_t s = sr();
    EXPECT_EQ(s & (RXNE | ORE), RXNE | ORE);
    EXPECT_EQ(chip.read32(USART1 + DR), std::uint32_t('x')) << "the byte in DR is kept, the new one is lost";
    EXPECT_EQ(sr() & (RXNE | ORE), 0u) << "SR read then DR read cleared ORE";
    send_byte('z');
    EXPECT_EQ(chip.read32(USART1 + DR), std::uint32_t('z'));
}

TEST_F(Usart, ReceiveFlagsNoiseParityAndIdle) {
    // Parity (8E1: 7 data bits + parity): 0x41 has two ones, its even parity bit is 0.
    setup(1, RE | PCE);
    send_rx((0x41u << 1) | (0u << 8) | (1u << 9), 10);
    EXPECT_EQ(sr() & (RXNE | PE), RXNE);
    chip.read32(USART1 + DR);
    send_rx((0x41u << 1) | (1u << 8) | (1u << 9), 10);
    EXPECT_EQ(sr() & (RXNE | PE), RXNE | PE);
    chip.read32(USART1 + DR);
    EXPECT_EQ(sr() & PE, 0u);

    // Noise: a short glitch on one of the three samples of a bit sets NE, the bit keeps
    // the majority value.
    chip.write32(USART1 + UCR1, RE | UE);
    chip.run_for(20 * kBit);
    chip.read32(USART1 + SR);
    chip.read32(USART1 + DR);  // IDLE from the line going quiet, cleared
    chip.drive("PA10", rx, sim::Drive::Low);  // start bit
    chip.run_for(kBit);
    chip.drive("PA10", rx, sim::Drive::High);  // bit 0 = 1, with a glitch at 7/16
    chip.run_for(kBit * 7 / 16);
    chip.drive("PA10", rx, sim::Drive::Low);
    chip.run_for(kBit / 32);
    chip.drive("PA10", rx, sim::Drive::High);
    chip.run_for(kBit - kBit * 7 / 16 - kBit / 32);
    send_rx(0xFFFFFFFEu >> 1, 9);  // seven data bits 1 and then... (all ones), stop bit 1
    const std::uint32_t s = sr();
    EXPECT_EQ(s & (RXNE | NE), RXNE | NE);
    EXPECT_EQ(chip.read32(USART1 + DR), 0xFFu);

    // IDLE: a whole idle frame after the last reception.
    EXPECT_EQ(sr() & IDLE, 0u);
    chip.run_for(11 * kBit);
    EXPECT_EQ(sr() & IDLE, IDLE);
    chip.read32(USART1 + DR);
    EXPECT_EQ(sr() & IDLE, 0u);
    chip.run_for(30 * kBit);
    EXPECT_EQ(sr() & IDLE, 0u) << "IDLE comes once per burst of reception";
}

// USART1 sends to USART2 over a wire PA9 -> PA3, for each frame format.
TEST_F(Usart, LoopbackBetweenTheTwoPortsInEveryFormat) {
    Wire wire(chip, "PA9", "PA3");
    struct Format {
        std::uint32_t cr1, cr2, mask;
    };
    const Format formats[] = {{0, 0, 0xFF}, {M, 0, 0x1FF}, {PCE, 0, 0x7F}, {PCE | PS, 0, 0x7F},
                              {M | PCE, 2u << 12, 0xFF}, {0, 3u << 12, 0xFF}};
    for (const auto& f : formats) {
        SCOPED_TRACE("CR1 " + std::to_string(f.cr1) + " CR2 " + std::to_string(f.cr2));
        chip.write32(USART1 + UCR1, 0);
        chip.write32(USART2 + UCR1, 0);
        setup(2, f.cr1 | RE, f.cr2);
        setup(1, f.cr1 | TE, f.cr2);
        std::string got;
        for (std::uint32_t v : {0x00u, 0x5Au, 0x1FFu, 0x80u, 0x7Fu}) {
            while (!(sr(1) & TXE)) chip.run_for(100);
            chip.write32(USART1 + DR, v);
            while (!(sr(2) & RXNE)) chip.run_for(100);
            const std::uint32_t s = sr(2);
            EXPECT_EQ(s & (FE | PE | NE | ORE), 0u);
            const std::uint32_t d = chip.read32(USART2 + DR);
            if (f.cr1 & PCE) {
                EXPECT_EQ(d & f.mask, v & f.mask);
            } else {
                EXPECT_EQ(d, v & f.mask);
            }
        }
    }
}

TEST_F(Usart, TransmitterDrivesTheTxPinOnlyWhileEnabled) {
    // PA9 is an alternate-function output from the fixture; USART1 is clocked but off.
    EXPECT_FALSE(chip.level("PA9")) << "no signal from a disabled transmitter";
    setup(1, 0);
    EXPECT_FALSE(chip.level("PA9")) << "UE without TE";
    chip.write32(USART1 + UCR1, UE | TE);
    EXPECT_TRUE(chip.level("PA9")) << "enabled and idle: high";
    chip.run_for(12 * kBit);
    chip.write32(USART1 + DR, 0x00);
    chip.run_for(kBit / 2);
    EXPECT_FALSE(chip.level("PA9")) << "start bit";
    Edges e(chip, {"PA9"});
    chip.write32(USART1 + UCR1, UE);  // TE cleared in the middle of the frame
    chip.run_for(20 * kBit);
    EXPECT_FALSE(chip.level("PA9"));
    EXPECT_TRUE(e.edges.empty()) << "the rest of the frame is lost";
    chip.write32(USART1 + UCR1, UE | TE);
    EXPECT_TRUE(chip.level("PA9"));
}

TEST_F(Usart, BreakHoldsTheLineLowForAWholeFrame) {
    for (bool nine : {false, true}) {
        SCOPED_TRACE(nine ? "9 data bits" : "8 data bits");
        chip.write32(USART1 + UCR1, 0);
        setup(1, TE | (nine ? M : 0));
        chip.run_for(14 * kBit);  // idle frame out
        Edges e(chip, {"PA9"});
        chip.write32(USART1 + UCR1, chip.read32(USART1 + UCR1) | 1u);  // SBK
        chip.run_for(15 * kBit);
        const auto x = e.of("PA9");
        ASSERT_EQ(x.size(), 2u);
        EXPECT_FALSE(x[0].level);
        EXPECT_EQ(x[1].when - x[0].when, (nine ? 11 : 10) * kBit);
        EXPECT_EQ(chip.read32(USART1 + UCR1) & 1u, 0u) << "SBK clears itself";
    }
}

TEST_F(Usart, InterruptLineFollowsEnabledFlags) {
    const sim::Usart& u = chip.usart(1);
    setup(1, TE);
    chip.run_for(12 * kBit);
    EXPECT_FALSE(u.irq_line());
    chip.write32(USART1 + UCR1, UE | TE | TXEIE);
    EXPECT_TRUE(u.irq_line()) << "TXE is set";
    chip.read32(USART1 + SR);        // so that the write of DR clears TC
    chip.write32(USART1 + DR, 'q');  // straight into the shift register: TXE stays set
    EXPECT_TRUE(u.irq_line());
    chip.write32(USART1 + DR, 'r');  // buffered
    EXPECT_FALSE(u.irq_line());
    chip.run_for(10 * kBit);
    EXPECT_TRUE(u.irq_line()) << "'r' moved to the shift register";
    chip.write32(USART1 + UCR1, UE | TE | TCIE);
    EXPECT_FALSE(u.irq_line());
    chip.run_for(10 * kBit);
    EXPECT_TRUE(u.irq_line()) << "TC after 'r'";
    chip.write32(USART1 + UCR1, UE | TE | RXNEIE);
    EXPECT_FALSE(u.irq_line());
}

}  // namespace

TEST_F(Usart, DebuggerReadsLeaveTheFlagsAsTheyAre) {
    setup(1, TE | RE);
    send_byte(0x41);
    ASSERT_EQ(sr() & RXNE, RXNE);
    // What a debugger shows of DR and SR is the value a read gives, without the read's
    // effect: RXNE stays set, and the next read by the core still gets the byte.
    std::uint32_t v = 0;
    ASSERT_TRUE(chip.machine().peek(USART1 + DR, 4, v));
    EXPECT_EQ(v, 0x41u);
    ASSERT_TRUE(chip.machine().peek(USART1 + DR, 1, v));
    EXPECT_EQ(v, 0x41u);
    ASSERT_TRUE(chip.machine().peek(USART1 + SR, 4, v));
    EXPECT_EQ(v & RXNE, RXNE);
    ASSERT_TRUE(chip.machine().peek(sim::Addr(0x42000000 + (USART1 + SR - 0x40000000) * 32 + 5 * 4), 4, v));
    EXPECT_EQ(v, 1u) << "RXNE through the bit-band alias";
    EXPECT_EQ(sr() & RXNE, RXNE);
    EXPECT_EQ(chip.read32(USART1 + DR), 0x41u);
    EXPECT_EQ(sr() & RXNE, 0u);
}
