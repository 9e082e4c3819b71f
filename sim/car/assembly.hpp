#pragma once
// The assembled boards: the chip with the devices wired to its pins. Two are built: the
// robot car, and the board the driver modules' test images run on. The test harness
// (harness/car.hpp) drives them; carsim runs them.
//
// Copying. An Assembly is copied with its chip and devices; the copy's devices are pointed
// at the copy's nets and scheduler. `listener` is copied as it is: an owner that listens
// points the copy's at itself.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/state_io.hpp"
#include "board/device.hpp"
#include "board/eeprom.hpp"
#include "board/motion.hpp"
#include "board/sensors.hpp"
#include "board/serial_peer.hpp"
#include "chip/chip.hpp"

namespace sim::car {

// Which board the chip sits on.
enum class BoardKind : std::uint8_t {
    // The robot car: motor driver (PC6-PC9, enable PA0/PA1), six servos (PA7, PB0, PB1,
    // PA6, PA2, PA3), ultrasonic module (trigger PC4, echo PC5), infrared sensor (PC1),
    // line and track sensors (PC2, PC3, PC10, PC11), the light on PC0 and, on the buffered
    // build, the DHT11 with its pull-up on PC0 too (see BoardOptions::dht11), a 24C02 at
    // 0xA0 on PB6/PB7 with pull-ups, and the remote peer on USART1 (PA9/PA10, 9600 8N1).
    Car,
    // The board for the driver modules' test images: a 24C16 on PB6/PB7 with pull-ups, an
    // RS-485 transceiver on USART2 (PA2/PA3) with its direction pin, and on USART1
    // (PA9/PA10) either a plain serial peer or the serial display module.
    Modules,
};

struct BoardOptions {
    BoardKind kind = BoardKind::Car;

    // Modules board only.
    std::string rs485_direction_pin = "PC12";  // driver and receiver enable, high = send
    std::uint32_t rs485_baud = 9600;
    bool usart1_display = false;               // the display module instead of a plain peer
    std::uint32_t usart1_baud = 9600;          // of the peer or display on USART1

    // Car board only: the remote peer's rate on USART1.
    std::uint32_t link_baud = 9600;
    // Car board only: whether the DHT11 and its pull-up sit on PC0. Unset, the sensor is
    // fitted when the image has its driver (a `DHT11_Rst` or `Get_TempRH` symbol): the
    // buffered build reads it, while the direct build drives PC0 as the light output only,
    // and a sensor there would take the light switching off and on for its start signal
    // and answer against the output. The car's options() tell what was decided.
    std::optional<bool> dht11;
};

// The chip and the devices on its pins, as `BoardOptions` says.
class Assembly final : public board::Clock, public board::Listener {
public:
    // Throws std::invalid_argument for a direction pin in `options` that is not a pin name.
    explicit Assembly(const BoardOptions& options);
    Assembly(const Assembly& o);
    Assembly& operator=(const Assembly&) = delete;

    Chip chip;

    // Car board.
    std::optional<board::MotorDriver> motors;
    std::vector<board::Servo> servos;
    std::optional<board::Ultrasonic> ultrasonic;
    std::optional<board::DigitalSensor> infrared;
    std::vector<board::DigitalSensor> lines;
    std::optional<board::Dht11> dht;
    std::optional<board::Light> light;
    // Both boards.
    std::optional<board::Eeprom24> eeprom;
    std::optional<board::SerialPeer> peer;
    // Modules board.
    std::optional<board::DisplayPeer> display;
    std::optional<board::Rs485Transceiver> rs485;

    // Told of every change a device reports.
    board::Listener* listener = nullptr;

    // The whole board's state (core, memory, peripherals, devices, pending events) as the
    // payload of a state file, and back into an assembly built with the same options and
    // image. Throws StateError when the payload does not fit.
    void save_state(StateOut& out);
    void load_state(StateIn& in);
    // The options in words, for state files: two boards with the same words are the same.
    static std::string describe(const BoardOptions& o);

    // The peer on USART1 (the display when the modules board carries one); throws
    // std::logic_error on a board without one.
    board::SerialPeer& link();

    // board::Clock
    std::uint32_t sysclk_hz() const override { return chip.machine().sysclk_hz(); }
    // board::Listener
    void on_change(Cycles when, const std::string& device, const std::string& what) override {
        if (listener) listener->on_change(when, device, what);
    }

private:
    void build(const BoardOptions& o);
    board::Wiring wiring();
    template <class Self, class D>
    static std::vector<D*> collect(Self& s);
    template <class Io>
    void devices_state(Io& io);
    std::vector<board::Device*> devices() { return collect<Assembly, board::Device>(*this); }
    std::vector<const board::Device*> devices_const() const {
        return collect<const Assembly, const board::Device>(*this);
    }
};

}  // namespace sim::car
