#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::html_render {

// How deep the parser will nest the page's elements, found without building the tree by taking the parser's own steps
// on its stack of open elements: an end tag closes only what the parser would close (`</x>` with no x open closes
// nothing), a start tag opens what the parser would open (`<div/>` opens a div: the parser ignores the slash on an
// element that can hold content), and formatting elements (b, font...) the parser opens again are opened again.
// Elements in their place in a list or a table (a list item on its list, table sections, rows and cells on their
// table) are not counted. The count stops once it passes `limit`; it also gives more than `limit` for a page that
// takes more than a few stack steps per byte to follow, since the parser would take as many.
std::size_t estimated_nesting(std::string_view html, std::size_t limit);

} // namespace kestrune::html_render
