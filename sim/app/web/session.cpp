// The simulator's headers first (system headers define macros that clash with register names).
#include "session.hpp"

#include "assets.hpp"
#include "control.hpp"
#include "json.hpp"
#include "world_view.hpp"

#include <httplib.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace carsim::web {

namespace {

constexpr auto kPublishInterval = std::chrono::milliseconds(40);  // 25 snapshots a second
// A request that finds this many already waiting is answered 503 at once instead of being queued.
constexpr std::size_t kQueueLimit = 32;                           // control messages waiting
constexpr std::size_t kTrafficKept = 40;                          // frames in each snapshot
constexpr std::size_t kMarksKept = 40;                            // marks of the run in each snapshot

const char* motor_word(sim::board::MotorState s) {
    switch (s) {
    case sim::board::MotorState::Forward: return "forward";
    case sim::board::MotorState::Backward: return "backward";
    case sim::board::MotorState::Braking: return "braking";
    case sim::board::MotorState::Stopped: return "stopped";
    }
    return "?";
}
const char* out_word(sim::board::DigitalSensor::Output o) {
    using O = sim::board::DigitalSensor::Output;
    return o == O::High ? "1" : o == O::Low ? "0" : "nc";
}
// Type 1, command 2 and value 60 give "FF 01 02 3C FF": 14 characters and the terminator, within
// the buffer.
std::string hex3(std::uint8_t t, std::uint8_t c, std::uint8_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "FF %02X %02X %02X FF", t, c, v);
    return b;
}

struct TrafficEntry {
    std::uint64_t seq;
    double t;
    bool to_car;
    std::string source, bytes, text;
};

// A control on its way: waiting in the queue, then either taken by the simulation thread
// (which then always answers) or given up by the request that timed out (and never
// carried out), whichever comes first.
struct Pending {
    enum Stage { Waiting, Taken, GivenUp };
    Control control;
    std::promise<Reply> reply;
    // Atomic because the request's thread and the simulation thread both try to move it away from
    // Waiting; whichever exchange succeeds decides what becomes of the control.
    std::atomic<int> stage{Waiting};
};

}  // namespace

// State shared by the server's threads and the simulation thread. Each of the three mutexes guards
// its own part: the path trail, the latest snapshot, and the queue of controls. The fields under
// "Simulation-thread state" have no lock, so request handlers must not touch them.
struct Session::Impl {
    sim::harness::Car& car;
    std::optional<carctl::Build> build;
    httplib::Server server;
    std::thread thread;
    std::string host;
    int port = 0;
    std::chrono::milliseconds reply_wait{3000};
    std::string state_dir;

    // The world, when the car is in one: drawn once by the page, and the path as it grows.
    std::string world;  // JSON, "" without a world
    std::mutex path_mutex;
    PathTrail trail;
    // Index of the first point not yet put in a snapshot; it only has meaning together with
    // trail_epoch, since a thinned trail is numbered afresh.
    std::size_t trail_sent = 0;  // points of the trail in snapshots so far
    std::uint32_t trail_epoch = 0;

    // The latest-value slot.
    std::mutex slot_mutex;
    std::condition_variable slot_cv;
    // The text is const and shared, so a stream can copy the pointer under the lock and go on
    // writing the old text while publish() puts a new one in place.
    std::shared_ptr<const std::string> latest;
    std::uint64_t latest_seq = 0;
    bool stopping = false;

    // Control messages in.
    std::mutex queue_mutex;
    std::deque<std::shared_ptr<Pending>> queue;

    // Simulation-thread state.
    Clock::time_point last_publish{};
    std::deque<TrafficEntry> traffic;
    std::uint64_t traffic_seq = 0;
    // Kept between calls, so a frame whose bytes arrive in several pieces is still recognised.
    carctl::FrameReader to_car_reader;
    Clock::time_point rate_wall{};
    double rate_car = 0, rate = 0;
    bool booting = false;

