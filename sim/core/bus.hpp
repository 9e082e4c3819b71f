#pragma once
// The system bus of the chip: flash (and its boot alias at 0), SRAM, the bit-band alias
// regions, peripheral register blocks mapped by the chip models, and the private peripheral
// bus (the core's system control space is mapped there by the machine). An access that
// reaches nothing is a bus error.
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

#include "base/types.hpp"
#include "core/mmio.hpp"

namespace sim {

class Circuit;

inline constexpr Addr kFlashBase = 0x08000000;
inline constexpr Addr kFlashSize = 256 * 1024;
inline constexpr Addr kSramBase = 0x20000000;
inline constexpr Addr kSramSize = 64 * 1024;
inline constexpr Addr kSramBitBand = 0x22000000;
inline constexpr Addr kPeriphBase = 0x40000000;
inline constexpr Addr kPeriphBitBand = 0x42000000;
inline constexpr Addr kBitBandSpan = 0x02000000;   // alias of 1 MiB of the region
inline constexpr Addr kPpbBase = 0xE0000000;

class Bus {
public:
    Bus();

    // Maps a register block. Later mappings take precedence where they overlap.
    void map(Addr base, Addr size, Mmio* dev);
    // Maps block `block` of the circuit's part `part` (Part::read_block/write_block): a
    // mapping by id, which a copied machine's bus keeps as it is.
    void map_part(Addr base, Addr size, int part, int block);
    // The circuit whose parts map_part names (set by the machine, which then calls
    // link_parts: a part's block that is a device of its own is called straight).
    Circuit* circuit = nullptr;
    void link_parts();
    void unmap(Mmio* dev);
    // A copied machine maps each old device to its replacement (identity for the rest).
    void remap(const std::function<Mmio*(Mmio*)>& map);

    // Full bus accesses: memory, bit-band, devices. False means bus error.
    // Flash is read-only to the core: writes to it are bus errors (the flash interface
    // programs it through `flash()`).
    bool read(Addr a, unsigned size, std::uint32_t& v);
    bool write(Addr a, unsigned size, std::uint32_t v);
    // A debugger's read: as `read`, without the side effects of reading a device register.
    bool peek(Addr a, unsigned size, std::uint32_t& v);
    // The device a read or write of `size` bytes at `a` reaches straight, with the offset in
    // its block: a register block in the peripheral region; null for anything else.
    Mmio* device_at(Addr a, unsigned size, Addr& offset) {
        Mapping* m = periph_at(a, size);
        if (!m || !m->target) return nullptr;
        offset = a - m->base;
        return m->target;
    }

    std::uint8_t* flash() { return flash_.data(); }
    std::uint8_t* sram() { return sram_.data(); }
    const std::uint8_t* flash() const { return flash_.data(); }
    const std::uint8_t* sram() const { return sram_.data(); }

    // Pointer into flash/SRAM for `a` when `a..a+len` lies wholly inside one of them.
    std::uint8_t* memory_at(Addr a, std::uint64_t len);

    // Told of every write to SRAM or flash made through this class (bit-band, debug and
    // flash-programming writes) so cached decodes of that code are dropped. Set by the
    // machine (a copied machine points it at its own core).
    class CodeWatcher {
    public:
        virtual ~CodeWatcher() = default;
        virtual void code_written(Addr a, unsigned size) = 0;
    };
    CodeWatcher* watcher = nullptr;
    // When set, writes to flash addresses go to this device (offset from the flash base)
    // instead of being bus errors: the flash interface programs flash through it.
    Mmio* flash_writer = nullptr;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(flash_, sram_);
    }

private:
    struct Mapping {
        Addr base, size;
        Mmio* dev;  // null for a part's block
        int part, block;
        // What an access calls: `dev`, or the part's block device (link_parts); null: the
        // part's read_block and write_block.
        Mmio* target;
    };
    Mapping* find(Addr a);
    // The mapping of a peripheral page that holds the whole access, or null.
    Mapping* periph_at(Addr a, unsigned size) {
        if (a - kPeriphBase >= kPeriphPagedSpan) return nullptr;
        const unsigned idx = periph_pages_[(a - kPeriphBase) >> kPageBits];
        if (!idx) return nullptr;
        Mapping& m = maps_[idx - 1];
        return a - m.base < m.size && a - m.base + size <= m.size ? &m : nullptr;
    }
    static constexpr Addr kPageBits = 10;
    static constexpr Addr kPeriphPagedSpan = 0x00100000;
    bool dev_read(Addr a, unsigned size, std::uint32_t& v);
    bool dev_write(Addr a, unsigned size, std::uint32_t v);
    bool access_read(Addr a, unsigned size, std::uint32_t& v, bool debug);

    std::vector<std::uint8_t> flash_;
    std::vector<std::uint8_t> sram_;
    std::vector<Mapping> maps_;
    // 1 KiB pages of 0x40000000..0x400FFFFF (where the APB/AHB blocks live): index+1 into maps_.
    std::vector<std::uint16_t> periph_pages_;
    void rebuild_pages();
};

}  // namespace sim
