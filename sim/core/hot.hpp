#pragma once
// The core's hot helpers, inlined into the run loop and the exception code.
#include <cstring>

#include "core/cpu.hpp"

namespace sim {

#define SIM_HOT __attribute__((always_inline)) inline

namespace mem {
SIM_HOT std::uint32_t get(const std::uint8_t* p, unsigned size) {
    if (size == 4) { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
    if (size == 2) { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
    return *p;
}
SIM_HOT void put(std::uint8_t* p, unsigned size, std::uint32_t v) {
    if (size == 4) { std::memcpy(p, &v, 4); return; }
    if (size == 2) { std::uint16_t h = std::uint16_t(v); std::memcpy(p, &h, 2); return; }
    *p = std::uint8_t(v);
}
}  // namespace mem

SIM_HOT Op* Cpu::op_slot(Addr pc) {
    if (pc - kFlashBase < kFlashSize) return &flash_ops_[(pc - kFlashBase) >> 1];
    if (pc - kSramBase < kSramSize - 2) return &sram_ops_[(pc - kSramBase) >> 1];
    if (pc < kFlashSize) return &flash_ops_[pc >> 1];
    return nullptr;
}

SIM_HOT bool Cpu::load(Addr a, unsigned size, std::uint32_t& v) {
    std::uint32_t off = a - kSramBase;
    if (off < sram_window_) {
        v = mem::get(sram_ + off, size);
        return true;
    }
    off = a - kFlashBase;
    if (off < flash_window_) {
        v = mem::get(flash_ + off, size);
        return true;
    }
    if (!watches_.empty()) [[unlikely]] check_watch(a, size, kWatchRead);
    return bus_->read(a, size, v);
}

SIM_HOT bool Cpu::store(Addr a, unsigned size, std::uint32_t v) {
    std::uint32_t off = a - kSramBase;
    if (off < sram_window_) {
        mem::put(sram_ + off, size, v);
        // Drop decoded instructions this store overwrites.
        if (sram_code_pages_[off >> 8] | sram_code_pages_[(off + 3) >> 8]) [[unlikely]]
            store_marked(a, size);
        return true;
    }
    if (!watches_.empty()) [[unlikely]] check_watch(a, size, kWatchWrite);
    return bus_->write(a, size, v);
}

SIM_HOT bool Cpu::cond_passed(unsigned cond) const {
    bool r;
    switch (cond >> 1) {
    case 0: r = zf_ == 0; break;
    case 1: r = c_; break;
    case 2: r = nf_ >> 31; break;
    case 3: r = vf_ >> 31; break;
    case 4: r = c_ && zf_ != 0; break;
    case 5: r = ((nf_ ^ vf_) >> 31) == 0; break;
    case 6: r = ((nf_ ^ vf_) >> 31) == 0 && zf_ != 0; break;
    default: return true;
    }
    return (cond & 1) ? !r : r;
}

SIM_HOT std::uint32_t Cpu::add_c(std::uint32_t a, std::uint32_t b, std::uint32_t cin, bool setf) {
    std::uint64_t u = std::uint64_t(a) + b + cin;
    std::uint32_t r = std::uint32_t(u);
    if (setf) {
        nf_ = r;
        zf_ = r;
        c_ = std::uint32_t(u >> 32);
        vf_ = (a ^ r) & (b ^ r);
    }
    return r;
}

// Loads and stores check alignment and fault on a bus error. They return false after
// raising the fault (the instruction then has no further effect).
// They run inside an instruction's handler, where the PC register reads as the instruction's
// address plus 4: that gives the faulting address (cur_pc_) without the loop keeping it.
SIM_HOT bool Cpu::ld(Addr a, unsigned size, std::uint32_t& v, bool must_align) {
    if (a & (size - 1)) [[unlikely]] {
        if (must_align || (nvic_->ccr & ccr::UNALIGN_TRP)) {
            cur_pc_ = r_[15] - 4;
            usage_fault(cfsr::UNALIGNED);
            return false;
        }
    }
    if (!load(a, size, v)) [[unlikely]] { cur_pc_ = r_[15] - 4; bus_fault_data(a); return false; }
    return true;
}

SIM_HOT bool Cpu::st(Addr a, unsigned size, std::uint32_t v, bool must_align) {
    if (a & (size - 1)) [[unlikely]] {
        if (must_align || (nvic_->ccr & ccr::UNALIGN_TRP)) {
            cur_pc_ = r_[15] - 4;
            usage_fault(cfsr::UNALIGNED);
            return false;
        }
    }
    if (!store(a, size, v)) [[unlikely]] { cur_pc_ = r_[15] - 4; bus_fault_data(a); return false; }
    return true;
}

SIM_HOT bool Cpu::tick_reached() const {
    const SysTick* const tick = nvic_->systick;
    return !attention_ && tick && cycles_ >= tick->due() && cycles_ < run_limit_;
}

SIM_HOT bool Cpu::take_tick() {
    nvic_->systick->deliver(cycles_);
    // take_exception, inline, as long as something pre-empts.
    while (nvic_->anything_pending() && !lockup_) {
        const int e = nvic_->best_pending();
        if (nvic_->group_priority(nvic_->priority(e)) >= execution_priority()) break;
        sleeping_ = false;
        if (!enter_fast(e, r_[15])) enter_exception(e, r_[15]);
    }
    if (cycles_ >= run_limit_) return false;
    stop_at_ = run_bound();
    return true;
}

SIM_HOT bool Cpu::tick_in_loop() { return tick_reached() && take_tick(); }

}  // namespace sim
