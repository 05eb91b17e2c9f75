/*
 * Sends HTTP requests with libcurl and turns the replies' bytes into text or JSON. send() parses
 * the address, checks the headers, sets up an easy handle and drives it through a multi handle so
 * that it can watch for cancellation, while on_header and on_body fill a Transfer from libcurl's
 * callbacks. A failure before a complete head gives a failed Result, as redirect errors do; after
 * one, a broken body is noted in body_error and the response is still returned. text() and json()
 * check body_error before they decode the body.
 */
#include "core/http.hpp"

#include "core/curl_library.hpp"
#include "core/utf8.hpp"

#include "core/json_value.hpp"
#include <unicode/ucnv.h>
#include <unicode/ucnv_cb.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>

namespace kestrune {

namespace {

    std::string to_lower_ascii(std::string_view s)
    {
        std::string out(s);
        for (char& c : out)
            c = ascii_lower(c);
        return out;
    }

    // Only the back also loses CR and LF, because libcurl passes header lines with their line
    // ending: "Found\r\n" becomes "Found".
    std::string_view trim_ows(std::string_view s)
    {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
            s.remove_prefix(1);
        while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
            s.remove_suffix(1);
        return s;
    }

    // ----- addresses -------------------------------------------------------------------------------------

    using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;
    using CurlString = std::unique_ptr<char, decltype(&curl_free)>;

