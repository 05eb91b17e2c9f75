#pragma once

#include <cstddef>
#include <string_view>

namespace kestrune::html_render {

// An upper bound on how deep the parser will nest elements: start tags open a level, end tags close
// one, and tags that never hold children or that close their open siblings by themselves count nothing.
std::size_t estimated_nesting(std::string_view html);

} // namespace kestrune::html_render
