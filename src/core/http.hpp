#pragma once

#include "core/cancel.hpp"
#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace kestrune {

// The HTTP client every part of the program uses (model server, web tools, weather, generic requests).
//
// A client is only a set of settings: each request builds its own libcurl handle and drops it when the
// request ends, so nothing (connections, cookies, state) is shared between requests. Only "http" and
// "https" are ever spoken, also after a redirect. Requests block the calling thread; every wait can be
// abandoned through the CancelFlag of the client's options. libcurl itself is loaded by the first request
// (core/curl_library.hpp), so a program that makes none never loads it.
//
// Error texts name what failed and the address:
//   "builder error for url (U): <why>"            the request could not be built (invalid address, a scheme
//                                                  other than http/https, a header name or value that is not
//                                                  allowed in HTTP); nothing was sent
//   "error sending request for url (U)"           no reply arrived: no route, connection closed or reset
//                                                  before a reply head
//   "error sending request for url (U): <why>"    the same with a reason the user can act on: "connection
//                                                  refused", "host not found", "operation timed out", "request
//                                                  cancelled", a TLS failure, "libcurl could not be loaded
//                                                  (<library>): <why>" (nothing was sent; U is then the address
//                                                  as given, trimmed and percent-encoded, since normalising it
//                                                  needs libcurl)
//   "error following redirect for url (U): <why>" too many redirects, or a redirect to a scheme other than
//                                                  http/https
//   "error reading response body for url (U): <why>"  the reply head arrived but the body did not arrive
//                                                  whole (broken off, time-out, larger than the size cap)
//   "error decoding response body"                the body is not the expected JSON
// U is the request address in the client's normalised form (lower-case scheme, "/" as the empty path).

enum class HttpMethod { get, post, put, del };

// The method's name as sent on the request line ("GET", "POST", "PUT", "DELETE").
std::string_view http_method_name(HttpMethod method);

struct HttpHeader {
    std::string name;
    std::string value;

    bool operator==(const HttpHeader&) const = default;
};

struct HttpRequest {
    HttpMethod method = HttpMethod::get;
    std::string url;
    // Sent in this order, exactly as given: an empty value is sent as an empty value, a name given twice is
    // sent twice. A header named like one the client would add itself (User-Agent, Content-Type, Accept)
    // replaces the client's. Names must be HTTP tokens; values must not hold CR, LF, NUL or other control
    // characters except tab, else the request fails as a builder error.
    std::vector<HttpHeader> headers;
    // The body bytes, sent as they are with their Content-Length. No Content-Type is added for it: callers
    // that send JSON use post_json or add the header themselves. POST and PUT without a body send an empty
    // one ("Content-Length: 0"); GET and DELETE without a body send none.
    std::optional<std::string> body;
};

struct HttpClientOptions {
    // The User-Agent sent when a request gives none; without one no User-Agent header is sent.
    std::optional<std::string> user_agent;
    // Limit for the whole exchange, from connecting to the last byte of the body; none waits for ever.
    std::optional<std::chrono::milliseconds> timeout;
    // Largest body accepted; a longer one ends the read with a body error. None reads any size.
    std::optional<std::size_t> max_body_bytes;
    // Checked while the request waits; once set, the request is abandoned within about a tenth of a second.
    CancelFlag cancel;
    // Redirects followed before the request fails.
    long max_redirects = 10;
};

struct HttpResponse {
    int status = 0;
    // The reason phrase as the server sent it (may be empty; HTTP/2 has none).
    std::string reason;
    // The reply's headers in arrival order, names as sent (the last reply's, when redirects were followed).
    std::vector<HttpHeader> headers;
    // The body bytes as far as they arrived.
    std::string body;
    // The address that answered (after redirects), normalised.
    std::string url;
    // Set when the head arrived but the body did not arrive whole; text() and json() then fail with it.
    std::optional<std::string> body_error;

    bool is_success() const { return status >= 200 && status <= 299; }
    // First header of that name, compared without regard to ASCII letter case.
    std::optional<std::string> header(std::string_view name) const;
    // The charset parameter of the Content-Type header, as declared (empty when there is none).
    std::string declared_charset() const;
    // The body as UTF-8 text, decoded by the declared charset (UTF-8 when none is declared or the label is
    // unknown; a byte-order mark wins over the declaration); invalid bytes become U+FFFD.
    Result<std::string> text() const;
    // The body parsed as one strict JSON value; fails with "error decoding response body".
    Result<nlohmann::json> json() const;
};

// Status code and its registered reason phrase, as shown to users: "404 Not Found", "500 Internal Server
// Error"; a code without a registered phrase gives "<unknown status code>" after the number.
std::string http_status_text(int status);

// The charset parameter of a Content-Type value ("text/html; charset=utf-8"), as declared (empty when there is
// none). HTML pages that declare their charset in a <meta http-equiv> element are read with it too.
std::string content_type_charset(std::string_view content_type);

// Decodes bytes in the named charset to UTF-8 text, as HttpResponse::text does.
std::string decode_text(std::string_view bytes, std::string_view charset_label);
// The same, keeping the bytes themselves when they already are the text (UTF-8 without a byte-order mark).
std::string decode_text(std::string&& bytes, std::string_view charset_label);

class HttpClient {
public:
    HttpClient() = default;
    explicit HttpClient(HttpClientOptions options);

    const HttpClientOptions& options() const { return m_options; }

    // Sends one request and reads the reply whole. Fails when no reply head arrived; a reply whose body
    // broke off is returned with body_error set. The status code is never judged here.
    Result<HttpResponse> send(const HttpRequest& request) const;

    Result<HttpResponse> get(std::string url, std::vector<HttpHeader> headers = {}) const;
    // POST with the value written as compact JSON and "Content-Type: application/json".
    Result<HttpResponse> post_json(std::string url, const nlohmann::json& body) const;

private:
    HttpClientOptions m_options;
};

// The error text for a JSON body that cannot be decoded (shared so callers can report their own decoding
// failures in the client's words).
inline constexpr std::string_view HTTP_DECODE_ERROR = "error decoding response body";

} // namespace kestrune
