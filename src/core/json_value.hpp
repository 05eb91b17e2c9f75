#pragma once

// The JSON library's value type, instantiated once for the whole program in core/json_value.cpp.
//
// Include this instead of <nlohmann/json.hpp>: without the declaration below, every file that builds or reads
// a json value compiles and emits the same few hundred member functions again, which was about an eighth of
// such a file's compile time and a third of its object size under the sanitizers. Optimised builds still
// inline the small members, so only build time changes.

#include <nlohmann/json.hpp>

extern template class nlohmann::basic_json<>;