    // Addresses reach us from the model and the user as they would type them into a browser: surrounding
    // blanks, line breaks inside, spaces and non-ASCII letters in the path or query. A browser cleans and
    // percent-encodes those before sending; libcurl would refuse them or send raw bytes, so do the same
    // here. The host part is left alone (libcurl handles international host names itself).
    std::string clean_address(std::string_view raw)
    {
        // The cast matters: where char is signed, bytes from 0x80 up would be negative and be
        // trimmed as blanks.
        while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20)
            raw.remove_prefix(1);
        while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20)
            raw.remove_suffix(1);
        std::string out;
        out.reserve(raw.size());
        std::size_t authority_end = std::string_view::npos;
        const std::size_t scheme_end = raw.find("://");
        if (scheme_end != std::string_view::npos)
            authority_end = raw.find_first_of("/?#", scheme_end + 3);
        static constexpr char HEX[] = "0123456789ABCDEF";
        for (std::size_t i = 0; i < raw.size(); ++i) {
            const auto b = static_cast<unsigned char>(raw[i]);
            if (b == '\t' || b == '\n' || b == '\r')
                continue;
            const bool in_tail = authority_end != std::string_view::npos && i >= authority_end;
            // A space becomes "%20" and the two UTF-8 bytes of "é" become "%C3%A9". "%" itself is
            // left alone, so text that is already encoded is not encoded twice.
            if (in_tail && (b == ' ' || b >= 0x80)) {
                out += '%';
                out += HEX[b >> 4];
                out += HEX[b & 0x0F];
            } else {
                out += static_cast<char>(b);
            }
        }
        return out;
    }

    // The transfer runs on the handle; the text serves error messages and stands in when libcurl
    // reports no final address.
    struct ParsedAddress {
        CurlUrl handle;
        std::string normalised;
    };

    std::string builder_error(std::string_view url, std::string_view why)
    {
        return "builder error for url (" + std::string(url) + "): " + std::string(why);
    }

    // Errors quote the raw address, since the normalised form exists only once every step has
    // succeeded.
    Result<ParsedAddress> parse_address(const CurlApi& curl, const std::string& raw)
    {
        const std::string cleaned = clean_address(raw);
        CurlUrl handle(curl.url(), curl.url_cleanup);
        if (!handle)
            return fail(builder_error(raw, "out of memory"));
        const CURLUcode rc = curl.url_set(handle.get(), CURLUPART_URL, cleaned.c_str(), CURLU_NON_SUPPORT_SCHEME);
        if (rc != CURLUE_OK) {
            // libcurl is not asked to guess a scheme, so "example.com/x" ends here. An address
            // without "://" gets this text whatever code libcurl gave.
            const bool no_scheme = rc == CURLUE_BAD_SCHEME || cleaned.find("://") == std::string::npos;
            return fail(builder_error(raw, no_scheme ? "relative URL without a base" : curl.url_strerror(rc)));
        }
        char* scheme_raw = nullptr;
        if (curl.url_get(handle.get(), CURLUPART_SCHEME, &scheme_raw, 0) != CURLUE_OK)
            return fail(builder_error(raw, "URL has no scheme"));
        // Strings from url_get belong to the caller and must go back through libcurl's own free
        // function.
        const CurlString scheme(scheme_raw, curl.free);
        const std::string scheme_text = to_lower_ascii(scheme.get());
        if (scheme_text != "http" && scheme_text != "https")
            return fail(builder_error(raw, "URL scheme is not allowed (only http and https)"));
        // The host is fetched only to learn that there is one, and is freed at once.
        char* host_raw = nullptr;
        if (curl.url_get(handle.get(), CURLUPART_HOST, &host_raw, 0) != CURLUE_OK)
            return fail(builder_error(raw, "URL has no host"));
        curl.free(host_raw);
        char* full_raw = nullptr;
        if (curl.url_get(handle.get(), CURLUPART_URL, &full_raw, 0) != CURLUE_OK)
            return fail(builder_error(raw, "invalid URL"));
        const CurlString full(full_raw, curl.free);
        return ParsedAddress { std::move(handle), std::string(full.get()) };
    }

    // ----- headers ---------------------------------------------------------------------------------------

    bool is_token_char(unsigned char c)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            return true;
        // The punctuation HTTP allows in a header name. Space, colon, control characters and bytes
        // from 0x80 up are refused, so a name cannot run over into a value.
        return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    }

    bool is_valid_header_name(std::string_view name)
    {
        return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
            return is_token_char(static_cast<unsigned char>(c));
        });
    }

    // Control characters would let a value end its header line and start another one (or cut it short).
    bool is_valid_header_value(std::string_view value)
    {
        // Tab and bytes from 0x80 up pass, so values in UTF-8 are accepted.
        return std::none_of(value.begin(), value.end(), [](char ch) {
            const auto c = static_cast<unsigned char>(ch);
            return (c < 0x20 && c != '\t') || c == 0x7F;
        });
    }

    using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

    bool append_line(const CurlApi& curl, Slist& list, const std::string& line)
    {
        // The result is the head of the list, or null on failure; in that case the old list is
        // unchanged and still owned by list.
        curl_slist* grown = curl.slist_append(list.get(), line.c_str());
        if (!grown)
            return false;
        (void)list.release();
        // For a list that already has lines, grown is the pointer list held before. Without the
        // release above, reset() would free the list it is about to keep.
        list.reset(grown);
        return true;
    }

    bool has_header(const std::vector<HttpHeader>& headers, std::string_view name)
    {
        return std::any_of(
            headers.begin(), headers.end(), [&](const HttpHeader& h) { return ascii_iequal(h.name, name); });
    }

    // ----- one transfer ----------------------------------------------------------------------------------

    struct Transfer {
        // Built up by the callbacks and moved out by send(), together with the bytes received so
        // far when the body breaks off.
        HttpResponse response;
        bool head_complete = false; // the blank line after a final (non-1xx) status arrived
        int redirect_heads = 0; // 3xx heads seen
        // Set by on_body, so that send() can tell its own stop from other write errors.
        bool over_cap = false;
        std::optional<std::size_t> cap;
    };

    // libcurl calls this once for each header line. A return value other than the full byte count
    // would abort the transfer, so each path returns n, even for a line that is ignored.
    std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        std::string_view line(data, n);
        if (line.starts_with("HTTP/")) {
            // A new head: a redirect being followed or a 1xx before the real one. Only the last counts.
            t->response.headers.clear();
            t->response.body.clear();
            t->response.reason.clear();
            t->head_complete = false;
            // In "HTTP/1.1 404 Not Found" the space is at 8, the digits at 9 to 11 give 404, and
            // the text after the next space is the reason. HTTP/2 sends no reason, which leaves it
            // empty; a line without a space gives status 0.
            const std::size_t sp = line.find(' ');
            int status = 0;
            std::size_t pos = (sp == std::string_view::npos) ? line.size() : sp + 1;
            std::size_t digits = 0;
            while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && digits < 3) {
                status = status * 10 + (line[pos] - '0');
                ++pos;
                ++digits;
            }
            t->response.status = status;
            if (pos < line.size() && line[pos] == ' ')
                t->response.reason = std::string(trim_ows(line.substr(pos + 1)));
            return n;
        }
        const std::string_view trimmed = trim_ows(line);
        if (trimmed.empty()) {
            // A 3xx head counts as complete too; when the redirect is followed, the next status
            // line clears the flag again.
            if (t->response.status >= 200) {
                t->head_complete = true;
                if (t->response.status >= 300 && t->response.status <= 399)
                    ++t->redirect_heads;
            }
            return n;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !t->response.headers.empty()) {
            // An obsolete folded continuation line belongs to the header before it.
            t->response.headers.back().value += ' ';
            t->response.headers.back().value += std::string(trimmed);
            return n;
        }
        // A line without a colon is dropped. Repeated names each get an entry, in the order they
        // arrive.
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos) {
            t->response.headers.push_back(
                { std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))) });
        }
        return n;
    }

    std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user)
    {
        auto* t = static_cast<Transfer*>(user);
        const std::size_t n = size * count;
        // Testing before appending keeps the stored body within the cap: with a cap of 10 and 8
        // bytes held, a piece of 2 is taken and a piece of 4 stops the transfer.
        if (t->cap && t->response.body.size() + n > *t->cap) {
            t->over_cap = true;
            return 0; // makes libcurl stop with a write error
        }
        t->response.body.append(data, n);
        return n;
    }

    // Without a reason the text ends at the closing bracket.
    std::string send_error(std::string_view url, std::string_view why = {})
    {
        std::string text = "error sending request for url (" + std::string(url) + ")";
        if (!why.empty()) {
            text += ": ";
            text += why;
        }
        return text;
    }

    std::string body_error(std::string_view url, std::string_view why)
    {
        return "error reading response body for url (" + std::string(url) + "): " + std::string(why);
    }

    // For these codes send() adds "TLS error" and libcurl's detail, since the bare text would hide
    // a certificate problem.
    bool is_tls_failure(CURLcode code)
    {
        switch (code) {
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
            return true;
        default:
            return false;
        }
    }

    // Why no connection came about, in the cases the user can act on: nothing listens at the address (a model
    // server not started, a wrong port) or the host name is unknown (a typing error). Other failures (no route, a
    // reset before the reply) have no such remedy and keep the bare text.
    std::optional<std::string_view> connect_failure(const CurlApi& curl, CURL* easy, CURLcode code)
    {
        if (code == CURLE_COULDNT_RESOLVE_HOST)
            return "host not found";
        if (code == CURLE_COULDNT_CONNECT) {
            // CURLE_COULDNT_CONNECT covers many causes. The system's error number kept in the easy
            // handle singles out a refusal, so the handle must still exist when this is called.
            long os_error = 0;
            if (curl.easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_error) == CURLE_OK && os_error == ECONNREFUSED)
                return "connection refused";
        }
        return std::nullopt;
    }

    // ----- JSON ------------------------------------------------------------------------------------------

    // Nesting deeper than this is refused, so a hostile reply cannot exhaust the stack of whoever walks it.
    constexpr int MAX_JSON_DEPTH = 127;

    // Thrown out of the parser's callback to stop parsing at once; returning false there would
    // only discard the value and read on. json() catches it as a std::exception.
    struct TooDeep : std::runtime_error {
        TooDeep()
            : std::runtime_error("too deep")
        {
        }
    };

    // ----- charsets --------------------------------------------------------------------------------------

    struct ConverterDeleter {
        void operator()(UConverter* c) const { ucnv_close(c); }
    };

    std::string utf16_to_utf8(const std::u16string& units)
    {
        if (units.empty())
            return {};
        UErrorCode status = U_ZERO_ERROR;
        int32_t needed = 0;
        // The first call has no buffer and only measures, so U_BUFFER_OVERFLOW_ERROR is the
        // expected outcome. Unpaired surrogates become U+FFFD in both calls, which keeps the
        // measured length right.
        u_strToUTF8WithSub(
            nullptr, 0, &needed, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
        if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status))
            return {};
        // There is no room for a terminating NUL. ICU reports that as a warning, which U_FAILURE
        // does not count.
        std::string out(static_cast<std::size_t>(needed), '\0');
        status = U_ZERO_ERROR;
        u_strToUTF8WithSub(
            out.data(), needed, nullptr, units.data(), static_cast<int32_t>(units.size()), 0xFFFD, nullptr, &status);
        if (U_FAILURE(status))
            return {};
        return out;
    }

    // Some converters substitute U+001A for bytes they cannot map; readers expect U+FFFD, as for UTF-8.
    void substitute_replacement_character(const void*, UConverterToUnicodeArgs* args, const char*, int32_t,
        UConverterCallbackReason reason, UErrorCode* error)
    {
        // ICU also calls this when a converter is reset, closed or cloned. There is no bad input
        // then, so the error is left as it is.
        if (reason == UCNV_UNASSIGNED || reason == UCNV_ILLEGAL || reason == UCNV_IRREGULAR) {
            static const UChar REPLACEMENT = 0xFFFD;
            *error = U_ZERO_ERROR;
            ucnv_cbToUWriteUChars(args, &REPLACEMENT, 1, 0, error);
        }
    }

    // Gives nullopt when ICU does not know the label or cannot convert, so that decode_text can
    // fall back to UTF-8.
    std::optional<std::string> decode_with_icu(std::string_view bytes, const std::string& label)
    {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<UConverter, ConverterDeleter> conv(ucnv_open(label.c_str(), &status));
        if (U_FAILURE(status) || !conv)
            return std::nullopt;
        status = U_ZERO_ERROR;
        ucnv_setToUCallBack(conv.get(), &substitute_replacement_character, nullptr, nullptr, nullptr, &status);
        if (bytes.empty())
            return std::string();
        if (bytes.size() > static_cast<std::size_t>(INT32_MAX / 2))
            return std::nullopt;
        // Every input byte yields at most two UTF-16 units (a substitution or a character).
        std::u16string units(bytes.size() * 2 + 16, u'\0');
        status = U_ZERO_ERROR;
        const int32_t written = ucnv_toUChars(conv.get(), units.data(), static_cast<int32_t>(units.size()),
            bytes.data(), static_cast<int32_t>(bytes.size()), &status);
        if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING)
            return std::nullopt;
        // The buffer was sized for the worst case, so it is cut to the units actually written.
        units.resize(static_cast<std::size_t>(written));
        return utf16_to_utf8(units);
    }

    // Brings a label to the one name decode_text compares with or gives to ICU. An empty label
    // counts as UTF-8, and a label not listed here is passed on trimmed and in lower case.
    std::string canonical_charset(std::string_view label)
    {
        std::string l = to_lower_ascii(trim_ows(label));
        if (l.empty() || l == "utf-8" || l == "utf8" || l == "unicode-1-1-utf-8")
            return "utf-8";
        // Pages that say Latin-1 or ASCII are in practice written in the Windows superset, as browsers assume.
        if (l == "iso-8859-1" || l == "iso8859-1" || l == "iso_8859-1" || l == "latin1" || l == "l1" || l == "us-ascii"
            || l == "ascii" || l == "cp819" || l == "ibm819" || l == "iso-ir-100")
            return "windows-1252";
        // A label without a byte-order mark means little-endian on the web.
        if (l == "utf-16" || l == "unicode")
            return "utf-16le";
        return l;
    }

} // namespace

