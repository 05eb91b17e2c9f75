#pragma once

#include <functional>
#include <string_view>

namespace kestrune {

// The knowledge base reports its progress as lines on standard output (there is no log file). Lines from the
// indexing run and the folder watcher's thread never interleave.
void print_knowledge_line(std::string_view line);

// Sends the lines to `writer` instead of standard output (tests read them); an empty function restores
// standard output.
void set_knowledge_line_writer(std::function<void(std::string_view line)> writer);

} // namespace kestrune
