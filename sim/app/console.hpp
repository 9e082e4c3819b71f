#pragma once
// carsim's terminal when it shows a status: the status block kept up to date at the bottom of
// the screen, the command line being typed shown under it, and messages scrolling above.
// Standard input is then read key by key (no kernel echo, no line editing), since the kernel's
// echo would land inside the status block and be wiped by its next refresh.
#include <memory>
#include <string>
#include <vector>

// <termios.h> stays out of this header: its macros (CR1, ...) clash with register names.
struct termios;

namespace carsim {

// One item of the status ("A fwd 60%"), with a briefer form for a narrow terminal.
struct StatusField {
    StatusField(std::string text, std::string brief = "") : text(std::move(text)), brief(std::move(brief)) {}
    StatusField(const char* text) : text(text) {}
    std::string text;
    std::string brief;  // empty: the same as `text`
};

// Packs the fields, two spaces apart, into lines that fit in `width` columns (each line at
// most width - 1, so that none wraps). When that takes more than `most_lines`, the fields'
// brief forms are used. A field too long for a line of its own is cut. `width` 0 (unknown):
// one line.
std::vector<std::string> fit_fields(const std::vector<StatusField>& fields, int width, std::size_t most_lines = 2);

// The line being typed, from the bytes of a terminal in non-canonical mode without echo.
class LineEditor {
public:
    // Feeds bytes; returns the lines completed by them (without the line end).
    std::vector<std::string> feed(const char* data, std::size_t n);
    const std::string& typed() const { return typed_; }
    // Ctrl-D on an empty line: the user has nothing more to type.
    bool ended() const { return ended_; }

private:
    std::string typed_;
    enum { Plain, Escape, Sequence } state_ = Plain;
    bool ended_ = false;
};

// The block at the bottom: the status lines and, with a prompt, the typed line under them.
class StatusBlock {
public:
    // The bytes that put these lines (and "> " + the typed text, when given) in place of the
    // block shown before. The cursor stays at the end of the block's last line; the typed
    // line shows its end when it is longer than the width.
    std::string draw(const std::vector<std::string>& lines, const std::string* typed, int width);
    // The bytes that take the block off the screen, the cursor where its first line began,
    // so that a message can be written there and the block drawn again under it.
    std::string clear();
    bool shown() const { return shown_; }

private:
    int rows_below_ = 0;  // lines of the block under its first line
    bool shown_ = false;
};

// Puts a terminal on standard input into key-by-key reading without echo (signals still
// come from Ctrl-C) and restores it on destruction.
class KeyInput {
public:
    KeyInput();  // does nothing when standard input is not a terminal
    ~KeyInput();
    KeyInput(const KeyInput&) = delete;
    KeyInput& operator=(const KeyInput&) = delete;
    bool active() const { return saved_ != nullptr; }

private:
    std::unique_ptr<termios> saved_;
};

}  // namespace carsim
