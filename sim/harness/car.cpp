/*
 * Drives a simulated board on behalf of a test: it loads an image, lets simulated time pass, works
 * the pins, memory and sensors, calls functions of the image, and saves or restores the whole
 * state. Timed runs go through run_to(), which the polling, address and boot methods build on;
 * call() steps the machine itself. Hooks, watches and pending injections are kept in tables of Car
 * and served by at_hook(), so a new board needs them installed again, as the copy constructor and
 * restore() do. Impl holds the board, and restore() replaces it as a whole.
 */
#include "harness/car.hpp"

#include <ctime>

#include "sim_source_id.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>


namespace sim::harness {

namespace {

// Bounds the stored hits of a watch, not its count: after 100001 arrivals hit_count() gives 100001
// and hits() holds 100000.
constexpr std::size_t kMaxHits = 100000;

// Folders do not count, so one that has an image's name is passed over in the search.
bool file_exists(const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Turns parse_net's negative answer into an exception, so that callers can use the net as an
// index.
int must_net(const std::string& name) {
    int n = parse_net(name);
    if (n < 0) throw std::invalid_argument("not a pin name: '" + name + "' (expected e.g. PC6)");
    return n;
}

// What ended a run early: the word stop_reason() gives, and the words of an error message.
struct StopText {
    // Both point at string literals, so they stay valid after the StopText is gone.
    const char* reason;
    const char* sentence;
};
StopText stop_text(Stop s) {
    switch (s) {
    case Stop::Hook: return {"hook", "a hook stopped the run"};
    case Stop::Lockup: return {"lockup", "the core locked up"};
    case Stop::Exit: return {"exit", "the program exited"};
    case Stop::Breakpoint: return {"breakpoint", "the program reached a breakpoint"};
    case Stop::Idle: return {"idle", "the core sleeps with nothing to wake it"};
    case Stop::Watch: return {"watchpoint", "a watchpoint was hit"};
    default: return {"stopped", "stopped"};
    }
}

}  // namespace

std::string find_image(const std::string& name, const std::string& dir) {
    // A name with a slash or ".elf" is first tried as given, relative to the working folder. A
    // bare name is not, so a file that happens to be called that there is not picked up.
    if ((name.find('/') != std::string::npos || name.ends_with(".elf")) && file_exists(name)) return name;
    const std::string file = name.ends_with(".elf") ? name : name + ".elf";
    // The first match wins. "blink" under "build" is tried as build/firmware/car/blink.elf first
    // and, with the empty last element, as build/blink.elf.
    for (const char* sub : {"firmware/car/", "firmware/modules/", "tests/programs/modules/", "tests/programs/cpu/",
                            "tests/programs/platform/", "tests/programs/", ""}) {
        std::string p = dir + "/" + sub + file;
        if (file_exists(p)) return p;
    }
    throw ImageError("no image '" + name + "' under " + dir + " (is it built?)");
}

const char* pin_mode_name(PinMode::Kind k) {
    switch (k) {
    case PinMode::Kind::Analog: return "analog input";
    case PinMode::Kind::Floating: return "floating input";
    case PinMode::Kind::PullUp: return "pull-up input";
    case PinMode::Kind::PullDown: return "pull-down input";
    case PinMode::Kind::OutputPushPull: return "push-pull output";
    case PinMode::Kind::OutputOpenDrain: return "open-drain output";
    case PinMode::Kind::AltPushPull: return "alternate-function push-pull output";
    case PinMode::Kind::AltOpenDrain: return "alternate-function open-drain output";
    }
    return "?";
}

// The car assembly, and the test's own drivers on its pins.
struct Car::Impl : board::Listener {
    // The car whose log gets the changes. A copied Impl is given the new car here, not the one it
    // was copied from.
    Car* car;
    car::Assembly board;
    // Probe drivers of the test, by net.
    std::map<int, int> probes;

    Impl(Car* c, const BoardOptions& o) : car(c), board(o) { listen(); }
    // The probe handles are copied together with the board they belong to. listen() then makes the
    // copied board report to this Impl.
    Impl(const Impl& o, Car* c) : car(c), board(o.board), probes(o.probes) { listen(); }

    // The devices' changes go into this car's event log.
    void listen() { board.chip.machine().circuit().listener = this; }

