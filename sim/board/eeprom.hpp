#pragma once
// Two-wire serial EEPROMs of the 24Cxx family, decoded bit by bit from the edges of the
// clock and data lines as the part sees them.
#include <cstdint>
#include <string>
#include <vector>

#include "board/device.hpp"

namespace sim::board {

class Eeprom24 : public Device {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<Eeprom24>(*this); }
    enum class Part : std::uint8_t {
        C02,  // 256 bytes, 8-byte pages, A2..A1..A0 address pins in the device address
        C16,  // 2 KiB, 16-byte pages, the three block bits of the address in the device address
    };
    enum class Fault : std::uint8_t { None, Absent, SdaHeldLow };

    // `pins`: the levels of A2..A0 (24C02 only); the car's part has them all low (0xA0).
    Eeprom24(std::string name, Part part, int scl_net, int sda_net, std::uint8_t pins = 0);
    // `pullups`: the board's resistors on both lines.
    void attach(Cycles now, bool pullups = true);

    Part part() const { return part_; }
    std::size_t size() const { return mem_.size(); }
    unsigned page_size() const { return part_ == Part::C02 ? 8 : 16; }

    std::uint8_t cell(unsigned addr) const { return mem_[addr % mem_.size()]; }
    const std::vector<std::uint8_t>& contents() const { return mem_; }
    void preset(unsigned addr, const std::vector<std::uint8_t>& bytes);
    void erase() { mem_.assign(mem_.size(), 0xFF); }
    // Bumped by every completed write cycle: an owner that keeps the contents in a file
    // saves them when it changes.
    std::uint64_t generation() const { return generation_; }

    void set_fault(Fault f, Cycles now);
    Fault fault() const { return fault_; }
    bool busy(Cycles now) const { return now < busy_until_; }

    Duration write_cycle = Duration::ms(5);

    // Bus statistics.
    std::uint64_t starts() const { return starts_; }
    std::uint64_t stops() const { return stops_; }
    std::uint64_t write_cycles() const { return write_cycles_; }
    std::uint64_t busy_nacks() const { return busy_nacks_; }  // addressed during a write cycle
    std::uint64_t bytes_read() const { return bytes_read_; }
    unsigned address_counter() const { return counter_; }

    // Bus timing the part needs (the 400 kHz class at 2.7 to 5.5 V). The model still
    // decodes a bus that is too fast; it counts each phase that was too short and reports
    // the first of each kind.
    struct Timing {
        Duration high = Duration::ns(600);         // SCL high
        Duration low = Duration::ns(1200);         // SCL low
        Duration start_setup = Duration::ns(600);  // SCL rise to a (repeated) start
        Duration start_hold = Duration::ns(600);   // start to the first SCL fall
        Duration stop_setup = Duration::ns(600);   // SCL rise to the stop
        Duration bus_free = Duration::ns(1200);    // stop to the next start
        template <class Io>
        void io_state(Io& io) {
            io(high, low, start_setup, start_hold, stop_setup, bus_free);
        }
    };
    enum class Violation : std::uint8_t { High, Low, StartSetup, StartHold, StopSetup, BusFree, Count };
    static const char* violation_name(Violation v);
    Timing timing;
    std::uint64_t violations(Violation v) const { return violations_[unsigned(v)]; }
    std::uint64_t violations() const;

    void on_level(int net, bool level, Cycles when) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(timing, mem_, fault_, scl_level_, sda_level_, driving_low_, mode_, bits_, ack_clock_, read_after_ack_, shift_, counter_, page_base_, page_off_, page_count_, pending_, tx_bit_, tx_byte_, master_ack_, busy_until_, generation_, starts_, stops_, write_cycles_, busy_nacks_, bytes_read_, scl_rise_, scl_fall_, start_at_, stop_at_, violations_);
    }
    SIM_PART_STATE

private:
    void check(Violation v, Cycles since, Cycles when, Duration min);
    enum class Mode : std::uint8_t { Idle, DevAddr, WordAddr, WriteData, ReadData, Ignore };
    void set_sda(bool low, Cycles now);
    void byte_received(Cycles now);
    void commit(Cycles now);
    void start_read_byte(Cycles now);

    Part part_;
    int scl_, sda_;
    std::uint8_t pins_;
    int slot_ = -1;
    std::vector<std::uint8_t> mem_;
    Fault fault_ = Fault::None;

    bool scl_level_ = true, sda_level_ = true;
    bool driving_low_ = false;
    Mode mode_ = Mode::Idle;
    int bits_ = 0;          // bits of the current byte received (0..8)
    bool ack_clock_ = false;  // we hold SDA low for the ninth clock
    bool read_after_ack_ = false;
    std::uint8_t shift_ = 0;
    unsigned counter_ = 0;   // the internal address counter
    unsigned page_base_ = 0, page_off_ = 0, page_count_ = 0;
    std::vector<std::pair<unsigned, std::uint8_t>> pending_;  // page write buffer
    int tx_bit_ = 0;        // read: bit on the line (0 = MSB .. 7), 8 = master's acknowledge clock
    std::uint8_t tx_byte_ = 0;
    bool master_ack_ = false;
    Cycles busy_until_ = 0;
    std::uint64_t generation_ = 0;
    std::uint64_t starts_ = 0, stops_ = 0, write_cycles_ = 0, busy_nacks_ = 0, bytes_read_ = 0;
    Cycles scl_rise_ = kNever, scl_fall_ = kNever, start_at_ = kNever, stop_at_ = kNever;
    std::uint64_t violations_[unsigned(Violation::Count)] = {};
};

}  // namespace sim::board
