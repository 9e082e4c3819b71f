/*
 * Keeps the status block, the messages and the typed command from overwriting each other on
 * standard output. The constructor settles once whether there is a terminal to draw on and keys to
 * read; say() lifts the block, prints and puts it back, and read_keys() feeds raw bytes to the
 * line editor, then redraws.
 */
#include "terminal_view.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace carsim {

namespace {
bool g_stdout_failed = false;
}

void flush_stdout() {
    // Later failures return here, so the message is printed once even though every flush may fail.
    if (std::fflush(stdout) == 0 || g_stdout_failed) return;
    g_stdout_failed = true;
    std::fprintf(stderr, "carsim: cannot write to standard output: %s; the car runs on\n", std::strerror(errno));
}

bool stdout_failed() { return g_stdout_failed; }

int terminal_width() {
    winsize ws{};
    return ::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 ? int(ws.ws_col) : 0;
}

TerminalView::TerminalView(bool status) : tty_(status && ::isatty(STDOUT_FILENO)) {
    if (tty_) keys_.emplace();
    typing_ = keys_ && keys_->active();
    prompt_ = typing_;
}

void TerminalView::clear() {
    if (block_.shown()) std::fputs(block_.clear().c_str(), stdout);
}

void TerminalView::draw() {
    const int width = terminal_width();
    std::fputs(block_.draw(fit_fields(fields_ ? fields_() : std::vector<StatusField>{}, width), prompt_ ? &editor_.typed() : nullptr, width).c_str(), stdout);
    std::fflush(stdout);
}

void TerminalView::say(const std::string& text) {
    // Must be read before clear(), which takes the block off the screen; a block that was not
    // shown is not brought up by a message.
    const bool was_shown = block_.shown();
    clear();
    std::printf("%s\n", text.c_str());
    if (was_shown) draw();
    flush_stdout();
}

std::vector<std::string> TerminalView::read_keys() {
    std::vector<std::string> lines;
    if (!typing_ || !stdin_open_) return lines;
    char buf[256];
    bool keyed = false;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n > 0) {
            for (auto& l : editor_.feed(buf, std::size_t(n))) lines.push_back(std::move(l));
            keyed = true;
            continue;
        }
        if (n == 0) stdin_open_ = false;  // end of input: keep running
        // A negative count also stops the loop but leaves stdin_open_ set, so the next call reads
        // again.
        break;
    }
    if (editor_.ended()) stdin_open_ = prompt_ = false;
    // What was typed stays visible: the block is redrawn with it at once.
    if (keyed) draw();
    return lines;
}

}  // namespace carsim
