#pragma once
// The assembled boards: the chip with the devices wired to its pins. Two are built: the
// robot car, and the board the driver modules' test images run on. The test harness
// (harness/car.hpp) drives them; carsim runs them.
//
// Copying. The devices are parts of the chip's circuit, which owns them; the assembly holds
// their ids. So a copy is a copy of the members: the copied chip's circuit holds copies of
// the devices under the same ids. The circuit's listener (who hears of the devices'
// changes) is not copied: the owner of a copy sets its own.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "board/device.hpp"
#include "board/eeprom.hpp"
#include "board/motion.hpp"
#include "board/sensors.hpp"
#include "board/serial_peer.hpp"
#include "chip/chip.hpp"
#include "world/vehicle.hpp"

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

// The car's servos in the order of Car::servo(i): the number the link protocol gives each
// (the angle entry it sets is number - 1; 5 and 6 have no output) and its signal pin. The
// servo devices are named by number ("servo7"), in the event log as everywhere else.
struct ServoSlot {
    int number;
    const char* pin;
};
inline constexpr ServoSlot kServos[6] = {{1, "PA7"}, {2, "PB0"}, {3, "PB1"}, {4, "PA6"}, {7, "PA2"}, {8, "PA3"}};

// The chip and the devices on its pins, as `BoardOptions` says.
class Assembly {
public:
    // Throws std::invalid_argument for a direction pin in `options` that is not a pin name.
    explicit Assembly(const BoardOptions& options);

    Chip chip;

    // The devices; null when the board does not carry it.
    board::MotorDriver* motors() { return get<board::MotorDriver>(motors_); }
    board::Servo* servo(int i) { return at<board::Servo>(servos_, i); }  // 0..5
    std::size_t servo_count() const { return servos_.size(); }
    board::Ultrasonic* ultrasonic() { return get<board::Ultrasonic>(ultrasonic_); }
    board::DigitalSensor* infrared() { return get<board::DigitalSensor>(infrared_); }
    board::DigitalSensor* line(int i) { return at<board::DigitalSensor>(lines_, i); }  // 0..3
    board::Dht11* dht() { return get<board::Dht11>(dht_); }
    board::Light* light() { return get<board::Light>(light_); }
    board::Eeprom24* eeprom() { return get<board::Eeprom24>(eeprom_); }
    board::Rs485Transceiver* rs485() { return get<board::Rs485Transceiver>(rs485_); }
    board::DisplayPeer* display() { return get<board::DisplayPeer>(display_); }
    // The whole board's state (core, memory, peripherals, devices, pending events) for a
    // state file, and back into an assembly built with the same options and image. Throws
    // StateError when it does not fit.
    void save_state(StateOut& out) { chip.machine().save_state(out); }
    void load_state(StateIn& in) { chip.machine().load_state(in); }
    // The options in words, for state files: two boards with the same words are the same.
    static std::string describe(const BoardOptions& o);

    // The peer on USART1 (the display when the modules board carries one); throws
    // std::logic_error on a board without one.
    board::SerialPeer& link();

    // The car's body in a world, once put in one; null before.
    world::Vehicle* vehicle() { return get<world::Vehicle>(vehicle_); }
    // Puts the car board in `world` at `pose` (unset: the world's start); `now` is the car
    // time now. Throws std::logic_error on the modules board or when the car is in a world
    // already.
    void put_in_world(std::shared_ptr<const world::World> w, std::optional<world::Pose> pose, Time now);

private:
    template <class D>
    D* get(int id) {
        return id < 0 ? nullptr : &chip.machine().circuit().part<D>(id);
    }
    template <class D>
    D* at(const std::vector<int>& ids, int i) {
        return i < 0 || std::size_t(i) >= ids.size() ? nullptr : get<D>(ids[std::size_t(i)]);
    }
    template <class D, class... Args>
    int add(Args&&... args) {
        return chip.machine().circuit().add<D>(std::forward<Args>(args)...).id();
    }
    void attach_all(const BoardOptions& o);

    // Ids of the devices in the chip's circuit, -1 where the board has none.
    int motors_ = -1, ultrasonic_ = -1, infrared_ = -1, dht_ = -1, light_ = -1;
    int eeprom_ = -1, peer_ = -1, display_ = -1, rs485_ = -1, vehicle_ = -1;
    std::vector<int> servos_, lines_;
};

}  // namespace sim::car
