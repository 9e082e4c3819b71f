#include "chip/flash.hpp"

namespace sim {

void Flash::reset() {
    acr_ = 0x00000030u;  // zero wait states, prefetch buffer on (and its status)
    sr_ = 0;
    cr_ = 0x00000080u;  // LOCK
    ar_ = 0;
    key_step_ = 0;
}

std::uint32_t Flash::peek_reg(Addr offset) {
    switch (offset) {
    case ACR: return (acr_ & 0x1Fu) | ((acr_ & 0x10u) << 1);  // PRFTBS follows PRFTBE
    case SR: return sr_;
    case CR: return cr_;
    case AR: return ar_;
    case OBR: return 0x03FFFFFCu;  // no read protection, user option bytes erased
    case WRPR: return 0xFFFFFFFFu;
    default: return 0;  // KEYR and OPTKEYR are write-only
    }
}

void Flash::write_reg(Addr offset, std::uint32_t value) {
    switch (offset) {
    case ACR: acr_ = value & 0x1Fu; break;
    case KEYR:
        if (key_step_ == 0 && value == kKey1) {
            key_step_ = 1;
        } else if (key_step_ == 1 && value == kKey2) {
            key_step_ = 0;
            cr_ &= ~0x80u;
        } else {
            key_step_ = 0;  // a wrong key locks the interface until the next reset
            cr_ |= 0x80u;
        }
        break;
    case SR: sr_ &= ~(value & 0x34u); break;  // EOP, WRPRTERR, PGERR: write 1 to clear
    case CR:
        if (!(cr_ & 0x80u)) cr_ = value & 0x00001EF7u;
        else cr_ = (cr_ & ~0x80u) | (value & 0x80u) | 0x80u;
        break;
    case AR:
        if (!(cr_ & 0x80u)) ar_ = value;
        break;
    default: break;
    }
}

}  // namespace sim
