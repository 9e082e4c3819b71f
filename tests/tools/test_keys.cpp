// The drive session's keyboard: whole escape sequences, and never an arrow or a letter out
// of a sequence it does not know.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "carctl/keys.hpp"

namespace {

using carctl::Key;

// The keys a burst of bytes makes (then a pause).
std::vector<Key> keys(const std::string& bytes) {
    carctl::KeyDecoder d;
    std::vector<Key> out;
    for (char c : bytes)
        if (auto k = d.push(std::uint8_t(c))) out.push_back(*k);
    if (auto k = d.idle()) out.push_back(*k);
    return out;
}

const Key kUnknown{Key::Unknown};
Key ch(char c) { return Key{Key::Char, c}; }

TEST(KeyDecoder, ReadsWholeSequences) {
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<Key> keys;
    } cases[] = {
        {"letters", "wq", {ch('w'), ch('q')}},
        {"up", "\x1b[A", {Key{Key::Up}}},
        {"arrows in SS3", "\x1bOB\x1bOC\x1bOD", {Key{Key::Down}, Key{Key::Right}, Key{Key::Left}}},
        {"ctrl up", "\x1b[1;5A", {kUnknown}},
        {"ctrl left then d", "\x1b[1;5Dd", {kUnknown, ch('d')}},
        {"shift up", "\x1b[1;2A", {kUnknown}},
        {"F5", "\x1b[15~", {kUnknown}},
        {"page down", "\x1b[6~", {kUnknown}},
        {"delete then a", "\x1b[3~a", {kUnknown, ch('a')}},
        {"F1 in SS3", "\x1bOP", {kUnknown}},
        {"alt up (Esc prefix)", "\x1b\x1b[A", {kUnknown}},
        {"alt d", "\x1b" "d", {kUnknown}},
        {"lone Esc", "\x1b", {kUnknown}},
        {"cut sequence", "\x1b[1;\x03", {kUnknown}},
        {"long parameters", "\x1b[" + std::string(100, '1') + "Aw", {kUnknown, ch('w')}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = keys(c.bytes);
        ASSERT_EQ(got.size(), c.keys.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.keys[i].kind) << i;
            EXPECT_EQ(got[i].ch, c.keys[i].ch) << i;
        }
    }
}

// No sequence it does not know makes any of the keys that drive the car.
TEST(KeyDecoder, UnknownSequencesNeverMakeDrivingKeys) {
    for (int p = 0; p < 4; ++p) {
        for (char final = 0x40; final <= 0x7E; ++final) {
            const std::string params[] = {"1;5", "1;3", "2", "?25"};
            for (const std::string intro : {"\x1b[", "\x1b\x1b[", "\x1b\x1bO"}) {
                const std::string seq = intro + (intro.back() == '[' ? params[p] : "") + final;
                for (const Key& k : keys(seq)) {
                    EXPECT_EQ(k.kind, Key::Unknown) << "from " << seq.substr(1);
                }
            }
        }
    }
    // A long sequence that never finishes ends as one unknown key at the pause.
    carctl::KeyDecoder d;
    for (char c : std::string("\x1b[1;2;3;4"))
        EXPECT_FALSE(d.push(std::uint8_t(c)).has_value());
    EXPECT_TRUE(d.pending());
    EXPECT_EQ(d.idle()->kind, Key::Unknown);
    EXPECT_FALSE(d.pending());
    EXPECT_EQ(d.push('w')->ch, 'w');
}

// Esc, a pause, then Up: two keys, the second an arrow.
TEST(KeyDecoder, EscThenAPauseThenAnArrow) {
    carctl::KeyDecoder d;
    EXPECT_FALSE(d.push(27));
    EXPECT_EQ(d.idle()->kind, Key::Unknown);
    EXPECT_FALSE(d.push(27));
    EXPECT_FALSE(d.push('['));
    EXPECT_EQ(d.push('A')->kind, Key::Up);
}

}  // namespace
