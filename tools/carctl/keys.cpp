#include "carctl/keys.hpp"

namespace carctl {

namespace {
constexpr std::uint8_t kEsc = 27;

Key arrow(std::uint8_t final) {
    switch (final) {
    case 'A': return Key{Key::Up};
    case 'B': return Key{Key::Down};
    case 'C': return Key{Key::Right};
    case 'D': return Key{Key::Left};
    default: return Key{Key::Unknown};
    }
}
}  // namespace

std::optional<Key> KeyDecoder::push(std::uint8_t b) {
    switch (state_) {
    case State::Plain:
        if (b == kEsc) {
            state_ = State::Esc;
            return std::nullopt;
        }
        return Key{Key::Char, char(b)};
    case State::Esc:
        if (b == '[') {
            state_ = State::Csi;
            plain_ = true;
            return std::nullopt;
        }
        if (b == 'O') {
            state_ = State::Ss3;
            return std::nullopt;
        }
        // ESC then a key: Alt with that key (ESC ESC [ A is Alt+Up), one unknown key.
        if (b == kEsc && !meta_) {
            meta_ = true;  // the sequence follows the prefix; it ends as an unknown key
            return std::nullopt;
        }
        state_ = State::Plain;
        meta_ = false;
        return Key{Key::Unknown};
    case State::Ss3:
        state_ = State::Plain;
        return finish(arrow(b));
    case State::Csi:
        if (b >= 0x40 && b <= 0x7E) {  // final byte
            state_ = State::Plain;
            return finish(plain_ ? arrow(b) : Key{Key::Unknown});
        }
        if (b >= 0x20 && b <= 0x3F) {  // parameters, intermediates: any number, kept as one flag
            plain_ = false;
            return std::nullopt;
        }
        // A control byte cannot be inside a sequence: it was cut.
        state_ = State::Plain;
        return finish(Key{Key::Unknown});
    }
    return std::nullopt;
}

std::optional<Key> KeyDecoder::idle() {
    if (state_ == State::Plain) return std::nullopt;
    // A lone Esc, or a sequence that never finished: nothing to act on.
    state_ = State::Plain;
    meta_ = false;
    return Key{Key::Unknown};
}

Key KeyDecoder::finish(Key k) {
    if (meta_) k = Key{Key::Unknown};
    meta_ = false;
    return k;
}

}  // namespace carctl
