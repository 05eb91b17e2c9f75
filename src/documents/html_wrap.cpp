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

    bool is_no_break_space_end(std::string_view text, std::size_t end)
    {
        return end >= 2 && end <= text.size() && static_cast<unsigned char>(text[end - 2]) == 0xC2
            && static_cast<unsigned char>(text[end - 1]) == 0xA0;
    }

    bool ends_word_part(char c)
    {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && !((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'));
    }

    // The bytes of the first line of a word wider than the width: up to the last punctuation mark or no-break space
    // within the width (or just before one right after it), so that the words a long address or a list of names is
    // made of stay whole; the whole width where there is none.
    std::size_t cut_bytes(std::string_view word, std::size_t width)
    {
        const std::size_t fit = utf8_prefix_bytes(word, width);
        if (fit < word.size() && (ends_word_part(word[fit]) || is_no_break_space_end(word, fit + 2)))
            return fit;
        for (std::size_t end = fit; end > 0; --end)
            if (ends_word_part(word[end - 1]) || is_no_break_space_end(word, end))
                return end;
        return fit;
    }

} // namespace

// Greedy word wrap; only a word longer than the width is cut.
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
            const std::string_view piece = word.substr(0, cut_bytes(word, width));
            out.push_back(show_no_break_spaces(std::string(piece)));
            w -= text_width(piece);
            word.remove_prefix(piece.size());
        }
        current = word;
        current_width = w;
    }
    if (current_width > 0)
        out.push_back(show_no_break_spaces(std::move(current)));
}

// Preformatted lines keep their spaces; a line wider than the width breaks at its last space that leaves the
// first part within it (the spaces at the break are dropped, as they would be at a line's end), so only a word
// wider than the width is cut.
void wrap_preformatted(std::string_view line, std::size_t width, std::vector<std::string>& out)
{
    std::size_t w = text_width(line);
    if (w == 0) {
        out.emplace_back();
        return;
    }
    const std::size_t first = out.size();
    while (w > width) {
        // The bytes of the characters that fit, and the character after them, which may be the space to break at.
        const std::size_t fit = utf8_prefix_bytes(line, width);
        std::size_t at = fit + 1;
        while (at > 0 && !is_html_space(line[at - 1]))
            --at;
        if (at == 0) {
            const std::string_view piece = line.substr(0, cut_bytes(line, width));
            out.emplace_back(piece);
            w -= text_width(piece);
            line.remove_prefix(piece.size());
            continue;
        }
        std::size_t end = at - 1;
        while (end > 0 && is_html_space(line[end - 1]))
            --end;
        std::size_t next = at;
        while (next < line.size() && is_html_space(line[next]))
            ++next;
        // Only spaces before the word that does not fit (its indentation): they go, the word starts the line.
        if (end > 0)
            out.emplace_back(line.substr(0, end));
        w -= text_width(line.substr(0, next));
        line.remove_prefix(next);
    }
    if (w > 0)
        out.emplace_back(line);
    else if (out.size() == first)
        out.emplace_back();
}

} // namespace kestrune::html_render
