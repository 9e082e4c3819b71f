#pragma once
// Flash memory interface: the access-control register (wait states, half-cycle access,
// prefetch buffer) and the key, status and option registers at their reset values.
// Programming and erasing are not modelled: the key sequence unlocks CR and nothing more.
#include <cstdint>

#include "chip/peripheral.hpp"

namespace sim {

class Flash final : public Peripheral {
public:
    static constexpr Addr kBase = 0x40022000;
    static constexpr Addr kSize = 0x400;
    enum Reg : Addr { ACR = 0x00, KEYR = 0x04, OPTKEYR = 0x08, SR = 0x0C, CR = 0x10, AR = 0x14, OBR = 0x1C, WRPR = 0x20 };
    static constexpr std::uint32_t kKey1 = 0x45670123u, kKey2 = 0xCDEF89ABu;

    Flash(ChipLink& link, int block) : Peripheral(link, block) {
        clock_ = true;
        reset();
    }
    void reset() override;

    unsigned latency() const { return acr_ & 7; }
    bool prefetch() const { return (acr_ >> 4) & 1; }
    // Wait states the chip needs at `hz` (0 up to 24 MHz, 1 up to 48 MHz, 2 above).
    static unsigned required_latency(std::uint32_t hz) { return hz <= 24'000'000 ? 0 : hz <= 48'000'000 ? 1 : 2; }

protected:
    std::uint32_t read_reg(Addr offset) override { return peek_reg(offset); }
    void write_reg(Addr offset, std::uint32_t value) override;
    std::uint32_t peek_reg(Addr offset) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        peripheral_state(io);
        io(acr_, sr_, cr_, ar_, key_step_);
    }

private:
    std::uint32_t acr_ = 0, sr_ = 0, cr_ = 0, ar_ = 0;
    unsigned key_step_ = 0;
};

}  // namespace sim
