#pragma once
// The simulated car: the chip with the car's devices wired to its pins, and what tests and
// tools do with it: load an image, boot it, copy it, run it for a time or until something
// happens, talk to it over the serial link, set its sensors and faults, look at its pins,
// its memory and its symbols, call its functions and watch its execution.
//
// Time. The car has one clock, the simulated time since reset. Durations are sim::Duration
// and moments sim::Time (base/time.hpp: exact picoseconds; `using namespace
// sim::time_literals` for 250_ms); the devices record moments as Cycles, which `time_at`
// turns into a Time. Nothing here ever looks at the wall clock.
//
// Copying. `Car copy = booted;` makes an independent car in the same state: memory, core,
// peripherals, devices, pending events, received bytes, event log, hooks and watches. What
// one does afterwards never shows in the other. Boot once per suite, copy per test:
//
//     static sim::harness::Car& booted() {
//         static sim::harness::Car car = [] {
//             sim::harness::Car c(sim::harness::image_path("Pemrod"));
//             c.boot();
//             return c;
//         }();
//         return car;
//     }
//     TEST(Drive, Forward) {
//         using namespace sim::time_literals;
//         sim::harness::Car car = booted();
//         car.send_frame(0x00, 0x01, 0x00);
//         ASSERT_TRUE(car.run_until([](sim::harness::Car& c) {
//             return c.motors().state(0) == sim::board::MotorState::Forward; }, 100_ms));
//     }
//
// (The buffered build takes one byte per pass of its main loop, and a pass lasts over a
// second: give it several seconds per frame.) Booting a car image costs seconds of host
// time; the copies are shared only within one process, so run a test program's tests in
// one process.
//
// Callbacks (hooks, predicates, the event listener) receive the Car they run in, so a
// callback copied along with a car works on the copy. A callback that captures a pointer
// or a reference to something outside the car shares that thing between the copies.
//
// Errors. A missing or unreadable image, or one that is not an ARM ELF, throws
// ImageError. A symbol that the image does not have throws SymbolError. A call that does
// not return within its budget throws CallError; a start-up that does not end in time,
// BootError. Asking for a device that the board does not carry throws std::logic_error.
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors.hpp"
#include "base/net.hpp"
#include "base/time.hpp"
#include "base/types.hpp"
#include "car/assembly.hpp"
#include "car/state_file.hpp"

namespace sim::harness {

class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
using sim::SymbolError;
// A function called in the image did not return, or returned in a way a call cannot.
class CallError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The image did not get through its start-up (or to the symbol it was booted to) in the time given.
class BootError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// The start-up was stopped from outside (on_boot_progress said so) before it was through.
class BootStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

using car::BoardKind;
using car::BoardOptions;
using car::kServos;
using car::ServoSlot;

// The path of a built image by its name ("Tarvik", "Pemrod", "iic_test", ...), looked up
// under `dir` in the places the build puts them (firmware/car, tests/programs/*). A name
// with a slash or ending in ".elf" that exists is taken as it is. Throws ImageError when
// no such image is built.
std::string find_image(const std::string& name, const std::string& dir);
#ifdef ROBOCAR_IMAGE_DIR
inline std::string image_path(const std::string& name) { return find_image(name, ROBOCAR_IMAGE_DIR); }
#endif

// One change of a device's state, as the device reported it ("motorA", "forward duty 0.60").
struct Event {
    Cycles when = 0;
    Time time;
    std::string device;
    std::string what;
    template <class Io>
    void io_state(Io& io) {
        io(when, time, device, what);
    }
};

// Execution reaching a watched address: when, and the argument registers at that moment.
struct Hit {
    Cycles when = 0;
    Time time;
    std::uint32_t r[4] = {};
    std::uint32_t lr = 0;  // the return address of a call
    template <class Io>
    void io_state(Io& io) {
        io(when, time, r, lr);
    }
};

// How the chip configures a pin (from its port's CRL/CRH and ODR).
struct PinMode {
    enum class Kind : std::uint8_t {
        Analog,
        Floating,
        PullUp,
        PullDown,
        OutputPushPull,
        OutputOpenDrain,
        AltPushPull,
        AltOpenDrain,
    };
    Kind kind = Kind::Floating;
    unsigned speed_mhz = 0;  // 2, 10 or 50 for outputs, 0 for inputs
    bool is_input() const { return speed_mhz == 0; }
    bool is_output() const { return speed_mhz != 0; }
};
const char* pin_mode_name(PinMode::Kind k);  // "pull-up input", "push-pull output", ...

class Car {
public:
    // Loads the image on a freshly reset board. Throws ImageError; std::invalid_argument
    // for a direction pin in `options` that is not a pin name.
    explicit Car(const std::string& image, const BoardOptions& options = {});
    Car(const Car& other);
    Car& operator=(const Car&) = delete;
    ~Car();

