// The frame codec: what each builder puts on the wire, what it refuses, how the car's
// decoder reads each frame in either build, and how the report stream is split.
#include <gtest/gtest.h>

#include <vector>

#include "carctl/codec.hpp"

using namespace carctl;

namespace {

// Copies the frame's bytes into a vector, so a case can give its expected bytes as a plain list
// and one comparison checks both length and content.
std::vector<std::uint8_t> wire(const Frame& f) {
    auto b = f.bytes();
    return {b.begin(), b.end()};
}

}  // namespace

// A frame is five bytes: 0xFF, type, command, value, 0xFF. The starred builders return an optional
// and can refuse. The star is applied while the table is being built, before any expectation runs,
// so a row here may only use arguments its builder accepts.
TEST(Codec, BuildersPutTheCommandTableOnTheWire) {
    struct Case {
        const char* what;
        Frame frame;
        // The whole frame, delimiters included. The value byte is the plain number: 180 degrees is
        // 0xB4 and speed 100 is 0x64.
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"forward", motion(Motion::Forward), {0xFF, 0x00, 0x01, 0x00, 0xFF}},
        {"back", motion(Motion::Back), {0xFF, 0x00, 0x02, 0x00, 0xFF}},
        {"left", motion(Motion::Left), {0xFF, 0x00, 0x03, 0x00, 0xFF}},
        {"right", motion(Motion::Right), {0xFF, 0x00, 0x04, 0x00, 0xFF}},
        {"stop", motion(Motion::Stop), {0xFF, 0x00, 0x00, 0x00, 0xFF}},
        {"servo 1 at 0", *servo(1, 0), {0xFF, 0x01, 0x01, 0x00, 0xFF}},
        {"servo 8 at 180", *servo(8, 180), {0xFF, 0x01, 0x08, 0xB4, 0xFF}},
        {"speed left 100", *speed(Side::Left, 100), {0xFF, 0x02, 0x01, 0x64, 0xFF}},
        {"speed right 0", *speed(Side::Right, 0), {0xFF, 0x02, 0x02, 0x00, 0xFF}},
        {"light on", light(true), {0xFF, 0x04, 0x00, 0x00, 0xFF}},
        {"light off", light(false), {0xFF, 0x04, 0x01, 0x00, 0xFF}},
        {"mode none", *mode(Mode::None, Build::Buffered), {0xFF, 0x13, 0x00, 0x00, 0xFF}},
        {"mode ultrasonic", *mode(Mode::Ultrasonic, Build::Buffered), {0xFF, 0x13, 0x04, 0x00, 0xFF}},
        {"mode climate", *mode(Mode::Climate, Build::Buffered), {0xFF, 0x13, 0x06, 0x00, 0xFF}},
        {"mode track", *mode(Mode::Track, Build::Direct), {0xFF, 0x13, 0x01, 0x00, 0xFF}},
        {"save", save_angles(), {0xFF, 0x32, 0x00, 0x00, 0xFF}},
        {"reload", reload(), {0xFF, 0x33, 0x00, 0x00, 0xFF}},
        {"map 8 travels in the command byte", *mapping(8), {0xFF, 0x40, 0x08, 0x00, 0xFF}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wire(c.frame), c.bytes) << c.what;
        EXPECT_TRUE(c.frame.sendable()) << c.what;
    }
}

// The values here sit just past the accepted limits: angle 181 and -1 against 180 and 0, speed 101
// and -1 against 100 and 0, mapping 9 and 0 against 8.
TEST(Codec, RefusesWhatTheCarWouldNotDoAsAsked) {
    std::string why;
    struct Case {
        const char* what;
        // Already decided when the table is initialised: the builder has run by then, and an empty
        // optional negates to true. The loop below only reads the results.
        bool refused;
    } cases[] = {
        {"servo 5 (stored, never output)", !servo(5, 90, &why)},
        {"servo 6", !servo(6, 90, &why)},
        {"servo 0", !servo(0, 90, &why)},
        {"servo 9", !servo(9, 90, &why)},
        {"servo angle 181", !servo(1, 181, &why)},
        {"servo angle -1", !servo(1, -1, &why)},
        {"speed 101 (the decoder ignores it)", !speed(Side::Left, 101, &why)},
        {"speed -1", !speed(Side::Right, -1, &why)},
        {"mapping 0 (the primitives leave the pins alone)", !mapping(0, &why)},
        {"mapping 9", !mapping(9, &why)},
        {"track on the buffered build (taken as none)", !mode(Mode::Track, Build::Buffered, &why)},
        {"line on the buffered build", !mode(Mode::Line, Build::Buffered, &why)},
        {"infrared on the buffered build", !mode(Mode::Infrared, Build::Buffered, &why)},
        {"climate on the direct build (no sensor)", !mode(Mode::Climate, Build::Direct, &why)},
    };
    for (const auto& c : cases) EXPECT_TRUE(c.refused) << c.what;

    // The calls in the table share one string, so it no longer says which refusal wrote it.
    // Calling again just before looking ties the text to this refusal.
    ASSERT_FALSE(speed(Side::Left, 101, &why));
    EXPECT_NE(why.find("0 to 100"), std::string::npos) << why;
    ASSERT_FALSE(mode(Mode::Track, Build::Buffered, &why));
    EXPECT_NE(why.find("buffered"), std::string::npos) << why;
    // Without a build every mode is let through: the caller does not know which image runs.
    for (int m = 0; m <= 6; ++m) EXPECT_TRUE(mode(Mode(m), std::nullopt)) << m;
}