    explicit Impl(sim::harness::Car& c) : car(c) {
        // The build is told from the image's symbols: either of the two DHT names means Buffered,
        // neither means Direct. For other boards it stays empty, and parse_control() is then given
        // no build to check modes against.
        if (c.options().kind == sim::harness::BoardKind::Car)
            build = c.has_symbol("DHT11_Rst") || c.has_symbol("Get_TempRH") ? carctl::Build::Buffered
                                                                            : carctl::Build::Direct;
        // Made once, before the server starts, and not changed afterwards, which is why /world
        // reads it without a lock.
        if (c.has_world()) world = world_json(c.vehicle().world(), c.vehicle().body());
    }

    bool same_origin(const httplib::Request& req) const {
        // A page from another site may send requests here through the user's browser: only
        // our own origin is listened to (and, on the loopback, only our own host names, so a
        // name rebound to 127.0.0.1 does not reach us).
        const std::string h = req.get_header_value("Host");
        // On the loopback with port 8080, Host has to be localhost:8080 or the numeric address
        // with the same port. When an Origin is sent, it has to be the http scheme followed by
        // exactly that Host.
        const std::string p = ":" + std::to_string(port);
        if (host == "127.0.0.1" && h != "127.0.0.1" + p && h != "localhost" + p) return false;
        if (req.has_header("Origin") && req.get_header_value("Origin") != "http://" + h) return false;
        return true;
    }

