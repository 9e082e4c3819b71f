#pragma once
// The car in its world. Stepped on the board's scheduler every millisecond of car time,
// it turns each wheel from its motor's bridge state and effective duty (WheelMotor), moves
// the body by differential-drive kinematics, stops it at obstacles and the floor's edge,
// and drives the sensors' outputs from what the world puts in front of them: the infrared
// and the line and track sensors after every step, the ultrasonic module's distance at the
// moment it is triggered. A sensor can be held (a test or the user sets it by hand) and
// handed back to the world.
//
// Copying: as every device (board/device.hpp), and `bind` points the copy at the copied
// board's devices.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "board/device.hpp"
#include "board/motion.hpp"
#include "board/sensors.hpp"
#include "world/body.hpp"
#include "world/motor_model.hpp"
#include "world/world.hpp"

namespace sim::world {

// The sensors the world can drive, each group held or handed back as one.
enum class Sensor : std::uint8_t { Distance, Infrared, Line, Track };
constexpr int kSensorCount = 4;
const char* sensor_name(Sensor s);  // "distance", "ir", "line", "track"

struct PathPoint {
    double t = 0;  // car time, seconds
    Pose pose;
    template <class Io>
    void io_state(Io& io) {
        io(t, pose.x, pose.y, pose.heading);
    }
};

struct Mark {
    enum class Kind : std::uint8_t { Mode, Collision, LeftFloor, Note };
    Kind kind = Kind::Note;
    double t = 0;
    Pose pose;
    std::string what;
    template <class Io>
    void io_state(Io& io) {
        io(kind, t, pose.x, pose.y, pose.heading, what);
    }
};

class Vehicle : public board::Device, public board::Ultrasonic::RangeSource {
public:
    std::unique_ptr<Part> clone() const override { return std::make_unique<Vehicle>(*this); }

    // The ids (in the same circuit) of the board's devices the car's body carries; -1 for
    // one it does not. `lines` are PC2, PC3, PC10, PC11.
    struct Parts {
        int motors = -1, ultrasonic = -1, infrared = -1;
        std::array<int, 4> lines{-1, -1, -1, -1};
    };

    static constexpr double kStepSeconds = 0.001;

    // Starts at `start`, or at the world's start pose.
    Vehicle(std::shared_ptr<const World> world, const Body& body = {}, std::optional<Pose> start = {});
    // Takes over the sensors and starts stepping; `now_s` is the car time of `now` in seconds
    // (the path's times count from it).
    void attach(Cycles now, double now_s, const Parts& parts);

    const World& world() const { return *world_; }
    std::shared_ptr<const World> world_ptr() const { return world_; }
    const Body& body() const { return body_; }

    // ---- where it is and how it moves ----
    Pose pose() const { return pose_; }
    // Puts the car down at `p` at rest: contact and leaving the floor are forgotten.
    void place(const Pose& p, Cycles now);
    double wheel_speed(int motor) const { return wheels_[motor].speed(); }  // mm/s, by motor (0 = A)
    double speed() const;      // of the midpoint between the wheels, mm/s, positive forward
    double turn_rate() const;  // rad/s, positive counter-clockwise
    bool moving() const { return wheels_[0].speed() != 0 || wheels_[1].speed() != 0; }
    // The obstacle the body is pressed against (index into world().obstacles), or -1.
    int contact() const { return contact_; }
    std::uint64_t collisions() const { return collisions_; }
    bool off_floor() const { return off_floor_; }
    double distance_travelled() const { return travelled_; }  // mm, along the path

    // ---- what the sensors see (the world's answer, whether or not the sensor is held) ----
    std::optional<Hit> ultrasonic_view() const;
    std::optional<Hit> infrared_view() const;
    Shade floor_under(Vec2 local) const { return world_->shade_at(pose_.to_floor(local)); }

    // ---- holding sensors ----
    void hold(Sensor s);
    void release(Sensor s, Cycles now);
    bool held(Sensor s) const { return held_[int(s)]; }

