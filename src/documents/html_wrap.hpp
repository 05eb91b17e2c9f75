#pragma once

// Measuring and wrapping the lines of the HTML renderer's text.

#include "core/utf8.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune::html_render {

inline std::size_t text_width(std::string_view text)
{
    return utf8_code_points(text);
}

inline bool is_html_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// Greedy word wrap; a word longer than the width is cut.
void wrap_words(std::string_view line, std::size_t width, std::vector<std::string>& out);

// Preformatted lines keep their spaces; lines wider than the width break at a space, and only a word wider than
// the width is cut.
void wrap_preformatted(std::string_view line, std::size_t width, std::vector<std::string>& out);

} // namespace kestrune::html_render
