// The car's body in a world, at pin level: the motor driver's inputs turn the wheels and
// move the body; the sensors' outputs and the ultrasonic echo come from what the world puts
// in front of them; obstacles and the floor's edge stop the car.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "board/bench.hpp"
#include "board/motion.hpp"
#include "board/sensors.hpp"
#include "test_board_fixture.hpp"
#include "world/vehicle.hpp"
#include "world/world_file.hpp"

using namespace sim::time_literals;

using namespace sim;
using namespace sim::board;
using namespace sim::world;

namespace {

constexpr int kA1 = net_id('C', 6), kA2 = net_id('C', 7), kAEn = net_id('A', 0);
constexpr int kB1 = net_id('C', 8), kB2 = net_id('C', 9), kBEn = net_id('A', 1);
constexpr int kTrig = net_id('C', 4), kEcho = net_id('C', 5), kIr = net_id('C', 1);
constexpr int kLine[4] = {net_id('C', 2), net_id('C', 3), net_id('C', 10), net_id('C', 11)};

std::shared_ptr<const World> world_of(const std::string& yaml) {
    return std::make_shared<const World>(parse_world(yaml, "test"));
}

// The board's devices on a bench, the chip's side as push-pull drivers, the car in `w`.
struct Rig {
    Bench b;
    boardtest::Log log;
    MotorDriver& motors = b.add<MotorDriver>("motors", MotorDriver::Pins{kA1, kA2, kAEn}, MotorDriver::Pins{kB1, kB2, kBEn});
    Ultrasonic& us = b.add<Ultrasonic>("ultrasonic", kTrig, kEcho);
    DigitalSensor& ir = b.add<DigitalSensor>("infrared", kIr);
    std::vector<DigitalSensor*> lines;
    Vehicle* vehicle = nullptr;
    std::vector<int> nets{kA1, kA2, kAEn, kB1, kB2, kBEn, kTrig};
    std::vector<int> slots;
    boardtest::Probe echo{b, kEcho};

    explicit Rig(std::shared_ptr<const World> w, std::optional<Pose> at = {}) {
        for (int n : nets) {
            slots.push_back(b.slot(n));
            b.drive(n, slots.back(), Drive::Low);
        }
        for (int i = 0; i < 4; ++i) lines.push_back(&b.add<DigitalSensor>("line" + std::to_string(i), kLine[i]));
        vehicle = &b.add<Vehicle>(std::move(w), Body{}, at);
        b.circuit.listener = &log;
        motors.attach(0);
        us.attach(0);
        ir.attach(0);
        for (auto* l : lines) l->attach(0);
        Vehicle::Parts p;
        p.motors = motors.id();
        p.ultrasonic = us.id();
        p.infrared = ir.id();
        for (int i = 0; i < 4; ++i) p.lines[std::size_t(i)] = lines[std::size_t(i)]->id();
        vehicle->attach(0, 0.0, p);
    }
    Rig(const Rig&) = delete;
    Vehicle& car() { return *vehicle; }
    void set(int net, bool high) {
        for (std::size_t i = 0; i < nets.size(); ++i)
            if (nets[i] == net) b.drive(net, slots[i], high ? Drive::High : Drive::Low);
    }
    // Both direction inputs of each motor ("10" forward, "01" back, "00" stop, "11" brake).
    void pattern(const char* a, const char* bb) {
        set(kA1, a[0] == '1');
        set(kA2, a[1] == '1');
        set(kB1, bb[0] == '1');
        set(kB2, bb[1] == '1');
    }
    // The car's 1 kHz PWM on both enables, high `high` of every 1 ms, for `ms` periods.
    void pwm(sim::Duration high, int ms) {
        for (int i = 0; i < ms; ++i) {
            set(kAEn, true);
            set(kBEn, true);
            b.wait(high);
            set(kAEn, false);
            set(kBEn, false);
            b.wait(1_ms - high);
        }
    }
    void held(bool high, sim::Duration d) {
        set(kAEn, high);
        set(kBEn, high);
        b.wait(d);
    }
    // A 10 us trigger pulse; returns the echo's width in microseconds.
    double range_echo_us() {
        echo.edges.clear();
        set(kTrig, true);
        b.wait(12_us);
        set(kTrig, false);
        b.wait(40_ms);
        if (echo.edges.size() < 2) return 0;
        return Bench::to_us(echo.edges[1].when - echo.edges[0].when);
    }
    bool pin(int net) { return b.nets.level(net); }
};

const char* kEmpty = "floor: {size: [4000, 4000]}\nstart: {at: [2000, 2000], heading: 0}\n";
const Body kBody;
const MotorParams kMotor;

double settled(double duty) { return kMotor.full_speed * (duty - kMotor.dead_band) / (1 - kMotor.dead_band); }

}  // namespace