    const std::string& image() const { return image_; }
    const BoardOptions& options() const { return opts_; }

    // ---- booting ----
    // Runs through the start-up (the car firmware waits 38 s) until the program is in
    // its main loop: for the car images until USART1_Config has returned; for the module
    // images until fixture_ready is set; for any other image until `main` is reached.
    // Throws BootError when that does not happen within `max` of simulated time.
    // On a car that has booted already (a copy of a booted car) it does nothing.
    void boot(Duration max = Duration::s(60));
    // Runs until execution reaches `symbol` (throws SymbolError, BootError on
    // time-out): an earlier stop of the start-up, from which boot() goes on.
    void boot_until_symbol(const std::string& symbol, Duration max = Duration::s(60));
    bool booted() const { return booted_; }  // boot() has completed
    // Called every 250 ms of simulated time while booting, with the time reached. Returning
    // false stops the start-up there: boot() then throws BootStopped (carsim does so on
    // SIGINT, so that a start-up of many seconds does not hold it).
    std::function<bool(Time)> on_boot_progress;

    // ---- state files ----
    // Writes the whole car to `path` (the format is in docs/carsim.md): core, memory,
    // peripherals, every device with its faults, pending events, what the link received,
    // watches and their hits, the kept events, whether it has booted and, in a world, its
    // body's pose, motion, held sensors, path and marks (the world itself is named by its
    // hash). Callbacks (hooks, on_event) are code, not state: they stay with the car that
    // has them. Written atomically; throws StateError naming the problem. `creator` is
    // recorded in the file.
    void save(const std::string& path, const std::string& creator = "harness");
    // Takes the state in `path` in place of this car's. The file must be of this car's image
    // (the same SHA-256) and board options, of this simulator's state format, of a
    // simulator built from the same model sources and of the same world (a car to be loaded
    // into a world is put in it first; one without a world takes only states without one);
    // otherwise StateError says what differs, and the car is left as it was. The car's own
    // callbacks stay and apply to the new state.
    void load(const std::string& path);
    // The state as a file's contents, in memory, and back (what save and load write and read).
    car::StateFile snapshot(const std::string& creator = "harness");
    void restore(const car::StateFile& f, const std::string& name);
    // The header of a state file, checked as a container (not against a car).
    static car::StateHeader read_state_header(const std::string& path);
    // The simulator's identity recorded in state files ("robosim 3f2a...").
    static std::string simulator_id();

    // ---- time ----
    Cycles cycles() const;          // since reset, at the current core clock's rate
    Time time() const;              // simulated time since reset
    Time time_at(Cycles c) const;   // the simulated time of cycle `c` (rounded down to the ps)
    Cycles cycles_after(Duration d) const;  // the cycle `d` from now (rounded up)
    std::uint32_t core_clock_hz() const;

