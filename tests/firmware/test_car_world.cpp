// The real images driving the car in the shipped worlds: the firmware's own behaviours
// follow the line and the track, stop at obstacles and walls, and the manual commands move
// the car by the motor model's speed and turn it the way they are named.
//
// With ROBOCAR_PATH_PICTURES set to a directory, each run also draws its path there
// (scripts/path-pictures makes docs/images this way).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "car_fixture.hpp"
#include "world/picture.hpp"
#include "world/world_file.hpp"

using namespace sim::time_literals;

using sim::harness::Car;
using namespace sim::world;
using cartest::Build;
using sim::board::MotorState;

namespace {

std::shared_ptr<const World> shipped(const std::string& name) {
    static std::map<std::string, std::shared_ptr<const World>> cache;
    auto& w = cache[name];
    if (!w) w = std::make_shared<const World>(load_world(find_world(name, {ROBOCAR_WORLD_DIR})));
    return w;
}

Car in_world(Build b, const std::string& world, std::optional<Pose> pose = {}) {
    Car car = cartest::booted(b);
    car.put_in_world(shipped(world), pose);
    return car;
}

// Frames as carctl sends them; the buffered build takes one byte per pass of its loop.
void frame(Car& car, Build b, std::uint8_t type, std::uint8_t command, std::uint8_t value) {
    car.send_frame(type, command, value);
    ASSERT_TRUE(car.flush(b == Build::Buffered ? 20_s : 1_s));
    if (b == Build::Buffered) car.run_for(8_s);  // five bytes, five passes
    else car.run_for(5_ms);
}
// Sends the mode frame and marks the path where the firmware took it.
void select_mode(Car& car, Build b, int mode) {
    car.send_frame(0x13, std::uint8_t(mode), 0);
    ASSERT_TRUE(car.run_until([&](Car& c) { return c.read_i32("Cruising_Flag") == mode; },
                              b == Build::Buffered ? 20_s : 1_s, 1_ms));
    car.vehicle().mark(car.cycles(), Mark::Kind::Mode, "mode " + std::to_string(mode));
}

void picture(Car& car, const std::string& file, const std::string& title) {
    const char* dir = std::getenv("ROBOCAR_PATH_PICTURES");
    if (!dir || !*dir) return;
    const Vehicle& v = car.vehicle();
    draw_run(std::string(dir) + "/" + file, {&v.world(), &v.body(), &v.path(), &v.marks(), title, v.pose()});
}

// Distance from `p` to the middle of a band.
double off_band(const Band& b, Vec2 p) {
    double best = 1e18;
    const std::size_t n = b.points.size(), segments = b.closed ? n : n - 1;
    for (std::size_t i = 0; i < segments; ++i)
        best = std::min(best, distance_to_segment(p, b.points[i], b.points[(i + 1) % n]));
    return best;
}

int obstacle_index(const World& w, const std::string& name) {
    for (std::size_t i = 0; i < w.obstacles.size(); ++i)
        if (w.obstacles[i].name == name) return int(i);
    throw std::logic_error("no obstacle " + name);
}

// Runs until the car has stood still for `still_for` (true) or `max` has passed.
bool run_until_at_rest(Car& car, sim::Duration max, sim::Duration still_for = 300_ms) {
    sim::Duration still;
    return car.run_until(
        [&](Car& c) {
            still = c.vehicle().moving() ? sim::Duration{} : still + 10_ms;
            return still >= still_for;
        },
        max, 10_ms);
}

const Body kBody;
// Speed the wheels settle at for a duty (the motor model's line above the dead band).
double settled_speed(double duty) {
    return kBody.motor.full_speed * (duty - kBody.motor.dead_band) / (1 - kBody.motor.dead_band);
}

}  // namespace

// ---- following a course ----

struct FollowCase {
    const char* name;
    const char* world;
    int mode;
    Vec2 sensor_left, sensor_right;
    // Neighbourhood of the band that the sensors and the car's midpoint keep to (mm).
    double sensor_slack, centre_slack;
    double max_s;              // car time allowed
    const char* stops_at;      // the obstacle it must stop short of, or null: once round
};

class Follow : public testing::TestWithParam<FollowCase> {};