    // ---- the run's record ----
    // The path: a point whenever the car has moved 2 mm or turned 2 degrees since the last,
    // from the first (where it was put down) to the newest. It holds at most path_limit()
    // points: when it grows past them it is thinned to the points it would have kept at
    // twice those steps (first and newest kept), and goes on at that spacing, as often as
    // it takes. A run of hours is then the whole run at a coarser spacing, never longer.
    const std::vector<PathPoint>& path() const { return path_; }
    static constexpr std::size_t kPathLimit = 50000;  // 1.6 MB of path; 100 m at 2 mm
    static constexpr std::size_t kMinPathLimit = 4;
    static constexpr int kMaxPathLevel = 40;  // 2 mm x 2^40: beyond any floor
    std::size_t path_limit() const { return path_limit_; }
    // Sets the limit (at least 4 points), thinning the path now if it is over it.
    void limit_path(std::size_t max_points);
    // How many times the steps have doubled (0: every 2 mm); a change means that the points
    // were thinned, so a reader keeping its place by index starts again.
    int path_coarsened() const { return path_level_; }
    double path_spacing() const;  // mm between points at the present steps
    // The marks of the run (mode changes, collisions, leaving the floor, notes), the newest
    // kMarksLimit at most: past it the oldest quarter goes, counted in marks_dropped().
    static constexpr std::size_t kMarksLimit = 10'000;
    const std::vector<Mark>& marks() const { return marks_; }
    std::uint64_t marks_dropped() const { return marks_dropped_; }
    void mark(Cycles when, Mark::Kind kind, const std::string& what);

    std::optional<double> range_mm(Cycles when) override;
    void on_event(Cycles now, std::uint32_t tag) override;

    // Where it is and how it moves, what it holds and what it has recorded: everything but
    // the world and the body, which the vehicle it is loaded into has already.
    template <class Io>
    void io_state(Io& io) {
        auto pose = [&io](Pose& p) { io(p.x, p.y, p.heading); };
        pose(pose_);
        for (WheelMotor& w : wheels_) w.io_state(io);
        io(held_, contact_);
        pose(contact_pose_);
        io(off_floor_, sensors_dirty_, collisions_, travelled_, path_, path_limit_, path_level_, marks_, marks_dropped_, step_s_, step_at_);
        if constexpr (Io::loading) {
            if (path_limit_ < kMinPathLimit) io.fail("a path limit of " + std::to_string(path_limit_) + " points");
            io.check_below(path_level_, kMaxPathLevel + 1, "the path's spacing");
        }
        pose(noted_pose_);
        io(noted_moving_, echo_noted_);
        bool echo = noted_echo_.has_value();
        io(echo);
        if constexpr (Io::loading) noted_echo_ = echo ? std::optional<Hit>(Hit{}) : std::nullopt;
        if (noted_echo_) io(noted_echo_->distance, noted_echo_->obstacle);
    }
    SIM_PART_STATE

private:
    void step(Cycles now);
    void update_sensors(Cycles now);
    void record(Cycles now, bool force);
    void thin_path();
    double seconds(Cycles c) const;
    template <class D>
    D* device(int id) const {
        return id < 0 ? nullptr : &circuit().part<D>(id);
    }
    std::string where() const;

    std::shared_ptr<const World> world_;
    Body body_;
    Parts parts_;
    Pose pose_;
    std::array<WheelMotor, 2> wheels_;
    std::array<bool, kSensorCount> held_{};
    int contact_ = -1;
    Pose contact_pose_;
    bool off_floor_ = false;
    bool sensors_dirty_ = true;
    std::uint64_t collisions_ = 0;
    double travelled_ = 0;
    std::vector<PathPoint> path_;
    std::uint64_t path_limit_ = kPathLimit;
    std::int32_t path_level_ = 0;
    std::vector<Mark> marks_;
    std::uint64_t marks_dropped_ = 0;
    // The car time of the last step, in seconds and cycles: times in between count cycles.
    double step_s_ = 0;
    Cycles step_at_ = 0;
    // What was last told to the listener, so that it hears of changes that matter.
    Pose noted_pose_;
    bool noted_moving_ = false;
    std::optional<Hit> noted_echo_;
    bool echo_noted_ = false;
};

}  // namespace sim::world