// ---- motors ----

TEST(WheelMotors, FollowTheEffectiveDutyWithAFirstOrderLag) {
    struct Case {
        const char* what;
        sim::Duration high;
        double settles_at;  // mm/s
    };
    const Case cases[] = {
        {"full", 999_us, settled(1.0)},       // 1 us low: not followed, 100 %
        {"60 %", 599_us, settled(0.599)},
        {"20 %", 199_us, settled(0.199)},
        {"in the dead band", 80_us, 0.0},
    };
    for (const Case& c : cases) {
        Rig r(world_of(kEmpty));
        r.pattern("10", "10");
        const double tau_ms = kMotor.tau_drive_s * 1000;
        r.pwm(c.high, int(tau_ms) + 1);  // +1: the first period is measured at its end
        EXPECT_NEAR(r.car().wheel_speed(0), c.settles_at * (1 - std::exp(-1.0)), 0.04 * c.settles_at + 0.5)
            << c.what << ": 63 % after one time constant";
        r.pwm(c.high, int(8 * tau_ms));
        EXPECT_NEAR(r.car().wheel_speed(0), c.settles_at, 0.005 * c.settles_at + 0.01) << c.what;
        EXPECT_EQ(r.car().wheel_speed(0), r.car().wheel_speed(1)) << c.what;
    }
}

TEST(WheelMotors, BrakingStopsFasterThanCoasting) {
    struct Case {
        const char* pattern;
        double tau_s;
    };
    for (const Case c : {Case{"11", kMotor.tau_brake_s}, Case{"00", kMotor.tau_coast_s}}) {
        Rig r(world_of(kEmpty));
        r.pattern("10", "10");
        r.held(true, 500_ms);
        const double v0 = r.car().wheel_speed(0);
        ASSERT_NEAR(v0, kMotor.full_speed, 1);
        r.pattern(c.pattern, c.pattern);
        r.held(true, 30_ms);
        EXPECT_NEAR(r.car().wheel_speed(0), v0 * std::exp(-0.030 / c.tau_s), 0.03 * v0) << c.pattern;
    }
    // A driven motor whose enable goes low coasts too.
    Rig r(world_of(kEmpty));
    r.pattern("10", "10");
    r.held(true, 500_ms);
    r.held(false, 30_ms);
    EXPECT_NEAR(r.car().wheel_speed(0), kMotor.full_speed * std::exp(-0.030 / kMotor.tau_coast_s), 15);
}

// ---- motion ----

TEST(Kinematics, PatternsMoveTheBodyByItsWheels) {
    // Motor A turns the right wheel, B the left.
    struct Case {
        const char* a;
        const char* b;
        double dx, dheading_deg;  // after 1 s at full speed, from the start facing east
    };
    const double v = kMotor.full_speed, tau = kMotor.tau_drive_s;
    const double dist = v * (1 - tau * (1 - std::exp(-1 / tau)));  // 1 s of a first-order start
    const double spin = degrees(2 * dist / kBody.wheel_track);
    const Case cases[] = {
        {"10", "10", dist, 0},
        {"01", "01", -dist, 0},
        {"10", "01", 0, spin},   // right wheel forward, left back: counter-clockwise
        {"01", "10", 0, -spin},
    };
    for (const Case& c : cases) {
        Rig r(world_of(kEmpty));
        r.pattern(c.a, c.b);
        r.held(true, 1000_ms);
        const Pose p = r.car().pose();
        EXPECT_NEAR(p.x - 2000, c.dx, 1.0) << c.a << " " << c.b;
        EXPECT_NEAR(p.y, 2000, 0.5) << c.a << " " << c.b;
        EXPECT_NEAR(degrees(wrap_angle(p.heading - radians(c.dheading_deg))), 0, 0.5) << c.a << " " << c.b;
    }
}

// ---- sensors ----

