/*
 * Packs status fields into lines for the terminal's width, edits the typed line from raw key
 * bytes, and builds the escape sequences that redraw a status block in place. StatusBlock only
 * returns bytes, so the caller has to write them out in the order they were made: rows_below_
 * describes what the last draw left on the screen. KeyInput puts standard input into the mode
 * whose bytes LineEditor expects.
 */
#include "console.hpp"

#include <termios.h>
#include <unistd.h>

namespace carsim {

namespace {

// Greedy: a field joins the current line if it fits with its two-space gap. At width 20 the room
// is 19, so fields of 8 and 9 bytes share a line (8 + 2 + 9).
std::vector<std::string> pack(const std::vector<StatusField>& fields, int width, bool brief) {
    const std::size_t room = width > 1 ? std::size_t(width - 1) : std::string::npos;
    std::vector<std::string> lines;
    std::string cur;
    for (const auto& field : fields) {
        const std::string& f = brief && !field.brief.empty() ? field.brief : field.text;
        if (f.empty()) continue;
        if (!cur.empty() && cur.size() + 2 + f.size() <= room) {
            cur += "  " + f;
            continue;
        }
        if (!cur.empty()) lines.push_back(cur);
        cur = f.substr(0, room);
    }
    if (!cur.empty() || lines.empty()) lines.push_back(cur);
    return lines;
}

}  // namespace

std::vector<std::string> fit_fields(const std::vector<StatusField>& fields, int width, std::size_t most_lines) {
    auto lines = pack(fields, width, false);
    if (lines.size() > most_lines) lines = pack(fields, width, true);
    return lines;
}

std::vector<std::string> LineEditor::feed(const char* data, std::size_t n) {
    std::vector<std::string> done;
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        // The state outlives the call, so a sequence split between two reads is still swallowed
        // whole.
        if (state_ == Escape) {  // ESC [ or ESC O open a sequence (arrow keys); others end
            state_ = c == '[' || c == 'O' ? Sequence : Plain;
            continue;
        }
        if (state_ == Sequence) {  // parameters until the final byte
            if (c >= 0x40 && c <= 0x7E) state_ = Plain;
            continue;
        }
        switch (c) {
        case '\r':
        case '\n':
            done.push_back(typed_);
            typed_.clear();
            break;
        case 0x7F:
        case 0x08:  // backspace: one character, with the continuation bytes of UTF-8
            while (!typed_.empty() && (static_cast<unsigned char>(typed_.back()) & 0xC0) == 0x80) typed_.pop_back();
            if (!typed_.empty()) typed_.pop_back();
            break;
        case 0x15: typed_.clear(); break;  // Ctrl-U
        case 0x17: {                       // Ctrl-W: the word before the cursor
            while (!typed_.empty() && typed_.back() == ' ') typed_.pop_back();
            while (!typed_.empty() && typed_.back() != ' ') typed_.pop_back();
            break;
        }
        case 0x04:  // Ctrl-D
            if (typed_.empty()) ended_ = true;
            break;
        case 0x1B: state_ = Escape; break;
        case '\t': typed_ += ' '; break;
        default:
            // Bytes from 0x80 up pass as well, which lets UTF-8 through one byte at a time.
            if (c >= 0x20) typed_ += char(c);
            break;
        }
    }
    return done;
}

std::string StatusBlock::clear() {
    if (!shown_) return "";
    std::string s = "\r";
    // Terminals take a count of 0 as 1, so a one-line block must send no upward move.
    if (rows_below_ > 0) s += "\033[" + std::to_string(rows_below_) + "A";
    s += "\033[J";
    shown_ = false;
    rows_below_ = 0;
    return s;
}

std::string StatusBlock::draw(const std::vector<std::string>& lines, const std::string* typed, int width) {
    std::string s = clear();
    std::vector<std::string> all = lines;
    if (typed) {
        std::string shown = *typed;
        // "> " takes two columns and one stays free against wrapping: width 10 leaves 7 for the
        // text.
        const std::size_t room = width > 3 ? std::size_t(width - 3) : std::string::npos;
        if (shown.size() > room) shown = shown.substr(shown.size() - room);
        all.push_back("> " + shown);
    }
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (i) s += '\n';
        s += all[i];
    }
    rows_below_ = int(all.size()) - 1;
    shown_ = true;
    return s;
}

KeyInput::KeyInput() {
    termios t{};
    if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &t) != 0) return;
    // Also the flag behind active(), hence dropped again when the new mode cannot be set.
    saved_ = std::make_unique<termios>(t);
    t.c_lflag &= ~tcflag_t(ICANON | ECHO);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &t) != 0) saved_.reset();
}

KeyInput::~KeyInput() {
    if (saved_) ::tcsetattr(STDIN_FILENO, TCSANOW, saved_.get());
}

}  // namespace carsim