TEST_P(Follow, StaysOnTheCourse) {
    const FollowCase& c = GetParam();
    Car car = in_world(Build::Direct, c.world);
    const World& w = car.vehicle().world();
    const Band& band = w.bands.at(0);
    const Vec2 centre{1500, 1000};  // of both ovals
    select_mode(car, Build::Direct, c.mode);

    double swept = 0, worst_sensor = 0, worst_centre = 0;
    double last_angle = std::atan2(car.vehicle().pose().y - centre.y, car.vehicle().pose().x - centre.x);
    double still = 0;
    const double t0 = car.time().seconds();
    bool done = false;
    while (!done && car.time().seconds() - t0 < c.max_s) {
        car.run_for(5_ms);
        const Pose p = car.vehicle().pose();
        for (Vec2 s : {c.sensor_left, c.sensor_right})
            worst_sensor = std::max(worst_sensor, off_band(band, p.to_floor(s)));
        worst_centre = std::max(worst_centre, off_band(band, p.position()));
        const double a = std::atan2(p.y - centre.y, p.x - centre.x);
        swept += wrap_angle(a - last_angle);
        last_angle = a;
        still = car.vehicle().moving() ? 0 : still + 0.005;
        done = c.stops_at ? still >= 0.3 : swept >= 2 * kPi;
    }
    picture(car, std::string(c.world) + "-mode" + std::to_string(c.mode) + ".png",
            std::string(w.name) + ": mode " + std::to_string(c.mode) + ", direct build");
    EXPECT_TRUE(done) << "after " << car.time().seconds() - t0 << " s: swept " << degrees(swept) << " degrees";
    EXPECT_LE(worst_sensor, band.width / 2 + c.sensor_slack) << "a sensor strayed from the band";
    EXPECT_LE(worst_centre, band.width / 2 + c.centre_slack) << "the car strayed from the band";
    EXPECT_EQ(car.vehicle().collisions(), 0u);
    if (c.stops_at) {
        EXPECT_GE(swept, kPi) << "it stops on the far straight, after the first bend";
        auto seen = car.vehicle().infrared_view();
        ASSERT_TRUE(seen) << "stopped with nothing in the infrared beam";
        EXPECT_EQ(seen->obstacle, obstacle_index(w, c.stops_at));
    } else {
        EXPECT_TRUE(car.vehicle().moving()) << "the line has no end: the car keeps going";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Course, Follow,
    testing::Values(
        // Line sensors 30 mm apart either side of an 18 mm line: each stays within a few mm
        // of it, and the line never passes outside both.
        FollowCase{"LineOnceRoundTheOval", "oval", 2, kBody.line_left, kBody.line_right, 20, 25, 30, nullptr},
        FollowCase{"TrackToTheCrate", "track", 1, kBody.track_left, kBody.track_right, 10, 25, 30, "crate"}),
    [](const testing::TestParamInfo<FollowCase>& i) { return std::string(i.param.name); });

// ---- stopping short of an obstacle ----

struct StopCase {
    const char* name;
    Build build;
    int mode;
    Pose start;
    std::optional<int> speed;  // both motors' speed command value, else as loaded (100 %)
    const char* obstacle;
    double threshold_mm;  // where the firmware stops: the infrared range, or 150 mm measured
    double pass_s;        // the longest the firmware takes to see it (one pass of its loop)
    double max_s;
};

class ObstacleStop : public testing::TestWithParam<StopCase> {};

TEST_P(ObstacleStop, StopsShortOfIt) {
    const StopCase& c = GetParam();
    Car car = in_world(c.build, "room", c.start);
    const World& w = car.vehicle().world();
    double duty = 1.0;
    if (c.speed) {
        frame(car, c.build, 0x02, 1, std::uint8_t(*c.speed));
        frame(car, c.build, 0x02, 2, std::uint8_t(*c.speed));
        duty = (200.0 + 8 * *c.speed - 1) / 1000.0;
    }
    select_mode(car, c.build, c.mode);
    ASSERT_TRUE(car.run_until([](Car& k) { return k.vehicle().moving(); }, 10_s, 10_ms)) << "never set off";
    EXPECT_TRUE(run_until_at_rest(car, 60_s)) << "never stopped";
    const std::string file = std::string("room-mode") + std::to_string(c.mode) +
                             (c.build == Build::Buffered ? "-buffered" : "") + ".png";
    picture(car, file, w.name + ": mode " + std::to_string(c.mode) + ", " + cartest::image_name(c.build));

    EXPECT_EQ(car.vehicle().collisions(), 0u) << "it ran into something";
    auto seen = car.vehicle().ultrasonic_view();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->obstacle, obstacle_index(w, c.obstacle));
    // It stops once it sees the obstacle within the threshold, at the latest a pass later,
    // then coasts (the stop pattern lets the motors run down).
    const double v = settled_speed(std::min(duty, 1.0));
    const double stopping_mm = v * (c.pass_s + 3 * kBody.motor.tau_coast_s);
    EXPECT_LE(seen->distance, c.threshold_mm);
    EXPECT_GE(seen->distance, c.threshold_mm - stopping_mm);
    if (c.mode == 4) {
        // What the firmware measured itself, at 340 m/s, against the echo of the world.
        EXPECT_LT(car.read_float("result"), 150.0f);
        EXPECT_NEAR(car.read_float("result"), seen->distance, 0.02 * seen->distance + 2 + v * c.pass_s);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Room, ObstacleStop,
    testing::Values(
        // Facing the crate from the start: the infrared guard sees it at 150 mm.
        StopCase{"InfraredStopsAtTheCrate", Build::Direct, 3, {600, 1250, 0}, {}, "crate", 150, 0.001, 20},
        // Facing the north wall: the ultrasonic stop at 150 mm, one ranging (60 ms) per pass.
        StopCase{"UltrasonicStopsAtTheWall", Build::Direct, 4, {2000, 1500, radians(90)}, {}, "walls", 150, 0.07, 20},
        // The buffered build's passes last over a second: at its slowest speed it still
        // stops before the wall.
        StopCase{"BufferedUltrasonicStopsAtTheWall", Build::Buffered, 4, {2000, 1800, radians(90)}, 0, "walls", 150,
                 1.5, 60}),
    [](const testing::TestParamInfo<StopCase>& i) { return std::string(i.param.name); });

// ---- driving by hand ----

struct ManualCase {
    const char* name;
    int speed;  // speed command value for both motors
};

class ManualForward : public testing::TestWithParam<ManualCase> {};

// The wheels answer a step of drive as a first-order lag: after T seconds the car has gone
// v (T - tau (1 - exp(-T / tau))).
TEST_P(ManualForward, MovesByTheModelsSpeed) {
    const ManualCase& c = GetParam();
    Car car = in_world(Build::Direct, "empty");
    frame(car, Build::Direct, 0x02, 1, std::uint8_t(c.speed));
    frame(car, Build::Direct, 0x02, 2, std::uint8_t(c.speed));
    car.send_frame(0x00, 1, 0);
    ASSERT_TRUE(car.run_until([](Car& k) { return k.motors().state(0) == MotorState::Forward; }, 1_s, 100_us));
    const Pose p0 = car.vehicle().pose();
    constexpr sim::Duration kRun = 2_s;
    car.run_for(kRun);
    const double T = kRun.seconds();
    const Pose p1 = car.vehicle().pose();
    const double duty = (200.0 + 8 * c.speed - 1) / 1000.0;
    const double v = settled_speed(duty > 1 - 0.005 ? 1.0 : duty), tau = kBody.motor.tau_drive_s;
    const double expected = v * (T - tau * (1 - std::exp(-T / tau)));
    EXPECT_NEAR(p1.x - p0.x, expected, 0.01 * expected + 1.5) << "speed " << v << " mm/s";
    EXPECT_NEAR(p1.y, p0.y, 0.5) << "both wheels alike: straight on";
    EXPECT_NEAR(car.vehicle().speed(), v, 0.005 * v);
}

INSTANTIATE_TEST_SUITE_P(Speeds, ManualForward,
                         testing::Values(ManualCase{"Full", 100}, ManualCase{"Half", 50}),
                         [](const testing::TestParamInfo<ManualCase>& i) { return std::string(i.param.name); });

// Which motor drives which side: the manual commands and the behaviours' primitives with
// the default mapping code turn the car the way they are named.
TEST(MotorSides, CommandsMoveTheCarTheWayTheyAreNamed) {
    struct Case {
        const char* what;
        std::uint8_t command;     // manual motion command, or 0 for a primitive
        const char* primitive;
        int turn;                 // sign of the heading change (counter-clockwise +)
        int ahead;                // sign of the movement along the start heading
    };
    const Case cases[] = {
        {"forward", 1, nullptr, 0, +1},  {"back", 2, nullptr, 0, -1},
        {"left", 3, nullptr, +1, 0},     {"right", 4, nullptr, -1, 0},
        {"forward(1)", 0, "forward", 0, +1}, {"left(1)", 0, "left", +1, 0}, {"right(1)", 0, "right", -1, 0},
    };
    for (const Case& c : cases) {
        Car car = in_world(Build::Direct, "empty");
        if (c.primitive) cartest::call_main(car, c.primitive, {1});
        else car.send_frame(0x00, c.command, 0);
        car.run_for(150_ms);  // a spin of under half a turn
        const Pose p = car.vehicle().pose(), s = shipped("empty")->start;
        const double turned = degrees(wrap_angle(p.heading - s.heading));
        const double ahead = (p.position() - s.position()).dot(Vec2::unit(s.heading));
        if (c.turn == 0) EXPECT_NEAR(turned, 0, 0.5) << c.what;
        else EXPECT_GT(turned * c.turn, 20) << c.what << " turned " << turned;
        if (c.ahead == 0) EXPECT_NEAR(ahead, 0, 15) << c.what << ": turns on the spot";
        else EXPECT_GT(ahead * c.ahead, 30) << c.what << " went " << ahead;
    }
}

// A copy of a car in a world is in the same world with a body of its own: what one does
// afterwards never moves the other, and each one's ultrasonic module ranges from its own pose.
TEST(WorldCopy, ACopyDrivesAndSeesOnItsOwn) {
    Car a = in_world(Build::Direct, "room");  // facing the crate, 710 mm from its front
    Car b = a;
    b.send_frame(0x00, 1, 0);
    b.run_for(800_ms);
    b.send_frame(0x00, 0, 0);
    b.run_for(500_ms);
    a.run_for(1300_ms);
    const double moved = b.vehicle().pose().x - a.vehicle().pose().x;
    EXPECT_EQ(a.vehicle().pose().x, shipped("room")->start.x) << "the original stayed";
    EXPECT_GT(moved, 300);
    // The firmware's first ranging after start-up always times out; the second measures.
    auto range = [](Car& c) {
        cartest::leave_handlers(c);
        (void)c.call_float("Get_distance");
        c.call("Delay_ms", {60});
        return c.call_float("Get_distance");
    };
    const float ra = range(a), rb = range(b);
    EXPECT_GT(rb, 100.0f);
    EXPECT_NEAR(ra - rb, moved, 0.02 * moved + 3) << "each measures from where it stands: " << ra << ", " << rb;
}

// ---- the path of a long run ----

namespace {
std::string picture_bytes(Car& car, const std::string& file) {
    const Vehicle& v = car.vehicle();
    draw_run(file, {&v.world(), &v.body(), &v.path(), &v.marks(), "path", v.pose()});
    std::ifstream in(file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(file);
    return bytes;
}
}  // namespace

// Following the oval with a small path limit, the path is thinned over and over; a state
// saved between thinnings and loaded into another car goes on to the very same path.
TEST(WorldPath, AThinnedPathIsBoundedAndASavedRunGoesOnToTheSamePath) {
    constexpr std::size_t kLimit = 200;
    Car car = in_world(Build::Direct, "oval");
    car.vehicle().limit_path(kLimit);
    select_mode(car, Build::Direct, 2);
    const PathPoint first = car.vehicle().path().front();
    std::size_t most = 0;
    auto run = [&most](Car& c, sim::Duration d) {
        for (sim::Duration t; t < d; t += 50_ms) {
            c.run_for(50_ms);
            most = std::max(most, c.vehicle().path().size());
        }
    };
    run(car, 2_s);
    const int level_at_save = car.vehicle().path_coarsened();
    const sim::car::StateFile saved = car.snapshot();
    run(car, 6_s);

    Car loaded = in_world(Build::Direct, "oval");
    loaded.restore(saved, "saved run");
    EXPECT_EQ(loaded.vehicle().path_limit(), kLimit) << "the limit travels with the state";
    run(loaded, 6_s);

    const Vehicle& v = car.vehicle();
    EXPECT_GE(level_at_save, 1) << "thinned before the save";
    EXPECT_GT(v.path_coarsened(), level_at_save) << "and again after it";
    EXPECT_LE(most, kLimit);
    EXPECT_GT(v.distance_travelled(), 1000.0);
    EXPECT_EQ(v.path().front().t, first.t) << "the first point stays";
    EXPECT_EQ(v.path().front().pose.x, first.pose.x);
    EXPECT_LE((v.path().back().pose.position() - v.pose().position()).length(), v.path_spacing())
        << "the newest point is where the car is, within a step";

    ASSERT_EQ(loaded.vehicle().path().size(), v.path().size());
    for (std::size_t i = 0; i < v.path().size(); ++i) {
        const PathPoint &a = v.path()[i], &b = loaded.vehicle().path()[i];
        ASSERT_TRUE(a.t == b.t && a.pose.x == b.pose.x && a.pose.y == b.pose.y && a.pose.heading == b.pose.heading)
            << "point " << i << " at " << a.t << " s";
    }
    const std::string dir = std::filesystem::temp_directory_path().string() + "/";
    const std::string tag = std::to_string(::getpid());
    const std::string one = picture_bytes(car, dir + "path-run-" + tag + ".png");
    const std::string two = picture_bytes(loaded, dir + "path-loaded-" + tag + ".png");
    EXPECT_GT(one.size(), 1000u);
    EXPECT_TRUE(one == two) << "the pictures differ";
}
