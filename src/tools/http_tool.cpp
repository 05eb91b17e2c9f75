/*
 * Describes the http_request tool to the model and carries out its calls. The method text is
 * upper-cased and matched against four verbs, so an unsupported one fails before a request is
 * sent. Headers are copied before the body is handled, because whether a default Content-Type is
 * added depends on the names seen among them. A reply that is not JSON still counts as a success
 * and carries its status beside a marker object.
 */
#include "tools/http_tool.hpp"

#include "core/http.hpp"
#include "core/json.hpp"

#include "core/json_value.hpp"
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

namespace kestrune {

namespace {

    // Full Unicode upper-casing, so "post" and other spellings the model may use name the same method.
    std::string to_upper_full(const std::string& text)
    {
        std::string out;
        // The root locale keeps the mapping the same whatever language the host is set to. It
        // reaches beyond ASCII: a long s (U+017F) becomes a plain S.
        icu::UnicodeString::fromUTF8(text).toUpper(icu::Locale::getRoot()).toUTF8String(out);
        return out;
    }

    // Header names ignore case in HTTP. The size test must come first, since std::equal reads as
    // many characters of CONTENT_TYPE as name has; only name is folded, as the constant is already
    // lower case.
    bool is_content_type(const std::string& name)
    {
        static constexpr std::string_view CONTENT_TYPE = "content-type";
        return name.size() == CONTENT_TYPE.size()
            && std::equal(name.begin(), name.end(), CONTENT_TYPE.begin(),
                [](char a, char b) { return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b; });
    }

} // namespace

nlohmann::json http_tool_definitions()
{
    return nlohmann::json::array({ {
        { "name", "http_request" },
        { "description", "Send a generic HTTP request (GET, POST, etc.)" },
        { "input_schema",
            { { "type", "object" },
                { "properties",
                    { { "method", { { "type", "string" }, { "enum", { "GET", "POST", "PUT", "DELETE" } } } },
                        { "url", { { "type", "string" } } }, { "body", { { "type", "object" } } },
                        { "headers",
                            { { "type", "object" }, { "additionalProperties", { { "type", "string" } } } } } } },
                { "required", { "method", "url" } } } },
    } });
}

Result<nlohmann::json> http_request_tool(const std::string& method, const std::string& url,
    const std::optional<nlohmann::json>& body, const std::optional<std::map<std::string, std::string>>& headers,
    const CancelFlag& cancel, std::chrono::milliseconds timeout)
{
    HttpClientOptions options;
    options.timeout = timeout;
    options.max_body_bytes = HTTP_REQUEST_MAX_BODY_BYTES;
    options.cancel = cancel;
    const HttpClient client(options);

    const std::string upper = to_upper_full(method);
    HttpRequest request;
    if (upper == "GET")
        request.method = HttpMethod::get;
    else if (upper == "POST")
        request.method = HttpMethod::post;
    else if (upper == "PUT")
        request.method = HttpMethod::put;
    else if (upper == "DELETE")
        request.method = HttpMethod::del;
    else
        return fail("Unsupported method");
    request.url = url;

    bool has_content_type = false;
    if (headers) {
        for (const auto& [name, value] : *headers) {
            request.headers.push_back({ name, value });
            has_content_type = has_content_type || is_content_type(name);
        }
    }
    if (body) {
        // The same compact form as every other JSON the app writes (1e21, not 1e+21).
        request.body = write_json_compact(*body);
        // A Content-Type from the caller wins, in whatever case it was written; adding the default
        // as well would send the header twice.
        if (!has_content_type)
            request.headers.push_back({ "Content-Type", "application/json" });
    }

    KESTRUNE_TRY(response, client.send(request));
    // A failed parse is not returned as an error, so the caller still learns the status.
    auto data = response.json();
    return nlohmann::json {
        { "status", static_cast<unsigned>(response.status) },
        { "data", data ? std::move(*data) : nlohmann::json { { "error", "Response not JSON" } } },
    };
}

} // namespace kestrune
