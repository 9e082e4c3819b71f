// Main-loop figures of the two car images, in simulated time:
//   - the time of one main-loop pass in each mode the build dispatches (from one entry
//     of Cruising to the next), with the car's sensors set to a fixed scene;
//   - the latency from a command's closing 0xFF to its effect on the pins, for a motion
//     command (forward: PC6 rises), over a sweep of moments at which the frame is sent;
//     the worst of the sweep is the figure.
// The closing 0xFF counts as received when its stop bit is sampled (9.5 bit times after
// the fall of its start bit on PA10), which is when the USART reports it.
// Prints one line per figure.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "harness/car.hpp"
#include "trace/edge_recorder.hpp"
#include "core/machine.hpp"
#include "base/net.hpp"

namespace {

using sim::Cycles;
using sim::Duration;
using sim::harness::Car;
using namespace sim::time_literals;
using Out = sim::board::DigitalSensor::Output;

constexpr int kRx = sim::net_id('A', 10);
constexpr int kPC6 = sim::net_id('C', 6);

using sim::trace::Edge;

// Pin edges of the car, from construction on.
struct Recorder : sim::trace::EdgeRecorder {
    Recorder(Car& car, std::vector<int> nets) : EdgeRecorder(car.machine().nets(), std::move(nets)) {}
};

// The scene every figure is taken in: an object 1 m ahead, clear infrared path, track
// under both follow sensors, line centred, a DHT11 that answers; mapping code 1.
void set_scene(Car& car) {
    car.write_u8("adjust", 1);
    car.set_distance_mm(1000);
    car.set_infrared(Out::High);
    car.set_line(0, Out::Low);
    car.set_line(1, Out::Low);
    car.set_line(2, Out::High);
    car.set_line(3, Out::High);
    if (car.has_dht()) car.set_dht(45, 23);
}

void select_mode(Car& car, int mode) {
    car.write_u32("Cruising_Flag", std::uint32_t(mode));
    car.write_u32("Pre_Cruising_Flag", std::uint32_t(mode));
}

struct PassTimes {
    double mean_s = 0, min_s = 0, max_s = 0;
    std::size_t passes = 0;
};

// Runs until `want` passes have been timed (or `max` of simulated time has gone by).
PassTimes pass_times(const Car& booted, int mode, std::size_t want, Duration max) {
    Car car = booted;
    set_scene(car);
    select_mode(car, mode);
    car.watch("Cruising");
    // The pass that is under way when the mode is set is not counted.
    car.run_until([want](Car& c) { return c.hit_count("Cruising") >= want + 2; }, max, max > 1_s ? 1_ms : 20_us);
    const auto& h = car.hits("Cruising");
    PassTimes t;
    if (h.size() < 3) return t;
    t.min_s = 1e9;
    for (std::size_t k = 2; k < h.size(); ++k) {
        const double d = car.time_at(h[k].when).seconds() - car.time_at(h[k - 1].when).seconds();
        t.mean_s += d;
        t.min_s = std::min(t.min_s, d);
        t.max_s = std::max(t.max_s, d);
        ++t.passes;
    }
    t.mean_s /= double(t.passes);
    return t;
}

struct Latency {
    double worst_s = 0, best_s = 1e9;
    int trials = 0, missed = 0;
};

// Sends the forward command at `offsets` (seconds after the mode is set) and measures from
// the closing 0xFF to the rise of PC6.
Latency command_latency(const Car& booted, int mode, const std::vector<Duration>& offsets, Duration max) {
    Latency l;
    for (Duration off : offsets) {
        Car car = booted;
        set_scene(car);
        select_mode(car, mode);
        // The modes measured leave the direction pins alone, so PC6 stays low until the
        // command (modes 1 to 4 would drive the pins themselves).
        car.run_for(off);
        Recorder rec(car, {kRx, kPC6});
        car.send_frame(0x00, 0x01, 0x00);
        const bool ok = car.run_until([&rec](Car&) {
            for (const Edge& e : rec.edges)
                if (e.net == kPC6 && e.level) return true;
            return false;
        }, max, max > 1_s ? 1_ms : 1_us);
        ++l.trials;
        Cycles last_fall = 0, rise = 0;
        for (const Edge& e : rec.edges) {
            if (e.net == kRx && !e.level) last_fall = e.when;
            if (e.net == kPC6 && e.level && !rise) rise = e.when;
        }
        if (!ok || !rise || !last_fall) {
            ++l.missed;
            continue;
        }
        const double received = car.time_at(last_fall).seconds() + 9.5 / 9600.0;
        const double d = car.time_at(rise).seconds() - received;
        l.worst_s = std::max(l.worst_s, d);
        l.best_s = std::min(l.best_s, d);
    }
    return l;
}

std::string seconds(double s) {
    char buf[48];
    if (s >= 0.1)
        std::snprintf(buf, sizeof buf, "%.4f s", s);
    else if (s >= 1e-4)
        std::snprintf(buf, sizeof buf, "%.3f ms", s * 1e3);
    else
        std::snprintf(buf, sizeof buf, "%.2f us", s * 1e6);
    return buf;
}

}  // namespace

int main() {
    try {
        struct Build {
            const char* image;
            std::vector<int> modes;
        };
        const Build builds[] = {{"Tarvik", {0, 4, 5, 6}}, {"Pemrod", {0, 1, 2, 3, 4, 5, 6}}};
        for (const Build& b : builds) {
            Car booted(sim::harness::image_path(b.image));
            booted.boot();
            for (int mode : b.modes) {
                const bool slow = std::string(b.image) == "Tarvik" || mode == 4 || mode == 5;
                const PassTimes t = slow ? pass_times(booted, mode, mode == 6 ? 2 : 3, 12_s)
                                         : pass_times(booted, mode, 2000, 50_ms);
                std::printf("pass time %s mode %d: mean %s, min %s, max %s over %zu passes\n", b.image, mode,
                            seconds(t.mean_s).c_str(), seconds(t.min_s).c_str(), seconds(t.max_s).c_str(), t.passes);
            }

            // Latency sweeps: in the buffered build the frame is taken one byte per pass,
            // so the send moments spread over one pass; in the direct build the decoder
            // runs in the receive interrupt, and the moments spread over a few servo ticks
            // and SysTick periods, where the interrupt may have to wait.
            struct Sweep {
                int mode;
                int n;
                Duration span;
                Duration max;
            };
            std::vector<Sweep> sweeps;
            if (std::string(b.image) == "Tarvik")
                sweeps = {{0, 8, 1060_ms, 8_s}, {5, 4, 2120_ms, 14_s}, {6, 3, 3500_ms, 22_s}};
            else
                sweeps = {{0, 200, 23_us, 20_ms}, {5, 40, 1300_ms, 20_ms}};
            for (const Sweep& s : sweeps) {
                std::vector<Duration> offsets;
                for (int k = 0; k < s.n; ++k) offsets.push_back(1_ms + s.span * k / s.n + 370_ns * k);
                const Latency l = command_latency(booted, s.mode, offsets, s.max);
                std::printf("command latency %s mode %d: worst %s, best %s over %d send times%s\n", b.image, s.mode,
                            seconds(l.worst_s).c_str(), seconds(l.best_s).c_str(), l.trials,
                            l.missed ? (" (" + std::to_string(l.missed) + " without effect)").c_str() : "");
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_fw_loop: %s\n", e.what());
        return 1;
    }
    return 0;
}
