#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Sizes of the pieces a document's text is cut into, in Unicode code points.
inline constexpr std::size_t CHUNK_WINDOW = 1000; // the largest piece
inline constexpr std::size_t CHUNK_LOOK_BACK = 300; // the end stretch of a full window searched for a cut
inline constexpr std::size_t CHUNK_OVERLAP = 200; // how far the next window starts before the end of this one

// Cuts text (UTF-8) into overlapping pieces of at most CHUNK_WINDOW code points, in text order. A full window
// that is not the last is cut just after the last line feed, "." or "。" among its last CHUNK_LOOK_BACK code
// points; the next window starts CHUNK_OVERLAP code points before the cut. Pieces are exact copies of the text;
// pieces that are empty or only white space are left out (the windows advance as if they were kept).
std::vector<std::string> chunk_text(std::string_view text);

// True when the text is empty or holds only Unicode white space (the White_Space property).
bool is_blank_text(std::string_view text);

} // namespace kestrune
