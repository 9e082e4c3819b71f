#pragma once
// General-purpose I/O ports A to E and the alternate-function I/O block.
//
// Each pin drives the chip's slot of its net from its configuration: analog and floating
// inputs release the pin, a pull-up/pull-down input drives the weak pull chosen by its
// ODR bit, general-purpose outputs drive ODR (push-pull: both levels; open-drain: low
// only), alternate-function outputs drive the signal of the peripheral routed to the pin.
// IDR reads the resolved level of each net (analog pins read 0).
#include <array>
#include <cstdint>

#include "base/net.hpp"
#include "chip/peripheral.hpp"

namespace sim {

class GpioPort final : public Peripheral {
public:
    static constexpr Addr kBaseA = 0x40010800;
    static constexpr Addr kStride = 0x400;
    static constexpr Addr kSize = 0x400;
    enum Reg : Addr { CRL = 0x00, CRH = 0x04, IDR = 0x08, ODR = 0x0C, BSRR = 0x10, BRR = 0x14, LCKR = 0x18 };
    // Alternate-function sources that can feed a pin (several can share a pin).
    static constexpr int kMaxAfSources = 8;

    // Port `port` (0 for A): its pins are the nets port * 16 to port * 16 + 15.
    GpioPort(ChipLink& link, int block, int port) : Peripheral(link, block), port_(port) { reset(); }
    void reset() override;

    int port() const { return port_; }
    // The 4-bit CNF/MODE field of `pin`.
    unsigned config(int pin) const { return (cr_[pin >> 3] >> (4 * (pin & 7))) & 0xF; }
    std::uint32_t odr() const { return odr_; }
    Drive chip_drive(int pin) const;

    // A peripheral's output signal towards `pin`: `active` when the peripheral drives it.
    // An alternate-function pin follows the active sources (low when none is active).
    void set_af(int pin, int source, bool active, bool level, Cycles when);

protected:
    std::uint32_t read_reg(Addr offset) override;
    void write_reg(Addr offset, std::uint32_t value) override;
    std::uint32_t peek_reg(Addr offset) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        peripheral_state(io);
        io(cr_, odr_, lckr_, lock_step_, af_active_, af_level_);
        refresh_digital_pins();
    }

private:
    void apply(std::uint32_t pins, Cycles when);
    std::uint32_t read_idr();
    // The pins IDR shows (all but analog inputs), kept with the configuration.
    void refresh_digital_pins();

    int port_;
    std::array<std::uint32_t, 2> cr_{};
    std::uint32_t digital_ = 0;
    std::uint32_t odr_ = 0;
    std::uint32_t lckr_ = 0;      // LCK bits and LCKK
    int lock_step_ = 0;           // progress through the lock key sequence
    std::array<std::uint8_t, 16> af_active_{};
    std::array<std::uint8_t, 16> af_level_{};
};

class Afio final : public Peripheral {
public:
    static constexpr Addr kBase = 0x40010000;
    static constexpr Addr kSize = 0x400;
    enum Reg : Addr { EVCR = 0x00, MAPR = 0x04, EXTICR1 = 0x08, EXTICR2 = 0x0C, EXTICR3 = 0x10, EXTICR4 = 0x14, MAPR2 = 0x1C };

    Afio(ChipLink& link, int block) : Peripheral(link, block) { reset(); }
    void reset() override;
    std::uint32_t mapr() const { return mapr_; }

protected:
    std::uint32_t read_reg(Addr offset) override { return peek_reg(offset); }
    void write_reg(Addr offset, std::uint32_t value) override;
    std::uint32_t peek_reg(Addr offset) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        peripheral_state(io);
        io(evcr_, mapr_, mapr2_, exticr_);
    }

private:
    std::uint32_t evcr_ = 0, mapr_ = 0, mapr2_ = 0;
    std::array<std::uint32_t, 4> exticr_{};
};

}  // namespace sim
