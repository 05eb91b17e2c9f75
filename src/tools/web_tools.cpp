/*
 * Searches the web and reads pages, turning the fetched HTML into JSON results or plain text. Both
 * tools load their page through fetch_text, which applies the limits and the cancel flag, and then
 * hand it to a function that needs no network. search_results_from_page first looks for structured
 * hits and tries plain links only when there are none. page_text_from_html strips a page in a
 * fixed order of replacements. The RE2 patterns sit in function-local statics, compiled once on
 * first use and shared by later calls.
 */
#include "tools/web_tools.hpp"

#include "core/http.hpp"
#include "core/utf8.hpp"

#include "core/json_value.hpp"
#include <re2/re2.h>

namespace kestrune {

namespace {

    // RE2 gives leftmost-first matching with lazy repetition in linear time, so a hostile page cannot make
    // these patterns run away. Its \s is ASCII-only, so Unicode white space is written out as a class.
    const RE2& search_result_pattern()
    {
        // The groups are the address, the title and the snippet, in the order in which
        // FindAndConsume fills its arguments. (?s) lets "." cross line breaks, since a hit spans
        // several lines.
        static const RE2 re("(?s)<a class=\"result__a\" rel=\"noopener\" href=\"(.*?)\">(.*?)</a>.*?"
                            "(?:<a class=\"result__snippet\"|<div class=\"result__snippet\"|class=\"result__snippet\">)"
                            "(.*?)</div>");
        return re;
    }

    const RE2& fallback_link_pattern()
    {
        // Without (?s) the link text has to sit on one line, and href has to be the last attribute
        // of its tag.
        static const RE2 re("href=\"(https?://[^\"]+?)\">(.*?)</a>");
        return re;
    }

    const RE2& tag_pattern()
    {
        // [^>] also matches line breaks, so a tag spread over several lines is removed whole.
        static const RE2 re("<[^>]*>");
        return re;
    }

    const RE2& body_pattern()
    {
        // Lazy, so the text ends at the first closing body tag; (?i) accepts <BODY> too.
        static const RE2 re("(?si)<body[^>]*>(.*?)</body>");
        return re;
    }

    const RE2& script_pattern()
    {
        static const RE2 re("(?si)<script[^>]*>.*?</script>");
        return re;
    }

    const RE2& style_pattern()
    {
        static const RE2 re("(?si)<style[^>]*>.*?</style>");
        return re;
    }

    // Every character with the Unicode White_Space property.
    constexpr char UNICODE_SPACE_CLASS[]
        = "[\\t\\n\\x0B\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]";

    const RE2& whitespace_pattern()
    {
        static const RE2 re(std::string(UNICODE_SPACE_CLASS) + "+");
        return re;
    }

    const RE2& leading_space_pattern()
    {
        // Without multi-line mode "^" means the start of the whole text, and "$" in the next
        // pattern its end, so line breaks inside the text do not matter.
        static const RE2 re(std::string("^") + UNICODE_SPACE_CLASS + "+");
        return re;
    }

    const RE2& trailing_space_pattern()
    {
        static const RE2 re(std::string(UNICODE_SPACE_CLASS) + "+$");
        return re;
    }

    // Replace changes only the first match, which is enough, as each pattern takes the whole run
    // of spaces at its end of the text.
    std::string trim_unicode(std::string text)
    {
        RE2::Replace(&text, leading_space_pattern(), "");
        RE2::Replace(&text, trailing_space_pattern(), "");
        return text;
    }

    // Puts nothing in place of a tag, so a highlighted part stays joined to its word:
    // "<b>Nik</b>kei" becomes "Nikkei".
    std::string delete_tags(std::string text)
    {
        RE2::GlobalReplace(&text, tag_pattern(), "");
        return text;
    }

    // Looks for the host text anywhere in the address, path and query included.
    bool contains_search_host(std::string_view url)
    {
        for (const auto host : SEARCH_HOST_TEXTS)
            if (url.find(host) != std::string_view::npos)
                return true;
        return false;
    }

    Result<std::string> fetch_text(const std::string& url, const CancelFlag& cancel, const WebRequestLimits& limits)
    {
        HttpClientOptions options;
        options.user_agent = std::string(BROWSER_USER_AGENT);
        options.timeout = limits.timeout;
        options.max_body_bytes = limits.max_body_bytes;
        options.cancel = cancel;
        KESTRUNE_TRY(response, HttpClient(options).get(url));
        // The status is not judged: an error page is read like any other.
        return response.text();
    }

    nlohmann::json string_property()
    {
        return { { "type", "string" } };
    }

} // namespace

std::string encode_url_component(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string out;
    // Three output bytes per input byte is the worst case, so the string does not have to grow in
    // the loop.
    out.reserve(text.size() * 3);
    for (const char ch : text) {
        // Unsigned, because a byte from 0x80 up could be negative as a plain char and give a wrong
        // table index. The byte 0xC3 splits into 12 and 3 and becomes "%C3".
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            out += ch;
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        }
    }
    return out;
}

