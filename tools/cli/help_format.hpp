#pragma once
// --help text that fits an 80-column terminal: descriptions broken at spaces, never inside a
// word, continued lines indented under their own text. Shared by carsim and carctl.
#include <CLI/CLI.hpp>

#include <memory>
#include <string>

namespace cli_help {

inline constexpr std::size_t kHelpWidth = 80;

// Breaks every line of `text` that is longer than `width` columns at spaces; a word longer
// than `width` gets a line of its own, whole. Continued lines start with `indent` spaces
// (counted in the width). Line breaks already in the text are kept.
inline std::string wrap(const std::string& text, std::size_t width, std::size_t indent = 0) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        const bool last = nl == std::string::npos;
        std::string line = text.substr(start, last ? std::string::npos : nl - start);
        while (line.size() > width) {
            // The last space that leaves the head within the width, past the continuation indent.
            std::size_t cut = line.rfind(' ', width);
            std::size_t lead = line.find_first_not_of(' ');
            if (cut == std::string::npos || cut <= lead) cut = line.find(' ', width);  // one long word
            if (cut == std::string::npos) break;
            std::size_t head_end = line.find_last_not_of(' ', cut);
            out += line.substr(0, head_end == std::string::npos ? 0 : head_end + 1) + '\n';
            std::size_t rest = line.find_first_not_of(' ', cut);
            if (rest == std::string::npos) {
                line.clear();
                break;
            }
            line = std::string(indent, ' ') + line.substr(rest);
        }
        out += line;
        if (last) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

// Hand-laid text (a description, a footer, a command list): each line that is too long is
// broken, its continuation indented under the line's own text: after a label set off by two
// or more spaces ("  distance MM     object ahead ..."), or else at its leading spaces.
inline std::string reflow(const std::string& text, std::size_t width) {
    std::string out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t nl = text.find('\n', start);
        const bool last = nl == std::string::npos;
        const std::string line = text.substr(start, last ? std::string::npos : nl - start);
        std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string::npos) indent = 0;
        const std::size_t gap = line.find("  ", indent);
        if (gap != std::string::npos) {
            const std::size_t after = line.find_first_not_of(' ', gap);
            if (after != std::string::npos && after < width / 2) indent = after;
        }
        out += wrap(line, width, indent);
        if (last) break;
        out += '\n';
        start = nl + 1;
    }
    return out;
}

class WrappingFormatter : public CLI::Formatter {
public:
    explicit WrappingFormatter(std::size_t width = kHelpWidth) : width_(width) {}

    // The option's description starts at the column width; CLI11 indents each of its lines
    // there, so it is broken to the room that is left.
    std::string make_option_desc(const CLI::Option* opt) const override {
        return wrap(CLI::Formatter::make_option_desc(opt), room());
    }
    std::string make_subcommand(const CLI::App* sub) const override {
        std::stringstream out;
        CLI::detail::format_help(out, sub->get_display_name(true), wrap(sub->get_description(), room()),
                                 get_column_width());
        return out.str();
    }
    std::string make_description(const CLI::App* app) const override {
        return reflow(CLI::Formatter::make_description(app), width_);
    }
    std::string make_footer(const CLI::App* app) const override {
        return reflow(CLI::Formatter::make_footer(app), width_);
    }
    std::string make_usage(const CLI::App* app, std::string name) const override {
        return reflow(CLI::Formatter::make_usage(app, std::move(name)), width_);
    }

private:
    std::size_t room() const {
        const std::size_t col = get_column_width();
        return width_ > col + 20 ? width_ - col : 20;
    }
    std::size_t width_;
};

// Gives `app` (and the subcommands added to it afterwards) help text wrapped to 80 columns.
inline void use_wrapped_help(CLI::App& app) { app.formatter(std::make_shared<WrappingFormatter>()); }

}  // namespace cli_help
