#pragma once
// USART1 and USART2 in asynchronous mode.
//
// Transmit: DR writes go to a one-byte buffer (TXE) in front of the shift register, which
// puts each frame on the TX pin bit by bit at the rate BRR gives from the bus clock:
// start bit, 8 or 9 data bits LSB first (the last one replaced by the parity bit when
// parity is on), then 0.5, 1, 1.5 or 2 stop bits. Setting TE first sends an idle frame;
// SBK sends a break. TC is set when a frame ends with the buffer empty.
//
// Receive: a falling edge on the RX net starts a frame; each bit is taken at its centre
// by majority of three samples (a disagreement sets NE), a low stop bit sets FE, a parity
// mismatch PE. The byte goes to DR with RXNE, or is lost with ORE when DR still holds an
// unread byte. IDLE follows a whole idle frame after reception.
//
// Flag clearing as on the chip: reading DR clears RXNE; reading SR then DR clears ORE, NE,
// FE, PE and IDLE; reading SR then writing DR clears TC; RXNE, TC, LBD and CTS also clear
// by writing 0. LIN, smartcard, IrDA, synchronous and hardware flow control are stored but
// not modelled.
#include <array>
#include <cstdint>

#include "base/net.hpp"
#include "chip/peripheral.hpp"
#include "base/scheduler.hpp"

namespace sim {

class Usart final : public Peripheral, public EventSink, public NetObserver {
public:
    static constexpr Addr kSize = 0x400;
    enum Reg : Addr { SR = 0x00, DR = 0x04, BRR = 0x08, CR1 = 0x0C, CR2 = 0x10, CR3 = 0x14, GTPR = 0x18 };
    enum Flag : std::uint32_t {
        PE = 1u << 0, FE = 1u << 1, NE = 1u << 2, ORE = 1u << 3, IDLE = 1u << 4, RXNE = 1u << 5,
        TC = 1u << 6, TXE = 1u << 7, LBD = 1u << 8, CTS = 1u << 9,
    };
    static constexpr Addr base_of(int n) { return n == 1 ? 0x40013800 : 0x40004400; }

    // What a USART is wired to: its interrupt line, its TX and RX pins (net ids) and its
    // alternate-function source at the TX pin.
    struct Wiring {
        int irq;
        int tx_pin;
        int rx_pin;
        int af_source;
    };
    Usart(ChipLink& link, int block, int number, const Wiring& wiring)
        : Peripheral(link, block), number_(number), wiring_(wiring) {
        reset();
    }
    void reset() override;
    int number() const { return number_; }
    int rx_pin() const { return wiring_.rx_pin; }

    // The bus clock the baud rate divides, in core cycles per bus clock period. A frame on
    // the line keeps the bit time it started with.
    void set_bus_clock(Cycles cycles_per_pclk) { pclk_cycles_ = cycles_per_pclk; }
    // Core cycles of one bit at the present BRR and bus clock.
    Cycles bit_cycles() const;
    bool transmitting() const { return tx_phase_ != TxPhase::Idle; }
    bool tx_level() const { return tx_level_; }
    // Level of the interrupt line towards the NVIC.
    bool irq_line() const { return irq_level_; }

    void on_event(Cycles now, std::uint32_t tag) override;
    void on_level(int net, bool level, Cycles when) override;

protected:
    std::uint32_t read_reg(Addr offset) override;
    void write_reg(Addr offset, std::uint32_t value) override;
    std::uint32_t peek_reg(Addr offset) override;
    void clock_changed() override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        peripheral_state(io);
        io(sr_, cr1_, cr2_, cr3_, brr_, gtpr_, rdr_, tdr_, sr_seen_, irq_level_, tx_phase_, tx_bits_, tx_count_, tx_index_,
           tx_bit_, tx_level_, tx_idle_pending_, tx_break_, tx_event_, rx_active_, rx_start_, rx_bit_, rx_index_, rx_data_,
           rx_noise_, idle_armed_, rx_event_, idle_event_, edges_, edge_count_, edge_head_);
    }

private:
    enum class TxPhase : std::uint8_t { Idle, Bits, Stop };
    enum Tag : std::uint32_t { kTxTag = 1, kRxTag = 2, kIdleTag = 3 };
    bool enabled() const { return clock_ && (cr1_ & (1u << 13)); }
    unsigned data_bits() const { return (cr1_ & (1u << 12)) ? 9 : 8; }
    Cycles stop_cycles(Cycles bit) const;
    void try_start_tx(Cycles when);
    void start_frame(std::uint32_t bits, unsigned count, Cycles when);
    void tx_step(Cycles when);
    void set_tx_level(bool level, Cycles when);
    void rx_sample(Cycles when);
    bool rx_level_at(Cycles t) const;
    void update_irq();

    int number_;
    Wiring wiring_;
    Cycles pclk_cycles_ = 1;  // core cycles per bus clock period
    std::uint32_t sr_ = 0, cr1_ = 0, cr2_ = 0, cr3_ = 0, brr_ = 0, gtpr_ = 0;
    std::uint32_t rdr_ = 0, tdr_ = 0;
    std::uint32_t sr_seen_ = 0;  // flags as the last SR read saw them (for the clear sequences)
    bool irq_level_ = false;

    // Transmitter: the frame's bits (start bit first, in bit 0) and where it is.
    TxPhase tx_phase_ = TxPhase::Idle;
    std::uint32_t tx_bits_ = 0;
    unsigned tx_count_ = 0, tx_index_ = 0;
    Cycles tx_bit_ = 0;
    bool tx_level_ = true;
    bool tx_idle_pending_ = false;  // TE was set: an idle frame goes first
    bool tx_break_ = false;         // the frame on the line is a break
    Scheduler::Id tx_event_ = 0;

    // Receiver.
    bool rx_active_ = false;
    Cycles rx_start_ = 0, rx_bit_ = 0;
    unsigned rx_index_ = 0;  // 0: start bit, then data bits, then the stop bit
    std::uint32_t rx_data_ = 0;
    bool rx_noise_ = false;
    bool idle_armed_ = false;  // a byte came in since the last IDLE
    Scheduler::Id rx_event_ = 0, idle_event_ = 0;
    // Recent edges of the RX net (for the three samples of each bit).
    struct Edge {
        Cycles when;
        bool level;
        template <class Io>
        void io_state(Io& io) {
            io(when, level);
        }
    };
    std::array<Edge, 8> edges_{};
    unsigned edge_count_ = 0, edge_head_ = 0;
};

}  // namespace sim
