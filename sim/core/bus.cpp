#include "core/bus.hpp"

#include <algorithm>

#include "base/circuit.hpp"

namespace sim {

namespace {

struct BitBandTarget {
    Addr target;   // the access of `size` bytes that holds the bit
    unsigned bit;  // the bit's number in it
};
// The bit an address of a bit-band alias region names: 32 alias bytes (one word) per byte
// of the region, the bit number in bits 2-4.
BitBandTarget bit_band_target(Addr a, unsigned size) {
    const Addr region = (a >= kPeriphBitBand) ? kPeriphBase : kSramBase;
    const Addr off = a & (kBitBandSpan - 1);
    const Addr byte = region + (off >> 5);
    const Addr target = byte & ~Addr(size - 1);
    return {target, ((off >> 2) & 7) + (byte - target) * 8};
}
}  // namespace

Bus::Bus() : flash_(kFlashSize, 0xFF), sram_(kSramSize, 0), periph_pages_(kPeriphPagedSpan >> kPageBits, 0) {}

void Bus::map(Addr base, Addr size, Mmio* dev) {
    maps_.push_back({base, size, dev, -1, 0, dev});
    rebuild_pages();
}

void Bus::map_part(Addr base, Addr size, int part, int block) {
    maps_.push_back({base, size, nullptr, part, block, nullptr});
    link_parts();
    rebuild_pages();
}

void Bus::link_parts() {
    for (auto& m : maps_)
        if (!m.dev) m.target = circuit && std::size_t(m.part) < circuit->part_count() ? circuit->part(m.part).block_device(m.block) : nullptr;
}

void Bus::unmap(Mmio* dev) {
    maps_.erase(std::remove_if(maps_.begin(), maps_.end(), [dev](const Mapping& m) { return m.dev && m.dev == dev; }),
                maps_.end());
    rebuild_pages();
}

void Bus::remap(const std::function<Mmio*(Mmio*)>& map) {
    for (auto& m : maps_)
        if (m.dev) m.target = m.dev = map(m.dev);
    if (flash_writer) flash_writer = map(flash_writer);
}

void Bus::rebuild_pages() {
    std::fill(periph_pages_.begin(), periph_pages_.end(), 0);
    for (std::size_t i = 0; i < maps_.size(); ++i) {
        const Mapping& m = maps_[i];
        if (m.base < kPeriphBase || m.base - kPeriphBase >= kPeriphPagedSpan) continue;
        Addr first = (m.base - kPeriphBase) >> kPageBits;
        Addr last = std::min<Addr>((m.base - kPeriphBase + m.size - 1) >> kPageBits,
                                   Addr(periph_pages_.size() - 1));
        for (Addr p = first; p <= last; ++p) periph_pages_[p] = std::uint16_t(i + 1);
    }
}

Bus::Mapping* Bus::find(Addr a) {
    if (a - kPeriphBase < kPeriphPagedSpan) {
        unsigned idx = periph_pages_[(a - kPeriphBase) >> kPageBits];
        if (idx) {
            Mapping& m = maps_[idx - 1];
            if (a - m.base < m.size) return &m;
        }
        // A block smaller than a page, or several in one page: fall through to the search.
    }
    for (auto it = maps_.rbegin(); it != maps_.rend(); ++it)
        if (a - it->base < it->size) return &*it;
    return nullptr;
}

bool Bus::dev_read(Addr a, unsigned size, std::uint32_t& v) {
    Mapping* m = find(a);
    if (!m || a - m->base + size > m->size) return false;
    if (m->target) return m->target->read(a - m->base, size, v);
    return circuit->part(m->part).read_block(m->block, a - m->base, size, v);
}

bool Bus::dev_write(Addr a, unsigned size, std::uint32_t v) {
    Mapping* m = find(a);
    if (!m || a - m->base + size > m->size) return false;
    if (m->target) return m->target->write(a - m->base, size, v);
    return circuit->part(m->part).write_block(m->block, a - m->base, size, v);
}

std::uint8_t* Bus::memory_at(Addr a, std::uint64_t len) {
    // The end in 64 bits: a length near 4 GiB must not wrap into range.
    auto inside = [a, len](Addr base, Addr size) { return a - base < size && std::uint64_t(a - base) + len <= size; };
    if (inside(kSramBase, kSramSize)) return &sram_[a - kSramBase];
    if (inside(kFlashBase, kFlashSize)) return &flash_[a - kFlashBase];
    if (inside(0, kFlashSize)) return &flash_[a];
    return nullptr;
}

static std::uint32_t load_le(const std::uint8_t* p, unsigned size) {
    std::uint32_t v = 0;
    std::memcpy(&v, p, size);
    return v;
}

// The peripheral registers the core reaches most (timers, ports, USARTs) are found through
// the page table first (periph_at), without the memory, bit-band and split tests that
// cannot match there.
bool Bus::read(Addr a, unsigned size, std::uint32_t& v) {
    if (Mapping* m = periph_at(a, size)) {
        if (m->target) return m->target->read(a - m->base, size, v);
        return circuit->part(m->part).read_block(m->block, a - m->base, size, v);
    }
    return access_read(a, size, v, false);
}
bool Bus::peek(Addr a, unsigned size, std::uint32_t& v) { return access_read(a, size, v, true); }

bool Bus::access_read(Addr a, unsigned size, std::uint32_t& v, bool debug) {
    if (std::uint8_t* p = memory_at(a, size)) {
        v = load_le(p, size);
        return true;
    }
    // Bit-band aliases: a read gives the addressed bit of the target, in bit 0.
    if (a - kSramBitBand < kBitBandSpan || a - kPeriphBitBand < kBitBandSpan) {
        const auto [target, bit] = bit_band_target(a, size);
        std::uint32_t word;
        if (!access_read(target, size, word, debug)) return false;
        v = (word >> bit) & 1;
        return true;
    }
    // An access that spans the end of a memory is split into bytes.
    if (size > 1 && (memory_at(a, 1) || memory_at(a + size - 1, 1))) {
        v = 0;
        for (unsigned i = 0; i < size; ++i) {
            std::uint32_t b;
            if (!access_read(a + i, 1, b, debug)) return false;
            v |= b << (8 * i);
        }
        return true;
    }
    if (debug) {
        Mapping* m = find(a);
        if (!m || a - m->base + size > m->size) return false;
        if (m->target) return m->target->peek(a - m->base, size, v);
        return circuit->part(m->part).peek_block(m->block, a - m->base, size, v);
    }
    return dev_read(a, size, v);
}

bool Bus::write(Addr a, unsigned size, std::uint32_t v) {
    if (Mapping* m = periph_at(a, size)) {
        if (m->target) return m->target->write(a - m->base, size, v);
        return circuit->part(m->part).write_block(m->block, a - m->base, size, v);
    }
    if (a - kSramBase < kSramSize && a - kSramBase + size <= kSramSize) {
        std::memcpy(&sram_[a - kSramBase], &v, size);
        if (watcher) watcher->code_written(a, size);
        return true;
    }
    if (a - kFlashBase < kFlashSize || a < kFlashSize) {
        // Flash is read-only on the bus unless the flash interface takes the write.
        if (!flash_writer) return false;
        return flash_writer->write(a < kFlashSize ? a : a - kFlashBase, size, v);
    }
    if (a - kSramBitBand < kBitBandSpan || a - kPeriphBitBand < kBitBandSpan) {
        const auto [target, bit] = bit_band_target(a, size);
        std::uint32_t word;
        if (!read(target, size, word)) return false;
        word = (v & 1) ? (word | (1u << bit)) : (word & ~(1u << bit));
        return write(target, size, word);
    }
    if (size > 1 && a - kSramBase < kSramSize) {
        for (unsigned i = 0; i < size; ++i)
            if (!write(a + i, 1, (v >> (8 * i)) & 0xFF)) return false;
        return true;
    }
    return dev_write(a, size, v);
}

}  // namespace sim