nlohmann::json web_tool_definitions()
{
    return nlohmann::json::array({
        {
            { "name", "web_search" },
            { "description",
                "Search the web for real-time info. Returns a list of titles and URLs. You MUST then use "
                "'fetch_web_page' to read the content of promising URLs." },
            { "input_schema",
                { { "type", "object" }, { "properties", { { "query", string_property() } } },
                    { "required", { "query" } } } },
        },
        {
            { "name", "fetch_web_page" },
            { "description",
                "Fetch and read the full text content of a web page. Use this after 'web_search' to get detailed "
                "information." },
            { "input_schema",
                { { "type", "object" }, { "properties", { { "url", string_property() } } },
                    { "required", { "url" } } } },
        },
    });
}

nlohmann::json search_results_from_page(const std::string& query, const std::string& page)
{
    nlohmann::json results = nlohmann::json::array();

    // A view into page that FindAndConsume moves past each match, so every round continues behind
    // the previous hit. page must outlive it.
    re2::StringPiece rest(page);
    std::string url;
    std::string title;
    std::string snippet;
    while (results.size() < MAX_SEARCH_RESULTS
        && RE2::FindAndConsume(&rest, search_result_pattern(), &url, &title, &snippet)) {
        results.push_back({ { "title", trim_unicode(delete_tags(title)) }, { "url", url },
            { "snippet", trim_unicode(delete_tags(snippet)) } });
    }

    if (results.empty()) {
        // No structured hits: take plain outbound links, skipping the engine's own, among the first few.
        rest = re2::StringPiece(page);
        std::string text;
        // Skipped links count as examined too: if three of the first five lead to search hosts, at
        // most two results remain.
        for (std::size_t examined = 0;
             examined < MAX_FALLBACK_LINKS && RE2::FindAndConsume(&rest, fallback_link_pattern(), &url, &text);
             ++examined) {
            if (contains_search_host(url))
                continue;
            results.push_back(
                { { "title", trim_unicode(text) }, { "url", url }, { "snippet", std::string(FALLBACK_SNIPPET) } });
        }
    }

    nlohmann::json out = { { "query", query }, { "results", results } };
    if (results.empty())
        out["notice"] = std::string(NO_RESULTS_NOTICE);
    return out;
}

std::string page_text_from_html(const std::string& html)
{
    std::string text;
    // A page without a complete body element is used whole.
    if (!RE2::PartialMatch(html, body_pattern(), &text))
        text = html;
    // Scripts and styles must go before the tags; otherwise only their tags would vanish and their
    // code would stay as text. Tags become spaces to keep neighbouring blocks apart, and the runs
    // this creates are then collapsed: "<p>a</p><p>b</p>" ends as "a b".
    RE2::GlobalReplace(&text, script_pattern(), "");
    RE2::GlobalReplace(&text, style_pattern(), "");
    RE2::GlobalReplace(&text, tag_pattern(), " ");
    RE2::GlobalReplace(&text, whitespace_pattern(), " ");
    text = trim_unicode(std::move(text));
    // Cut last, so markup and surplus spaces do not use up the limit. The length is in bytes but
    // falls on a code point boundary, which keeps the text valid for JSON.
    text.resize(utf8_prefix_bytes(text, PAGE_TEXT_LIMIT));
    return text;
}

Result<nlohmann::json> web_search_tool(const std::string& query, const std::string& search_endpoint_url,
    const CancelFlag& cancel, const WebRequestLimits& limits)
{
    const std::string encoded = encode_url_component(query);
    std::string url;
    if (search_endpoint_url.find("{}") != std::string::npos) {
        std::size_t pos = 0;
        // Replaces each "{}", stepping over its two characters: "q={}&k=1" with the query "a b"
        // gives "q=a%20b&k=1". The text after the last one is added below.
        for (std::size_t hit; (hit = search_endpoint_url.find("{}", pos)) != std::string::npos; pos = hit + 2)
            url += search_endpoint_url.substr(pos, hit - pos) + encoded;
        url += search_endpoint_url.substr(pos);
    } else {
        url = search_endpoint_url + encoded;
    }
    KESTRUNE_TRY(page, fetch_text(url, cancel, limits));
    return search_results_from_page(query, page);
}

Result<nlohmann::json> fetch_web_page_tool(
    const std::string& url, const CancelFlag& cancel, const WebRequestLimits& limits)
{
    // The address is requested as given, without encoding, and returned unchanged beside the text.
    KESTRUNE_TRY(page, fetch_text(url, cancel, limits));
    return nlohmann::json { { "url", url }, { "content", page_text_from_html(page) } };
}

} // namespace kestrune