    void routes() {
        // Runs ahead of every route below, so no handler needs its own origin check. Unhandled
        // lets the request go on to its route; Handled ends it with the 403.
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (same_origin(req)) return httplib::Server::HandlerResponse::Unhandled;
            res.status = 403;
            res.set_content("not from this page\n", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });
        for (std::size_t i = 0; i < kAssetCount; ++i) {
            const Asset& a = kAssets[i];
            // Holds a reference to an element of kAssets, not to a loop copy; the table has static
            // storage, so the reference outlives this function.
            auto serve = [&a](const httplib::Request&, httplib::Response& res) {
                res.set_header("Cache-Control", "no-cache");
                res.set_content(reinterpret_cast<const char*>(a.data), a.size, a.mime);
            };
            server.Get("/" + std::string(a.name), serve);
            if (std::string(a.name) == "index.html") server.Get("/", serve);
        }
        server.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            // Number of the last snapshot this connection was given. It is shared because the
            // provider is called again and again, and may be copied, while the count has to carry
            // over. Starting at 0, a new connection gets the current snapshot at once, as
            // publish() numbers from 1.
            auto seen = std::make_shared<std::uint64_t>(0);
            res.set_chunked_content_provider("text/event-stream", [this, seen](std::size_t, httplib::DataSink& sink) {
                std::shared_ptr<const std::string> s;
                {
                    std::unique_lock lk(slot_mutex);
                    // Wakes for a new snapshot or for the end, and at the latest after half a
                    // second. Only the newest text is kept: if the number went from 5 to 8 while
                    // this client was being written to, it gets 8, and 6 and 7 are skipped.
                    slot_cv.wait_for(lk, std::chrono::milliseconds(500),
                                     [&] { return stopping || latest_seq != *seen; });
                    if (stopping) return false;
                    if (latest_seq != *seen) {
                        s = latest;
                        *seen = latest_seq;
                    }
                }
                // Written after the lock is released, so a slow client does not hold up publish().
                // A line that starts with a colon is a comment in an event stream: browsers ignore
                // it, but writing it shows whether the connection still stands.
                const std::string msg = s ? "data: " + *s + "\n\n" : std::string(": idle\n\n");
                return sink.write(msg.data(), msg.size());
            });
        });
        // The handler parses the message, queues it and blocks until service() answers or
        // reply_wait runs out. Text that cannot be parsed is answered 400 and never reaches the
        // queue.
        server.Post("/control", [this](const httplib::Request& req, httplib::Response& res) {
            auto answer = [&res](int status, const Reply& r) {
                res.status = status;
                res.set_content(dump({{"ok", r.ok}, {"message", r.message}}), "application/json");
            };
            Parsed p = parse_control(req.body, build);
            if (!p.control) return answer(400, {false, p.error});
            auto pending = std::make_shared<Pending>();
            pending->control = *p.control;
            auto fut = pending->reply.get_future();
            {
                // The size test and the push share one lock, so requests arriving together cannot
                // take the queue past its limit. The lock ends before the wait below; service()
                // needs it to collect the work.
                std::lock_guard lk(queue_mutex);
                if (queue.size() >= kQueueLimit)
                    return answer(503, {false, "too many controls waiting; try again"});
                queue.push_back(pending);
            }
            if (fut.wait_for(reply_wait) != std::future_status::ready) {
                int waiting = Pending::Waiting;
                // Succeeds only while the control is still Waiting. If service() has already
                // marked it Taken, the exchange fails and the handler goes on to wait for the real
                // answer.
                if (pending->stage.compare_exchange_strong(waiting, Pending::GivenUp)) {
                    // Not taken yet: it never will be, so the answer is the truth.
                    std::lock_guard lk(queue_mutex);
                    // May find nothing to remove, when service() has already swapped the queue
                    // out; service() then sees GivenUp and passes the entry over.
                    std::erase(queue, pending);
                    return answer(504, {false, "not applied: the simulation did not take it in time"});
                }
                // Taken in the meantime: it is being carried out, and its answer is near.
            }
            // This wait has no time limit: once a control is Taken, service() has to set its
            // reply.
            const Reply r = fut.get();
            answer(r.ok ? 200 : 400, r);
        });
        server.Get("/world", [this](const httplib::Request&, httplib::Response& res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(world.empty() ? "null" : world, "application/json");
        });
        server.Get("/path", [this](const httplib::Request&, httplib::Response& res) {
            // Copied under the lock, written out after it: the simulation thread, which adds
            // to the trail under the same lock, waits no longer than the copy.
            std::vector<sim::world::Vec2> pts;
            std::uint32_t epoch;
            {
                std::lock_guard lk(path_mutex);
                pts = trail.points();
                epoch = trail.epoch();
            }
            res.set_header("Cache-Control", "no-store");
            res.set_content(dump({{"epoch", epoch}, {"points", points_json(pts)}}), "application/json");
        });
        server.Get("/controls", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kControlHelp, "text/plain");
        });
    }

    // Numbers run on from 1 and are not reused when old entries are dropped, so the same frame
    // keeps its number from one snapshot to the next. After 45 frames the list holds 6 to 45.
    void add_traffic(sim::Time t, bool to_car, std::string source, std::string bytes, std::string text) {
        traffic.push_back({++traffic_seq, t.seconds(), to_car, std::move(source), std::move(bytes),
                           std::move(text)});
        while (traffic.size() > kTrafficKept) traffic.pop_front();
    }

    // The car in its world: pose, contact, the path's new points and the run's marks.
    void world_snapshot(Json& o) {
        const sim::world::Vehicle& v = car.vehicle();
        const sim::world::Pose p = v.pose();
        // The index is cast to unsigned, so it must not be negative; both uses below test for that
        // first.
        auto obstacle = [&v](int i) { return v.world().obstacles[std::size_t(i)].name; };
        o["pose"] = {{"x", number(p.x, "%.1f")},
                     {"y", number(p.y, "%.1f")},
                     {"heading", number(sim::world::degrees(p.heading), "%.2f")}};
        o["speed"] = number(v.speed(), "%.1f");
        o["contact"] = v.contact() >= 0 ? Json(obstacle(v.contact())) : Json(nullptr);
        o["collisions"] = v.collisions();
        o["off_floor"] = v.off_floor();
        if (auto h = v.ultrasonic_view(); h && h->obstacle >= 0)
            o["sees"] = {{"name", obstacle(h->obstacle)}, {"distance", number(h->distance, "%.1f")}};
        else
            o["sees"] = nullptr;
        {
            // Covers taking in the new points, choosing where to start and writing them out, so
            // /path cannot read the trail halfway through an update.
            std::lock_guard lk(path_mutex);
            trail.take(v.path(), v.path_coarsened());
            // Normally just the new points are sent: with 120 sent before and 125 in the trail
            // now, `from` is 120. After a change of epoch the old index no longer fits, so `from`
            // is set to the trail's end and the page is left to fetch the rest.
            std::size_t first = trail_sent;
            if (trail.epoch() != trail_epoch) {  // thinned: pages fetch it whole (/path)
                trail_epoch = trail.epoch();
                first = trail.points().size();
            }
            o["path"] = {{"epoch", trail.epoch()}, {"from", first}, {"points", points_json(trail.points(), first)}};
            trail_sent = trail.points().size();
        }
        Json marks = Json::array();
        const auto& all = v.marks();
        using K = sim::world::Mark::Kind;
        // Starts at the last kMarksKept marks: with 45 marks, at index 5. The comparison comes
        // before the subtraction because the sizes are unsigned and a shorter list would wrap
        // round to a huge index.
        for (std::size_t i = all.size() > kMarksKept ? all.size() - kMarksKept : 0; i < all.size(); ++i) {
            const sim::world::Mark& mk = all[i];
            marks.push_back({{"kind", mk.kind == K::Mode        ? "mode"
                                      : mk.kind == K::Collision ? "collision"
                                      : mk.kind == K::LeftFloor ? "left-floor"
                                                                : "note"},
                             {"t", number(mk.t, "%.3f")},
                             {"x", number(mk.pose.x, "%.1f")},
                             {"y", number(mk.pose.y, "%.1f")},
                             {"what", mk.what}});
        }
        o["marks"] = std::move(marks);
    }

    // Reads the car directly and without a lock, so the car must not be stepped meanwhile. Motors,
    // servos and sensors are added only for a car board, and the pose, path and marks only when
    // there is a world.
    std::string snapshot(bool booting, bool paused) {
        sim::harness::Car& c = car;
        Json o;
        o["t"] = number(c.time().seconds(), "%.6f");
        o["booting"] = booting;
        o["paused"] = paused;
        o["rate"] = number(rate);
        o["image"] = c.image();
        o["build"] = build ? carctl::build_name(*build) : "";
        if (c.options().kind == sim::harness::BoardKind::Car) {
            auto& m = c.motors();
            const bool in_world = c.has_world();
            Json motors = Json::array();
            for (int i = 0; i < 2; ++i) {
                Json mo;
                mo["state"] = motor_word(m.state(i));
                mo["duty"] = number(m.duty(i), "%.4f");
                mo["drive"] = number(m.drive(i), "%.4f");
                if (in_world) {
                    // What the wheel's motor model makes of the bridge now: the duty it
                    // takes (edges that have stood for the bridge's response time count),
                    // the share of full speed it drives towards after the dead band, and
                    // the wheel's speed.
                    const sim::world::Vehicle& v = c.vehicle();
                    const double duty = m.duty_at(i, c.cycles());
                    const sim::world::WheelMotor model(v.body().motor);
                    mo["model_duty"] = number(duty, "%.4f");
                    mo["wheel_drive"] = number(model.target(m.state(i), duty) / v.body().motor.full_speed, "%.4f");
                    mo["wheel_speed"] = number(v.wheel_speed(i), "%.1f");
                    mo["wheel"] = i == sim::world::Body::kRightMotor ? "right" : "left";
                }
                motors.push_back(std::move(mo));
            }
            o["motors"] = std::move(motors);
            static constexpr int kNumbers[6] = {1, 2, 3, 4, 7, 8};
            static constexpr const char* kPins[6] = {"PA7", "PB0", "PB1", "PA6", "PA2", "PA3"};
            Json servos = Json::array();
            for (int i = 0; i < 6; ++i) {
                auto& s = c.servo(i);
                const auto a = s.angle();
                servos.push_back({{"number", kNumbers[i]},
                                  {"pin", kPins[i]},
                                  {"angle", a ? number(*a, "%.1f") : Json(nullptr)},
                                  {"width_us", number(s.width_us(), "%.1f")}});
            }
            o["servos"] = std::move(servos);
            o["light"] = c.light().on();
            // In a world the module measures what the world puts ahead of it, unless set by hand.
            std::optional<double> distance = c.ultrasonic().distance_mm();
            if (in_world && !c.vehicle().held(sim::world::Sensor::Distance)) {
                const auto seen = c.vehicle().ultrasonic_view();
                const double nearest = c.vehicle().body().ultrasonic.min_range;
                // What is seen closer than the module's minimum range is shown at that minimum:
                // with a minimum of 20, an obstacle at 12 reads 20. With nothing in view the
                // distance is empty and goes out as null.
                distance = seen ? std::optional<double>(std::max(seen->distance, nearest)) : std::nullopt;
            }
            o["distance_mm"] = distance ? number(*distance, "%.1f") : Json(nullptr);
            using UF = sim::board::Ultrasonic::Fault;
            const UF uf = c.ultrasonic().fault();
            o["ultrasonic"] = uf == UF::None ? "ok" : uf == UF::NoEcho ? "no-echo" : "stuck-high";
            o["ir"] = out_word(c.infrared().output());
            o["line"] = Json::array({out_word(c.line(0).output()), out_word(c.line(1).output())});
            o["track"] = Json::array({out_word(c.line(2).output()), out_word(c.line(3).output())});
            if (c.has_dht()) {
                // In a DHT11 frame, bytes 0 and 2 are the whole parts of humidity and temperature;
                // bytes 1 and 3 hold the decimals, which are not sent.
                const auto f = c.dht().frame();
                using DF = sim::board::Dht11::Fault;
                const DF df = c.dht().fault();
                o["dht"] = {{"humidity", f[0]},
                            {"temperature", f[2]},
                            {"fault", df == DF::None ? "ok" : df == DF::Silent ? "silent" : "stops"}};
            } else {
                o["dht"] = nullptr;
            }
        }
        if (c.has_world()) world_snapshot(o);
        // Read from the firmware's own variable by its symbol name; an image without that symbol
        // gives null.
        o["mode"] = c.has_symbol("Cruising_Flag") ? Json(c.read_i32("Cruising_Flag")) : Json(nullptr);
        Json frames = Json::array();
        for (const TrafficEntry& e : traffic)
            frames.push_back({{"seq", e.seq},
                              {"t", number(e.t, "%.6f")},
                              {"to_car", e.to_car},
                              {"source", e.source},
                              {"bytes", e.bytes},
                              {"text", e.text}});
        o["traffic"] = std::move(frames);
        return dump(o);
    }
};