TEST(Sensors, LineAndTrackSensorsReadTheFloorUnderThem) {
    // An 18 mm line along y = 1000 and an 80 mm track band along y = 3000, both dark.
    const char* yaml =
        "floor: {size: [4000, 4000]}\n"
        "lines: [{points: [[0, 1000], [4000, 1000]], width: 18}]\n"
        "tracks: [{points: [[0, 3000], [4000, 3000]], width: 80}]\n";
    // Every sensor reads the floor: the line sensors see a dark track band as dark too.
    struct Case {
        double y;
        bool pc2, pc3, pc10, pc11;  // left line, right line, right track, left track
    };
    const Case cases[] = {
        {1000, false, false, false, false},  // line between the line sensors
        {985, true, false, false, true},     // line under the left ones (car 15 mm to its right)
        {1015, false, true, true, false},
        {3000, true, true, true, true},      // inside the band: every sensor over it
        {3045, false, true, true, false},    // the left ones past the band's edge
        {2955, true, false, false, true},
        {2000, false, false, false, false},  // light floor
    };
    for (const Case& c : cases) {
        Rig r(world_of(yaml), Pose{1000, c.y, 0});
        r.b.wait(10_us);
        EXPECT_EQ(r.pin(kLine[0]), c.pc2) << "PC2 at y " << c.y;
        EXPECT_EQ(r.pin(kLine[1]), c.pc3) << "PC3 at y " << c.y;
        EXPECT_EQ(r.pin(kLine[2]), c.pc10) << "PC10 at y " << c.y;
        EXPECT_EQ(r.pin(kLine[3]), c.pc11) << "PC11 at y " << c.y;
    }
    // Driving across the line: the pins change as the sensors pass over it.
    Rig r(world_of(yaml), Pose{1000, 800, kPi / 2});
    r.pattern("10", "10");
    r.set(kAEn, true);
    r.set(kBEn, true);
    EXPECT_FALSE(r.pin(kLine[0]));
    ASSERT_LT(r.log.count("line0: high"), 1u);
    r.b.wait(600_ms);
    EXPECT_GE(r.log.count("line0: high"), 1u) << "the left line sensor passed over the line";
    EXPECT_GE(r.log.count("line0: low"), 1u);
}

TEST(Sensors, InfraredSeesWhatIsCloseInItsNarrowBeam) {
    struct Case {
        const char* obstacle;
        bool blocked;
    };
    // The sensor sits 138 mm ahead of the car at (1000, 1000), facing east.
    const Case cases[] = {
        {"box: {centre: [1338, 1000], size: [100, 100]}", true},    // 150 mm ahead: face at 1288
        {"box: {centre: [1400, 1000], size: [100, 100]}", false},   // face 212 mm ahead
        {"circle: {centre: [1250, 1000], radius: 30}", true},
        {"circle: {centre: [1250, 1150], radius: 30}", false},      // well off the beam
    };
    for (const Case& c : cases) {
        Rig r(world_of(std::string(kEmpty) + "obstacles: [{" + c.obstacle + "}]\n"), Pose{1000, 1000, 0});
        r.b.wait(10_us);
        EXPECT_EQ(r.pin(kIr), !c.blocked) << c.obstacle << " (PC1 low = obstacle)";
    }
}

TEST(Sensors, UltrasonicEchoLastsForTheDistanceAlongItsCone) {
    struct Case {
        const char* obstacle;
        double mm;  // 0: nothing in range, the 38 ms echo
    };
    // The module sits 140 mm ahead of the car at (1000, 1000), facing east.
    const Case cases[] = {
        {"wall: {points: [[1650, 0], [1650, 4000]], thickness: 20}", 500},  // face at 1640
        {"circle: {centre: [1640, 1106], radius: 20}", 0},                  // ~10 degrees off: seen
        {"circle: {centre: [1640, 1300], radius: 20}", -1},                 // ~25 degrees off: not
        {"wall: {points: [[3000, 0], [3000, 4000]]}", 1850},
    };
    for (const Case& c : cases) {
        Rig r(world_of("floor: {size: [6000, 4000]}\nobstacles: [{" + std::string(c.obstacle) + "}]\n"),
              Pose{1000, 1000, 0});
        const double echo = r.range_echo_us();
        const Vec2 at{1140, 1000};
        if (c.mm > 0) {
            EXPECT_NEAR(echo, Ultrasonic::echo_us_for(c.mm), 1.0) << c.obstacle;
        } else if (c.mm == 0) {
            const double d = (Vec2{1640, 1106} - at).length() - 20;
            EXPECT_NEAR(echo, Ultrasonic::echo_us_for(d), 0.1 * Ultrasonic::echo_us_for(d)) << c.obstacle;
        } else {
            EXPECT_NEAR(echo, r.us.no_object_echo.seconds() * 1e6, 1.0) << c.obstacle << ": nothing in range";
        }
    }
    // Beyond 4 m: nothing in range.
    Rig far(world_of("floor: {size: [9000, 2000]}\nobstacles: [{wall: {points: [[5500, 0], [5500, 2000]]}}]\n"),
            Pose{1000, 1000, 0});
    EXPECT_NEAR(far.range_echo_us(), far.us.no_object_echo.seconds() * 1e6, 1.0);
}

