#pragma once

#include "core/result.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrune {

// Line width, in characters, of the plain-text rendering of HTML documents.
inline constexpr std::size_t HTML_TEXT_WIDTH = 120;

// Renders an HTML file as plain text wrapped at HTML_TEXT_WIDTH characters. The file is read in the charset its
// byte-order mark or a <meta> element declares (see decode_html_bytes), else as UTF-8; bytes not valid in it become
// U+FFFD. Every document the parser takes is laid out: indentation stops where it would leave the text too little
// room, a table's columns are never narrower than their longest words, and a table whose columns cannot all be that
// wide gives each row's cells one under another. Lines break at spaces, preformatted ones too; only a word wider
// than the width is cut, after a punctuation mark where it has one. Fails with the system's error text when the file
// cannot be read, or with a text beginning "Failed to render HTML: " when the document is nested too deeply for the
// parser or cannot be parsed at all.
Result<std::string> extract_html_text(const std::string& path);

// The same rendering for HTML already in memory, at any width but zero (which fails).
Result<std::string> render_html_text(std::string_view html, std::size_t width);

} // namespace kestrune
