// The page's server against a real car, without a browser: a control is carried out once
// or not at all, and the answer says which; the page's state files are named by carsim in
// its folder; the world is served for drawing.
// The simulator's headers first (system headers define macros that clash with register names).
#include "app/web/session.hpp"
#include "app/web/world_view.hpp"
#include "world/world_file.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

using carsim::web::Reply;
using carsim::web::Session;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

sim::harness::Car& unbooted() {
    static sim::harness::Car car(sim::harness::image_path("Pemrod"));
    return car;
}

// A session on a free port, and what its hooks were asked to do.
struct Served {
    sim::harness::Car car;
    Session session;
    std::atomic<int> sent{0}, commands{0};
    std::chrono::milliseconds command_takes{0};
    Session::Hooks hooks;

    explicit Served(Session::Options o = {}, sim::harness::Car from = unbooted())
        : car(std::move(from)), session(car) {
        o.reply_wait = o.reply_wait.count() ? o.reply_wait : 200ms;
        const std::string e = session.start(o);
        if (!e.empty()) throw std::runtime_error(e);
        hooks.send_to_car = [this](const std::vector<std::uint8_t>&) { ++sent; };
        hooks.command = [this](const std::string&) {
            std::this_thread::sleep_for(command_takes);
            ++commands;
            return Reply{true, "done"};
        };
    }
    int port() const { return std::stoi(session.url().substr(session.url().rfind(':') + 1)); }
    httplib::Result post(const std::string& body) {
        httplib::Client c("127.0.0.1", port());
        c.set_read_timeout(10, 0);
        return c.Post("/control", body, "text/plain");
    }
    httplib::Result get(const std::string& path) {
        httplib::Client c("127.0.0.1", port());
        return c.Get(path);
    }
    // Serves the simulation side until the request has its answer.
    httplib::Result post_served(const std::string& body) {
        auto r = std::async(std::launch::async, [&] { return post(body); });
        while (r.wait_for(5ms) != std::future_status::ready) session.service(hooks);
        return r.get();
    }
};

TEST(WebSession, AControlNotTakenInTimeIsNeverCarriedOut) {
    Served s;
    // Nothing serves the queue until the requests have their answers.
    auto frame = std::async(std::launch::async, [&] { return s.post("forward"); });
    auto command = std::async(std::launch::async, [&] { return s.post("distance 300"); });
    const auto f = frame.get(), c = command.get();
    ASSERT_TRUE(f && c);
    EXPECT_EQ(f->status, 504);
    EXPECT_NE(f->body.find("not applied"), std::string::npos) << f->body;
    EXPECT_EQ(c->status, 504);
    // The simulation comes back: what was given up stays undone, and the queue has room.
    s.session.service(s.hooks);
    EXPECT_EQ(s.sent, 0);
    EXPECT_EQ(s.commands, 0);
    const auto again = s.post_served("forward");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
    EXPECT_EQ(s.sent, 1);
}

TEST(WebSession, AControlTakenBeforeTheTimeOutIsReportedAsApplied) {
    Served s;
    s.command_takes = 600ms;  // longer than the request's wait
    const auto r = s.post_served("distance 300");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_NE(r->body.find("\"ok\":true"), std::string::npos) << r->body;
    EXPECT_EQ(s.commands, 1);
}

// Whatever the page sends, the answer is JSON that a strict reader takes: quotes and
// backslashes escaped, UTF-8 kept, bytes that are not UTF-8 shown as U+FFFD.
TEST(WebSession, AnswersAreJsonWhateverThePageSent) {
    Served s;
    struct Case {
        const char* sent;
        const char* told;
    } cases[] = {
        {"caf\xc3\xa9 now", "unknown control 'caf\xc3\xa9'"},
        {"\xff\xfe", "unknown control '\xef\xbf\xbd\xef\xbf\xbd'"},
        {"\"q\\ x", "unknown control '\"q\\'"},
        {"speed left 1e2", "speed: "},
    };
    for (const Case& c : cases) {
        const auto r = s.post(c.sent);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400);
        nlohmann::json j;
        ASSERT_NO_THROW(j = nlohmann::json::parse(r->body)) << r->body;
        EXPECT_EQ(j.at("ok"), false);
        EXPECT_EQ(j.at("message").get<std::string>().rfind(c.told, 0), 0u) << j.at("message");
    }
}

struct TempDir {
    fs::path path;
    TempDir() : path(fs::temp_directory_path() / ("carsim-web-state-" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

std::string saved_path(const std::string& body) {
    const auto at = body.find(" to ");
    if (at == std::string::npos) return "";
    return body.substr(at + 4, body.find('"', at) - at - 4);
}

TEST(WebSession, SaveStateWritesInCarsimsFolderUnderANameOfItsOwn) {
    TempDir dir;
    Session::Options o;
    o.state_dir = dir.path.string();
    Served s(o);
    const auto a = s.post_served("save-state");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200) << a->body;
    const fs::path first = saved_path(a->body);
    EXPECT_EQ(first.parent_path(), dir.path) << a->body;
    EXPECT_EQ(first.filename().string().rfind("Pemrod-", 0), 0u) << first;
    // A state file of this car: it loads.
    sim::harness::Car loaded(sim::harness::image_path("Pemrod"));
    EXPECT_NO_THROW(loaded.load(first.string()));
    // At the same car time again: a second file, the first one kept.
    const auto b = s.post_served("save-state");
    ASSERT_TRUE(b);
    const fs::path second = saved_path(b->body);
    EXPECT_NE(second, first);
    EXPECT_TRUE(fs::exists(first) && fs::exists(second));
    // The page cannot name the file.
    const auto named = s.post_served("save-state /tmp/x.state");
    ASSERT_TRUE(named);
    EXPECT_EQ(named->status, 400);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), fs::directory_iterator{}), 2);
}

