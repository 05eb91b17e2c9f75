#pragma once

// Stand-ins for the archive and converter tools while their implementations are still being built. The
// catalogue already offers their definitions; calling them answers the model with an error text. When a tool
// group lands, its call site in the catalogue and the router switches to the real function and the stand-in
// here goes.

#include "core/result.hpp"

#include <nlohmann/json.hpp>
#include <string>

namespace kestrune {

// The definition of zip_folder.
nlohmann::json pending_archive_tool_definitions();
// The definitions of convert_markdown_to_html and save_as_docx, in that order.
nlohmann::json pending_converter_tool_definitions();

// "Tool not available yet: <name>".
Result<nlohmann::json> pending_zip_folder(const std::string& source, const std::string& output);
Result<nlohmann::json> pending_markdown_to_html(const std::string& markdown);
Result<nlohmann::json> pending_markdown_to_docx(const std::string& path, const std::string& markdown);

} // namespace kestrune
