#pragma once
// What senses: the ultrasonic ranging module, the infrared and line sensors, the
// temperature and humidity sensor, and the light that shares its pin.
#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "board/device.hpp"

namespace sim::board {

// A trigger-and-echo ranging module: a trigger pulse of at least 10 us starts a
// measurement; after the module's start delay (its burst of 40 kHz sound) the echo output
// goes high for the time sound takes to the object and back (343 m/s unless set). With no
// object in range the echo lasts 38 ms.
class Ultrasonic : public Device {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<Ultrasonic>(*this); }
    enum class Fault : std::uint8_t { None, NoEcho, StuckHigh };

    // Where the distance comes from when something outside the board knows it (the car's
    // world): a part of the same circuit, asked at each accepted trigger; none means nothing
    // in range.
    class RangeSource {
    public:
        virtual ~RangeSource() = default;
        virtual std::optional<double> range_mm(Cycles when) = 0;
    };
    // The id of a part that is a RangeSource; -1: the distance set last stands.
    void set_range_source(int part_id) { source_ = part_id; }
    int range_source() const { return source_; }

    Ultrasonic(std::string name, int trigger_net, int echo_net)
        : Device(std::move(name)), trig_(trigger_net), echo_(echo_net) {}
    void attach(Cycles now);

    void set_distance_mm(double mm) { distance_mm_ = mm; }
    void set_no_object() { distance_mm_.reset(); }
    std::optional<double> distance_mm() const { return distance_mm_; }
    void set_fault(Fault f, Cycles now);
    Fault fault() const { return fault_; }

    // The echo lasts the sound's way there and back. 343 m/s is air at 20 C; the car firmware
    // converts with 340 m/s, so at 343 the distances it computes come out 0.9 % short.
    static constexpr double kSoundSpeedMs = 343.0;
    double sound_speed_m_s = kSoundSpeedMs;
    static double echo_us_for(double mm, double speed_m_s = kSoundSpeedMs) { return 2.0 * mm / (speed_m_s * 1e-3); }
    Duration start_delay = Duration::us(250);    // trigger's fall to the echo's rise
    Duration no_object_echo = Duration::ms(38);  // the echo with nothing in range

    std::uint64_t triggers() const { return triggers_; }        // accepted
    std::uint64_t short_triggers() const { return short_; }      // under 10 us, ignored
    std::uint64_t busy_triggers() const { return busy_ignored_; } // during a measurement, ignored
    double last_echo_us() const { return last_echo_us_; }

    void on_level(int net, bool level, Cycles when) override;
    void on_event(Cycles now, std::uint32_t tag) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(start_delay, no_object_echo, sound_speed_m_s, distance_mm_, fault_, trig_rise_, busy_, triggers_, short_, busy_ignored_,
           last_echo_us_, echo_len_, source_);
    }
    SIM_PART_STATE

private:
    int trig_, echo_;
    int slot_ = -1;
    int source_ = -1;
    std::optional<double> distance_mm_ = 1000.0;
    Fault fault_ = Fault::None;
    Cycles trig_rise_ = kNever;
    bool busy_ = false;
    std::uint64_t triggers_ = 0, short_ = 0, busy_ignored_ = 0;
    double last_echo_us_ = 0;
    Cycles echo_len_ = 0;
};

// A sensor module with a digital output: driven high, driven low, or not connected (the
// chip's own pull then decides what the input reads).
class DigitalSensor : public Device {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<DigitalSensor>(*this); }
    enum class Output : std::uint8_t { High, Low, NotConnected };
    DigitalSensor(std::string name, int net) : Device(std::move(name)), net_(net) {}
    void attach(Cycles now);
    void set(Output o, Cycles now);
    Output output() const { return out_; }
    int net() const { return net_; }

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(out_);
    }
    SIM_PART_STATE

private:
    int net_;
    int slot_ = -1;
    Output out_ = Output::NotConnected;
};
const char* output_name(DigitalSensor::Output o);

// A lamp switched by a pin: on while the pin is high. The listener hears of a switch at
// once when the lamp had been steady for `settle`; a pin that flickers faster (the
// sensor's answer on a shared line) is reported once it has settled, with its final state.
class Light : public Device {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<Light>(*this); }
    Light(std::string name, int net) : Device(std::move(name)), net_(net) {}
    void attach(Cycles now);
    bool on() const { return on_; }
    std::uint64_t switches() const { return switches_; }  // every change of the pin
    Duration settle = Duration::ms(1);
    void on_level(int net, bool level, Cycles when) override;
    void on_event(Cycles now, std::uint32_t tag) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(settle, on_, shown_, last_change_, switches_);
    }
    SIM_PART_STATE

private:
    int net_;
    bool on_ = false, shown_ = false;
    Cycles last_change_ = 0;
    std::uint64_t switches_ = 0;
};

// A DHT11 temperature and humidity sensor on a single-wire data line with its pull-up.
// The host pulls the line low for at least 18 ms and lets it go; 20 to 40 us later the
// sensor answers 80 us low, 80 us high, then 40 bits, each 50 us low followed by 27 us
// high for a 0 or 70 us high for a 1, then 50 us low, and releases the line.
// The bits are humidity integer and fraction, temperature integer and fraction, checksum;
// the reading is the one set when the answer begins. The sensor times its answer from the
// rising edge, whoever makes it: a host that keeps driving the line high past the response
// delay meets the sensor's first low (a fight on the net), and a host that looks for that
// low before the response delay has passed finds the line still high.
class Dht11 : public Device {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<Dht11>(*this); }
    enum class Fault : std::uint8_t { None, Silent, StopsMidAnswer };

    Dht11(std::string name, int net) : Device(std::move(name)), net_(net) {}
    // `pullup`: the board's resistor on the data line.
    void attach(Cycles now, bool pullup = true);

    void set_reading(std::uint8_t humidity, std::uint8_t temperature, std::uint8_t humidity_frac = 0,
                     std::uint8_t temperature_frac = 0);
    // The checksum sent: the sum of the four data bytes, or that plus one when wrong.
    void set_checksum_correct(bool ok) { checksum_ok_ = ok; }
    std::array<std::uint8_t, 5> frame() const;
    void set_fault(Fault f, int bits_before_stop = 20) {
        fault_ = f;
        stop_after_bits_ = bits_before_stop;
    }
    Fault fault() const { return fault_; }

    Duration response_delay = Duration::us(30);  // datasheet: 20 to 40 us after the host releases the line
    std::uint64_t answers() const { return answers_; }            // answers begun
    std::uint64_t short_starts() const { return short_starts_; }  // host lows under 18 ms
    bool answering() const { return phase_ >= 0; }

    void on_level(int net, bool level, Cycles when) override;
    void on_event(Cycles now, std::uint32_t tag) override;

public:
    // Its state, member by member, for state files (base/state_io.hpp).
    template <class Io>
    void io_state(Io& io) {
        io(response_delay, data_, sending_, checksum_ok_, fault_, stop_after_bits_, low_since_, phase_, answers_, short_starts_);
    }
    SIM_PART_STATE

private:
    void drive_low(bool low, Cycles now);

    int net_;
    int slot_ = -1;
    std::uint8_t data_[4] = {45, 0, 23, 0};
    std::array<std::uint8_t, 5> sending_{};  // the frame of the answer under way
    bool checksum_ok_ = true;
    Fault fault_ = Fault::None;
    int stop_after_bits_ = 20;
    Cycles low_since_ = kNever;
    int phase_ = -1;  // -1 idle; else the index of the answer phase on the line
    std::uint64_t answers_ = 0, short_starts_ = 0;
};

}  // namespace sim::board