Session::Session(sim::harness::Car& car) : p_(std::make_unique<Impl>(car)), car_(car) {}

// Streams are woken first, then the server is stopped and its thread joined, and only then is the
// queue emptied. Impl must outlive that thread, as the handlers use its members.
Session::~Session() {
    {
        // Set under the mutex the streams wait with, so none can test the flag, miss the
        // notification and go back to sleep.
        std::lock_guard lk(p_->slot_mutex);
        p_->stopping = true;
    }
    p_->slot_cv.notify_all();
    p_->server.stop();
    if (p_->thread.joinable()) p_->thread.join();
    // Whoever still waits for an answer gets one.
    std::lock_guard lk(p_->queue_mutex);
    // service() takes entries out of the queue before it answers them, so what is still here has
    // had no reply and its promise is set only once.
    for (auto& q : p_->queue) q->reply.set_value({false, "carsim is stopping"});
    p_->queue.clear();
}

// Returns an empty string on success, otherwise the reason for not listening. Options and routes
// are put in place before the thread starts, since its handlers read them without a lock.
std::string Session::start(const Options& options) {
    p_->host = options.host;
    p_->reply_wait = options.reply_wait;
    p_->state_dir = options.state_dir;
    p_->server.set_write_timeout(2, 0);
    p_->server.set_read_timeout(5, 0);
    p_->server.set_payload_max_length(4096);
    p_->routes();
    int port = options.port;
    // Port 0 asks the system for any free port and returns the one chosen; a fixed port that
    // cannot be bound is turned into -1, so one test below covers both cases.
    if (port == 0) port = p_->server.bind_to_any_port(options.host);
    else if (!p_->server.bind_to_port(options.host, port)) port = -1;
    if (port <= 0)
        return "cannot listen on " + options.host + (options.port ? ":" + std::to_string(options.port) : "") +
               " (in use, or not an address of this machine)";
    // Has to be known before listening starts: same_origin() compares it with the Host of each
    // request, and url() reports it.
    p_->port = port;
    p_->thread = std::thread([this] { p_->server.listen_after_bind(); });
    // Forced, so a page that connects before the first regular publish already finds a snapshot.
    publish(false, true);
    return "";
}

