// World files: what they describe, what the shipped ones hold, the errors for bad ones,
// and the pictures drawn of a run.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <unistd.h>

#include "world/picture.hpp"
#include "world/world_file.hpp"

using namespace sim::world;

// One YAML text goes through parse_world, and the result is mostly checked by asking the world
// questions (shade at a point, overlap with a shape, the first hit of a ray). The answers for
// obstacles are indices in the order of the list, counted from 0: box 0, circle 1, wall 2.
TEST(WorldFile, DescribesTheFloorItsPaintAndItsObstacles) {
    const World w = parse_world(R"(
name: test floor
floor: {size: [3000, 2000], shade: dark}
start: {at: [100, 200], heading: 90}
lines:
  - {name: l, points: [[0, 500], [3000, 500]], width: 20, shade: light}
tracks:
  - {oval: {centre: [1500, 1000], length: 1000, radius: 400}}
obstacles:
  - box: {name: b, centre: [1000, 1000], size: [200, 100], angle: 90}
  - circle: {centre: [2500, 1500], radius: 50}
  - wall: {points: [[0, 1900], [3000, 1900], [3000, 0]], thickness: 40}
)");
    EXPECT_EQ(w.name, "test floor");
    EXPECT_EQ(w.floor, Shade::Dark);
    // The file gives angles in degrees and the world keeps them in radians, so 90 becomes pi/2.
    EXPECT_NEAR(w.start.heading, kPi / 2, 1e-12);
    // Paint: the light line over the dark floor, the track's oval (dark by default, 80 mm).
    EXPECT_EQ(w.shade_at({1500, 505}), Shade::Light);
    // The line is centred on y 500 and 20 wide, so it reaches from 490 to 510: 505 is on it, 515
    // is not.
    EXPECT_EQ(w.shade_at({1500, 515}), Shade::Dark);  // the floor's own colour beside it
    // Lines come before tracks in bands, so the oval is bands[1]. The ASSERT stops the test before
    // that index is used on a shorter vector.
    ASSERT_EQ(w.bands.size(), 2u);
    EXPECT_TRUE(w.bands[1].closed);
    EXPECT_EQ(w.bands[1].width, 80);
    // The number in a made-up name counts places from 1 over all kinds of obstacle: the circle is
    // second in the list, hence circle2 at index 1.
    EXPECT_EQ(w.obstacles[1].name, "circle2") << "unnamed obstacles are named by kind and place";
    // The box turned by 90 degrees is 100 wide along x and 200 along y.
    EXPECT_EQ(w.collides(rectangle({1000, 1090}, 10, 10, 0)), 0);
    // Turned, the box spans x 950 to 1050 and y 900 to 1100. Unturned it would span x 900 to 1100
    // and y 950 to 1050, and the two probes would give the opposite answers. The result -1 means
    // no obstacle is touched.
    EXPECT_EQ(w.collides(rectangle({1060, 1000}, 10, 10, 0)), -1);
    // The wall's corner is closed, and its thickness counts.
    EXPECT_EQ(w.collides(rectangle({2985, 1915}, 4, 4, 0)), 2);
    auto hit = w.ray({1500, 1500}, kPi / 2, 4000);
    ASSERT_TRUE(hit);
    // The ray runs along +y from y 1500. The wall's centre line is at 1900 and half its thickness
    // is 20, so its near face is at 1880, which is 380 away.
    EXPECT_NEAR(hit->distance, 380, 1e-9);
    EXPECT_EQ(hit->obstacle, 2);
}