// Parsing has to undo mode_name for the numbers 0 to 6, the same numbers that travel in the
// command byte of a mode frame.
TEST(Codec, ModeNamesRoundTrip) {
    for (int m = 0; m <= 6; ++m) {
        auto parsed = parse_mode(mode_name(Mode(m)));
        // Stops here on a name that does not parse, because the next line dereferences the result.
        ASSERT_TRUE(parsed) << m;
        EXPECT_EQ(int(*parsed), m);
    }
    // Case matters: the round trip above accepts the name of mode 1, but its capitalised form is
    // refused, as is an empty word.
    EXPECT_FALSE(parse_mode("Track"));
    EXPECT_FALSE(parse_mode(""));
}

// How the car's decoder reads frames, including the rows where the two builds differ and
// the rows that do nothing.
TEST(Codec, DescribesTheDecoderTableForBothBuilds) {
    // The frames are written by hand as type, command, value, not made by the builders, so the
    // table can hold what the builders refuse: angle 200, speed 101, mapping code 0, servo 5.
    struct Case {
        Frame f;
        Build build;
        // A fragment to be found anywhere in the description, not the whole text. The fragments
        // fix the arithmetic: servo 1 uses angle entry 0 and servo 7 entry 6, one below the servo
        // number; speed 100 gives 1000 with compare 999, and speed 0 gives 200 with compare 199.
        const char* expect;
    } cases[] = {
        {{0x00, 0x00, 0}, Build::Buffered, "stop"},
        {{0x00, 0x09, 0}, Build::Buffered, "stop"},
        {{0x00, 0x03, 0}, Build::Direct, "left: PC6 high, PC7 low, PC8 low, PC9 high"},
        {{0x00, 0x04, 0}, Build::Direct, "right: PC6 low, PC7 high, PC8 high, PC9 low"},
        {{0x01, 0x01, 200}, Build::Buffered, "servo 1 to 200 degrees (angle entry 0)"},
        {{0x01, 0x07, 90}, Build::Direct, "angle entry 6"},
        {{0x01, 0x05, 90}, Build::Buffered, "nothing"},
        {{0x01, 0x06, 90}, Build::Direct, "nothing"},
        {{0x02, 0x01, 100}, Build::Buffered, "speed 1000, compare 999"},
        {{0x02, 0x02, 0}, Build::Direct, "right motor speed 0 % (speed 200, compare 199"},
        {{0x02, 0x01, 101}, Build::Buffered, "nothing"},
        {{0x02, 0x03, 50}, Build::Buffered, "nothing"},
        {{0x04, 0x00, 0}, Build::Buffered, "light on"},
        {{0x04, 0x02, 0}, Build::Buffered, "light off"},
        {{0x13, 0x01, 0}, Build::Buffered, "mode none (this build has no track mode)"},
        {{0x13, 0x03, 0}, Build::Buffered, "mode none (this build has no infrared mode)"},
        {{0x13, 0x01, 0}, Build::Direct, "mode track"},
        {{0x13, 0x03, 0}, Build::Direct, "mode infrared"},
        {{0x13, 0x06, 0}, Build::Buffered, "mode climate"},
        {{0x13, 0x06, 0}, Build::Direct, "mode none (this build has no climate mode; it stores 6"},
        {{0x13, 0x07, 0}, Build::Direct, "mode none"},
        {{0x32, 0x00, 0}, Build::Buffered, "cells 0 to 7"},
        {{0x33, 0x00, 0}, Build::Direct, "reload"},
        {{0x40, 0x00, 0}, Build::Buffered, "code 0, also stored in EEPROM cell 16 (outside 1 to 8"},
        {{0x40, 0x05, 0}, Build::Buffered, "code 5, also stored in EEPROM cell 16"},
        {{0x05, 0x00, 0}, Build::Buffered, "nothing"},
    };
    for (const auto& c : cases) {
        std::string d = describe_command(c.f, c.build);
        // On failure the frame is printed in decimal, so type 0x13 shows as 19.
        EXPECT_NE(d.find(c.expect), std::string::npos)
            << "frame " << int(c.f.type) << "/" << int(c.f.command) << "/" << int(c.f.value) << " on the "
            << build_name(c.build) << " build reads \"" << d << "\"";
    }
    // A search for a fragment cannot show that something is absent. These two lines do: code 5
    // must not carry the note about being outside 1 to 8, and mode 5 on the direct build must not
    // be described as doing nothing.
    EXPECT_EQ(describe_command({0x40, 0x05, 0}, Build::Buffered).find("outside"), std::string::npos);
    EXPECT_EQ(describe_command({0x13, 0x05, 0}, Build::Direct).find("nothing"), std::string::npos);
}