std::string Session::url() const { return "http://" + p_->host + ":" + std::to_string(p_->port) + "/"; }

// Carries out the controls waiting in the queue, in the order they came. It has to be called
// regularly, while paused too: otherwise requests run into their timeout and a Resume is never
// seen.
void Session::service(const Hooks& hooks) {
    std::deque<std::shared_ptr<Pending>> work;
    {
        std::lock_guard lk(p_->queue_mutex);
        // The whole queue is taken in one step, so handlers can go on adding while the hooks run
        // without the lock. Controls that arrive meanwhile wait for the next call.
        work.swap(p_->queue);
    }
    for (auto& w : work) {
        int waiting = Pending::Waiting;
        if (!w->stage.compare_exchange_strong(waiting, Pending::Taken)) continue;  // its request gave up
        const Control& c = w->control;
        Reply r;
        switch (c.kind) {
        case Control::Frame: {
            const auto b = c.frame.bytes();
            const std::vector<std::uint8_t> bytes(b.begin(), b.end());
            // Noted before it is sent, so the page lists the command ahead of any report the car
            // makes in answer.
            note_to_car(car_.time(), bytes, "page");
            hooks.send_to_car(bytes);
            r.message = "sent " + carctl::hex(b.data(), b.size());
            break;
        }
        case Control::Command: r = hooks.command(c.command); break;
        case Control::Pause:
            // A second Pause keeps the first start time. Paused at 10 s, again at 12 s and resumed
            // at 15 s, 5 s are added; a Resume while running adds nothing.
            if (!paused_) paused_since_ = Clock::now();
            paused_ = true;
            r.message = "paused";
            break;
        case Control::Resume:
            if (paused_) paused_total_ += Clock::now() - paused_since_;
            paused_ = false;
            r.message = "running";
            break;
        case Control::SaveState:
            r = save_state();
            // `say` may be left empty and is tested for; send_to_car and command are called
            // without a test and must be set.
            if (r.ok && hooks.say) hooks.say(r.message);
            break;
        }
        // Releases the request waiting in fut.get() or wait_for(). Each case above reaches this
        // line, a failed save included, so a Taken control gets its answer.
        w->reply.set_value(r);
    }
    // Forced past the publish interval, so the effect of a control shows at once. The booting flag
    // is the one from the last publish, as this call is not told a new one.
    if (!work.empty()) publish(p_->booting, true);
}

