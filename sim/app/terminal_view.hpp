#pragma once
// What carsim shows on its standard output in car mode. On a terminal: the status block at the
// bottom and, when the keyboard is standard input too, the command being typed under it, with
// messages scrolling above. Otherwise: plain lines.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console.hpp"

namespace carsim {

// Flushes standard output. Its reader may go away: the car runs on, the failure is said once
// on standard error, and stdout_failed() tells the ending.
void flush_stdout();
bool stdout_failed();

// The terminal's width in columns, 0 when unknown.
int terminal_width();

class TerminalView {
public:
    // `status`: keep a status block when standard output is a terminal.
    explicit TerminalView(bool status);
    TerminalView(const TerminalView&) = delete;
    TerminalView& operator=(const TerminalView&) = delete;

    bool tty() const { return tty_; }
    // Keys are read one by one from a terminal on standard input (see read_keys()).
    bool typing() const { return typing_; }

    // What the block shows, asked for each time it is drawn.
    void show(std::function<std::vector<StatusField>()> fields) { fields_ = std::move(fields); }
    // A message above the block, which is drawn again under it.
    void say(const std::string& text);
    // Draws the block (and the typed line).
    void draw();
    void clear();
    // The lines completed by the keys typed since the last call; the block is redrawn at once
    // with what is being typed.
    std::vector<std::string> read_keys();
    // Leaves the terminal as it was found (key reading off).
    void release() { keys_.reset(); }

private:
    bool tty_;
    StatusBlock block_;
    std::optional<KeyInput> keys_;
    bool typing_ = false;
    bool prompt_ = false;  // the typed line is shown, until the user ends the input with Ctrl-D
    bool stdin_open_ = true;
    LineEditor editor_;
    std::function<std::vector<StatusField>()> fields_;
};

}  // namespace carsim