std::string_view http_method_name(HttpMethod method)
{
    switch (method) {
    case HttpMethod::get:
        return "GET";
    case HttpMethod::post:
        return "POST";
    case HttpMethod::put:
        return "PUT";
    case HttpMethod::del:
        return "DELETE";
    }
    // Reached only by a value outside the enumerators.
    return "GET";
}

// The first match wins when a name is repeated. nullopt means that the header is absent, which
// differs from one with an empty value.
std::optional<std::string> HttpResponse::header(std::string_view name) const
{
    for (const auto& h : headers)
        if (ascii_iequal(h.name, name))
            return h.value;
    return std::nullopt;
}

// Walks the parameters after the first semicolon. For "text/html; charset=\"utf-8\"; x=1" the
// first parameter matches and gives utf-8 without its quotes. The result is empty when no
// parameter is named charset.
std::string content_type_charset(std::string_view content_type)
{
    std::string_view rest = content_type;
    std::size_t semi = rest.find(';');
    while (semi != std::string_view::npos) {
        rest.remove_prefix(semi + 1);
        const std::size_t next = rest.find(';');
        std::string_view param = trim_ows(rest.substr(0, next));
        const std::size_t eq = param.find('=');
        if (eq != std::string_view::npos && ascii_iequal(trim_ows(param.substr(0, eq)), "charset")) {
            std::string_view value = trim_ows(param.substr(eq + 1));
            // The length test keeps a lone quote from counting as both the opening and the closing
            // one.
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return std::string(value);
        }
        semi = next;
    }
    return {};
}

