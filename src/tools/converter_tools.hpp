#pragma once

#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace kestrune {

// Put before the text of a bullet line in Word output: U+30FB KATAKANA MIDDLE DOT and a space.
inline constexpr std::string_view DOCX_BULLET_PREFIX = "\xE3\x83\xBB ";

// The definitions of convert_markdown_to_html and save_as_docx, in that order.
nlohmann::json converter_tool_definitions();

// {"html": the CommonMark rendering}. No extensions; HTML in the Markdown comes out as escaped text; a link
// whose address has a scheme other than http, https, irc, ircs, mailto or xmpp, and an image whose address has
// a scheme other than http or https, gets an empty address. Never fails.
nlohmann::json markdown_to_html(const std::string& markdown);

// The same page made the long way: the parsed tree made safe node by node, then the library's own renderer.
// markdown_to_html writes it in one walk of its own; tests hold the two to the same bytes.
std::string markdown_to_html_by_library_renderer(const std::string& markdown);

// The paragraph texts of the Word conversion, one per kept line: "# " and "## " marks are removed, "- " and
// "* " bullets become DOCX_BULLET_PREFIX, lines of white space only are dropped, everything else stays as typed.
std::vector<std::string> docx_paragraphs_from_markdown(std::string_view markdown);

// Converts the Markdown and only then writes the .docx file at `path` (created or emptied; its folder must
// exist). Returns {"message": "Markdown converted to Docx and saved.", "path": path, "status": "success"}.
// Fails with the system's error text when the file cannot be created (no file is made), or with
// "i/o error: " + the system's text when writing it fails.
Result<nlohmann::json> markdown_to_docx(const std::string& path, const std::string& markdown);

} // namespace kestrune
