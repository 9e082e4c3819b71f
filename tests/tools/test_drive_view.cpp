// The drive session's screen, as bytes for the terminal.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "carctl/drive_view.hpp"

namespace {

using namespace carctl;

Report report(std::uint8_t type, std::uint8_t value) { return decode_report(Frame{type, 0x00, value}); }

TEST(DriveView, AReportRedrawsTheBottomLineInPlaceKeepingTheOtherKinds) {
    DriveView v;
    v.report(report(type::kHumidity, 45), 3.0);
    v.report(report(type::kDistance, 200), 4.0);
    const std::string out = v.report(report(type::kDistance, 17), 5.25);
    // Back to the start of the line, erased, rewritten: nothing scrolls.
    EXPECT_EQ(out.rfind("\r\033[K", 0), 0u) << out;
    EXPECT_EQ(out.find('\n'), std::string::npos) << out;
    EXPECT_EQ(v.reports(), "car: distance 17 mm (mod 256) at 5.2 s | humidity 45 %RH at 3.0 s | temperature -");
}

TEST(DriveView, ConfirmationsGetLinesOfTheirOwnAboveTheReports) {
    DriveView v;
    v.report(report(type::kTemperature, 23), 1.0);
    const std::string out = v.line("forward");
    EXPECT_EQ(out, "\r\033[Kforward\r\n" + v.reports());
    EXPECT_NE(v.reports().find("temperature 23 C at 1.0 s"), std::string::npos);
    // A frame of an unknown type is no report to keep: it scrolls like a message.
    const std::string odd = v.report(decode_report(Frame{0x05, 0x01, 0x02}), 2.0);
    EXPECT_EQ(odd.rfind("\r\033[Kcar: unknown frame FF 05 01 02 FF\r\n", 0), 0u) << odd;
}

TEST(DriveView, TheReportLineNeverWrapsAConfirmationIsNotCut) {
    DriveView v(40);
    v.report(report(type::kDistance, 1), 1.0);
    v.report(report(type::kHumidity, 2), 1.0);
    const std::string out = v.report(report(type::kTemperature, 3), 1.0);
    EXPECT_EQ(out, "\r\033[K" + v.reports().substr(0, 39));
    const std::string longer(60, 'x');
    EXPECT_EQ(v.line(longer), "\r\033[K" + longer + "\r\n" + v.reports().substr(0, 39));
}

}  // namespace
