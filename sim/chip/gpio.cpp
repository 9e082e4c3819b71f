/*
 * Turns register writes and peripheral signals into the drive of each pin's net. A write to a
 * configuration or output register works out which pins changed and hands them to apply(), which
 * gets each drive from chip_drive() and sends it through the link; set_af() takes the same path
 * for peripheral outputs. The alternate-function block at the end stores its registers and drives
 * no pin.
 */
#include "chip/gpio.hpp"

#include <bit>

namespace sim {

void GpioPort::reset() {
    cr_ = {0x44444444u, 0x44444444u};  // every pin a floating input
    refresh_digital_pins();
    odr_ = 0;
    lckr_ = 0;
    lock_step_ = 0;
    apply(0xFFFF, now());
}

// The 4-bit field holds MODE in its low two bits and CNF in its high two. For example, 0x8 is MODE
// 0, CNF 2: an input whose ODR bit picks the pull; 0x3 is a push-pull output.
Drive GpioPort::chip_drive(int pin) const {
    const unsigned c = config(pin);
    const unsigned mode = c & 3, cnf = c >> 2;
    const bool out = (odr_ >> pin) & 1;
    if (mode == 0) {
        if (cnf == 2) return out ? Drive::PullUp : Drive::PullDown;
        return Drive::None;  // analog, floating (and the reserved code)
    }
    bool level = out;
    // Active sources are ORed: with active 0b011 and levels 0b110 the result is 0b010, so the
    // level is high; an inactive source's level has no effect.
    if (cnf >= 2) level = (af_active_[pin] & af_level_[pin]) != 0;
    if (cnf & 1) return level ? Drive::None : Drive::OpenDrainLow;
    return level ? Drive::High : Drive::Low;
}

void GpioPort::apply(std::uint32_t pins, Cycles when) {
    for (pins &= 0xFFFF; pins; pins &= pins - 1) {
        const int pin = std::countr_zero(pins);
        link_->drive_pin(port_ * 16 + pin, chip_drive(pin), when);
    }
}

// Analog inputs have their Schmitt trigger off and read 0.
void GpioPort::refresh_digital_pins() {
    digital_ = 0;
    for (int pin = 0; pin < 16; ++pin)
        if (config(pin) != 0) digital_ |= 1u << pin;
}

// Both bits are stored whatever the pin's mode, so a pin switched to alternate function later
// starts from the current signal. `source` must be 0 to 7 to fit the byte.
void GpioPort::set_af(int pin, int source, bool active, bool level, Cycles when) {
    const std::uint8_t bit = std::uint8_t(1u << source);
    af_active_[pin] = active ? (af_active_[pin] | bit) : (af_active_[pin] & ~bit);
    af_level_[pin] = level ? (af_level_[pin] | bit) : (af_level_[pin] & ~bit);
    if ((config(pin) >> 2) >= 2 && (config(pin) & 3)) apply(1u << pin, when);
}

std::uint32_t GpioPort::read_idr() { return link_->port_input(port_, digital_, now()); }

std::uint32_t GpioPort::peek_reg(Addr offset) {
    switch (offset) {
    case CRL: return cr_[0];
    case CRH: return cr_[1];
    case IDR: return link_->port_level(port_) & digital_;
    case ODR: return odr_;
    case LCKR: return lckr_;
    default: return 0;  // BSRR and BRR are write-only
    }
}

std::uint32_t GpioPort::read_reg(Addr offset) {
    if (offset == IDR) return read_idr();
    if (offset == LCKR) {
        // Lock key sequence: write 1, write 0, write 1, read 0 (the lock is active from
        // here), read 1.
        if (lock_step_ == 3) {
            lock_step_ = 0;
            // Taken before LCKK is set, so this read returns bit 16 as 0 and the next one returns
            // it as 1.
            const std::uint32_t v = lckr_ & 0xFFFF;
            lckr_ |= 1u << 16;
            return v;
        }
        return lckr_;
    }
    return peek_reg(offset);
}

void GpioPort::write_reg(Addr offset, std::uint32_t value) {
    const Cycles when = now();
    switch (offset) {
    case CRL:
    case CRH: {
        const int half = offset == CRH;
        std::uint32_t keep = 0;  // fields of locked pins
        if (lckr_ & (1u << 16))
            for (int i = 0; i < 8; ++i)
                if ((lckr_ >> (half * 8 + i)) & 1) keep |= 0xFu << (4 * i);
        // With the lock active on pin 9, a CRH write has keep = 0xF0, so bits 4 to 7 hold their
        // old value.
        const std::uint32_t next = (value & ~keep) | (cr_[half] & keep);
        std::uint32_t pins = 0;
        for (int i = 0; i < 8; ++i)
            if (((next ^ cr_[half]) >> (4 * i)) & 0xF) pins |= 1u << (half * 8 + i);
        // Stored before the two calls below, as both read the new fields through config().
        cr_[half] = next;
        refresh_digital_pins();
        apply(pins, when);
        break;
    }
    case IDR: break;
    case ODR: {
        const std::uint32_t next = value & 0xFFFF;
        const std::uint32_t pins = next ^ odr_;
        odr_ = next;
        apply(pins, when);
        break;
    }
    case BSRR: {
        const std::uint32_t set = value & 0xFFFF, clr = (value >> 16) & ~set & 0xFFFF;  // set wins
        const std::uint32_t next = (odr_ | set) & ~clr;
        const std::uint32_t pins = next ^ odr_;
        odr_ = next;
        apply(pins, when);
        break;
    }
    case BRR: {
        const std::uint32_t next = odr_ & ~(value & 0xFFFF);
        const std::uint32_t pins = next ^ odr_;
        odr_ = next;
        apply(pins, when);
        break;
    }
    case LCKR: {
        if (lckr_ & (1u << 16)) break;  // frozen until the next reset
        const std::uint32_t lck = value & 0xFFFF;
        const bool k = (value >> 16) & 1;
        if (k && (lock_step_ == 0 || lock_step_ >= 3)) lock_step_ = 1;
        else if (!k && lock_step_ == 1 && lck == (lckr_ & 0xFFFF)) lock_step_ = 2;
        else if (k && lock_step_ == 2 && lck == (lckr_ & 0xFFFF)) lock_step_ = 3;
        else lock_step_ = k ? 1 : 0;
        // Stored on each write until the lock is active, so the steps above compare with the LCK
        // bits of the write before; a mismatch with bit 16 set restarts at step 1.
        lckr_ = lck;
        break;
    }
    default: break;
    }
}

void Afio::reset() {
    evcr_ = mapr_ = mapr2_ = 0;
    exticr_ = {};
}

std::uint32_t Afio::peek_reg(Addr offset) {
    switch (offset) {
    case EVCR: return evcr_;
    // mapr_ itself keeps these bits, so mapr() returns them while a register read shows 0.
    case MAPR: return mapr_ & ~0x07000000u;  // SWJ_CFG is write-only
    case EXTICR1: case EXTICR2: case EXTICR3: case EXTICR4: return exticr_[(offset - EXTICR1) / 4];
    case MAPR2: return mapr2_;
    default: return 0;
    }
}

void Afio::write_reg(Addr offset, std::uint32_t value) {
    switch (offset) {
    case EVCR: evcr_ = value & 0xFFu; break;
    case MAPR: {
        // Pin remaps are kept in the register; the pins stay on their default functions,
        // which is how this board uses them. A change of a remap bit is noted.
        const std::uint32_t next = value & 0x77E1FFFFu;
        if ((next ^ mapr_) & 0x0001FFFFu) link_->note("AFIO remap bits written; pins keep their default functions", "model");
        mapr_ = next;
        break;
    }
    case EXTICR1: case EXTICR2: case EXTICR3: case EXTICR4: exticr_[(offset - EXTICR1) / 4] = value & 0xFFFFu; break;
    case MAPR2: mapr2_ = value & 0x00000400u; break;
    default: break;
    }
}

}  // namespace sim