    // ---- running ----
    // Runs for `d` of simulated time (to the end of the instruction or exception entry
    // under way at that moment). Returns false when the run stopped early (a hook asked to
    // stop, the core locked up, the program exited).
    bool run_for(Duration d);
    // Runs until the simulated time is `t` (exact car times for commands and scenario
    // steps); false as run_for. A time already passed runs nothing.
    bool run_to(Time t);
    // Runs until `pred` holds, checking it every `poll` of simulated time (and once before
    // starting), for at most `max`. True when it held.
    bool run_until(const std::function<bool(Car&)>& pred, Duration max, Duration poll = Duration::us(10));
    // Runs until execution reaches the symbol (before its first instruction runs).
    bool run_until_symbol(const std::string& symbol, Duration max);
    // Why the last run ended early, "" when it ran its full time ("hook", "lockup", "exit",
    // "fault: ...").
    const std::string& stop_reason() const { return stop_reason_; }

    // ---- the serial link (USART1) ----
    // Queues bytes for the peer to send; each byte is preceded by `gap` of idle line.
    void send(const std::vector<std::uint8_t>& bytes, Duration gap = {});
    // A link frame 0xFF, type, command, value, 0xFF: `lead_gap` idle before it, `byte_gap`
    // between its bytes.
    void send_frame(std::uint8_t type, std::uint8_t command, std::uint8_t value, Duration byte_gap = {},
                    Duration lead_gap = {});
    // Runs until everything queued has gone out on the line (bounded); true when it has.
    bool flush(Duration max = Duration::s(5));
    bool sending() const;
    // What the car sent: decoded bytes and the frames among them, with their cycles.
    const std::vector<board::RxByte>& received() const;
    const std::vector<board::LinkFrame>& frames() const;
    std::uint64_t framing_errors() const;
    void clear_received();
    // Runs until at least `n` frames (counted from the last clear) have arrived.
    bool wait_frames(std::size_t n, Duration max);
    bool wait_bytes(std::size_t n, Duration max);
    // The peer itself (the display peer when the modules board carries one on USART1).
    board::SerialPeer& link();

    // ---- devices ----
    board::MotorDriver& motors();          // motor 0 = A (PC6/PC7, PA0), 1 = B (PC8/PC9, PA1)
    board::Servo& servo(int i);            // 0..5 on PA7, PB0, PB1, PA6, PA2, PA3 (see kServos)
    board::Servo& servo_number(int n);     // by the protocol's number: 1, 2, 3, 4, 7 or 8
    board::Ultrasonic& ultrasonic();
    board::DigitalSensor& infrared();      // PC1
    board::DigitalSensor& line(int i);     // 0..3 on PC2, PC3, PC10, PC11
    board::Dht11& dht();                   // throws std::logic_error when not fitted
    bool has_dht() const;
    board::Light& light();
    board::Eeprom24& eeprom();             // the 24C02 (car) or the 24C16 (modules board)
    board::Rs485Transceiver& rs485();      // modules board
    board::DisplayPeer& display();         // modules board with usart1_display

    // ---- the world ----
    // Puts the car on the floor of `world` at `pose` (unset: the world's start), from now
    // on: it moves as its motors turn, and its infrared, line and track sensors and its
    // ultrasonic module read the world. Without a world the car stands still and its sensors
    // read what is set. Throws std::logic_error on the modules board or when the car is in a
    // world already.
    void put_in_world(std::shared_ptr<const world::World> world, std::optional<world::Pose> pose = {});
    // The car's body in its world; vehicle() throws std::logic_error without one.
    bool has_world() const;
    world::Vehicle& vehicle();
    // Gives a sensor that was set by hand back to the world.
    void hand_back(world::Sensor s);

    // Setters that need the current time. Each change reaches the event log (and
    // on_event) with the time it was made. In a world, each holds its sensor against the
    // world until hand_back.
    void set_distance_mm(double mm);
    void set_no_object();
    void set_ultrasonic_fault(board::Ultrasonic::Fault f);
    void set_infrared(board::DigitalSensor::Output o);
    void set_line(int i, board::DigitalSensor::Output o);
    // (Both throw std::logic_error on a board without the sensor.)
    void set_dht(std::uint8_t humidity, std::uint8_t temperature, bool checksum_ok = true);
    void set_dht_fault(board::Dht11::Fault f, int bits_before_stop = 20);
    void set_eeprom_fault(board::Eeprom24::Fault f);
    // Sends on the RS-485 bus from its far end (modules board).
    void rs485_send(const std::vector<std::uint8_t>& bytes, Duration gap = {});