std::string HttpResponse::declared_charset() const
{
    const auto content_type = header("Content-Type");
    return content_type ? content_type_charset(*content_type) : std::string();
}

std::string decode_text(std::string_view bytes, std::string_view charset_label)
{
    std::string label = canonical_charset(charset_label);
    // A byte-order mark outranks the declared label, and it is cut off so that it does not show up
    // in the text. The bytes FF FE 41 00 labelled "utf-8" are decoded as UTF-16LE and give "A".
    if (bytes.starts_with("\xEF\xBB\xBF")) {
        bytes.remove_prefix(3);
        label = "utf-8";
    } else if (bytes.starts_with("\xFF\xFE")) {
        bytes.remove_prefix(2);
        label = "utf-16le";
    } else if (bytes.starts_with("\xFE\xFF")) {
        bytes.remove_prefix(2);
        label = "utf-16be";
    }
    if (label != "utf-8") {
        if (auto decoded = decode_with_icu(bytes, label))
            return *decoded;
    }
    // Unknown labels fall back to UTF-8, like an undeclared charset.
    return utf8_lossy(bytes);
}

std::string decode_text(std::string&& bytes, std::string_view charset_label)
{
    const bool marked
        = bytes.starts_with("\xEF\xBB\xBF") || bytes.starts_with("\xFF\xFE") || bytes.starts_with("\xFE\xFF");
    // When the bytes are already the wanted text, the buffer is handed on without a copy. Anything
    // else takes the general path, which also replaces invalid UTF-8.
    if (!marked && canonical_charset(charset_label) == "utf-8" && is_valid_utf8(bytes))
        return std::move(bytes);
    return decode_text(std::string_view(bytes), charset_label);
}