// The type byte picks the kind and the third byte is the reading: 0x2D is 45 %RH, 0x18 is 24 C. A
// distance has only that one byte, so 243 can stand for 243 mm or for 499 mm. An unknown type
// keeps its bytes and is shown in hex with both delimiters.
TEST(Codec, DecodesTheThreeReports) {
    struct Case {
        Frame f;
        Report::Kind kind;
        const char* text;
    } cases[] = {
        {{0x03, 0x00, 243}, Report::Kind::Distance, "distance 243 mm (modulo 256)"},
        {{0x03, 0x00, 0}, Report::Kind::Distance, "distance 0 mm (modulo 256)"},
        {{0x3D, 0x00, 0x2D}, Report::Kind::Humidity, "humidity 45 %RH"},
        {{0x3F, 0x00, 0x18}, Report::Kind::Temperature, "temperature 24 C"},
        {{0x07, 0x00, 0x01}, Report::Kind::Unknown, "unknown frame FF 07 00 01 FF"},
    };
    for (const auto& c : cases) {
        Report r = decode_report(c.f);
        EXPECT_EQ(r.kind, c.kind) << c.text;
        EXPECT_EQ(describe_report(r), c.text);
    }
}

TEST(FrameReader, SplitsCleanStreams) {
    FrameReader r;
    std::vector<std::uint8_t> in = {0xFF, 0x03, 0x00, 0x7A, 0xFF, 0xFF, 0x3D, 0x00, 0x2D, 0xFF,
                                    0x11, 0x22,  // noise between frames
                                    0xFF, 0x3F, 0x00, 0x17, 0xFF};
    auto frames = r.push(in.data(), in.size());
    // The size must hold before the frames are indexed below.
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], (Frame{0x03, 0x00, 0x7A}));
    EXPECT_EQ(frames[1], (Frame{0x3D, 0x00, 0x2D}));
    EXPECT_EQ(frames[2], (Frame{0x3F, 0x00, 0x17}));
    // Only the two noise bytes count as dropped; the delimiters of good frames do not.
    EXPECT_EQ(r.dropped(), 2u);
}

// A good frame has exactly three payload bytes. The 0xFF that ends a bad one may also open the
// next, which is how the reader gets back into step. After FF 03 00 FF the following byte decides:
// another 0xFF makes the value 255, while 03 means the short frame ended and a new one has begun.
TEST(FrameReader, DropsWrongLengthsAndFallsBackIntoStep) {
    struct Case {
        const char* what;
        std::vector<std::uint8_t> in;
        std::vector<Frame> out;
    } cases[] = {
        {"empty frame, then a good one", {0xFF, 0xFF, 0x03, 0x00, 0x10, 0xFF}, {{0x03, 0x00, 0x10}}},
        {"two payload bytes, then a frame without its opening 0xFF",
         {0xFF, 0x03, 0x00, 0xFF, 0x03, 0x00, 0x11, 0xFF},
         {{0x03, 0x00, 0x11}}},
        {"a report whose value is 255", {0xFF, 0x03, 0x00, 0xFF, 0xFF}, {{0x03, 0x00, 0xFF}}},
        {"one payload byte", {0xFF, 0x03, 0xFF}, {}},
        {"four payload bytes", {0xFF, 0x03, 0x00, 0x10, 0x20, 0xFF}, {}},
        // Joined in the middle of a report: the tail's closing 0xFF must not swallow the next one.
        {"joined mid-frame", {0x00, 0x10, 0xFF, 0xFF, 0x03, 0x00, 0x11, 0xFF, 0xFF, 0x03, 0x00, 0x12, 0xFF},
         {{0x03, 0x00, 0x11}, {0x03, 0x00, 0x12}}},
    };
    for (const auto& c : cases) {
        // A new reader for each case, because a trailing 0xFF or a cut frame would otherwise carry
        // over into the next input.
        FrameReader r;
        EXPECT_EQ(r.push(c.in.data(), c.in.size()), c.out) << c.what;
    }

    FrameReader r;
    std::vector<std::uint8_t> longrun(500, 0x42);
    // The input becomes 502 bytes: an opening 0xFF, 500 payload bytes and a closing 0xFF.
    longrun.insert(longrun.begin(), 0xFF);
    longrun.push_back(0xFF);
    EXPECT_TRUE(r.push(longrun.data(), longrun.size()).empty());
    EXPECT_EQ(r.dropped(), 501u);  // the opening delimiter and the 500 bytes; the last 0xFF opens anew
    // Has no opening 0xFF of its own. It reads as a frame only because the reader keeps its state
    // between pushes and the last 0xFF of the long run still stands as the opening.
    std::vector<std::uint8_t> next = {0x03, 0x00, 0x05, 0xFF};
    auto frames = r.push(next.data(), next.size());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0], (Frame{0x03, 0x00, 0x05}));
}