    // ---- pins ----
    // Pins by name ("PC6") or net number (sim::net_id('C', 6)). Throws std::invalid_argument
    // for a name that is not a pin.
    bool pin(const std::string& name) const;
    bool pin(int net) const;
    bool pin_floating(const std::string& name) const;
    PinMode pin_mode(const std::string& name);
    PinMode pin_mode(int net);
    // Drives a pin from the test itself, as a probe would (Drive::None lets it go).
    void drive_pin(const std::string& name, Drive d);
    // Two strong drivers fighting over a pin, as the nets recorded them.
    std::vector<std::pair<std::string, Time>> pin_fights() const;

    // ---- memory and symbols ----
    bool has_symbol(const std::string& name) const;
    std::uint32_t symbol(const std::string& name) const;  // throws SymbolError
    // Globals by name; `index` counts elements of the given type from the symbol. Reads
    // and writes go to memory directly, without side effects.
    std::uint8_t read_u8(const std::string& name, std::size_t index = 0);
    std::uint16_t read_u16(const std::string& name, std::size_t index = 0);
    std::uint32_t read_u32(const std::string& name, std::size_t index = 0);
    std::int32_t read_i32(const std::string& name, std::size_t index = 0) {
        return std::int32_t(read_u32(name, index));
    }
    float read_float(const std::string& name, std::size_t index = 0);
    std::vector<std::uint8_t> read_bytes(const std::string& name, std::size_t n, std::size_t offset = 0);
    void write_u8(const std::string& name, std::uint8_t v, std::size_t index = 0);
    void write_u16(const std::string& name, std::uint16_t v, std::size_t index = 0);
    void write_u32(const std::string& name, std::uint32_t v, std::size_t index = 0);
    void write_float(const std::string& name, float v, std::size_t index = 0);
    void write_bytes(const std::string& name, const std::vector<std::uint8_t>& bytes, std::size_t offset = 0);
    // By address.
    std::uint32_t read32(Addr a);
    std::uint16_t read16(Addr a);
    std::uint8_t read8(Addr a);
    void write32(Addr a, std::uint32_t v);
    void write16(Addr a, std::uint16_t v);
    void write8(Addr a, std::uint8_t v);

    // ---- calling the firmware ----
    // Calls a function by name with up to four integer arguments (r0-r3) and returns r0.
    // The call runs on the car as it stands: time goes on, devices and interrupts run.
    // A call is made from thread mode with interrupts enabled, as the program's own calls
    // are, so that interrupts the function waits for can come: when the core stands inside
    // an exception handler or with PRIMASK or FAULTMASK set (a run that ended in the SysTick
    // handler, a hook inside an interrupt or a critical section), the program first runs on,
    // hooks and all, to its first instruction in thread mode with interrupts enabled, and
    // the call starts there. That wait counts against `max`; when it does not end in time,
    // or a hook stops it, CallError says why and no call is made.
    // Throws SymbolError, or CallError when it does not return within `max` or a hook
    // stops the run meanwhile; the car is then left inside the function.
    std::uint32_t call(const std::string& name, const std::vector<std::uint32_t>& args = {},
                       Duration max = Duration::s(1));
    // The same for a function returning float (software floating point: the bits in r0).
    float call_float(const std::string& name, const std::vector<std::uint32_t>& args = {},
                     Duration max = Duration::s(1));
    static std::uint32_t float_bits(float f) {
        std::uint32_t u;
        std::memcpy(&u, &f, 4);
        return u;
    }