// The file's name is the server's choice, never the browser's: the image and the car time,
// in the folder given on carsim's command line, not over an existing file.
Reply Session::save_state() {
    namespace fs = std::filesystem;
    const fs::path dir = p_->state_dir.empty() ? fs::path(".") : fs::path(p_->state_dir);
    char stem[96];
    // An image car.elf at 12.5 s gives "car-12.500s"; the loop below adds ".state", or "-2.state"
    // if that name is taken. A long image name is cut to fit the buffer.
    std::snprintf(stem, sizeof stem, "%s-%.3fs", fs::path(car_.image()).stem().string().c_str(), car_.time().seconds());
    fs::path file;
    std::error_code ec;
    for (int n = 1;; ++n) {
        file = dir / (std::string(stem) + (n > 1 ? "-" + std::to_string(n) : "") + ".state");
        // With the error code this form does not throw; a failed test counts as a free name and
        // leaves the outcome to the save below.
        if (!fs::exists(file, ec)) break;
        if (n > 999) return {false, "cannot find a free name in " + dir.string()};
    }
    try {
        car_.save(file.string(), "carsim page");
    } catch (const std::exception& e) {
        return {false, std::string("state not saved: ") + e.what()};
    }
    char b[64];
    std::snprintf(b, sizeof b, "state saved at %.6f s to ", car_.time().seconds());
    return {true, b + file.string()};
}

