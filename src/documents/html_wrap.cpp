#include "documents/html_wrap.hpp"

#include <algorithm>

namespace kestrune::html_render {

namespace {

    // No-break spaces are kept inside words while wrapping and shown as plain spaces afterwards.
    std::string show_no_break_spaces(std::string line)
    {
        std::string out;
        out.reserve(line.size());
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (static_cast<unsigned char>(line[i]) == 0xC2 && i + 1 < line.size()
                && static_cast<unsigned char>(line[i + 1]) == 0xA0) {
                out.push_back(' ');
                ++i;
            } else {
                out.push_back(line[i]);
            }
        }
        return out;
    }

} // namespace

// Greedy word wrap; a word longer than the width is cut.
void wrap_words(std::string_view line, std::size_t width, std::vector<std::string>& out)
{
    std::string current;
    std::size_t current_width = 0;
    std::size_t pos = 0;
    while (pos < line.size()) {
        while (pos < line.size() && line[pos] == ' ')
            ++pos;
        if (pos >= line.size())
            break;
        auto end = line.find(' ', pos);
        if (end == std::string_view::npos)
            end = line.size();
        std::string_view word = line.substr(pos, end - pos);
        pos = end;
        std::size_t w = text_width(word);
        if (current_width > 0 && current_width + 1 + w <= width) {
            current.push_back(' ');
            current += word;
            current_width += 1 + w;
            continue;
        }
        if (current_width > 0) {
            out.push_back(show_no_break_spaces(std::move(current)));
            current.clear();
            current_width = 0;
        }
        while (w > width) {
            const std::size_t cut = utf8_prefix_bytes(word, width);
            out.push_back(show_no_break_spaces(std::string(word.substr(0, cut))));
            word.remove_prefix(cut);
            w -= width;
        }
        current = word;
        current_width = w;
    }
    if (current_width > 0)
        out.push_back(show_no_break_spaces(std::move(current)));
}

// Preformatted lines keep their spaces; only lines wider than the width are cut.
void wrap_preformatted(std::string_view line, std::size_t width, std::vector<std::string>& out)
{
    std::size_t w = text_width(line);
    if (w == 0) {
        out.emplace_back();
        return;
    }
    while (w > 0) {
        const std::size_t take = std::min(w, width);
        const std::size_t cut = utf8_prefix_bytes(line, take);
        out.emplace_back(line.substr(0, cut));
        line.remove_prefix(cut);
        w -= take;
    }
}

} // namespace kestrune::html_render