    void on_change(Cycles when, const std::string& device, const std::string& what) override {
        car->record_event(when, device, what);
    }
};

// ---------------------------------------------------------------------------------------

namespace {
// Loads `image` into a machine or chip; throws ImageError naming the image.
template <class Target>
void load_image(Target& m, const std::string& image) {
    // Whatever standard exception the loader throws comes out as ImageError, so callers have one
    // type to catch. The image's name is put in front unless an ElfError's text already contains
    // it.
    try {
        m.load_elf(image);
    } catch (const ElfError& e) {
        const std::string msg = e.what();
        throw ImageError(msg.find(image) != std::string::npos ? msg : image + ": " + msg);
    } catch (const std::exception& e) {
        throw ImageError(image + ": " + e.what());
    }
}
}  // namespace

Car::Car(const std::string& image, const BoardOptions& options) : image_(image), opts_(options) {
    // The image is inspected only when the options do not ask for the sensor already; other board
    // kinds keep their options as given.
    if (opts_.kind == BoardKind::Car && !opts_.dht11) {
        // What the image carries decides what sits on PC0; the devices go on the board
        // before the image is loaded, so that they see its reset.
        Machine probe;
        load_image(probe, image);
        // Either symbol is enough. The answer goes into opts_, so that snapshot() describes and
        // restore() builds the same board without looking again. The probe machine is dropped
        // after this.
        opts_.dht11 = probe.symbol("DHT11_Rst").has_value() || probe.symbol("Get_TempRH").has_value();
    }
    p_ = std::make_unique<Impl>(this, opts_);
    load_image(p_->board.chip, image);
}

Car::Car(const Car& o)
    : on_boot_progress(o.on_boot_progress), on_event(o.on_event), keep_events(o.keep_events), image_(o.image_),
      opts_(o.opts_), booted_(o.booted_), stop_reason_(o.stop_reason_), events_(o.events_),
      next_hook_id_(o.next_hook_id_), hooks_(o.hooks_), injections_(o.injections_), watches_(o.watches_) {
    // Impl needs the address of the new car, and install_hook() needs p_, so the board is copied
    // before the hooks are installed.
    p_ = std::make_unique<Impl>(*o.p_, this);
    // The machine's hooks call back into the car that owns them: point them at this one.
    for (auto& [a, v] : hooks_) install_hook(a);
    for (auto& [a, v] : injections_) install_hook(a);
    for (auto& [n, w] : watches_) install_hook(w.addr);
}

// Defined here because Impl is a complete type only in this file, which destroying it requires.
Car::~Car() = default;

// ---- time ----

Cycles Car::cycles() const { return p_->board.chip.machine().now(); }
Time Car::time() const { return p_->board.chip.machine().time(); }
Time Car::time_at(Cycles c) const { return p_->board.chip.soc().time_at(c); }
// An absolute cycle number, worked out at the clock rate of this moment; if the program changes
// its clock later, that cycle comes at a different time.
Cycles Car::cycles_after(Duration d) const {
    return cycles() + p_->board.chip.machine().cycles_for(d);
}
std::uint32_t Car::core_clock_hz() const { return p_->board.chip.machine().sysclk_hz(); }

// ---- running ----

bool Car::run_to(Time target) {
    // Returns true once `target` is reached, at once if it already lies in the past, and false
    // when something else ended the run, with the word for it in stop_reason_.
    Machine& m = p_->board.chip.machine();
    stop_reason_.clear();
    for (;;) {
        const Time now = m.time();
        if (now >= target) return true;
        // The clock may change on the way: go in steps computed at the present rate, each
        // the time left rounded up to whole nanoseconds and then to whole cycles.
        const Duration left = Duration::ns(((target - now).ps() + 999) / 1000);
        // With 1500 ps left the step is 2 ns, less than one cycle at 72 MHz. At least one cycle is
        // always asked for, as a step of none would keep the loop from advancing; the run may
        // therefore end slightly past the target.
        const Cycles limit = m.now() + std::max<Cycles>(1, m.cycles_for(left));
        const Stop s = m.run_until(limit);
        switch (s) {
        // Reaching the cycle limit does not prove that the time is up, since the clock may have
        // changed during the step. The loop reads the time again and computes another step.
        case Stop::Limit:
        case Stop::None:
        case Stop::Attention:
            continue;
        // No reason to end a timed run, whereas reach_thread_mode() counts it as a failure because
        // it waits for the core to do something.
        case Stop::Idle:
            // Asleep with nothing that could wake it: time just passes.
            m.cpu().set_cycles(limit);
            continue;
        default:
            stop_reason_ = stop_text(s).reason;
            return false;
        }
    }
}

bool Car::run_for(Duration d) {
    // Returns before run_to() clears stop_reason_, so the word from the previous run stays.
    if (d <= Duration{}) return true;
    return run_to(time() + d);
}

bool Car::run_until(const std::function<bool(Car&)>& pred, Duration max, Duration poll) {
    // A condition that holds already costs no simulated time. After that it is tested at the poll
    // points and at the end: with a maximum of 1 ms and a poll of 300 us, at 300, 600, 900 and
    // 1000 us. One that holds only between two points goes unseen.
    if (pred(*this)) return true;
    // With a step of zero, run_to() would return at once and the loop would never reach its end.
    if (poll <= Duration{}) poll = Duration::us(10);
    const Time end = time() + max;
    while (time() < end) {
        const bool full = run_to(std::min(end, time() + poll));
        // Asked before looking at how the run ended, so a stop that comes together with the
        // condition counts as success.
        if (pred(*this)) return true;
        if (!full) return false;
    }
    return false;
}

bool Car::run_to_address(Addr a, Duration max, bool progress) {
    bool reached = false;
    // Returning true makes the machine stop at the address. The callback refers to a local
    // variable, so its entry has to be removed before this method returns.
    const int id = add_hook(a, [&reached](Car&, const Hit&) {
        reached = true;
        return true;
    });
    const Time end = time() + max;
    const Duration step = Duration::ms(250);  // how often progress is reported
    bool ok = true;
    while (!reached && time() < end) {
        // Without progress reports one run covers the whole span; with them it is cut into steps
        // so that the callback gets its turn.
        ok = run_to(progress ? std::min(end, time() + step) : end);
        // A false answer from the callback abandons the start-up. boot_stopped_ carries that to
        // the boot methods, which throw BootStopped instead of BootError.
        if (progress && on_boot_progress && !on_boot_progress(time())) {
            boot_stopped_ = true;
            break;
        }
        // run_to() also returns false for the hook set here, so only a stop without `reached` is a
        // foreign one.
        if (!ok && !reached) break;  // stopped by something else
    }
    remove_hook_entry(a, id);
    // The hook's own stop left "hook" as the reason; a run that got where it wanted reports none.
    if (reached) stop_reason_.clear();
    return reached;
}

bool Car::run_until_symbol(const std::string& symbol_name, Duration max) {
    return run_to_address(symbol(symbol_name), max, false);
}

void Car::boot_until_symbol(const std::string& name, Duration max) {
    const Addr a = symbol(name);
    // Cleared first, or a start-up stopped earlier would make this one throw too.
    boot_stopped_ = false;
    const bool reached = run_to_address(a, max, true);
    // Tested before `reached`: if the progress callback refuses in the same step in which the
    // symbol is reached, the start-up still counts as stopped. Success does not set booted_, so a
    // later boot() still runs.
    if (boot_stopped_) throw BootStopped(image_ + ": the start-up was stopped at " + time().str());
    if (!reached)
        throw BootError(image_ + ": did not reach " + name + " within " + std::to_string(max.seconds()) +
                                 " s of simulated time" + (stop_reason_.empty() ? "" : " (" + stop_reason_ + ")"));
}

void Car::boot(Duration max) {
    // A second call does nothing, also on a car copied or restored after its start-up.
    if (booted_) return;
    const Time start = time();
    boot_stopped_ = false;
    // The common way out of the three branches below, which always throws; that is why they need
    // no return after it.
    auto fail = [&](const std::string& what) {
        if (boot_stopped_) throw BootStopped(image_ + ": the start-up was stopped at " + time().str());
        throw BootError(image_ + ": " + what + " within " + std::to_string(max.seconds()) +
                                 " s of simulated time" + (stop_reason_.empty() ? "" : " (" + stop_reason_ + ")"));
    };
    if (has_symbol("USART1_Config") && has_symbol("Cruising")) {
        // The car images: the serial link is set up last, then the main loop begins.
        if (!run_to_address(symbol("USART1_Config"), max, true)) fail("USART1_Config was not reached");
        // At a function's first instruction the link register holds its return address. Bit 0 is
        // the Thumb flag, not part of the address: 0x08000123 means the instruction at 0x08000122.
        const Addr ret = core_reg(14) & ~1u;
        // Both runs share `max`. If the first took 1.5 s of 2 s, the second gets 0.5 s, and never
        // less than 1 ms.
        const Duration left = max - (time() - start);
        if (!run_to_address(ret, std::max(left, Duration::ms(1)), true)) fail("USART1_Config did not return");
    } else if (has_symbol("fixture_ready")) {
        // run_until() does not report progress itself, so the condition below does it, at the same
        // 250 ms spacing as run_to_address().
        Time next_report = time() + Duration::ms(250);
        const bool ok = run_until(
            [&](Car& c) {
                if (c.on_boot_progress && c.time() >= next_report) {
                    if (!c.on_boot_progress(c.time())) {
                        boot_stopped_ = true;
                        // Ends run_until() as though the flag had been set; boot_stopped_ tells
                        // the two apart afterwards.
                        return true;
                    }
                    // Counted from the time the report was due, not from now, so that late polls
                    // do not add up.
                    next_report += Duration::ms(250);
                }
                return c.read_u8("fixture_ready") != 0;
            },
            max, Duration::us(100));
        if (!ok || boot_stopped_) fail("fixture_ready was not set");
    } else {
        if (!run_to_address(symbol("main"), max, true)) fail("main was not reached");
    }
    // Reached only on success. After a BootError or BootStopped the car may be booted again and
    // goes on from where it stands.
    booted_ = true;
}

// ---- the serial link ----

void Car::send(const std::vector<std::uint8_t>& bytes, Duration gap) { p_->board.link().send(bytes, cycles(), gap); }

void Car::send_frame(std::uint8_t type, std::uint8_t command, std::uint8_t value, Duration byte_gap,
                     Duration lead_gap) {
    // Sends five bytes: type 1, command 2 and value 3 go out as FF 01 02 03 FF. The leading FF is
    // queued by itself so that it can have a gap of its own.
    board::SerialPeer& l = p_->board.link();
    const Cycles t = cycles();
    l.send({0xFF}, t, lead_gap);
    l.send({type, command, value, 0xFF}, t, byte_gap);
}

bool Car::flush(Duration max) {
    return run_until([](Car& c) { return !c.sending(); }, max, Duration::us(100));
}
bool Car::sending() const { return const_cast<Impl&>(*p_).board.link().sending(); }
const std::vector<board::RxByte>& Car::received() const { return const_cast<Impl&>(*p_).board.link().received(); }
const std::vector<board::LinkFrame>& Car::frames() const { return const_cast<Impl&>(*p_).board.link().frames(); }
std::uint64_t Car::framing_errors() const { return const_cast<Impl&>(*p_).board.link().framing_errors(); }
void Car::clear_received() { p_->board.link().clear_received(); }
// `n` is the number of frames held in all, not of new ones: with three there already, waiting for
// three returns at once.
bool Car::wait_frames(std::size_t n, Duration max) {
    return run_until([n](Car& c) { return c.frames().size() >= n; }, max, Duration::us(100));
}
bool Car::wait_bytes(std::size_t n, Duration max) {
    return run_until([n](Car& c) { return c.received().size() >= n; }, max, Duration::us(100));
}
board::SerialPeer& Car::link() { return p_->board.link(); }

// ---- devices ----

namespace {
// Turns a device the board lacks into an exception that names it, so the accessors below can
// return references.
template <class T>
T& need(T* o, const char* what) {
    if (!o) throw std::logic_error(std::string("this board has no ") + what);
    return *o;
}
}  // namespace

board::MotorDriver& Car::motors() { return need(p_->board.motors(), "motor driver"); }
board::Servo& Car::servo(int i) {
    if (auto* s = p_->board.servo(i)) return *s;
    // The count is cast before the subtraction, so a board without servos prints "0..-1" instead
    // of a huge unsigned number.
    throw std::logic_error("no servo " + std::to_string(i) + " on this board (0.." +
                           std::to_string(int(p_->board.servo_count()) - 1) + ")");
}
board::Servo& Car::servo_number(int n) {
    // `n` is the servo's own number, which has gaps; servo() wants the position in the table.
    for (std::size_t i = 0; i < std::size(kServos); ++i)
        if (kServos[i].number == n) return servo(int(i));
    throw std::logic_error("no servo " + std::to_string(n) + " (the servos are 1, 2, 3, 4, 7 and 8)");
}
board::Ultrasonic& Car::ultrasonic() { return need(p_->board.ultrasonic(), "ultrasonic module"); }
board::DigitalSensor& Car::infrared() { return need(p_->board.infrared(), "infrared sensor"); }
board::DigitalSensor& Car::line(int i) {
    if (auto* l = p_->board.line(i)) return *l;
    throw std::logic_error("no line sensor " + std::to_string(i) + " on this board");
}
board::Dht11& Car::dht() { return need(p_->board.dht(), "temperature and humidity sensor"); }
bool Car::has_dht() const { return p_->board.dht() != nullptr; }
board::Light& Car::light() { return need(p_->board.light(), "light"); }
board::Eeprom24& Car::eeprom() { return need(p_->board.eeprom(), "EEPROM"); }
board::Rs485Transceiver& Car::rs485() { return need(p_->board.rs485(), "RS-485 transceiver"); }
board::DisplayPeer& Car::display() { return need(p_->board.display(), "display module"); }

void Car::put_in_world(std::shared_ptr<const world::World> w, std::optional<world::Pose> pose) {
    p_->board.put_in_world(std::move(w), pose, time());
}

bool Car::has_world() const { return p_->board.vehicle() != nullptr; }
world::Vehicle& Car::vehicle() { return need(p_->board.vehicle(), "world (the car was not put in one)"); }
void Car::hand_back(world::Sensor s) { vehicle().release(s, cycles()); }

namespace {
// Does nothing for a car that is in no world, so the setters below serve both cases. hand_back()
// is the opposite step.
void hold(world::Vehicle* v, world::Sensor s) {
    if (v) v->hold(s);
}
}  // namespace

// Settings that the devices take silently are reported here, so that a log of events
// shows what the sensors were told as well as what they did. In a world, a sensor set by
// hand is held against the world.
void Car::set_distance_mm(double mm) {
    // Comes before the comparison: setting the distance the sensor shows already must still take
    // it away from the world, or the next move of the car could change it.
    hold(p_->board.vehicle(), world::Sensor::Distance);
    // An unchanged value makes no event.
    if (ultrasonic().distance_mm() == mm) return;
    ultrasonic().set_distance_mm(mm);
    char b[48];
    std::snprintf(b, sizeof b, "distance %g mm", mm);
    record_event(cycles(), ultrasonic().name(), b);
}
void Car::set_no_object() {
    hold(p_->board.vehicle(), world::Sensor::Distance);
    // An empty distance means that nothing is in range already.
    if (!ultrasonic().distance_mm()) return;
    ultrasonic().set_no_object();
    record_event(cycles(), ultrasonic().name(), "distance: nothing in range");
}
void Car::set_ultrasonic_fault(board::Ultrasonic::Fault f) { ultrasonic().set_fault(f, cycles()); }
void Car::set_infrared(board::DigitalSensor::Output o) {
    hold(p_->board.vehicle(), world::Sensor::Infrared);
    infrared().set(o, cycles());
}
void Car::set_line(int i, board::DigitalSensor::Output o) {
    // Looked up first, so that an index the board lacks throws before a sensor is held against the
    // world.
    board::DigitalSensor& s = line(i);
    // Sensors 0 and 1 are held as Line, those from 2 up as Track, so setting one holds its whole
    // group.
    hold(p_->board.vehicle(), i < 2 ? world::Sensor::Line : world::Sensor::Track);
    s.set(o, cycles());
}
void Car::set_dht(std::uint8_t humidity, std::uint8_t temperature, bool checksum_ok) {
    // Kept as a copy, so that the answer's bytes can be compared afterwards: a change of reading
    // or checksum is logged, a repeat is not.
    const auto before = dht().frame();
    dht().set_reading(humidity, temperature);
    dht().set_checksum_correct(checksum_ok);
    if (dht().frame() == before) return;
    char b[64];
    std::snprintf(b, sizeof b, "reading %u %% %u C%s", unsigned(humidity), unsigned(temperature),
                  checksum_ok ? "" : " (wrong checksum)");
    record_event(cycles(), dht().name(), b);
}
void Car::set_dht_fault(board::Dht11::Fault f, int bits_before_stop) {
    if (f == dht().fault()) return;
    dht().set_fault(f, bits_before_stop);
    using F = board::Dht11::Fault;
    record_event(cycles(), dht().name(),
                 f == F::None ? "fault cleared" : f == F::Silent ? "fault: silent" : "fault: stops mid-answer");
}
void Car::set_eeprom_fault(board::Eeprom24::Fault f) { eeprom().set_fault(f, cycles()); }
void Car::rs485_send(const std::vector<std::uint8_t>& bytes, Duration gap) { rs485().send(bytes, cycles(), gap); }

// ---- pins ----

bool Car::pin(const std::string& name) const { return pin(must_net(name)); }
bool Car::pin(int net) const { return const_cast<Chip&>(p_->board.chip).nets().level(net); }
bool Car::pin_floating(const std::string& name) const {
    return const_cast<Chip&>(p_->board.chip).nets().floating(must_net(name));
}
PinMode Car::pin_mode(const std::string& name) { return pin_mode(must_net(name)); }
PinMode Car::pin_mode(int net) {
    if (net < 0 || net >= kNetCount) throw std::invalid_argument("no pin " + std::to_string(net));
    // Nets count 16 pins to a port: net 38 is 2 * 16 + 6, hence port C, pin 6.
    GpioPort& port = p_->board.chip.soc().gpio(char('A' + net / 16));
    const int pin = net % 16;
    const unsigned cfg = port.config(pin);
    // The low two bits are the mode, the next two the configuration. 0b1011 gives mode 3 and cnf
    // 2: an alternate-function push-pull output at 50 MHz.
    const unsigned mode = cfg & 3, cnf = cfg >> 2;
    PinMode pm;
    if (mode == 0) {
        pm.speed_mhz = 0;
        switch (cnf) {
        case 0: pm.kind = PinMode::Kind::Analog; break;
        case 1: pm.kind = PinMode::Kind::Floating; break;
        // Both pulls share one configuration; the pin's bit in the output data register picks the
        // direction.
        case 2: pm.kind = (port.odr() >> pin) & 1 ? PinMode::Kind::PullUp : PinMode::Kind::PullDown; break;
        default: pm.kind = PinMode::Kind::Floating; break;  // reserved
        }
    } else {
        // The speeds do not rise with the mode: 1 is 10 MHz, 2 is 2 MHz and 3 is 50 MHz.
        pm.speed_mhz = mode == 1 ? 10 : mode == 2 ? 2 : 50;
        const PinMode::Kind k[4] = {PinMode::Kind::OutputPushPull, PinMode::Kind::OutputOpenDrain,
                                    PinMode::Kind::AltPushPull, PinMode::Kind::AltOpenDrain};
        pm.kind = k[cnf];
    }
    return pm;
}
void Car::drive_pin(const std::string& name, Drive d) {
    const int net = must_net(name);
    Nets& nets = p_->board.chip.machine().nets();
    auto it = p_->probes.find(net);
    // The first use of a pin attaches a driver and keeps its handle; later calls change that same
    // driver. A new one each time would leave the earlier levels on the net, and the test would
    // fight itself.
    if (it == p_->probes.end()) it = p_->probes.emplace(net, nets.attach(net)).first;
    nets.drive(net, it->second, d, cycles());
}
std::vector<std::pair<std::string, Time>> Car::pin_fights() const {
    std::vector<std::pair<std::string, Time>> v;
    for (const auto& f : const_cast<Chip&>(p_->board.chip).nets().fights()) v.emplace_back(net_name(f.net), time_at(f.when));
    return v;
}

// ---- memory and symbols ----

bool Car::has_symbol(const std::string& name) const { return p_->board.chip.machine().symbol(name).has_value(); }
// Passed on as the machine gives it, possibly with the Thumb flag in bit 0; code that needs an
// instruction's address masks that off.
std::uint32_t Car::symbol(const std::string& name) const {
    auto a = p_->board.chip.machine().symbol(name);
    if (!a) throw SymbolError(image_ + " has no symbol '" + name + "'");
    return *a;
}
Addr Car::address_of(const std::string& name, std::size_t offset, std::size_t size) const {
    // `offset` counts elements, not bytes: element 3 of a 16-bit array at 0x20000010 lies at
    // 0x20000016. No array length is checked.
    return Addr(symbol(name) + offset * size);
}

namespace {
std::uint32_t mem_read(Machine& m, Addr a, unsigned size, const std::string& what) {
    std::uint32_t v = 0;
    // The address is printed in decimal, so 0x20000000 reads 536870912; `what` is the symbol or
    // the accessor that was used.
    if (!m.read(a, size, v)) throw std::out_of_range(what + ": no memory at " + std::to_string(a));
    return v;
}
void mem_write(Machine& m, Addr a, unsigned size, std::uint32_t v, const std::string& what) {
    if (!m.write(a, size, v)) throw std::out_of_range(what + ": no memory at " + std::to_string(a));
}
}  // namespace

std::uint8_t Car::read_u8(const std::string& n, std::size_t i) {
    return std::uint8_t(mem_read(p_->board.chip.machine(), address_of(n, i, 1), 1, n));
}
std::uint16_t Car::read_u16(const std::string& n, std::size_t i) {
    return std::uint16_t(mem_read(p_->board.chip.machine(), address_of(n, i, 2), 2, n));
}
std::uint32_t Car::read_u32(const std::string& n, std::size_t i) {
    return mem_read(p_->board.chip.machine(), address_of(n, i, 4), 4, n);
}
float Car::read_float(const std::string& n, std::size_t i) {
    const std::uint32_t u = read_u32(n, i);
    float f;
    // Takes over the bits as they are; a cast from the integer would convert its value instead.
    std::memcpy(&f, &u, 4);
    return f;
}
std::vector<std::uint8_t> Car::read_bytes(const std::string& n, std::size_t count, std::size_t offset) {
    std::vector<std::uint8_t> v(count);
    const Addr a = address_of(n, offset, 1);
    // Read byte by byte, so any start address will do. The first address without memory throws,
    // and no partial result is returned.
    for (std::size_t i = 0; i < count; ++i) v[i] = std::uint8_t(mem_read(p_->board.chip.machine(), Addr(a + i), 1, n));
    return v;
}
void Car::write_u8(const std::string& n, std::uint8_t v, std::size_t i) {
    mem_write(p_->board.chip.machine(), address_of(n, i, 1), 1, v, n);
}
void Car::write_u16(const std::string& n, std::uint16_t v, std::size_t i) {
    mem_write(p_->board.chip.machine(), address_of(n, i, 2), 2, v, n);
}
void Car::write_u32(const std::string& n, std::uint32_t v, std::size_t i) {
    mem_write(p_->board.chip.machine(), address_of(n, i, 4), 4, v, n);
}
void Car::write_float(const std::string& n, float v, std::size_t i) { write_u32(n, float_bits(v), i); }
void Car::write_bytes(const std::string& n, const std::vector<std::uint8_t>& bytes, std::size_t offset) {
    const Addr a = address_of(n, offset, 1);
    // If an address in the middle has no memory, the bytes before it have been written when this
    // throws.
    for (std::size_t i = 0; i < bytes.size(); ++i) mem_write(p_->board.chip.machine(), Addr(a + i), 1, bytes[i], n);
}
std::uint32_t Car::read32(Addr a) { return mem_read(p_->board.chip.machine(), a, 4, "read32"); }
std::uint16_t Car::read16(Addr a) { return std::uint16_t(mem_read(p_->board.chip.machine(), a, 2, "read16")); }
std::uint8_t Car::read8(Addr a) { return std::uint8_t(mem_read(p_->board.chip.machine(), a, 1, "read8")); }
void Car::write32(Addr a, std::uint32_t v) { mem_write(p_->board.chip.machine(), a, 4, v, "write32"); }
void Car::write16(Addr a, std::uint16_t v) { mem_write(p_->board.chip.machine(), a, 2, v, "write16"); }
void Car::write8(Addr a, std::uint8_t v) { mem_write(p_->board.chip.machine(), a, 1, v, "write8"); }

// ---- calls ----

std::string Car::reach_thread_mode(Cycles deadline) {
    // Returns "" once a call can start, or else the words saying why not, for call() to put in its
    // message. Simulated time passes here and counts against the call's deadline.
    Machine& m = p_->board.chip.machine();
    const Cpu& cpu = m.cpu();
    // One instruction at a time, so that the call starts at the first instruction that runs
    // in thread mode with interrupts on; hooks and events go on as in any run.
    while (cpu.handler_mode() || cpu.primask() || cpu.faultmask()) {
        if (m.now() >= deadline) {
            // Looked at before the masks, since a handler may have set them too, and the handler
            // is the more telling cause.
            if (cpu.handler_mode())
                return "the core stayed in the handler of exception " + std::to_string(cpu.ipsr());
            return std::string("interrupts stayed disabled (") + (cpu.faultmask() ? "FAULTMASK" : "PRIMASK") + " set)";
        }
        switch (const Stop s = m.run_until(m.now() + 1)) {
        case Stop::Limit:
        case Stop::None:
        case Stop::Attention:
            break;
        // A core asleep with nothing to wake it would never leave this state, so waiting for the
        // deadline is pointless.
        case Stop::Idle: return stop_text(s).sentence;
        default:
            stop_reason_ = stop_text(s).reason;
            return stop_text(s).sentence;
        }
    }
    return "";
}

std::uint32_t Car::call(const std::string& name, const std::vector<std::uint32_t>& args, Duration max) {
    // The calling convention passes the first four words in r0 to r3; further ones would have to
    // go on the stack.
    if (args.size() > 4) throw std::invalid_argument("call " + name + ": at most four arguments");
    const Addr fn = symbol(name);
    Machine& m = p_->board.chip.machine();
    // One deadline for the wait and the call together.
    const Cycles deadline = m.now() + std::max<Cycles>(1, m.cycles_for(max));
    stop_reason_.clear();
    if (const std::string why = reach_thread_mode(deadline); !why.empty())
        throw CallError("call " + name + ": " + why + " within " + std::to_string(max.seconds()) +
                        " s, so the call was not made (calls run in thread mode with interrupts enabled)");
    // What the wait left over: with a deadline of cycle 1000 and the clock at 400, 600 cycles. If
    // the wait ran past the deadline, the difference is 0 and the call gets a single cycle.
    const Cycles budget = std::max<Cycles>(1, deadline - std::min(deadline, m.now()));
    auto r = m.call(fn, args, budget);
    if (!r) {
        // An empty result does not say why the function failed to return; the machine's last stop
        // does, and a reached limit means the time ran out.
        const Stop s = m.last_stop();
        throw CallError("call " + name + ": " +
                        (s == Stop::Limit ? "did not return within " + std::to_string(max.seconds()) + " s"
                                          : std::string(stop_text(s).sentence)));
    }
    return *r;
}

float Car::call_float(const std::string& name, const std::vector<std::uint32_t>& args, Duration max) {
    // The function's result arrives as the raw 32 bits of the float, so no numeric conversion may
    // take place.
    const std::uint32_t u = call(name, args, max);
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

// ---- hooks ----

int Car::add_hook(Addr a, HookFn fn) {
    // Symbol values can carry the Thumb flag while plain addresses do not; clearing it makes both
    // meet at one table key.
    a &= ~1u;
    // Numbers are not reused, so removal finds exactly its own entry among several at one address.
    const int id = next_hook_id_++;
    hooks_[a].push_back({id, std::move(fn)});
    install_hook(a);
    return id;
}

void Car::remove_hook_entry(Addr a, int id) {
    a &= ~1u;
    auto it = hooks_.find(a);
    if (it == hooks_.end()) return;
    auto& v = it->second;
    v.erase(std::remove_if(v.begin(), v.end(), [id](const HookEntry& e) { return e.id == id; }), v.end());
    // An empty list must go from the table, since maybe_remove_hook() takes the mere presence of
    // the address as a sign that it is in use.
    if (v.empty()) hooks_.erase(it);
    maybe_remove_hook(a);
}

void Car::install_hook(Addr a) {
    a &= ~1u;
    // The callback keeps just the address and looks into the tables on each arrival, so entries
    // added or dropped later are seen without installing it anew.
    p_->board.chip.machine().on_address(a, [this, a](Machine&) { return at_hook(a); });
}

void Car::maybe_remove_hook(Addr a) {
    // The address may be shared by a hook, an injection and a watch; the machine's hook goes when
    // the last of them has.
    if (hooks_.count(a) || injections_.count(a)) return;
    for (const auto& [n, w] : watches_)
        if (w.addr == a) return;
    p_->board.chip.machine().remove_hook(a);
}

// Serves an arrival in a fixed order: watches count it, injections pend their interrupts, then the
// callbacks run and thus see both done. Returns true to stop the run, which only a callback can
// ask for.
bool Car::at_hook(Addr a) {
    Machine& m = p_->board.chip.machine();
    Hit h;
    h.when = m.now();
    h.time = time();
    // When `a` is a function's first instruction, r0 to r3 hold its first arguments and r14 its
    // return address.
    for (int i = 0; i < 4; ++i) h.r[i] = m.cpu().r(i);
    h.lr = m.cpu().r(14);
    for (auto& [n, w] : watches_) {
        if (w.addr != a) continue;
        ++w.count;
        if (w.hits.size() < kMaxHits) w.hits.push_back(h);
    }
    if (auto it = injections_.find(a); it != injections_.end()) {
        auto& v = it->second;
        for (auto& inj : v) {
            // The 16 system exceptions come before the external interrupts, so interrupt 37 is
            // exception 53.
            m.nvic().set_pending(16 + inj.irq);
            // An injection for every arrival has -1 here; it is not counted down and so never
            // becomes the 0 that removes it.
            if (inj.remaining > 0) --inj.remaining;
        }
        // Injections whose count ran out are done; those for every arrival stay.
        v.erase(std::remove_if(v.begin(), v.end(), [](const Injection& i) { return i.remaining == 0; }), v.end());
        if (v.empty()) {
            injections_.erase(it);
            maybe_remove_hook(a);
        }
    }
    bool stop = false;
    if (auto it = hooks_.find(a); it != hooks_.end()) {
        // A callback may add or remove hooks: run over a copy.
        std::vector<HookEntry> entries = it->second;
        // The callback stands left of the ||, so all of them run even after one has asked to stop.
        for (auto& e : entries) stop = e.fn(*this, h) || stop;
    }
    return stop;
}

void Car::on_symbol(const std::string& s, HookFn fn) { add_hook(symbol(s), std::move(fn)); }
void Car::on_address(Addr a, HookFn fn) { add_hook(a, std::move(fn)); }

void Car::watch(const std::string& s) {
    const Addr a = symbol(s) & ~1u;
    Watch& w = watches_[s];
    // Watching a symbol again starts over with no hits. Watches are kept by name, so two names for
    // one address count separately.
    w = Watch{};
    w.addr = a;
    install_hook(a);
}
void Car::unwatch(const std::string& s) {
    auto it = watches_.find(s);
    if (it == watches_.end()) return;
    // Copied before the erase, which destroys the watch it is read from.
    const Addr a = it->second.addr;
    watches_.erase(it);
    maybe_remove_hook(a);
}
std::size_t Car::hit_count(const std::string& s) const {
    auto it = watches_.find(s);
    if (it == watches_.end()) throw std::logic_error("no watch on '" + s + "' (call watch first)");
    return it->second.count;
}
const std::vector<Hit>& Car::hits(const std::string& s) const {
    auto it = watches_.find(s);
    if (it == watches_.end()) throw std::logic_error("no watch on '" + s + "' (call watch first)");
    // This is the live list, not a copy: it grows as the car runs on, and unwatch() ends it.
    return it->second.hits;
}
void Car::clear_hooks() {
    // Gathered before the tables are emptied, as they are the record of which addresses have a
    // hook in the machine.
    std::vector<Addr> addrs;
    for (auto& [a, v] : hooks_) addrs.push_back(a);
    for (auto& [a, v] : injections_) addrs.push_back(a);
    for (auto& [n, w] : watches_) addrs.push_back(w.addr);
    hooks_.clear();
    injections_.clear();
    watches_.clear();
    for (Addr a : addrs) p_->board.chip.machine().remove_hook(a);
}

// ---- interrupts ----

void Car::pend_irq(int irq) {
    // Interrupts 0 to 67 are accepted, which pend_exception() knows as 16 to 83.
    if (irq < 0 || irq >= 68) throw std::invalid_argument("no interrupt " + std::to_string(irq));
    p_->board.chip.machine().nvic().set_pending(16 + irq);
}
void Car::pend_exception(int exception) {
    // Exception 1 is the reset, which cannot be pended like the others.
    if (exception < 2 || exception >= 16 + 68) throw std::invalid_argument("no exception " + std::to_string(exception));
    p_->board.chip.machine().nvic().set_pending(exception);
}
void Car::pend_irq_at(Addr addr, int irq, int times) {
    if (irq < 0 || irq >= 68) throw std::invalid_argument("no interrupt " + std::to_string(irq));
    addr &= ~1u;
    // A `times` of zero or less means every arrival, kept as -1; at_hook() counts a positive one
    // down and drops it at 0.
    injections_[addr].push_back({irq, times > 0 ? times : -1});
    install_hook(addr);
}
void Car::pend_irq_at(const std::string& s, std::uint32_t offset, int irq, int times) {
    // The offset is in bytes from the function's first instruction, so the Thumb flag has to be
    // cleared before it is added.
    pend_irq_at((symbol(s) & ~1u) + offset, irq, times);
}

// ---- chip ----

std::uint32_t Car::reg32(Addr a) {
    std::uint32_t v = 0;
    if (!p_->board.chip.machine().read(a, 4, v)) throw std::out_of_range("no register at " + std::to_string(a));
    return v;
}
void Car::set_reg32(Addr a, std::uint32_t v) {
    if (!p_->board.chip.machine().write(a, 4, v)) throw std::out_of_range("no register at " + std::to_string(a));
}
std::uint32_t Car::core_reg(int n) const {
    // r13, r14 and r15 are the stack pointer, the link register and the program counter.
    if (n < 0 || n > 15) throw std::invalid_argument("no core register r" + std::to_string(n));
    return p_->board.chip.machine().cpu().r(n);
}
Chip& Car::chip() { return p_->board.chip; }
Machine& Car::machine() { return p_->board.chip.machine(); }
Soc& Car::soc() { return p_->board.chip.soc(); }
std::vector<std::string> Car::chip_notes() const {
    std::vector<std::string> v;
    for (const auto& e : p_->board.chip.soc().events()) v.push_back(e.kind + ": " + e.text);
    return v;
}

// ---- events ----

void Car::record_event(Cycles when, const std::string& device, const std::string& what) {
    // The cycle is turned into a time now, so the event keeps it whatever the clock does later.
    Event e{when, time_at(when), device, what};
    if (keep_events) events_.push_back(e);
    // Called whether or not events are kept. It is handed the local event, not the one in the
    // list, so a callback that causes further events cannot have it moved away.
    if (on_event) on_event(*this, e);
}

std::vector<Event> Car::events_of(const std::string& device) const {
    std::vector<Event> v;
    for (const auto& e : events_)
        if (e.device == device) v.push_back(e);
    return v;
}

// ---- state files ----

std::string Car::simulator_id() { return std::string("robosim ") + ROBOSIM_SOURCE_ID; }

namespace {
// The world a car drives in, as a state names it.
void name_world(world::Vehicle* v, std::string& name, car::Sha256& hash) {
    // Without a world both fields stay as the caller's header has them.
    if (!v) return;
    name = v->world().name;
    hash = car::world_hash(v->world());
}
}  // namespace

car::StateFile Car::snapshot(const std::string& creator) {
    car::StateFile f;
    // Hashes the image file as it is on disk now; restore() does the same for the comparison.
    f.header.image_hash = car::sha256_file(image_);
    f.header.board = car::Assembly::describe(opts_);
    f.header.simulator = simulator_id();
    f.header.creator = creator;
    f.header.saved_unix = std::uint64_t(std::time(nullptr));
    f.header.car_time_ps = std::uint64_t(time().ps());
    name_world(p_->board.vehicle(), f.header.world, f.header.world_hash);
    StateOut out;
    p_->board.save_state(out);
    // restore() reads these in the same order, so the two lists must change together. hooks_ is
    // left out because callbacks are code and cannot be written to a file.
    out(booted_, stop_reason_, events_, watches_, injections_, p_->probes);
    f.payload = std::move(out.out);
    return f;
}

void Car::save(const std::string& path, const std::string& creator) {
    // The writer returns its error as text; as a StateError it reaches BootCache::through(), which
    // notes it and keeps the car running.
    if (const std::string e = car::write_state_file(path, snapshot(creator)); !e.empty()) throw StateError(e);
}

car::StateHeader Car::read_state_header(const std::string& path) { return car::read_state_file(path).header; }

void Car::load(const std::string& path) { restore(car::read_state_file(path), path); }

void Car::restore(const car::StateFile& f, const std::string& path) {
    // Describes this car in the same terms as snapshot() describes the saved one, for check_fits()
    // to compare.
    car::StateOwner me;
    me.image = image_;
    me.image_hash = car::sha256_file(image_);
    me.board = car::Assembly::describe(opts_);
    me.simulator = simulator_id();
    world::Vehicle* vehicle = p_->board.vehicle();
    name_world(vehicle, me.world, me.world_hash);
    car::check_fits(f.header, me, path);
    // Into a fresh board of the same image (and world), so that nothing of this car's past
    // (decoded code, hooks of the machine) mixes with the file's state; swapped in only when
    // it all fitted. Its own set-up is no news to the event log.
    auto fresh = std::make_unique<Impl>(this, opts_);
    fresh->board.chip.machine().circuit().listener = nullptr;
    load_image(fresh->board.chip, image_);
    // The file names the world and its hash but does not contain it, so it comes from the present
    // board. It has to be in place before load_state(), which fills in the board's state.
    if (vehicle) fresh->board.put_in_world(vehicle->world_ptr(), std::nullopt, Time::reset());
    StateIn in(f.payload.data(), f.payload.size(), path);
    fresh->board.load_state(in);
    // Read into locals, so that a payload which fails halfway leaves the members of this car
    // untouched.
    bool booted = false;
    std::string stop_reason;
    std::vector<Event> events;
    std::map<std::string, Watch> watches;
    std::map<Addr, std::vector<Injection>> injections;
    in(booted, stop_reason, events, watches, injections, fresh->probes);
    // Left-over bytes mean that the file was laid out differently from what was just read, so the
    // values taken from it are not to be relied on.
    if (in.left() != 0) in.fail(std::to_string(in.left()) + " bytes more than this car holds");
    fresh->listen();
    // The point of no return: the old board goes, and with it the hooks in its machine. Nothing
    // after this reads from the file.
    p_ = std::move(fresh);
    booted_ = booted;
    stop_reason_ = std::move(stop_reason);
    events_ = std::move(events);
    watches_ = std::move(watches);
    injections_ = std::move(injections);
    // These hooks are the car's own from before the load and carry over to the new board, while
    // watches and injections are replaced by those of the file.
    for (auto& [a, v] : hooks_) install_hook(a);
    for (auto& [a, v] : injections_) install_hook(a);
    for (auto& [n, w] : watches_) install_hook(w.addr);
}

}  // namespace sim::harness