    // ---- watching execution ----
    // Runs `fn` each time execution reaches `symbol` (its first instruction) or `addr`.
    // Returning true stops the current run (run_for/run_until return false, stop_reason
    // "hook"). Several callbacks on one address run in the order they were added.
    using HookFn = std::function<bool(Car&, const Hit&)>;
    void on_symbol(const std::string& symbol, HookFn fn);
    void on_address(Addr addr, HookFn fn);
    // Records every arrival at `symbol` (count, time, r0-r3, lr); the car keeps the
    // records, so they are copied with it. Calling it again clears the records.
    void watch(const std::string& symbol);
    // Ends the watch on `symbol` and drops its records (execution there is no longer checked).
    void unwatch(const std::string& symbol);
    std::size_t hit_count(const std::string& symbol) const;
    const std::vector<Hit>& hits(const std::string& symbol) const;  // at most the first 100000
    void clear_hooks();  // removes every callback and watch

    // ---- interrupts ----
    // Pends external interrupt `irq` (0 = WWDG ... 37 = USART1 ...) now, or when execution
    // next reaches `addr` (before the instruction there runs; `times` arrivals, 0 = every).
    void pend_irq(int irq);
    void pend_irq_at(Addr addr, int irq, int times = 1);
    void pend_irq_at(const std::string& symbol, std::uint32_t offset, int irq, int times = 1);
    // A system exception by its number (15 = SysTick, 14 = PendSV, ...).
    void pend_exception(int exception);

    // ---- the chip ----
    // Registers by address through the bus, with the side effects a CPU access has (reading
    // a USART's DR clears RXNE); the models themselves (soc().usart(1), ...) tell their
    // state without touching it.
    std::uint32_t reg32(Addr a);
    void set_reg32(Addr a, std::uint32_t v);
    std::uint32_t core_reg(int n) const;  // r0..r15
    Chip& chip();
    Machine& machine();
    Soc& soc();
    // What the chip's model noted that is not visible on a pin (clock switches, unmodelled
    // settings) as "kind: text" lines.
    std::vector<std::string> chip_notes() const;

    // ---- event log ----
    // Every change a device reported, with its time, from the start (loading included).
    const std::vector<Event>& events() const { return events_; }
    std::vector<Event> events_of(const std::string& device) const;
    void clear_events() { events_.clear(); }
    // Also told of each event as it happens (carsim prints and logs from here).
    std::function<void(Car&, const Event&)> on_event;
    // Most events are kept; an owner that runs for long can switch keeping off.
    bool keep_events = true;

private:
    struct Impl;
    friend struct Impl;
    struct HookEntry {
        int id;
        HookFn fn;
    };
    struct Injection {
        int irq;
        int remaining;  // arrivals left; -1 = every arrival
        template <class Io>
        void io_state(Io& io) {
            io(irq, remaining);
        }
    };
    struct Watch {
        Addr addr = 0;
        std::vector<Hit> hits;
        std::size_t count = 0;
        template <class Io>
        void io_state(Io& io) {
            io(addr, hits, count);
        }
    };
    void install_hook(Addr a);
    void maybe_remove_hook(Addr a);
    bool at_hook(Addr a);
    int add_hook(Addr a, HookFn fn);
    void remove_hook_entry(Addr a, int id);
    bool run_to_address(Addr a, Duration max, bool progress);
    std::string reach_thread_mode(Cycles deadline);
    void record_event(Cycles when, const std::string& device, const std::string& what);
    Addr address_of(const std::string& name, std::size_t offset, std::size_t size) const;

    std::string image_;
    BoardOptions opts_;
    std::unique_ptr<Impl> p_;
    bool booted_ = false;
    bool boot_stopped_ = false;  // on_boot_progress asked the start-up to stop
    std::string stop_reason_;
    std::vector<Event> events_;
    int next_hook_id_ = 1;
    std::map<Addr, std::vector<HookEntry>> hooks_;
    std::map<Addr, std::vector<Injection>> injections_;
    std::map<std::string, Watch> watches_;
};

}  // namespace sim::harness