TEST(WebSession, ASaveThatFailsIsAnErrorOnThePage) {
    TempDir dir;
    Session::Options o;
    o.state_dir = (dir.path / "gone").string();  // the folder went away after carsim started
    Served s(o);
    const auto r = s.post_served("save-state");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_NE(r->body.find("\"ok\":false"), std::string::npos) << r->body;
    EXPECT_NE(r->body.find("not saved"), std::string::npos) << r->body;
    EXPECT_TRUE(fs::is_empty(dir.path));
}

TEST(WebSession, TheWorldIsServedWithTheCarAndItsPath) {
    sim::harness::Car car = unbooted();
    car.put_in_world(std::make_shared<const sim::world::World>(
                         sim::world::load_world(std::string(ROBOCAR_WORLD_DIR) + "/room.yaml")),
                     sim::world::Pose{2000, 1500, sim::world::radians(90)});
    Served s({}, car);
    const auto w = s.get("/world");
    ASSERT_TRUE(w);
    EXPECT_EQ(w->status, 200);
    for (const char* part : {"\"width\":3000", "\"height\":2500", "\"name\":\"crate\"", "\"kind\":\"wall\"",
                             "\"kind\":\"circle\"", "\"radius\":120"})
        EXPECT_NE(w->body.find(part), std::string::npos) << part << " in " << w->body;
    const auto p = s.get("/path");
    ASSERT_TRUE(p);
    EXPECT_NE(p->body.find("[2000.0,1500.0]"), std::string::npos) << p->body;

    // Without a world there is nothing to draw.
    Served plain;
    const auto none = plain.get("/world");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->body, "null");
}

// A straight path along x, a point every 2 mm as the vehicle records it.
std::vector<sim::world::PathPoint> straight(int points) {
    std::vector<sim::world::PathPoint> p;
    for (int i = 0; i < points; ++i) p.push_back({i * 0.01, sim::world::Pose{2.0 * i, 0, 0}});
    return p;
}

TEST(WebPathTrail, KeepsAPointEverySpacingAndThinsPastItsLimit) {
    carsim::web::PathTrail trail(100, 10);
    auto path = straight(251);  // 0 to 500 mm
    trail.take(path);
    EXPECT_EQ(trail.points().size(), 51u);
    EXPECT_EQ(trail.epoch(), 0u);
    // Taken again with more: only the new part is looked at, nothing repeated.
    auto longer = straight(1001);  // to 2000 mm: 201 points at 10 mm, past the limit
    trail.take(longer);
    EXPECT_GE(trail.epoch(), 1u);
    EXPECT_LE(trail.points().size(), 100u);
    EXPECT_EQ(trail.points().front().x, 0);
    EXPECT_GT(trail.points().back().x, 2000 - trail.spacing());
    for (std::size_t i = 1; i < trail.points().size(); ++i)
        ASSERT_GT(trail.points()[i].x, trail.points()[i - 1].x) << "in order, without repeats at " << i;
}

// When the vehicle thins its own path the indices the trail went by no longer hold: it is
// made again from the whole thinned path, as a new epoch, and goes on from there.
TEST(WebPathTrail, StartsAgainWhenTheVehicleThinsItsPath) {
    carsim::web::PathTrail trail(1000, 10);
    trail.take(straight(501), 0);  // to 1000 mm
    ASSERT_EQ(trail.points().size(), 101u);
    // Thinned to a point every 8 mm (4 mm apart, every other one) and driven on to 1200 mm.
    std::vector<sim::world::PathPoint> thinned;
    for (int i = 0; i <= 150; ++i) thinned.push_back({i * 0.04, sim::world::Pose{8.0 * i, 0, 0}});
    trail.take(thinned, 2);
    EXPECT_EQ(trail.epoch(), 1u);
    EXPECT_EQ(trail.points().front().x, 0);
    EXPECT_EQ(trail.points().back().x, 1200);
    for (std::size_t i = 1; i < trail.points().size(); ++i)
        ASSERT_GT(trail.points()[i].x, trail.points()[i - 1].x) << "in order, without repeats at " << i;
    thinned.push_back({6.04, sim::world::Pose{1216, 0, 0}});
    trail.take(thinned, 2);
    EXPECT_EQ(trail.epoch(), 1u) << "the same thinning: only the new point is taken";
    EXPECT_EQ(trail.points().back().x, 1216);
}

}  // namespace