TEST(Sensors, ASensorSetByHandIsHeldUntilHandedBack) {
    const char* yaml = "floor: {size: [4000, 4000]}\nlines: [{points: [[0, 1000], [4000, 1000]], width: 18}]\n"
                       "obstacles: [{wall: {points: [[1640, 0], [1640, 4000]], thickness: 0.001}}]\n";
    Rig r(world_of(yaml), Pose{1000, 985, 0});  // line under the left sensor, wall 500 mm ahead
    r.b.wait(10_us);
    ASSERT_TRUE(r.pin(kLine[0]));
    r.car().hold(Sensor::Line);
    r.lines[0]->set(DigitalSensor::Output::Low, r.b.now);
    r.car().hold(Sensor::Distance);
    r.us.set_distance_mm(1234);
    r.b.wait(5_ms);
    EXPECT_FALSE(r.pin(kLine[0])) << "held: the world does not drive it";
    EXPECT_NEAR(r.range_echo_us(), Ultrasonic::echo_us_for(1234), 1.0);
    r.car().release(Sensor::Line, r.b.now);
    r.car().release(Sensor::Distance, r.b.now);
    r.b.wait(10_us);
    EXPECT_TRUE(r.pin(kLine[0])) << "handed back: the world drives it again";
    EXPECT_NEAR(r.range_echo_us(), Ultrasonic::echo_us_for(500), 1.0);
}

// ---- collisions and the floor's edge ----

TEST(Contact, ObstaclesAndTheFloorsEdgeStopTheCar) {
    struct Case {
        const char* yaml;
        const char* event;
        double stop_x;  // where the car's midpoint stands at the end (about)
    };
    const Case cases[] = {
        // A wall 400 mm ahead of the car's front: it stops with its front against the wall.
        {"floor: {size: [4000, 4000]}\nobstacles: [{wall: {name: east, points: [[1550, 0], [1550, 4000]]}}]\n",
         "car: collision with east", 1540 - kBody.front},
        {"floor: {size: [1500, 4000]}\n", "car: left the floor", 1500},
    };
    for (const Case& c : cases) {
        Rig r(world_of(c.yaml), Pose{1000, 1000, 0});
        r.pattern("10", "10");
        r.held(true, 3000_ms);
        EXPECT_EQ(r.log.count(c.event), 1u) << c.event;
        EXPECT_NEAR(r.car().pose().x, c.stop_x, 2.0) << c.event;
        const Pose stopped = r.car().pose();
        r.held(true, 500_ms);
        EXPECT_NEAR(r.car().pose().x, stopped.x, 0.01) << "stays stopped while the motors push";
        EXPECT_EQ(r.log.count(c.event), 1u) << "one event per contact";
        ASSERT_FALSE(r.car().marks().empty());
    }
    // Backing off the wall frees the car.
    Rig r(world_of(cases[0].yaml), Pose{1000, 1000, 0});
    r.pattern("10", "10");
    r.held(true, 3000_ms);
    r.pattern("01", "01");
    r.held(true, 500_ms);
    EXPECT_LT(r.car().pose().x, 1540 - kBody.front - 100);
    EXPECT_EQ(r.car().contact(), -1);
}

TEST(Record, TheLogHearsOfChangesThatMatter) {
    Rig r(world_of(kEmpty));
    r.pattern("10", "10");
    r.held(true, 2000_ms);  // about 950 mm
    r.pattern("00", "00");
    r.held(true, 1000_ms);
    const std::size_t poses = r.log.count("car: pose ");
    EXPECT_GE(poses, 15u);
    EXPECT_LE(poses, 25u) << "one every 50 mm, not one per step";
    EXPECT_EQ(r.log.count("car: at rest at"), 1u);
    // The path is finer: a point every 2 mm.
    EXPECT_GT(r.car().path().size(), 400u);
    EXPECT_LT(r.car().path().size(), 600u);
}

