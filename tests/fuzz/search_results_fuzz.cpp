// The search-result and page-text readers on any page a server sends, decoded as the HTTP client decodes a
// body (the charset label is the input's first line): at most eight hits (or a notice), each with text fields,
// and the tool's answer can always be written as JSON; the page text is valid UTF-8 and cut to its limit.

#include "core/http.hpp"
#include "core/utf8.hpp"
#include "fuzz_support.hpp"
#include "tools/web_tools.hpp"

#include "core/json_value.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view input = fuzz::as_text(data, size);
    const std::size_t line_end = std::min(input.find('\n'), input.size());
    const std::string page = decode_text(input.substr(std::min(line_end + 1, input.size())), input.substr(0, line_end));
    FUZZ_CHECK(is_valid_utf8(page), page);
    const nlohmann::json found = search_results_from_page("query", page);
    const auto& results = found.at("results");
    FUZZ_CHECK(results.is_array() && results.size() <= MAX_SEARCH_RESULTS, found.dump());
    for (const auto& hit : results)
        for (const char* key : { "title", "url", "snippet" })
            FUZZ_CHECK(hit.at(key).is_string(), found.dump());
    FUZZ_CHECK(!results.empty() || found.contains("notice"), found.dump());
    (void)found.dump();

    const std::string text = page_text_from_html(page);
    FUZZ_CHECK(is_valid_utf8(text), text);
    FUZZ_CHECK(utf8_code_points(text) <= PAGE_TEXT_LIMIT, std::to_string(utf8_code_points(text)));
    return 0;
}
