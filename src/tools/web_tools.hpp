#pragma once

#include "core/cancel.hpp"
#include "core/result.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrune {

// The desktop-browser User-Agent the search and page requests send, so sites answer as they would a browser.
inline constexpr std::string_view BROWSER_USER_AGENT
    = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/91.0.4472.124 "
      "Safari/537.36";

inline constexpr std::size_t MAX_SEARCH_RESULTS = 8;
inline constexpr std::size_t MAX_FALLBACK_LINKS = 5;
// Code points, not bytes.
inline constexpr std::size_t PAGE_TEXT_LIMIT = 7000;
inline constexpr std::string_view FALLBACK_SNIPPET = "Read this page for more details.";
inline constexpr std::string_view NO_RESULTS_NOTICE
    = "No structured results found. Try a different search query or use more specific keywords (e.g., 'Nikkei' or "
      "'Yahoo News').";
// Links to these hosts on a results page are the search engine's own navigation, never hits.
inline constexpr std::array<std::string_view, 2> SEARCH_HOST_TEXTS = { "duckduckgo.com", "google.com" };

// Bounds on the search and page requests, so a stalled or endless server cannot hold an agent run.
struct WebRequestLimits {
    std::chrono::milliseconds timeout;
    std::size_t max_body_bytes;
};
inline constexpr WebRequestLimits WEB_REQUEST_LIMITS { std::chrono::seconds(60), std::size_t { 10 } * 1024 * 1024 };

// Percent-encodes a text for a URL query value: every UTF-8 byte other than ASCII letters, digits and
// "-", "." "_", "~" becomes "%XX" (upper-case hex); a space becomes "%20".
std::string encode_url_component(std::string_view text);

// The definitions of web_search and fetch_web_page for the model's tool catalogue.
nlohmann::json web_tool_definitions();

// Searches with the results page named by search_endpoint_url ("{}" stands for the encoded query; without
// it the query is appended) and reads up to eight hits out of it:
// {"query", "results": [{"title", "url", "snippet"}...]} plus "notice" when nothing was found.
Result<nlohmann::json> web_search_tool(const std::string& query, const std::string& search_endpoint_url,
    const CancelFlag& cancel, const WebRequestLimits& limits = WEB_REQUEST_LIMITS);

// Reads a page and returns its visible text, cut to PAGE_TEXT_LIMIT code points: {"url", "content"}.
Result<nlohmann::json> fetch_web_page_tool(
    const std::string& url, const CancelFlag& cancel, const WebRequestLimits& limits = WEB_REQUEST_LIMITS);

// The steps of the two tools on text already fetched (exposed for the tests and the benchmarks).
nlohmann::json search_results_from_page(const std::string& query, const std::string& page);
std::string page_text_from_html(const std::string& html);

} // namespace kestrune
