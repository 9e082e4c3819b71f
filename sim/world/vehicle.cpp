#include "world/vehicle.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace sim::world {

using board::DigitalSensor;

const char* sensor_name(Sensor s) {
    switch (s) {
    case Sensor::Distance: return "distance";
    case Sensor::Infrared: return "ir";
    case Sensor::Line: return "line";
    case Sensor::Track: return "track";
    }
    return "?";
}

namespace {
// What the listener hears of: moving this far or turning this much since it last heard.
constexpr double kNoteDistance = 50, kNoteTurn = radians(15);
// The path keeps a point when the car has moved or turned this much.
constexpr double kPathDistance = 2, kPathTurn = radians(2);
constexpr double kEchoNoteChange = 50;
// A car pressed against an obstacle is clear of it again this far from where it hit.
constexpr double kClear = 5, kClearTurn = radians(3);
}  // namespace

Vehicle::Vehicle(std::shared_ptr<const World> world, const Body& body, std::optional<Pose> start)
    : Device("car"), world_(std::move(world)), body_(body), pose_(start.value_or(world_->start)),
      wheels_{WheelMotor(body.motor), WheelMotor(body.motor)} {
    noted_pose_ = pose_;
}

void Vehicle::attach(Cycles now, double now_s, const Parts& parts) {
    parts_ = parts;
    step_s_ = now_s;
    step_at_ = now;
    if (auto* u = device<board::Ultrasonic>(parts_.ultrasonic)) u->set_range_source(held(Sensor::Distance) ? -1 : id());
    path_.push_back({seconds(now), pose_});
    update_sensors(now);
    post(now + cycles(kStepSeconds * 1e9), 0);
}

double Vehicle::seconds(Cycles c) const {
    return step_s_ + (double(c) - double(step_at_)) / double(sysclk_hz());
}

double Vehicle::speed() const {
    return (wheels_[Body::kRightMotor].speed() + wheels_[Body::kLeftMotor].speed()) / 2;
}
double Vehicle::turn_rate() const {
    return (wheels_[Body::kRightMotor].speed() - wheels_[Body::kLeftMotor].speed()) / body_.wheel_track;
}

void Vehicle::place(const Pose& p, Cycles now) {
    pose_ = p;
    for (auto& wh : wheels_) wh.stop();
    contact_ = -1;
    off_floor_ = false;
    sensors_dirty_ = true;
    noted_pose_ = p;
    record(now, true);
    update_sensors(now);
}

std::string Vehicle::where() const {
    char b[80];
    std::snprintf(b, sizeof b, "%.0f,%.0f heading %.0f", pose_.x, pose_.y, degrees(pose_.heading));
    return b;
}

void Vehicle::mark(Cycles when, Mark::Kind kind, const std::string& what) {
    if (marks_.size() >= kMarksLimit) {
        // A car that keeps bumping into something for days: a quarter at a time, so that
        // each mark costs little on average.
        constexpr std::size_t kDropped = kMarksLimit / 4;
        marks_.erase(marks_.begin(), marks_.begin() + kDropped);
        marks_dropped_ += kDropped;
    }
    marks_.push_back({kind, seconds(when), pose_, what});
}

void Vehicle::on_event(Cycles now, std::uint32_t) {
    step_s_ += kStepSeconds;  // a step is posted a millisecond of car time after the last
    step_at_ = now;
    step(now);
    post(now + cycles(kStepSeconds * 1e9), 0);
}

void Vehicle::step(Cycles now) {
    if (off_floor_) return;
    if (auto* motors = device<board::MotorDriver>(parts_.motors)) {
        for (int m = 0; m < 2; ++m) wheels_[m].step(kStepSeconds, motors->state(m), motors->duty_at(m, now));
    }
    if (moving()) {
        const double v = speed(), w = turn_rate(), dt = kStepSeconds;
        Pose next = pose_;
        if (std::fabs(w) < 1e-9) {
            next.x += v * dt * std::cos(pose_.heading);
            next.y += v * dt * std::sin(pose_.heading);
        } else {
            // On the arc about the instantaneous centre of rotation.
            const double r = v / w, h2 = pose_.heading + w * dt;
            next.x += r * (std::sin(h2) - std::sin(pose_.heading));
            next.y -= r * (std::cos(h2) - std::cos(pose_.heading));
            next.heading = wrap_angle(h2);
        }
        if (!world_->on_floor(next.position())) {
            pose_ = next;
            off_floor_ = true;
            for (auto& wh : wheels_) wh.stop();
            mark(now, Mark::Kind::LeftFloor, "left the floor");
            note(now, "left the floor at " + where());
            record(now, true);
            return;
        }
        const int hit = world_->collides(body_.outline(next));
        if (hit >= 0) {
            for (auto& wh : wheels_) wh.stop();
            if (contact_ != hit) {
                contact_ = hit;
                contact_pose_ = pose_;
                ++collisions_;
                const std::string name = world_->obstacles[std::size_t(hit)].name;
                mark(now, Mark::Kind::Collision, "collision with " + name);
                note(now, "collision with " + name + " at " + where());
            }
        } else {
            // A contact ends once the car has got clear of where it hit.
            if (contact_ >= 0 && ((next.position() - contact_pose_.position()).length() >= kClear ||
                                  std::fabs(wrap_angle(next.heading - contact_pose_.heading)) >= kClearTurn))
                contact_ = -1;
            travelled_ += (next.position() - pose_.position()).length();
            pose_ = next;
            sensors_dirty_ = true;
            noted_moving_ = true;
        }
        record(now, false);
    } else if (noted_moving_) {
        noted_moving_ = false;
        noted_pose_ = pose_;
        note(now, "at rest at " + where());
        record(now, true);
    }
    update_sensors(now);
}

