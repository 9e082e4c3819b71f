/*
 * Models the clock tree as register contents plus the time each unit was switched on; ready flags,
 * frequencies and dividers are worked out from these on demand. Writes arrive in write_reg, which
 * stores the permitted bits and tells outputs_ about changed gates, resets and rates. The system
 * clock source in use, sws_, is kept apart from the one requested in CFGR: update_switch brings
 * the two together, either at once or through a posted event that comes back to on_event. Since
 * rates are not cached, a caller must take the old HCLK before it changes a register.
 */
#include "chip/rcc.hpp"

#include <algorithm>

namespace sim {

namespace {
constexpr std::uint32_t kHsiOn = 1u << 0, kHsiRdy = 1u << 1, kHseOn = 1u << 16, kHseRdy = 1u << 17,
                        kHseByp = 1u << 18, kPllOn = 1u << 24, kPllRdy = 1u << 25, kPll2On = 1u << 26,
                        kPll2Rdy = 1u << 27, kPll3On = 1u << 28, kPll3Rdy = 1u << 29;
constexpr std::uint32_t kCrWritable = 0x00000001u | 0x000000F8u | kHseOn | kHseByp | (1u << 19) | kPllOn |
                                      kPll2On | kPll3On;
constexpr std::uint32_t kCfgrWritable = 0x0F7FFFF3u;
constexpr std::uint32_t kCfgrPllBits = 0x003F0000u;     // PLLSRC, PLLXTPRE, PLLMUL
constexpr std::uint32_t kCfgrPpreBits = 0x00003F00u;
constexpr std::uint32_t kCfgr2Writable = 0x0007FFFFu;
constexpr std::uint32_t kCfgr2Prediv1Bits = 0x0001000Fu;  // PREDIV1, PREDIV1SRC
constexpr std::uint32_t kCfgr2Pll2Bits = 0x00000FF0u;     // PREDIV2, PLL2MUL
constexpr std::uint32_t kCfgr2Pll3Bits = 0x0000F0F0u;     // PREDIV2, PLL3MUL
// Connectivity-line peripherals that exist on each bus.
constexpr std::uint32_t kAhbMask = 0x0001D057u;
constexpr std::uint32_t kApb2Mask = 0x00005E7Du;
constexpr std::uint32_t kApb1Mask = 0x3E7EC83Fu;
constexpr std::uint32_t kCsrResetFlags = 0xFC000000u;

// PLL2/PLL3 multiplication factor (0 = reserved code).
unsigned pll23_mul(unsigned code) {
    if (code >= 6 && code <= 12) return code + 2;
    if (code == 14) return 16;
    if (code == 15) return 20;
    return 0;
}
// Main PLL factor in halves (x6.5 is 13).
unsigned pll_mul_x2(unsigned code) {
    // Working in halves keeps x6.5 an integer: code 7 gives 18 (x9) and code 13 gives 13. pll_hz
    // divides the 2 out again.
    if (code >= 2 && code <= 7) return 2 * (code + 2);
    if (code == 13) return 13;
    return 0;
}
}  // namespace

// Changes only the RCC's own state and calls nothing on outputs_, so the caller has to stop the
// peripheral clocks and pass on the new core rate itself, as Soc::system_reset does.
void Rcc::reset() {
    // The reset flags of CSR and the backup domain survive a system reset.
    cr_ = 0x00000083u;  // HSION, HSIRDY, HSITRIM = 16
    cfgr_ = 0;
    cir_ = 0;
    apb2rstr_ = apb1rstr_ = ahbrstr_ = 0;
    ahbenr_ = 0x00000014u;  // SRAM and FLITF clocks on
    apb2enr_ = apb1enr_ = 0;
    cfgr2_ = 0;
    csr_ &= kCsrResetFlags;  // LSION is reset; the flags are not
    hse_on_ps_ = pll_on_ps_ = pll2_on_ps_ = pll3_on_ps_ = kNever;
    // A switch still pending from before the reset must not fire into the fresh register state.
    cancel(switch_event_);
    sws_ = 0;
}

std::uint64_t Rcc::now_ps() const { return std::uint64_t(outputs_->time().ps()); }

namespace {
// kNever has to pass through unchanged; adding a delay to it would turn it into an ordinary time.
std::uint64_t later_by(std::uint64_t ps, Duration d) { return ps == kNever ? kNever : ps + std::uint64_t(d.ps()); }
}  // namespace

std::uint64_t Rcc::hse_ready_ps() const {
    if (!(cr_ & kHseOn) || !hse_present) return kNever;
    return later_by(hse_on_ps_, (cr_ & kHseByp) ? Duration{} : hse_startup);
}

// A PLL locks one lock time after both it and its input are running.
// A PLL set to a reserved multiplication factor never locks (the model has no frequency
// for it), so firmware waiting for its ready flag waits visibly instead of running at 0 Hz.
std::uint64_t Rcc::pll2_ready_ps() const {
    if (!(cr_ & kPll2On) || pll23_mul((cfgr2_ >> 8) & 0xF) == 0) return kNever;
    const std::uint64_t hse = hse_ready_ps();
    if (hse == kNever) return kNever;
    // The lock time runs from the later of the two starts. With the default times, HSE on at 0 us
    // and PLL2 on at 10 us, HSE is ready at 100 us and PLL2 at 120 us.
    return later_by(std::max(pll2_on_ps_, hse), pll_lock);
}

std::uint64_t Rcc::pll3_ready_ps() const {
    if (!(cr_ & kPll3On) || pll23_mul((cfgr2_ >> 12) & 0xF) == 0) return kNever;
    const std::uint64_t hse = hse_ready_ps();
    if (hse == kNever) return kNever;
    return later_by(std::max(pll3_on_ps_, hse), pll_lock);
}

std::uint64_t Rcc::pll_ready_ps() const {
    if (!(cr_ & kPllOn) || pll_mul_x2((cfgr_ >> 18) & 0xF) == 0) return kNever;
    std::uint64_t src;
    // HSI has no start-up delay here, so it counts as ready since time 0 and the maximum below
    // picks the PLL's own switch-on time. The other inputs chain: a PLL fed by PLL2 waits for HSE,
    // then PLL2, then its own lock.
    if (!(cfgr_ & (1u << 16)))
        src = (cr_ & kHsiOn) ? 0 : kNever;
    else if (cfgr2_ & (1u << 16))
        src = pll2_ready_ps();
    else
        src = hse_ready_ps();
    if (src == kNever) return kNever;
    return later_by(std::max(pll_on_ps_, src), pll_lock);
}

std::uint64_t Rcc::source_ready_ps(unsigned sw) const {
    switch (sw) {
    case 0: return (cr_ & kHsiOn) ? 0 : kNever;
    case 1: return hse_ready_ps();
    case 2: return pll_ready_ps();
    default: return kNever;
    }
}

Cycles Rcc::cycle_at_ps(std::uint64_t ps) const {
    const std::uint64_t t = now_ps();
    const Cycles at = now();
    if (ps <= t) return at;
    // Rounds up, so that an event posted at the result does not come before the unit is ready. For
    // 100 us at 8 MHz, 100,000,000 ps * 8,000,000 / 10^12 gives 800 cycles. The product needs 128
    // bits: one second at 72 MHz already exceeds 64.
    const unsigned __int128 c = (unsigned __int128)(ps - t) * hclk_hz() + 999'999'999'999u;
    return at + Cycles(c / 1'000'000'000'000u);
}

bool Rcc::ready(std::uint64_t ps) const { return ps != kNever && now_ps() >= ps; }

std::uint64_t Rcc::pll2_hz() const {
    return std::uint64_t(hse_hz) / (((cfgr2_ >> 4) & 0xF) + 1) * pll23_mul((cfgr2_ >> 8) & 0xF);
}

std::uint64_t Rcc::prediv1_out_hz() const {
    std::uint64_t in = (cfgr2_ & (1u << 16)) ? pll2_hz() : hse_hz;
    return in / ((cfgr2_ & 0xF) + 1);
}

// With an 8 MHz HSE, PREDIV2 code 1 and PLL2MUL code 8 give 4 MHz * 10 = 40 MHz; PREDIV1 code 4
// divides that to 8 MHz, and PLLMUL code 7 gives 8 * 18 / 2 = 72 MHz.
std::uint64_t Rcc::pll_hz() const {
    std::uint64_t in = (cfgr_ & (1u << 16)) ? prediv1_out_hz() : hsi_hz / 2;
    return in * pll_mul_x2((cfgr_ >> 18) & 0xF) / 2;
}

std::uint32_t Rcc::source_hz(unsigned sw) const {
    switch (sw) {
    case 1: return hse_hz;
    case 2: return std::uint32_t(pll_hz());
    default: return hsi_hz;
    }
}

std::uint32_t Rcc::sysclk_hz() const { return source_hz(sws_); }

unsigned Rcc::ahb_div() const {
    unsigned h = (cfgr_ >> 4) & 0xF;
    if (h < 8) return 1;
    // A table, because the divisors skip 32: code 11 is 16, code 12 is 64.
    static constexpr unsigned kDiv[8] = {2, 4, 8, 16, 64, 128, 256, 512};
    return kDiv[h - 8];
}

// Codes below 4 do not divide; 4 gives 2, 5 gives 4 and 7 gives 16.
static unsigned ppre_div(unsigned code) { return code < 4 ? 1 : 1u << (code - 3); }
unsigned Rcc::apb1_div() const { return ppre_div((cfgr_ >> 8) & 7); }
unsigned Rcc::apb2_div() const { return ppre_div((cfgr_ >> 11) & 7); }

std::uint32_t Rcc::timer_clk_hz(ClockBus bus) const {
    unsigned d = apb_div(bus);
    std::uint32_t p = hclk_hz() / d;
    // Timers run at twice the bus clock once the prescaler divides: with HCLK at 72 MHz, a divider
    // of 2 gives 72 MHz and 4 gives 36 MHz. cycles_per_timer_tick must keep to the same rule.
    return d == 1 ? p : 2 * p;
}

bool Rcc::enabled(ClockBus bus, int bit) const {
    std::uint32_t r = bus == ClockBus::Ahb ? ahbenr_ : bus == ClockBus::Apb1 ? apb1enr_ : apb2enr_;
    return (r >> bit) & 1;
}

std::uint32_t Rcc::cr_value() {
    // Ready bits held in cr_ are discarded and derived anew from the present time, so no event is
    // needed to set them.
    std::uint32_t v = cr_ & ~(kHsiRdy | kHseRdy | kPllRdy | kPll2Rdy | kPll3Rdy);
    if (cr_ & kHsiOn) v |= kHsiRdy;
    if (ready(hse_ready_ps())) v |= kHseRdy;
    if (ready(pll_ready_ps())) v |= kPllRdy;
    if (ready(pll2_ready_ps())) v |= kPll2Rdy;
    if (ready(pll3_ready_ps())) v |= kPll3Rdy;
    return v;
}

std::uint32_t Rcc::peek_reg(Addr offset) {
    switch (offset) {
    case CR: return cr_value();
    // SWS shows the source in use, not the one requested; bit 17 is a view of CFGR2 bit 0, its
    // only storage.
    case CFGR: return (cfgr_ & ~(0xCu | (1u << 17))) | (sws_ << 2) | ((cfgr2_ & 1) << 17);
    case CIR: return cir_ & 0x00007F00u;
    case APB2RSTR: return apb2rstr_;
    case APB1RSTR: return apb1rstr_;
    case AHBENR: return ahbenr_;
    case APB2ENR: return apb2enr_;
    case APB1ENR: return apb1enr_;
    case BDCR: return bdcr_;
    case CSR: return (csr_ & ~2u) | ((csr_ & 1u) << 1);  // LSIRDY follows LSION
    case AHBRSTR: return ahbrstr_;
    case CFGR2: return cfgr2_;
    default: return 0;
    }
}

std::uint32_t Rcc::read_reg(Addr offset) {
    // Firmware polls these registers for a finished switch, so one that is already due is applied
    // before the value is formed. A peek leaves the state alone.
    if (offset == CFGR || offset == CR) update_switch();
    return peek_reg(offset);
}

void Rcc::write_enables(ClockBus bus, std::uint32_t& reg, std::uint32_t value, std::uint32_t mask) {
    std::uint32_t next = value & mask;
    std::uint32_t changed = reg ^ next;
    // Stored before the callbacks, so that enabled() already gives the new state when outputs_ is
    // called. Only bits that differ are reported; rewriting the same value reports nothing.
    reg = next;
    for (int bit = 0; bit < 32 && changed; ++bit) {
        if (!((changed >> bit) & 1)) continue;
        changed &= ~(1u << bit);
        outputs_->peripheral_clock(bus, bit, (next >> bit) & 1);
    }
}

void Rcc::write_reg(Addr offset, std::uint32_t value) {
    switch (offset) {
    case CR: {
        std::uint32_t next = (cr_ & ~kCrWritable) | (value & kCrWritable);
        // A unit in use for the system clock, directly or through the PLL, cannot be stopped.
        const bool pll_sys = sws_ == 2;
        const bool pll_from_hse = (cfgr_ & (1u << 16)) != 0;
        const bool prediv1_from_pll2 = (cfgr2_ & (1u << 16)) != 0;
        // Writing 0 while the system runs from the PLL through PLL2 therefore still leaves HSEON,
        // PLL2ON and PLLON set.
        if (sws_ == 0 || (pll_sys && !pll_from_hse)) next |= kHsiOn;
        if (sws_ == 1 || (pll_sys && pll_from_hse)) next |= kHseOn;
        if (pll_sys) next |= kPllOn;
        if (pll_sys && pll_from_hse && prediv1_from_pll2) next |= kPll2On;
        // HSEBYP can only change while HSE is off.
        if (cr_ & kHseOn) next = (next & ~kHseByp) | (cr_ & kHseByp);
        // Only a 0-to-1 change stamps the time, so writing an enable bit that is already set does
        // not restart the start-up or lock. A stamp left from an earlier run does no harm: the
        // ready functions test the enable bit first.
        const std::uint32_t rising = next & ~cr_;
        const std::uint64_t t = now_ps();
        if (rising & kHseOn) hse_on_ps_ = t;
        if (rising & kPllOn) pll_on_ps_ = t;
        if ((rising & kPllOn) && pll_mul_x2((cfgr_ >> 18) & 0xF) == 0)
            link_->note("PLL switched on with a reserved PLLMUL code: it never locks", "warning");
        if ((rising & kPll2On) && pll23_mul((cfgr2_ >> 8) & 0xF) == 0)
            link_->note("PLL2 switched on with a reserved PLL2MUL code: it never locks", "warning");
        if (rising & kPll2On) pll2_on_ps_ = t;
        if (rising & kPll3On) pll3_on_ps_ = t;
        cr_ = next;
        // A requested switch may have been waiting for a unit this write turned on.
        update_switch();
        break;
    }
    case CFGR: {
        std::uint32_t next = (cfgr_ & ~kCfgrWritable) | (value & kCfgrWritable);
        // PLL settings are frozen while the PLL is on. While it is off, bit 17 goes to CFGR2 and
        // is then cleared here, so the two registers cannot disagree.
        if (cr_ & kPllOn) next = (next & ~kCfgrPllBits) | (cfgr_ & kCfgrPllBits);
        else cfgr2_ = (cfgr2_ & ~1u) | ((value >> 17) & 1);  // PLLXTPRE is PREDIV1 bit 0
        next &= ~(1u << 17);
        const std::uint32_t old_hclk = hclk_hz();
        const bool bus_change = ((next ^ cfgr_) & kCfgrPpreBits) != 0;
        // Must come before cfgr_ is stored, so that listeners can still settle their state at the
        // old bus rates.
        if (bus_change) outputs_->bus_clocks_changing();
        cfgr_ = next;
        clocks_changed(old_hclk, bus_change);
        // Takes up a new SW value, and also recomputes the cycle of a pending switch, which a
        // changed AHB prescaler would have moved.
        update_switch();
        break;
    }
    case CIR: cir_ = value & 0x00007F00u; break;  // ready interrupts: enables kept, no flags raised
    case APB2RSTR:
        // Acts on each bit set in the written value, not on its change; clearing a bit makes no
        // call.
        apb2rstr_ = value & kApb2Mask;
        for (int bit = 0; bit < 32; ++bit)
            if ((apb2rstr_ >> bit) & 1) outputs_->peripheral_reset(ClockBus::Apb2, bit);
        break;
    case APB1RSTR:
        apb1rstr_ = value & kApb1Mask;
        for (int bit = 0; bit < 32; ++bit)
            if ((apb1rstr_ >> bit) & 1) outputs_->peripheral_reset(ClockBus::Apb1, bit);
        break;
    case AHBRSTR: ahbrstr_ = value & 0x00005000u; break;  // OTG FS and Ethernet: not modelled
    case AHBENR: write_enables(ClockBus::Ahb, ahbenr_, value, kAhbMask); break;
    case APB2ENR: write_enables(ClockBus::Apb2, apb2enr_, value, kApb2Mask); break;
    case APB1ENR: write_enables(ClockBus::Apb1, apb1enr_, value, kApb1Mask); break;
    case BDCR: bdcr_ = value & 0x00018305u; break;  // no LSE on the model: LSERDY stays 0
    case CSR:
        csr_ = (csr_ & kCsrResetFlags) | (value & 1u);
        if (value & (1u << 24)) csr_ &= ~kCsrResetFlags;  // RMVF
        break;
    case CFGR2: {
        std::uint32_t next = value & kCfgr2Writable;
        // Fields that feed a running PLL keep their old value. PREDIV2 is in both the PLL2 and
        // PLL3 masks, so either of them freezes it.
        std::uint32_t keep = 0;
        if (cr_ & kPllOn) keep |= kCfgr2Prediv1Bits;
        if (cr_ & kPll2On) keep |= kCfgr2Pll2Bits;
        if (cr_ & kPll3On) keep |= kCfgr2Pll3Bits;
        cfgr2_ = (next & ~keep) | (cfgr2_ & keep);
        break;
    }
    default: break;
    }
}

void Rcc::clocks_changed(std::uint32_t old_hclk, bool bus_change) {
    if (hclk_hz() != old_hclk) outputs_->core_clock_changed(hclk_hz());
    if (bus_change) outputs_->bus_clocks_changed();
}

void Rcc::set_sws(unsigned s) {
    if (s == sws_) return;
    const std::uint32_t old_hclk = hclk_hz();
    sws_ = s;
    clocks_changed(old_hclk, false);
}

void Rcc::update_switch() {
    const unsigned sw = cfgr_ & 3;
    // Code 3 names no source and is ignored, so it never gets into sws_ here.
    if (sw == 3 || sw == sws_) return;
    const std::uint64_t at = source_ready_ps(sw);
    if (at == kNever) return;  // waits until the unit is switched on
    // A pending event may have been timed for another source or HCLK rate, so it is replaced
    // rather than kept.
    cancel(switch_event_);
    if (now_ps() >= at) {
        set_sws(sw);
        return;
    }
    switch_event_ = post(cycle_at_ps(at), 0);
}

void Rcc::on_event(Cycles /*now*/, std::uint32_t /*tag*/) {
    // The event has already fired, so its id is dropped before update_switch could try to cancel
    // it. The request is then judged afresh, which makes an outdated event harmless.
    switch_event_ = 0;
    update_switch();
}

}  // namespace sim