TEST(WorldFile, TheShippedWorldsLoad) {
    const std::vector<std::string> dirs{ROBOCAR_WORLD_DIR};
    const auto names = shipped_worlds(dirs);
    // Further worlds may be shipped without touching this list; only the absence of one of these
    // four fails.
    for (const char* expected : {"empty", "oval", "room", "track"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    // Each name found is loaded, so a world added later gets the start checks below without a new
    // test.
    for (const auto& n : names) {
        const World w = load_world(find_world(n, dirs));
        EXPECT_TRUE(w.on_floor(w.start.position())) << n;
        EXPECT_EQ(w.collides(Body{}.outline(w.start)), -1) << n << ": the car starts clear of every obstacle";
    }
    // The courses start with the car on their paint: the line between the line sensors, the
    // track under both track sensors.
    const Body body;
    const World oval = load_world(find_world("oval", dirs));
    EXPECT_EQ(oval.shade_at(oval.start.position()), Shade::Dark);
    // to_floor turns a sensor's place on the body into a point on the floor for the start pose.
    // Dark at the midpoint and light at both sensors means the car straddles the line.
    EXPECT_EQ(oval.shade_at(oval.start.to_floor(body.line_left)), Shade::Light);
    EXPECT_EQ(oval.shade_at(oval.start.to_floor(body.line_right)), Shade::Light);
    const World track = load_world(find_world("track", dirs));
    EXPECT_EQ(track.shade_at(track.start.to_floor(body.track_left)), Shade::Dark);
    EXPECT_EQ(track.shade_at(track.start.to_floor(body.track_right)), Shade::Dark);
    EXPECT_THROW(find_world("no-such-world", dirs), WorldError);
    try {
        find_world("ovall", dirs);
    } catch (const WorldError& e) {
        EXPECT_NE(std::string(e.what()).find("oval"), std::string::npos) << "names the shipped worlds: " << e.what();
    }
}

// Each text must make parse_world throw a WorldError whose message contains the given part. The
// second argument, "test", stands in for the file name, so messages that give a line begin with
// "test:" and a number counted from 1.
TEST(WorldFile, ErrorsNameTheLineAndWhatIsWrong) {
    struct Case {
        const char* yaml;
        const char* message;
    };
    const Case cases[] = {
        {"floor: {size: [100, 100]}\nobstacles:\n  - box: {centre: [1, 1]}\n", "test:3: box 'box1' needs 'centre' and 'size'"},
        {"floor: {size: [100, 100]}\nlines:\n  - {points: [[0, 0], [1, 1]], widht: 3}\n", "test:3: unknown key 'widht'"},
        {"floor: {size: [100, -1]}\n", "test:1: floor size must be above 0"},
        {"floor: {size: [100, 100]}\nstart: {at: [200, 50]}\n", "the start lies off the floor"},
        {"floor: {size: [100, 100]}\nobstacles:\n  - cone: {centre: [1, 1]}\n", "test:3: unknown obstacle 'cone'"},
        {"floor: {size: [100, 100]}\nlines:\n  - {points: [[0, 0]]}\n", "needs at least 2 points"},
        {"floor: {size: [100, 100]}\nlines:\n  - {points: [[0, 0], [1, x]]}\n", "must be a number, not 'x'"},
        {"floor: {size: [100, 100]}\ntracks:\n  - {width: 3}\n", "needs either 'points' or 'oval'"},
        {"floor: {size: [100, 100]}\nobstacles:\n  - circle: {name: a, centre: [1, 1], radius: 1}\n"
         "  - circle: {name: a, centre: [5, 5], radius: 1}\n", "two obstacles are named 'a'"},
        {"floor: [100, 100\n", "test:2:"},
        {"start: {at: [1, 1]}\n", "the world needs 'floor'"},
        {"", "empty world file"},
    };
    for (const Case& c : cases) {
        try {
            parse_world(c.yaml, "test");
            // Reached only if parse_world returns, that is, if it took the bad text for a valid
            // world.
            ADD_FAILURE() << "accepted: " << c.yaml;
        } catch (const WorldError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(load_world("/nonexistent/world.yaml"), WorldError);
    // A path that exists but is a directory has to end in the same error type as a missing file.
    EXPECT_THROW(load_world("/tmp"), WorldError);
}

// The same run is drawn twice, and the file name's extension alone picks the format. The files are
// then read back and checked for signs of their format, not for their exact drawing.
TEST(RunPicture, DrawsSvgAndPng) {
    const World w = parse_world("floor: {size: [2000, 1000]}\nlines: [{points: [[0, 500], [2000, 500]]}]\n"
                                "obstacles: [{box: {name: crate, centre: [1500, 500], size: [100, 100]}}]\n");
    const Body body;
    std::vector<PathPoint> path;
    // 101 points, 10 mm and 0.1 s apart, from x 200 at 0 s to x 1200 at 10 s; the collision mark
    // below uses that last time and pose.
    for (int i = 0; i <= 100; ++i) path.push_back({i * 0.1, Pose{200 + i * 10.0, 500, 0}});
    std::vector<Mark> marks{{Mark::Kind::Mode, 0, path[0].pose, "mode 2"},
                            {Mark::Kind::Collision, 10, path.back().pose, "collision with crate"}};
    // mkdtemp writes the directory's unique name over the X's, so this must be a writable array
    // and not a pointer to a literal.
    char dir[] = "/tmp/world-picture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string svg = std::string(dir) + "/run.svg", png = std::string(dir) + "/run.png";
    draw_run(svg, {&w, &body, &path, &marks, "a run"});
    draw_run(png, {&w, &body, &path, &marks, "a run"});
    std::ifstream s(svg), p(png, std::ios::binary);
    std::stringstream sv, pv;
    sv << s.rdbuf();
    pv << p.rdbuf();
    EXPECT_NE(sv.str().find("<svg"), std::string::npos);
    // The eight bytes that open every PNG file. They include a CR LF pair, which is why the file
    // is read in binary mode.
    EXPECT_EQ(pv.str().substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // A size well above the signature's shows that picture data follows it.
    EXPECT_GT(pv.str().size(), 2000u);
    EXPECT_THROW(draw_run(std::string(dir) + "/run.jpg", {&w, &body, &path, &marks, ""}), std::runtime_error);
    EXPECT_THROW(draw_run("/nonexistent/dir/run.png", {&w, &body, &path, &marks, ""}), std::runtime_error);
    // rmdir removes only an empty directory, so both pictures have to go first.
    std::remove(svg.c_str());
    std::remove(png.c_str());
    ::rmdir(dir);
}

// The path's newest point may lag the car by a step of the path (a thinned path's steps are
// long): given where the car ended, the picture draws the path on to it and the car there.
TEST(RunPicture, TheCarStandsWhereItEndedNotAtThePathsNewestPoint) {
    const World w = parse_world("floor: {size: [2000, 1000]}\n");
    const Body body;  // 140 mm ahead of the wheels, 60 behind, 140 wide
    std::vector<PathPoint> path;
    for (int i = 0; i <= 50; ++i) path.push_back({i * 0.1, Pose{200 + i * 10.0, 500, 0}});  // to x 700
    const std::vector<Mark> marks;
    char dir[] = "/tmp/world-picture-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Draws the run with the given end pose and returns the SVG text. The text is returned by
    // value, so it outlives the file, and both calls can use the same file name.
    auto svg = [&](std::optional<Pose> end) {
        const std::string file = std::string(dir) + "/end.svg";
        draw_run(file, {&w, &body, &path, &marks, "", end});
        std::stringstream s;
        // The temporary stream lives until the end of this statement, long enough for its buffer
        // to be copied.
        s << std::ifstream(file).rdbuf();
        std::remove(file.c_str());
        return s.str();
    };
    // Half a pixel a millimetre, 10 pixels of margin: x 1600 is 810, x 700 is 360, y 500 is 260.
    const std::string ended = svg(Pose{1600, 500, 0}), at_newest = svg(std::nullopt);
    ::rmdir(dir);
    // The closing quote is part of the search: it makes this the last point of the path, not just
    // one it passes through.
    EXPECT_NE(ended.find("L 810 260 \""), std::string::npos) << "the path goes on to where the car is";
    // The outline runs from 60 behind to 140 ahead of x 1600, so 1540 to 1740, which is 780 to 880
    // in pixels. Picture y grows downwards: the right side at y 430 is drawn at 295, the left at
    // 570 is drawn at 225.
    EXPECT_NE(ended.find("d=\"M 780 295 L 880 295 L 880 225 L 780 225 Z"), std::string::npos) << "its outline there";
    EXPECT_NE(at_newest.find("L 360 260 \""), std::string::npos);
    // With no end given, the car is drawn at the path's newest point: x 640 to 840 around 700
    // gives pixels 330 to 430.
    EXPECT_NE(at_newest.find("d=\"M 330 295 L 430 295 L 430 225 L 330 225 Z"), std::string::npos);
}