Result<std::string> HttpResponse::text() const
{
    if (body_error)
        return fail(*body_error);
    return decode_text(body, declared_charset());
}

// The declared charset plays no part: the bytes go to the parser as they are. Syntax errors and
// excessive nesting give the same error text.
Result<nlohmann::json> HttpResponse::json() const
{
    if (body_error)
        return fail(*body_error);
    // Strict JSON: a byte-order mark is not part of it.
    if (body.starts_with("\xEF\xBB\xBF"))
        return fail(std::string(HTTP_DECODE_ERROR));
    try {
        // The outermost object or array starts at depth 0, so 127 levels are accepted and the
        // start of the 128th throws.
        const auto guard = [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
            if ((event == nlohmann::json::parse_event_t::object_start
                    || event == nlohmann::json::parse_event_t::array_start)
                && depth >= MAX_JSON_DEPTH)
                throw TooDeep();
            return true;
        };
        return nlohmann::json::parse(body, guard);
    } catch (const std::exception&) {
        return fail(std::string(HTTP_DECODE_ERROR));
    }
}

std::string http_status_text(int status)
{
    static const std::pair<int, const char*> REASONS[] = {
        { 100, "Continue" },
        { 101, "Switching Protocols" },
        { 102, "Processing" },
        { 103, "Early Hints" },
        { 200, "OK" },
        { 201, "Created" },
        { 202, "Accepted" },
        { 203, "Non Authoritative Information" },
        { 204, "No Content" },
        { 205, "Reset Content" },
        { 206, "Partial Content" },
        { 207, "Multi-Status" },
        { 208, "Already Reported" },
        { 226, "IM Used" },
        { 300, "Multiple Choices" },
        { 301, "Moved Permanently" },
        { 302, "Found" },
        { 303, "See Other" },
        { 304, "Not Modified" },
        { 305, "Use Proxy" },
        { 307, "Temporary Redirect" },
        { 308, "Permanent Redirect" },
        { 400, "Bad Request" },
        { 401, "Unauthorized" },
        { 402, "Payment Required" },
        { 403, "Forbidden" },
        { 404, "Not Found" },
        { 405, "Method Not Allowed" },
        { 406, "Not Acceptable" },
        { 407, "Proxy Authentication Required" },
        { 408, "Request Timeout" },
        { 409, "Conflict" },
        { 410, "Gone" },
        { 411, "Length Required" },
        { 412, "Precondition Failed" },
        { 413, "Payload Too Large" },
        { 414, "URI Too Long" },
        { 415, "Unsupported Media Type" },
        { 416, "Range Not Satisfiable" },
        { 417, "Expectation Failed" },
        { 418, "I'm a teapot" },
        { 421, "Misdirected Request" },
        { 422, "Unprocessable Entity" },
        { 423, "Locked" },
        { 424, "Failed Dependency" },
        { 425, "Too Early" },
        { 426, "Upgrade Required" },
        { 428, "Precondition Required" },
        { 429, "Too Many Requests" },
        { 431, "Request Header Fields Too Large" },
        { 451, "Unavailable For Legal Reasons" },
        { 500, "Internal Server Error" },
        { 501, "Not Implemented" },
        { 502, "Bad Gateway" },
        { 503, "Service Unavailable" },
        { 504, "Gateway Timeout" },
        { 505, "HTTP Version Not Supported" },
        { 506, "Variant Also Negotiates" },
        { 507, "Insufficient Storage" },
        { 508, "Loop Detected" },
        { 510, "Not Extended" },
        { 511, "Network Authentication Required" },
    };
    // Kept when no entry matches: 404 gives "404 Not Found", while 299 gives "299 <unknown status
    // code>".
    const char* reason = "<unknown status code>";
    for (const auto& [code, text] : REASONS)
        if (code == status)
            reason = text;
    char code_text[16];
    std::snprintf(code_text, sizeof code_text, "%03d", status);
    return std::string(code_text) + " " + reason;
}