namespace {
// Whether the path keeps `p` after `last`, its steps doubled `level` times.
bool far_enough(const Pose& last, const Pose& p, int level) {
    const double scale = std::ldexp(1.0, level);
    return (p.position() - last.position()).length() >= kPathDistance * scale ||
           std::fabs(wrap_angle(p.heading - last.heading)) >= kPathTurn * scale;
}
}  // namespace

double Vehicle::path_spacing() const { return std::ldexp(kPathDistance, path_level_); }

void Vehicle::limit_path(std::size_t max_points) {
    path_limit_ = std::max(max_points, kMinPathLimit);
    if (path_.size() > path_limit_) thin_path();
}

// Keeps the points the path would have kept at twice the steps, from the first, and the
// newest, until it is down to half the limit: the next thinning is as far off again.
void Vehicle::thin_path() {
    while (path_.size() > path_limit_ / 2 && path_level_ < kMaxPathLevel) {
        ++path_level_;
        std::size_t kept = 1;
        for (std::size_t i = 1; i + 1 < path_.size(); ++i)
            if (far_enough(path_[kept - 1].pose, path_[i].pose, path_level_)) path_[kept++] = path_[i];
        path_[kept++] = path_.back();
        path_.resize(kept);
    }
}

void Vehicle::record(Cycles now, bool force) {
    if (force || far_enough(path_.back().pose, pose_, path_level_)) {
        path_.push_back({seconds(now), pose_});
        if (path_.size() > path_limit_) thin_path();
    }
    if (force) return;
    const double n_moved = (pose_.position() - noted_pose_.position()).length();
    const double n_turned = std::fabs(wrap_angle(pose_.heading - noted_pose_.heading));
    if (n_moved >= kNoteDistance || n_turned >= kNoteTurn) {
        noted_pose_ = pose_;
        note(now, "pose " + where());
    }
}

void Vehicle::update_sensors(Cycles now) {
    if (!sensors_dirty_) return;
    sensors_dirty_ = false;
    auto drive = [&](int id, bool high) {
        const DigitalSensor::Output o = high ? DigitalSensor::Output::High : DigitalSensor::Output::Low;
        DigitalSensor* s = device<DigitalSensor>(id);
        if (s && s->output() != o) s->set(o, now);
    };
    // The infrared module pulls its output low when something is in its beam.
    if (!held(Sensor::Infrared)) drive(parts_.infrared, !infrared_view());
    // Line and track sensors drive their outputs high over a dark floor.
    if (!held(Sensor::Line)) {
        drive(parts_.lines[0], floor_under(body_.line_left) == Shade::Dark);
        drive(parts_.lines[1], floor_under(body_.line_right) == Shade::Dark);
    }
    if (!held(Sensor::Track)) {
        drive(parts_.lines[2], floor_under(body_.track_right) == Shade::Dark);
        drive(parts_.lines[3], floor_under(body_.track_left) == Shade::Dark);
    }
}

namespace {
std::optional<Hit> beam_view(const World& w, const Pose& p, const Beam& b, int rays) {
    const Vec2 at = p.to_floor(b.at);
    auto h = w.cone(at, p.heading + b.angle, b.half_angle, rays, b.max_range);
    if (h && h->distance < b.min_range) h->distance = b.min_range;
    return h;
}
}  // namespace

std::optional<Hit> Vehicle::ultrasonic_view() const { return beam_view(*world_, pose_, body_.ultrasonic, 7); }
std::optional<Hit> Vehicle::infrared_view() const { return beam_view(*world_, pose_, body_.infrared, 3); }

std::optional<double> Vehicle::range_mm(Cycles when) {
    const auto h = ultrasonic_view();
    const bool changed = !echo_noted_ || h.has_value() != noted_echo_.has_value() ||
                         (h && (h->obstacle != noted_echo_->obstacle ||
                                std::fabs(h->distance - noted_echo_->distance) >= kEchoNoteChange));
    if (changed) {
        echo_noted_ = true;
        noted_echo_ = h;
        char b[96];
        if (h)
            std::snprintf(b, sizeof b, "ultrasonic sees %s at %.0f mm",
                          world_->obstacles[std::size_t(h->obstacle)].name.c_str(), h->distance);
        else
            std::snprintf(b, sizeof b, "ultrasonic sees nothing in range");
        note(when, b);
    }
    if (!h) return std::nullopt;
    return h->distance;
}

void Vehicle::hold(Sensor s) {
    held_[int(s)] = true;
    if (s == Sensor::Distance)
        if (auto* u = device<board::Ultrasonic>(parts_.ultrasonic)) u->set_range_source(-1);
}

void Vehicle::release(Sensor s, Cycles now) {
    held_[int(s)] = false;
    if (s == Sensor::Distance)
        if (auto* u = device<board::Ultrasonic>(parts_.ultrasonic)) u->set_range_source(id());
    sensors_dirty_ = true;
    update_sensors(now);
}

}  // namespace sim::world