// A long run fills the path to its limit: it is thinned, from the first point to the newest,
// and still traces the whole run. Two cars take the same drive, one with the path's usual
// limit and one with a small one; the small one's path is then a coarser copy of the other.
// Marks are bounded like the path: past the limit the oldest go, the newest stay, and the
// count of those dropped says how many there were.
TEST(Record, MarksKeepTheNewestWithinTheirLimit) {
    Rig r(world_of(kEmpty));
    const std::size_t total = Vehicle::kMarksLimit * 2 + 7;
    for (std::size_t i = 0; i < total; ++i) r.car().mark(Cycles(i), Mark::Kind::Note, "note " + std::to_string(i));
    const auto& m = r.car().marks();
    EXPECT_LE(m.size(), Vehicle::kMarksLimit);
    EXPECT_GE(m.size(), Vehicle::kMarksLimit * 3 / 4);
    EXPECT_EQ(r.car().marks_dropped() + m.size(), total);
    EXPECT_EQ(m.back().what, "note " + std::to_string(total - 1));
    EXPECT_EQ(m.front().what, "note " + std::to_string(r.car().marks_dropped())) << "the oldest go, in order";
}

TEST(Record, ALongPathIsThinnedToItsLimitAndStillTracesTheWholeRun) {
    constexpr std::size_t kLimit = 64;
    Rig full(world_of(kEmpty)), thin(world_of(kEmpty));
    thin.car().limit_path(kLimit);
    std::size_t most = 0;
    auto drive = [&](const char* a, const char* b, int ms) {
        for (Rig* r : {&full, &thin}) r->pattern(a, b);
        for (int i = 0; i < ms; i += 10) {
            for (Rig* r : {&full, &thin}) r->held(true, 10_ms);
            most = std::max(most, thin.car().path().size());
        }
    };
    // Straights and turns on the spot (points by turning alone), going round in a polygon.
    for (int leg = 0; leg < 12; ++leg) {
        drive("10", "10", 400);
        drive("10", "01", 150);
    }
    drive("00", "00", 1000);  // to rest: the newest point is where it stopped

    const auto& all = full.car().path();
    const auto& kept = thin.car().path();
    ASSERT_GT(all.size(), 8 * kLimit) << "the drive must fill the small limit several times";
    ASSERT_LT(all.size(), Vehicle::kPathLimit) << "the usual limit is not reached";
    EXPECT_EQ(full.car().path_coarsened(), 0);
    EXPECT_GE(thin.car().path_coarsened(), 3);
    EXPECT_LE(most, kLimit);
    EXPECT_GE(kept.size(), kLimit / 4) << "thinned far more than the limit asks";

    auto same = [](const PathPoint& a, const PathPoint& b) {
        return a.t == b.t && a.pose.x == b.pose.x && a.pose.y == b.pose.y && a.pose.heading == b.pose.heading;
    };
    EXPECT_TRUE(same(kept.front(), all.front()));
    EXPECT_TRUE(same(kept.back(), all.back()));
    EXPECT_EQ(kept.back().pose.x, thin.car().pose().x);
    EXPECT_EQ(kept.back().pose.y, thin.car().pose().y);
    auto to_path = [](Vec2 p, const std::vector<PathPoint>& path) {
        double best = 1e18;
        for (std::size_t i = 0; i + 1 < path.size(); ++i)
            best = std::min(best, distance_to_segment(p, path[i].pose.position(), path[i + 1].pose.position()));
        return best;
    };
    // The kept points are poses the car had, in order: on the full path, within its step.
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i) {
            ASSERT_GT(kept[i].t, kept[i - 1].t);
        }
        ASSERT_LE(to_path(kept[i].pose.position(), all), 2.0) << "a point at " << kept[i].t << " s off the run";
    }
    // Every point of the run lies near the thinned path: each dropped point was within a step
    // of one kept, over all the thinnings within twice the present step.
    const double near = 2 * thin.car().path_spacing();
    double worst = 0;
    for (const PathPoint& p : all) worst = std::max(worst, to_path(p.pose.position(), kept));
    EXPECT_LE(worst, near) << "spacing now " << thin.car().path_spacing() << " mm";
    EXPECT_GT(full.car().distance_travelled(), 1000.0) << "a run long enough to mean something";
}