// Returns the wall time spent paused since the last call and starts counting afresh. During a
// pause that runs from 10 s to 15 s, a call at 13 s returns 3 s and one after the resume returns
// the other 2 s, so no part is counted twice.
Session::Clock::duration Session::take_paused_time() {
    Clock::duration d = paused_total_;
    paused_total_ = {};
    if (paused_) {
        const auto now = Clock::now();
        d += now - paused_since_;
        paused_since_ = now;
    }
    return d;
}

// Bytes are listed only once they complete a frame, with the time and source of the call that
// brought the last byte. Without a known build the text is left empty, since the description
// depends on it.
void Session::note_to_car(sim::Time t, const std::vector<std::uint8_t>& bytes, const char* source) {
    for (std::uint8_t b : bytes)
        if (auto f = p_->to_car_reader.push(b))
            p_->add_traffic(t, true, source, hex3(f->type, f->command, f->value),
                            p_->build ? carctl::describe_command(*f, *p_->build) : "");
}

void Session::note_from_car(sim::Time t, std::uint8_t type, std::uint8_t command, std::uint8_t value) {
    const carctl::Frame f{type, command, value};
    p_->add_traffic(t, false, "car", hex3(type, command, value), carctl::describe_report(carctl::decode_report(f)));
}

// Without `force`, calls closer together than the publish interval return before anything is
// built, so this can be called on every turn of the simulation loop.
void Session::publish(bool booting, bool force) {
    const auto now = Clock::now();
    if (!force && now - p_->last_publish < kPublishInterval) return;
    p_->last_publish = now;
    p_->booting = booting;
    // Car seconds per wall second over the last half second or more.
    const double dt = std::chrono::duration<double>(now - p_->rate_wall).count();
    if (dt >= 0.5) {
        // If the car went from 10.0 s to 10.3 s during 0.6 s of wall time, the rate is 0.5. A
        // default time point means there is no earlier measurement, so the first pass only sets
        // the starting values and the rate stays 0.
        if (p_->rate_wall != Clock::time_point{}) p_->rate = (car_.time().seconds() - p_->rate_car) / dt;
        p_->rate_wall = now;
        p_->rate_car = car_.time().seconds();
    }
    // Built before the slot is locked: making the JSON takes far longer than the swap, and the
    // streams would have to wait for it.
    auto s = std::make_shared<const std::string>(p_->snapshot(booting, paused_));
    {
        std::lock_guard lk(p_->slot_mutex);
        p_->latest.swap(s);
        ++p_->latest_seq;
    }
    p_->slot_cv.notify_all();
    // `s` (the old snapshot) is released here, outside the lock.
}

}  // namespace carsim::web
