#pragma once
// Devices on the chip's serial ports: the remote peer on the command link, an RS-485
// transceiver with its far end, and a serial display module.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/link_frame.hpp"
#include "board/device.hpp"
#include "board/uart.hpp"

namespace sim::board {

// A five-byte link frame 0xFF, type, command, value, 0xFF with the times of its bytes.
struct LinkFrame {
    std::uint8_t type = 0, command = 0, value = 0;
    Cycles first = 0;  // start bit of the opening 0xFF
    Cycles last = 0;   // end of the closing 0xFF
    template <class Io>
    void io_state(Io& io) {
        io(type, command, value, first, last);
    }
};

// Splits a byte stream into link frames (base/link_frame.hpp) with the times of their bytes.
class LinkFramer {
public:
    std::optional<LinkFrame> push(const RxByte& b);

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(splitter_, first_, previous_start_);
    }

private:
    FrameSplitter splitter_;
    Cycles first_ = 0;
    Cycles previous_start_ = 0;  // the start bit of the byte before, for opened_before()
};

// The peer at the other end of a UART line: it sends bytes as UART characters on `tx_net`
// (the chip's receive pin) and decodes what `rx_net` (the chip's transmit pin) carries.
class SerialPeer : public Device {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<SerialPeer>(*this); }
    SerialPeer(std::string name, int tx_net, int rx_net, std::uint32_t baud = 9600);

    // Wires the peer up: it drives its line idle (high) from `now` and listens.
    void attach(Cycles now);

    // Queues bytes; each is preceded by `gap` of idle line (the first one counted from
    // the end of whatever is being sent, or from now).
    void send(const std::vector<std::uint8_t>& bytes, Cycles now, Duration gap = {});
    bool sending() const { return tx_.busy(); }
    std::size_t queued() const { return tx_.queued(); }
    std::uint64_t sent_count() const { return sent_; }

    const std::vector<RxByte>& received() const { return rx_bytes_; }
    const std::vector<LinkFrame>& frames() const { return frames_; }
    std::uint64_t framing_errors() const { return framing_errors_; }
    // Falling edges whose start bit did not last to its middle (noise, or a sender far
    // faster than the peer's rate).
    std::uint64_t false_starts() const { return rx_.false_starts(); }
    void clear_received() {
        rx_bytes_.clear();
        frames_.clear();
    }

    std::uint32_t baud() const { return baud_; }
    void set_baud(std::uint32_t b) { baud_ = b; }
    // Stops driving the line (the cable is unplugged): the chip's pin then floats.
    void disconnect(Cycles now);

    void on_event(Cycles now, std::uint32_t tag) override;
    void on_level(int net, bool level, Cycles when) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(baud_, tx_, rx_, framer_, rx_bytes_, frames_, framing_errors_, sent_);
    }
    SIM_PART_STATE

protected:
    virtual void on_byte(const RxByte&) {}

    int tx_net_, rx_net_;
    int slot_ = -1;
    std::uint32_t baud_;
    UartTx tx_;
    UartRx rx_;
    LinkFramer framer_;
    std::vector<RxByte> rx_bytes_;
    std::vector<LinkFrame> frames_;
    std::uint64_t framing_errors_ = 0, sent_ = 0;
};

// A half-duplex RS-485 transceiver with driver enable and receiver enable tied together
// on one pin of the chip: enable high sends the chip's transmit pin onto the bus, enable
// low lets the bus through to the chip's receive pin. The far end of the bus is a UART
// that sends bytes and decodes what the bus carries.
class Rs485Transceiver : public Device {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<Rs485Transceiver>(*this); }
    Rs485Transceiver(std::string name, int di_net, int ro_net, int de_net, std::uint32_t baud);
    void attach(Cycles now);

    // The far end sends (seen by the chip only while its driver is disabled).
    void send(const std::vector<std::uint8_t>& bytes, Cycles now, Duration gap = {});
    // What went over the bus, decoded by the far end.
    const std::vector<RxByte>& bus_bytes() const { return bus_bytes_; }
    // Characters the chip sent with its driver disabled: they never reached the bus.
    const std::vector<RxByte>& lost() const { return lost_; }
    // The far end sent while the chip drove the bus.
    std::uint64_t collisions() const { return collisions_; }
    bool driver_enabled() const { return de_; }
    bool bus_level() const { return de_ ? di_ : remote_; }
    void set_baud(std::uint32_t b) { baud_ = b; }

    void on_event(Cycles now, std::uint32_t tag) override;
    void on_level(int net, bool level, Cycles when) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(baud_, de_, di_, remote_, remote_tx_, bus_rx_, di_rx_, di_char_lost_, bus_bytes_, lost_, collisions_);
    }
    SIM_PART_STATE

private:
    void update(Cycles now, bool was_bus);

    int di_net_, ro_net_, de_net_;
    int ro_slot_ = -1;
    std::uint32_t baud_;
    bool de_ = false, di_ = true, remote_ = true;
    UartTx remote_tx_;
    UartRx bus_rx_, di_rx_;
    bool di_char_lost_ = false;  // the character on DI began with the driver disabled
    std::vector<RxByte> bus_bytes_, lost_;
    std::uint64_t collisions_ = 0;
};

// A display module frame: 0x5A 0xA5, a length, a command and its data.
struct DisplayFrame {
    std::uint8_t command = 0;
    std::vector<std::uint8_t> data;
    Cycles first = 0, last = 0;
    std::string describe() const;
    template <class Io>
    void io_state(Io& io) {
        io(command, data, first, last);
    }
};

class DisplayFrameDecoder {
public:
    std::optional<DisplayFrame> push(const RxByte& b);
    std::uint64_t skipped() const { return skipped_; }

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(state_, len_, cur_, skipped_);
    }

private:
    int state_ = 0;  // 0 wait 0x5A, 1 wait 0xA5, 2 length, 3 body
    std::uint8_t len_ = 0;
    DisplayFrame cur_;
    std::uint64_t skipped_ = 0;
};

// A serial display module on a UART line: decodes the frames it is sent, keeps the
// variables written to it, and answers variable reads (command 0x83) with their values.
class DisplayPeer : public SerialPeer {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<DisplayPeer>(*this); }
    DisplayPeer(std::string name, int tx_net, int rx_net, std::uint32_t baud = 115200)
        : SerialPeer(std::move(name), tx_net, rx_net, baud) {}
    const std::vector<DisplayFrame>& display_frames() const { return dframes_; }
    std::uint16_t variable(std::uint16_t addr) const;
    void set_variable(std::uint16_t addr, std::uint16_t v);
    std::uint64_t skipped() const { return dec_.skipped(); }
    bool answer_reads = true;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        SerialPeer::io_state(io);
        io(answer_reads, dec_, dframes_, vars_);
    }
    SIM_PART_STATE

protected:
    void on_byte(const RxByte& b) override;

private:
    DisplayFrameDecoder dec_;
    std::vector<DisplayFrame> dframes_;
    std::map<std::uint16_t, std::uint16_t> vars_;
};

}  // namespace sim::board