HttpClient::HttpClient(HttpClientOptions options)
    : m_options(std::move(options))
{
}

Result<HttpResponse> HttpClient::get(std::string url, std::vector<HttpHeader> headers) const
{
    return send(HttpRequest { HttpMethod::get, std::move(url), std::move(headers), std::nullopt });
}

// The body is written without line breaks or indentation. With the replace handler, invalid UTF-8
// in a string becomes U+FFFD; the default handler would throw.
Result<HttpResponse> HttpClient::post_json(std::string url, const nlohmann::json& body) const
{
    return send(HttpRequest { HttpMethod::post, std::move(url), { { "Content-Type", "application/json" } },
        body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) });
}

// Blocks until the transfer ends, fails or is cancelled. All state of a request is local to the
// call, apart from the shared libcurl table and the options, which are only read.
Result<HttpResponse> HttpClient::send(const HttpRequest& request) const
{
    // The address cannot be put in its normalised form without libcurl, so this error shows it as cleaned.
    const auto loaded = curl_library().load();
    if (!loaded)
        return fail(send_error(clean_address(request.url), loaded.error()));
    const CurlApi& curl = **loaded;
    KESTRUNE_TRY(address, parse_address(curl, request.url));
    const std::string& url = address.normalised;

    // Checked before a handle is made. The message names the header but leaves out its value,
    // which can hold a credential.
    for (const auto& h : request.headers) {
        if (!is_valid_header_name(h.name))
            return fail(builder_error(url, "invalid HTTP header name"));
        if (!is_valid_header_value(h.value))
            return fail(builder_error(url, "invalid HTTP header value for " + h.name));
    }

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl.easy_init(), curl.easy_cleanup);
    // Locals go in reverse order: multi is cleaned up before easy, and the address handle,
    // declared earlier, outlives both.
    std::unique_ptr<CURLM, decltype(&curl_multi_cleanup)> multi(curl.multi_init(), curl.multi_cleanup);
    if (!easy || !multi)
        return fail(builder_error(url, "could not create an HTTP handle"));
    CURL* e = easy.get();

    Transfer transfer;
    transfer.cap = m_options.max_body_bytes;

    // libcurl would otherwise add headers of its own that change what the server sees: a form
    // Content-Type for every body and "Expect: 100-continue" for large ones. An empty value is written
    // "Name;" because "Name:" would delete the header instead of sending it empty.
    Slist header_list(nullptr, curl.slist_free_all);
    // After one failed append the && skips the rest, so a single test below covers them all.
    bool list_ok = true;
    for (const auto& h : request.headers)
        list_ok = list_ok && append_line(curl, header_list, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    // A POST or PUT without a body still sends an empty one, and a GET or DELETE that has a body
    // sends it.
    const bool sends_body
        = request.body.has_value() || request.method == HttpMethod::post || request.method == HttpMethod::put;
    if (sends_body && !has_header(request.headers, "Content-Type"))
        list_ok = list_ok && append_line(curl, header_list, "Content-Type:");
    if (!has_header(request.headers, "Expect"))
        list_ok = list_ok && append_line(curl, header_list, "Expect:");
    if (!list_ok)
        return fail(builder_error(url, "out of memory"));

    // libcurl puts details here for some failures only, which is why the messages below fall back
    // to easy_strerror when it is empty.
    char error_buffer[CURL_ERROR_SIZE] = {};
    curl.easy_setopt(e, CURLOPT_ERRORBUFFER, error_buffer);
    // Keeps libcurl from using signals for time limits, which does not work in a program with
    // several threads.
    curl.easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // libcurl uses this handle during the transfer without taking ownership, so address must live
    // until the transfer ends.
    curl.easy_setopt(e, CURLOPT_CURLU, address.handle.get());
    curl.easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirect targets have a list of their own; without it, libcurl's default would also let a
    // redirect lead to FTP.
    curl.easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl.easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl.easy_setopt(e, CURLOPT_MAXREDIRS, m_options.max_redirects);
    curl.easy_setopt(e, CURLOPT_HTTPHEADER, header_list.get());
    curl.easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
    curl.easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl.easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body);
    curl.easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    if (m_options.user_agent)
        curl.easy_setopt(e, CURLOPT_USERAGENT, m_options.user_agent->c_str());
    // libcurl reads 0 as no limit, so a timeout of 0 ms is passed as 1 ms. The limit covers the
    // whole transfer, from connecting to the end of the body.
    if (m_options.timeout)
        curl.easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(1, m_options.timeout->count())));
    // Stops a reply by its declared length; on_body applies the same cap when no length is
    // declared.
    if (m_options.max_body_bytes)
        curl.easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(*m_options.max_body_bytes));

    // libcurl keeps the body's pointer without copying the bytes, so both this string and the
    // request's own body must outlive the transfer.
    static const std::string EMPTY_BODY;
    const std::string& body = request.body ? *request.body : EMPTY_BODY;
    if (sends_body) {
        // POSTFIELDS turns the request into a POST (which a 301/302/303 redirect turns into a GET, as in
        // browsers); other methods keep their name on the request line.
        curl.easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        // With the size given above, a body that contains NUL bytes is sent whole.
        curl.easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
        if (request.method != HttpMethod::post)
            curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, std::string(http_method_name(request.method)).c_str());
    } else if (request.method == HttpMethod::del) {
        curl.easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
        curl.easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }

    if (curl.multi_add_handle(multi.get(), e) != CURLM_OK)
        return fail(builder_error(url, "could not start the request"));
    bool cancelled = false;
    // Each round moves the transfer on, then looks for its end, then for a cancellation. A
    // transfer that finishes in the same round therefore counts as done, not as cancelled.
    for (;;) {
        int running = 0;
        if (curl.multi_perform(multi.get(), &running) != CURLM_OK)
            break;
        if (running == 0)
            break;
        if (is_cancelled(m_options.cancel)) {
            cancelled = true;
            break;
        }
        // Wake at least every 100 ms so a cancellation is seen promptly even while the peer is silent.
        if (curl.multi_poll(multi.get(), nullptr, 0, 100, nullptr) != CURLM_OK)
            break;
    }
    // multi_perform reports only trouble with the multi handle; the transfer's own result arrives
    // as a message. finished stays false when the loop broke off before there was one.
    CURLcode code = CURLE_OK;
    bool finished = false;
    int queued = 0;
    while (CURLMsg* msg = curl.multi_info_read(multi.get(), &queued)) {
        if (msg->msg == CURLMSG_DONE) {
            code = msg->data.result;
            finished = true;
        }
    }
    // This must follow the reading of the messages, since removing a handle drops those queued for
    // it. The easy handle can still be queried afterwards.
    curl.multi_remove_handle(multi.get(), e);

    // Tested first because a cancelled transfer is also unfinished and would get the wrong text.
    if (cancelled)
        return fail(send_error(url, "request cancelled"));
    if (!finished)
        return fail(send_error(url, "the transfer stopped unexpectedly"));

    // The pointer belongs to the easy handle, so the text is copied. After redirects it is the
    // last address requested.
    char* effective = nullptr;
    if (curl.easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective)
        transfer.response.url = effective;
    else
        transfer.response.url = url;

    // Statuses such as 404 and 500 come through here as well; judging them is left to the caller.
    if (code == CURLE_OK)
        return std::move(transfer.response);

    // The redirect errors must be tested before the body errors: the 3xx head has already set
    // head_complete, so they would otherwise be reported as a broken body.
    if (code == CURLE_TOO_MANY_REDIRECTS)
        return fail("error following redirect for url (" + url + "): too many redirects");
    if (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.redirect_heads > 0)
        return fail("error following redirect for url (" + url
            + "): redirect to a scheme that is not allowed (only http and https)");
    const bool timed_out = code == CURLE_OPERATION_TIMEDOUT;
    // libcurl refuses a declared length over the cap while it reads the head; that too is the body's fault.
    if (transfer.head_complete || code == CURLE_FILESIZE_EXCEEDED) {
        // The cap is tested first, since a stop by on_body reaches this point as a plain write
        // error. Both cap conditions arise only when a cap is set.
        std::string why;
        if (transfer.over_cap || code == CURLE_FILESIZE_EXCEEDED)
            why = "the body is larger than " + std::to_string(m_options.max_body_bytes.value_or(0)) + " bytes";
        else if (timed_out)
            why = "operation timed out";
        else if (code == CURLE_PARTIAL_FILE)
            why = "the connection closed before the whole body arrived";
        else
            why = error_buffer[0] ? error_buffer : curl.easy_strerror(code);
        // Status, headers and the bytes received so far remain available to the caller, while
        // text() and json() return this error.
        transfer.response.body_error = body_error(url, why);
        return std::move(transfer.response);
    }
    if (timed_out)
        return fail(send_error(url, "operation timed out"));
    if (is_tls_failure(code))
        return fail(
            send_error(url, std::string("TLS error: ") + (error_buffer[0] ? error_buffer : curl.easy_strerror(code))));
    // The cases with a known remedy get their reason; whatever is left falls through to the bare
    // text.
    if (const auto why = connect_failure(curl, e, code))
        return fail(send_error(url, *why));
    return fail(send_error(url));
}

} // namespace kestrune
