// Lines from standard input: whole lines only, bounded in length, the last line without a
// newline kept, and an input that cannot be read closed with one notice.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/line_reader.hpp"

namespace {

std::vector<std::string> all_lines(sim::LineReader& r) {
    std::vector<std::string> out;
    for (int i = 0; i < 100000 && r.open(); ++i) {
        r.fill(7);  // small reads: lines split across them
        while (auto l = r.next()) out.push_back(*l);
    }
    while (auto l = r.next()) out.push_back(*l);
    return out;
}

// Writes `text` into a pipe, closes it, and reads it back as lines.
std::vector<std::string> lines_of(const std::string& text, std::vector<std::string>* notices = nullptr,
                                  std::size_t max = 16) {
    int p[2];
    EXPECT_EQ(pipe(p), 0);
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ(write(p[1], text.data(), text.size()), ssize_t(text.size()));
    close(p[1]);
    sim::LineReader r(p[0], max);
    auto out = all_lines(r);
    if (notices) *notices = r.take_notices();
    close(p[0]);
    return out;
}

TEST(LineReader, WholeLinesAndTheLastOneWithoutANewline) {
    EXPECT_EQ(lines_of("distance 300\n\nir blocked\nquit"),
              (std::vector<std::string>{"distance 300", "", "ir blocked", "quit"}));
    EXPECT_EQ(lines_of(""), std::vector<std::string>{});
}

TEST(LineReader, ALineTooLongIsDroppedWholeWithOneShortNotice) {
    std::vector<std::string> notices;
    const std::string huge(100000, 'x');
    EXPECT_EQ(lines_of("first\n" + huge + "\nafter\n" + std::string(17, 'y') + "\n" + std::string(16, 'z') + "\n" + huge,
                       &notices),
              (std::vector<std::string>{"first", "after", std::string(16, 'z')}));
    ASSERT_EQ(notices.size(), 3u);
    for (const auto& n : notices) {
        EXPECT_EQ(n, "a line longer than 16 bytes was ignored");
    }
}

TEST(LineReader, AnInputThatCannotBeReadIsClosedWithItsReason) {
    const int dir = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    sim::LineReader r(dir);
    r.fill();
    EXPECT_FALSE(r.open());
    const auto n = r.take_notices();
    ASSERT_EQ(n.size(), 1u);
    EXPECT_NE(n[0].find("Is a directory"), std::string::npos) << n[0];
    EXPECT_TRUE(r.take_notices().empty());
    close(dir);
}

// Many short lines from a file in one go: every one, in order.
TEST(LineReader, ManyLinesFromAFile) {
    std::string text;
    for (int i = 0; i < 200000; ++i) text += "# " + std::to_string(i) + "\n";
    char path[] = "/tmp/line-reader-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, text.data(), text.size()), ssize_t(text.size()));
    lseek(fd, 0, SEEK_SET);
    sim::LineReader r(fd);
    std::vector<std::string> out;
    while (r.open()) {
        r.fill();
        while (auto l = r.next()) out.push_back(*l);
    }
    close(fd);
    unlink(path);
    ASSERT_EQ(out.size(), 200000u);
    EXPECT_EQ(out.front(), "# 0");
    EXPECT_EQ(out.back(), "# 199999");
}

}  // namespace
