/*
 * Keeps the state of the exceptions and answers bus accesses to the system control space. Sets of
 * pending, active and enabled exceptions, indexed by exception number, and a table of priorities
 * are the common ground: interrupt lines and register writes change them, and the selection
 * functions and register reads work from them. Accesses to priority bytes are handled byte by
 * byte, all others as an aligned word, with a mask of the written bytes for writes. A change that
 * can make an exception ready ends in changed(), which has the core look again. SysTick's
 * registers are passed on together with the core's current cycle.
 */
#include "core/nvic.hpp"

#include "core/systick.hpp"

namespace sim {

namespace {
constexpr std::uint32_t kShcsrActMask = (1u << 0) | (1u << 1) | (1u << 3) | (1u << 7) | (1u << 8) |
                                        (1u << 10) | (1u << 11);
}

Nvic::Nvic() { reset(); }

// The levels of the interrupt lines are the one thing kept, since they belong to whatever drives
// them; pending state is rebuilt from them at the end.
void Nvic::reset() {
    pending_ = {};
    active_ = {};
    enabled_ = {};
    prio_.fill(0);
    // Lower numbers are more urgent. Configurable priorities run from 0 to 0xF0, so the negative
    // values put these three ahead of them.
    prio_[kExcReset] = -3;
    prio_[kExcNmi] = -2;
    prio_[kExcHardFault] = -1;
    // Always-enabled exceptions.
    for (int e : {kExcNmi, kExcHardFault, kExcSvcall, kExcDebugMon, kExcPendSV, kExcSysTick}) enabled_.set(e);
    prigroup_ = 0;
    group_mask_ = 0xFF & ~1;  // PRIGROUP 0: subpriority is bit 0
    shcsr_ena_ = 0;
    cfsr = hfsr = mmfar = bfar = dfsr = afsr = 0;
    vtor = 0;
    scr = 0;
    ccr = ccr::STKALIGN;
    demcr = 0;
    reset_requested = false;
    // Lines that are still asserted pend again.
    level_.each([this](int e) { pending_.set(e); });
}

void Nvic::changed() {
    // Without a core there is nobody to tell, and the change is simply recorded.
    if (core) core->attention();
}

void Nvic::set_irq(int irq, bool level) {
    // Numbers outside the range are ignored, so a part may pass a negative number for an interrupt
    // it does not have.
    if (irq < 0 || irq >= kIrqCount) return;
    int e = kExcIrq0 + irq;
    if (level) {
        // A rising edge pends the interrupt, also while its handler runs; a line held high
        // pends it again when it is found not pending and not active.
        bool was = level_.test(e);
        level_.set(e);
        if (!was || (!active_.test(e) && !pending_.test(e))) set_pending(e);
    } else {
        // Only the level falls. An interrupt already pending stays so, which is how a short pulse
        // still gets served.
        level_.clear(e);
    }
}

void Nvic::set_pending(int exc) {
    // The enabled set is not consulted: a disabled exception is recorded as pending too.
    pending_.set(exc);
    changed();
}

void Nvic::set_priority(int exc, int value) {
    // Reset, NMI and HardFault have fixed priorities; 7-10 and 13 are reserved (RAZ/WI).
    if (exc <= kExcHardFault || (exc >= 7 && exc <= 10) || exc == 13) return;
    // The low four bits are dropped, so 0x5F is stored, and reads back, as 0x50.
    prio_[exc] = std::int16_t(value & 0xF0);  // four implemented bits
    changed();
}

// Only these three faults have an enable bit of their own here; for any other number the answer is
// true, whatever the enabled set says.
bool Nvic::fault_enabled(int exc) const {
    switch (exc) {
    case kExcMemManage: return mem_fault_enabled();
    case kExcBusFault: return bus_fault_enabled();
    case kExcUsageFault: return usage_fault_enabled();
    default: return true;
    }
}

// Gives 0 when nothing is ready, which works because no exception has number 0. With PRIGROUP 5
// the group is the top two bits: exception 20 at 0x60 and exception 30 at 0x50 both fall in group
// 0x40, so the full priority decides for 30.
int Nvic::best_of(const ExcSet& ready) const {
    int best = 0, best_group = 0, best_prio = 0;
    // Group priority decides, then the full priority (subpriority), then the lower number;
    // `each` visits in rising number, so only a strictly better one replaces the best.
    ready.each([&](int e) {
        int p = prio_[e], g = group_priority(p);
        if (!best || g < best_group || (g == best_group && p < best_prio)) {
            best = e;
            best_group = g;
            best_prio = p;
        }
    });
    return best;
}

int Nvic::lowest_active_priority() const {
    // 256 lies above every priority, so with nothing active any exception counts as more urgent.
    // Group priorities are compared because the subpriority never decides preemption.
    int best = 256;
    active_.each([&](int e) {
        int p = group_priority(prio_[e]);
        if (p < best) best = p;
    });
    return best;
}

std::uint32_t Nvic::shcsr_read() const {
    // Only the enable bits are stored. Active and pending bits are gathered from the sets on each
    // read, so they cannot drift apart from them.
    std::uint32_t v = shcsr_ena_;
    if (active_.test(kExcMemManage)) v |= 1u << 0;
    if (active_.test(kExcBusFault)) v |= 1u << 1;
    if (active_.test(kExcUsageFault)) v |= 1u << 3;
    if (active_.test(kExcSvcall)) v |= 1u << 7;
    if (active_.test(kExcDebugMon)) v |= 1u << 8;
    if (active_.test(kExcPendSV)) v |= 1u << 10;
    if (active_.test(kExcSysTick)) v |= 1u << 11;
    if (pending_.test(kExcUsageFault)) v |= 1u << 12;
    if (pending_.test(kExcMemManage)) v |= 1u << 13;
    if (pending_.test(kExcBusFault)) v |= 1u << 14;
    if (pending_.test(kExcSvcall)) v |= 1u << 15;
    return v;
}

// Replaces the whole register: a zero bit clears the matching active, pending or enabled state. A
// caller with only some of the bytes must first merge them with the current value, as word_write()
// does.
void Nvic::shcsr_write(std::uint32_t v) {
    shcsr_ena_ = v & (7u << 16);
    auto put = [&](ExcSet& s, int e, bool on) { on ? s.set(e) : s.clear(e); };
    (void)kShcsrActMask;
    put(active_, kExcMemManage, v & (1u << 0));
    put(active_, kExcBusFault, v & (1u << 1));
    put(active_, kExcUsageFault, v & (1u << 3));
    put(active_, kExcSvcall, v & (1u << 7));
    put(active_, kExcDebugMon, v & (1u << 8));
    put(active_, kExcPendSV, v & (1u << 10));
    put(active_, kExcSysTick, v & (1u << 11));
    put(pending_, kExcUsageFault, v & (1u << 12));
    put(pending_, kExcMemManage, v & (1u << 13));
    put(pending_, kExcBusFault, v & (1u << 14));
    put(pending_, kExcSvcall, v & (1u << 15));
    // The fault enables live in two places, shcsr_ena_ for reading back and enabled_ for the
    // choice of exceptions, and have to be written together.
    put(enabled_, kExcMemManage, v & (1u << 16));
    put(enabled_, kExcBusFault, v & (1u << 17));
    put(enabled_, kExcUsageFault, v & (1u << 18));
    changed();
}

std::uint32_t Nvic::icsr_read() const {
    std::uint32_t v = core ? (core->ipsr() & 0x1FF) : 0;
    // RETTOBASE: at most one active exception.
    if (!active_.several()) v |= 1u << 11;
    // 0 means nothing is pending and leaves the field empty; exception 20 puts 20 << 12 = 0x14000
    // into it.
    int pend = best_pending();
    v |= std::uint32_t(pend & 0x1FF) << 12;
    ExcSet irqs = pending_;
    // Numbers 0-15 are the system exceptions, which ISRPENDING does not count.
    irqs.lo &= ~0xFFFFull;
    if (irqs.any()) v |= 1u << 22;  // ISRPENDING
    if (pending_.test(kExcSysTick)) v |= 1u << 26;
    if (pending_.test(kExcPendSV)) v |= 1u << 28;
    if (pending_.test(kExcNmi)) v |= 1u << 31;
    return v;
}

bool Nvic::read(Addr off, unsigned size, std::uint32_t& value) {
    // Priority registers and SHPR are byte accessible; everything else is read as words.
    if (off >= 0x400 && off < 0x400 + kIrqCount) {
        value = 0;
        for (unsigned i = 0; i < size; ++i) {
            Addr o = off + i - 0x400;
            // The check is made per byte, so a wider read that runs past the last interrupt gets
            // zeros there.
            if (o < kIrqCount) value |= std::uint32_t(prio_[kExcIrq0 + o] & 0xFF) << (8 * i);
        }
        return true;
    }
    if (off >= 0xD18 && off < 0xD24) {
        value = 0;
        for (unsigned i = 0; i < size; ++i) {
            // The first byte belongs to exception 4, so a halfword at 0xD22 covers 14 (PendSV) and
            // 15 (SysTick).
            int e = int(off + i - 0xD18) + 4;
            if (e < 16 && e >= 4) value |= std::uint32_t(prio_[e] & 0xFF) << (8 * i);
        }
        return true;
    }
    Addr word = off & ~3u;
    std::uint32_t w;
    if (!word_read(word, w)) return false;
    unsigned shift = (off & 3) * 8;
    // A byte read at 0xD05 takes the word at 0xD04 shifted right by 8. Size 4 is kept apart
    // because shifting a 32-bit value by 32 is undefined.
    value = size == 4 ? w : (w >> shift) & ((1u << (8 * size)) - 1);
    return true;
}

bool Nvic::word_read(Addr off, std::uint32_t& v) {
    Cycles now = core ? core->cycles() : 0;
    auto bank = [&](const ExcSet& s, unsigned idx) -> std::uint32_t {
        std::uint32_t r = 0;
        for (int b = 0; b < 32; ++b) {
            // Bit 5 of the register with index 2 is interrupt 69. Bits beyond kIrqCount read as
            // zero.
            int irq = int(idx * 32) + b;
            if (irq < kIrqCount && s.test(kExcIrq0 + irq)) r |= 1u << b;
        }
        return r;
    };
    switch (off) {
    case 0x004: v = 2; return true;  // ICTR: up to 96 lines
    case 0x010: v = systick ? systick->read_csr(now) : 0; return true;
    case 0x014: v = systick ? systick->read_rvr() : 0; return true;
    case 0x018: v = systick ? systick->read_cvr(now) : 0; return true;
    case 0x01C: v = SysTick::kCalib; return true;
    case 0xD00: v = kCpuid; return true;
    case 0xD04: v = icsr_read(); return true;
    case 0xD08: v = vtor; return true;
    // Reads show 0xFA05 in the upper half, not the 0x05FA a write needs, so writing back a value
    // just read changes nothing.
    case 0xD0C: v = 0xFA050000u | (std::uint32_t(prigroup_) << 8); return true;
    case 0xD10: v = scr; return true;
    case 0xD14: v = ccr; return true;
    case 0xD24: v = shcsr_read(); return true;
    case 0xD28: v = cfsr; return true;
    case 0xD2C: v = hfsr; return true;
    case 0xD30: v = dfsr; return true;
    case 0xD34: v = mmfar; return true;
    case 0xD38: v = bfar; return true;
    case 0xD3C: v = afsr; return true;
    case 0xDFC: v = demcr; return true;
    case 0xF00: v = 0; return true;
    default: break;
    }
    // The set and clear registers are two views of one set and read the same.
    if (off >= 0x100 && off < 0x10C) { v = bank(enabled_, (off - 0x100) / 4); return true; }
    if (off >= 0x180 && off < 0x18C) { v = bank(enabled_, (off - 0x180) / 4); return true; }
    if (off >= 0x200 && off < 0x20C) { v = bank(pending_, (off - 0x200) / 4); return true; }
    if (off >= 0x280 && off < 0x28C) { v = bank(pending_, (off - 0x280) / 4); return true; }
    if (off >= 0x300 && off < 0x30C) { v = bank(active_, (off - 0x300) / 4); return true; }
    // Feature registers (read-only identification), other SCS words read as zero.
    if (off >= 0xD40 && off < 0xD80) { v = 0; return true; }
    if (off < 0x1000) { v = 0; return true; }
    // Past the 4 KB block the access is refused, which the bus interface turns into a bus error.
    return false;
}

bool Nvic::write(Addr off, unsigned size, std::uint32_t value) {
    if (off >= 0x400 && off < 0x400 + kIrqCount) {
        for (unsigned i = 0; i < size; ++i) {
            Addr o = off + i - 0x400;
            if (o < kIrqCount) set_priority(kExcIrq0 + int(o), (value >> (8 * i)) & 0xFF);
        }
        return true;
    }
    if (off >= 0xD18 && off < 0xD24) {
        for (unsigned i = 0; i < size; ++i) {
            int e = int(off + i - 0xD18) + 4;
            if (e >= 4 && e < 16) set_priority(e, (value >> (8 * i)) & 0xFF);
        }
        return true;
    }
    unsigned shift = (off & 3) * 8;
    // Marks the bits that are really written: byte 0x80 at 0x101 becomes value 0x8000 with mask
    // 0xFF00, so the other three bytes of the register stay out of it.
    std::uint32_t mask = size == 4 ? ~0u : ((1u << (8 * size)) - 1) << shift;
    return word_write(off & ~3u, size == 4 ? value : (value << shift), mask);
}

bool Nvic::word_write(Addr off, std::uint32_t v, std::uint32_t mask) {
    Cycles now = core ? core->cycles() : 0;
    auto each_bit = [&](unsigned idx, auto f) {
        // Only ones in the written bytes act. Zeros do nothing, so software can set or clear one
        // interrupt without reading the register first.
        std::uint32_t bits = v & mask;
        for (int b = 0; b < 32; ++b)
            if (bits & (1u << b)) {
                int irq = int(idx * 32) + b;
                if (irq < kIrqCount) f(kExcIrq0 + irq);
            }
    };
    if (off >= 0x100 && off < 0x10C) { each_bit((off - 0x100) / 4, [&](int e) { enabled_.set(e); }); changed(); return true; }
    // The core is not called, since disabling cannot make an exception ready.
    if (off >= 0x180 && off < 0x18C) { each_bit((off - 0x180) / 4, [&](int e) { enabled_.clear(e); }); return true; }
    if (off >= 0x200 && off < 0x20C) { each_bit((off - 0x200) / 4, [&](int e) { pending_.set(e); }); changed(); return true; }
    if (off >= 0x280 && off < 0x28C) {
        each_bit((off - 0x280) / 4, [&](int e) {
            pending_.clear(e);
            // A level-sensitive line still asserted pends again at once.
            if (level_.test(e) && !active_.test(e)) pending_.set(e);
        });
        return true;
    }
    if (off >= 0x300 && off < 0x30C) return true;  // IABR is read-only
    // For registers that simply hold a value: bytes outside the access keep their old contents.
    auto merge = [&](std::uint32_t old) { return (old & ~mask) | (v & mask); };
    switch (off) {
    case 0x010: if (systick) systick->write_csr(merge(systick->read_csr(now)), now); return true;
    case 0x014: if (systick) systick->write_rvr(merge(systick->read_rvr()), now); return true;
    case 0x018: if (systick) systick->write_cvr(v, now); return true;
    case 0x01C: return true;
    case 0xD00: return true;
    case 0xD04: {
        // These bits are commands, and zeros have no effect. Where set and clear are written
        // together for PendSV or SysTick, the clear comes later and wins.
        std::uint32_t w = v & mask;
        if (w & (1u << 31)) set_pending(kExcNmi);
        if (w & (1u << 28)) set_pending(kExcPendSV);
        if (w & (1u << 27)) pending_.clear(kExcPendSV);
        if (w & (1u << 26)) set_pending(kExcSysTick);
        if (w & (1u << 25)) pending_.clear(kExcSysTick);
        return true;
    }
    // The table base is a multiple of 128: 0x08000155 is kept as 0x08000100.
    case 0xD08: vtor = merge(vtor) & 0x3FFFFF80u; return true;
    case 0xD0C: {
        // Merged with zero, not with the old value, so a write to the low half alone carries no
        // key and is ignored.
        std::uint32_t w = merge(0);
        if ((w >> 16) != 0x05FA) return true;  // ignored without the key
        // PRIGROUP 3 gives a mask of 0xFF & ~0x0F = 0xF0: all four implemented bits form the group
        // and no subpriority is left.
        prigroup_ = int((w >> 8) & 7);
        // Group priority is bits [7:PRIGROUP+1] of the 8-bit priority.
        group_mask_ = 0xFF & ~((2 << prigroup_) - 1);
        if (w & 4) {
            // Only a request: the reset is done by Machine, outside the core's run, and changed()
            // is there to bring the core back to it.
            reset_requested = true;
            changed();
        }
        if (w & 2) {
            // VECTCLRACTIVE (debug use): clear active state of all exceptions.
            active_ = {};
            changed();
        }
        return true;
    }
    // Keeps SLEEPONEXIT, SLEEPDEEP and SEVONPEND; the other bits read as zero.
    case 0xD10: scr = merge(scr) & 0x16; return true;
    case 0xD14: ccr = merge(ccr) & 0x31B; return true;
    // Merging with the current value matters here because shcsr_write() clears whatever is not set
    // in its argument.
    case 0xD24: shcsr_write(merge(shcsr_read())); return true;
    // Uses the masked value without merging, or old bits in unwritten bytes would clear
    // themselves. With 0x8200 held, writing 0x0200 leaves 0x8000.
    case 0xD28: cfsr &= ~(v & mask); return true;  // write one to clear
    case 0xD2C: hfsr &= ~(v & mask); return true;
    case 0xD30: dfsr &= ~(v & mask); return true;
    case 0xD34: mmfar = merge(mmfar); return true;
    case 0xD38: bfar = merge(bfar); return true;
    case 0xD3C: return true;
    case 0xDFC: demcr = merge(demcr) & 0x010F07F1u; return true;
    case 0xF00: {
        // The value is an interrupt number, not a bit mask: writing 5 pends interrupt 5. Numbers
        // from kIrqCount up are ignored.
        unsigned irq = (v & mask) & 0x1FF;
        if (irq < unsigned(kIrqCount)) set_pending(kExcIrq0 + int(irq));
        return true;
    }
    default: break;
    }
    if (off < 0x1000) return true;  // reserved words ignore writes
    return false;
}

}  // namespace sim
