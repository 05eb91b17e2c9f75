#pragma once

// How the HTML renderer lays out each kind of element.

#include <gumbo.h>

namespace kestrune::html_render {

// Blocks set apart from their neighbours by an empty line.
bool has_margin(GumboTag tag);

// Blocks that start and end their own lines.
bool is_block(GumboTag tag);

// 1 to 6 for the headings h1 to h6, else 0.
int heading_level(GumboTag tag);

} // namespace kestrune::html_render
