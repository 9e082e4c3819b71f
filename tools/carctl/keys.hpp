#pragma once
// The keyboard of a drive session: bytes from a terminal in raw mode, as keys.
//
// Escape sequences are read whole: CSI (ESC [ parameters intermediates final) and SS3
// (ESC O final). Only the plain arrows (ESC [ A..D, ESC O A..D) are arrows; every other
// sequence (Ctrl+Up is ESC [1;5A, F5 is ESC [15~, Alt+x is ESC x) is one unknown key, so
// no part of it is read as a letter. A lone Esc is told from the start of a sequence by
// time: when nothing follows it within a moment, call idle().
#include <cstdint>
#include <optional>

namespace carctl {

struct Key {
    enum Kind { Char, Up, Down, Right, Left, Unknown } kind = Unknown;
    char ch = 0;  // for Char
    bool operator==(const Key&) const = default;
};

class KeyDecoder {
public:
    // The key that `byte` completes, if any.
    std::optional<Key> push(std::uint8_t byte);
    // Nothing came for a while: a pending Esc was a key of its own.
    std::optional<Key> idle();
    // True while the bytes so far are the start of an escape sequence.
    bool pending() const { return state_ != State::Plain; }

private:
    Key finish(Key k);  // a complete sequence; with an Alt prefix it is unknown

    enum class State { Plain, Esc, Csi, Ss3 } state_ = State::Plain;
    bool meta_ = false;  // ESC ESC: Alt with the sequence that follows
    bool plain_ = true;  // a CSI without parameters or intermediates so far
};

}  // namespace carctl
