#include "tools/converter_tools.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "tools/docx_writer.hpp"

#include <array>
#include <cmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <unistd.h>

namespace kestrune {

namespace {

    constexpr std::array<std::string_view, 6> LINK_SCHEMES = { "http", "https", "irc", "ircs", "mailto", "xmpp" };
    constexpr std::array<std::string_view, 2> IMAGE_SCHEMES = { "http", "https" };

    bool is_ascii_alpha(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    bool is_ascii_digit(char c)
    {
        return c >= '0' && c <= '9';
    }
    char ascii_lower(char c)
    {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }

    // The scheme of an address the way a browser reads it: a letter, then letters, digits, "+", "-" or ".",
    // then ":". Anything else is an address without a scheme (relative, a fragment, a path).
    template <std::size_t N> bool address_allowed(std::string_view url, const std::array<std::string_view, N>& schemes)
    {
        if (url.empty() || !is_ascii_alpha(url[0]))
            return true;
        std::size_t end = 1;
        while (end < url.size()
            && (is_ascii_alpha(url[end]) || is_ascii_digit(url[end]) || url[end] == '+' || url[end] == '-'
                || url[end] == '.'))
            ++end;
        if (end == url.size() || url[end] != ':')
            return true;
        std::string scheme;
        for (std::size_t i = 0; i < end; ++i)
            scheme.push_back(ascii_lower(url[i]));
        for (std::string_view allowed : schemes)
            if (scheme == allowed)
                return true;
        return false;
    }

    std::string escape_html(std::string_view text)
    {
        std::string out;
        out.reserve(text.size() + text.size() / 8);
        for (char c : text) {
            switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out.push_back(c);
            }
        }
        return out;
    }

    struct NodeDeleter {
        void operator()(cmark_node* node) const { cmark_node_free(node); }
    };
    struct IterDeleter {
        void operator()(cmark_iter* iter) const { cmark_iter_free(iter); }
    };
    struct FreeDeleter {
        void operator()(char* text) const { std::free(text); }
    };

    // Raw HTML becomes a custom node carrying the escaped source, which the renderer writes as it stands;
    // addresses outside the allowed schemes are emptied. One walk over the tree: raw HTML nodes are leaves, and
    // the iterator has already stepped past a leaf when it hands it out, so it can be replaced on the spot.
    void make_safe(cmark_node* document)
    {
        std::unique_ptr<cmark_iter, IterDeleter> iter(cmark_iter_new(document));
        cmark_event_type event;
        while ((event = cmark_iter_next(iter.get())) != CMARK_EVENT_DONE) {
            if (event != CMARK_EVENT_ENTER)
                continue;
            cmark_node* node = cmark_iter_get_node(iter.get());
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_HTML_BLOCK:
            case CMARK_NODE_HTML_INLINE: {
                const bool block = cmark_node_get_type(node) == CMARK_NODE_HTML_BLOCK;
                cmark_node* text = cmark_node_new(block ? CMARK_NODE_CUSTOM_BLOCK : CMARK_NODE_CUSTOM_INLINE);
                const char* literal = cmark_node_get_literal(node);
                cmark_node_set_on_enter(text, escape_html(literal ? literal : "").c_str());
                cmark_node_set_on_exit(text, "");
                cmark_node_replace(node, text);
                cmark_node_free(node);
                break;
            }
            case CMARK_NODE_LINK:
                if (const char* url = cmark_node_get_url(node); url && !address_allowed(url, LINK_SCHEMES))
                    cmark_node_set_url(node, "");
                break;
            case CMARK_NODE_IMAGE:
                if (const char* url = cmark_node_get_url(node); url && !address_allowed(url, IMAGE_SCHEMES))
                    cmark_node_set_url(node, "");
                break;
            default:
                break;
            }
        }
    }

    char32_t code_point_at(std::string_view text, std::size_t pos, std::size_t length)
    {
        const auto byte = [&](std::size_t i) { return char32_t { static_cast<unsigned char>(text[pos + i]) }; };
        switch (length) {
        case 1:
            return byte(0);
        case 2:
            return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3:
            return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        default:
            return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 | (byte(3) & 0x3F);
        }
    }

    bool is_white_space(char32_t c)
    {
        return (c >= 0x9 && c <= 0xD) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680
            || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    }

    bool is_blank(std::string_view line)
    {
        for (std::size_t pos = 0; pos < line.size();) {
            const std::size_t length = utf8_sequence_length(line, pos);
            if (length == 0 || !is_white_space(code_point_at(line, pos, length)))
                return false;
            pos += length;
        }
        return true;
    }

    Status write_new_file(const std::string& path, std::string_view bytes)
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
        if (fd < 0)
            return fail(last_os_error_text());
        if (Status written = write_all(fd, bytes); !written) {
            ::close(fd);
            return fail("i/o error: " + written.error());
        }
        if (::close(fd) != 0)
            return fail("i/o error: " + last_os_error_text());
        return {};
    }

} // namespace

nlohmann::json converter_tool_definitions()
{
    using nlohmann::json;
    return json::array({
        json {
            { "name", "convert_markdown_to_html" },
            { "description", "Convert Markdown text to HTML string." },
            { "input_schema",
                json {
                    { "type", "object" },
                    { "properties", json { { "markdown", json { { "type", "string" } } } } },
                    { "required", json::array({ "markdown" }) },
                } },
        },
        json {
            { "name", "save_as_docx" },
            { "description", "Save Markdown text as a Microsoft Word (.docx) file." },
            { "input_schema",
                json {
                    { "type", "object" },
                    { "properties",
                        json {
                            { "path",
                                json { { "type", "string" },
                                    { "description",
                                        "Absolute path to save the file (e.g., C:\\temp\\summary.docx)" } } },
                            { "markdown",
                                json { { "type", "string" }, { "description", "Markdown content to convert" } } },
                        } },
                    { "required", json::array({ "path", "markdown" }) },
                } },
        },
    });
}

nlohmann::json markdown_to_html(const std::string& markdown)
{
    // The parser turns bytes that are not UTF-8 into U+FFFD, so the result can always be written as JSON.
    std::unique_ptr<cmark_node, NodeDeleter> document(
        cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_VALIDATE_UTF8));
    nlohmann::json result = nlohmann::json::object();
    if (!document) {
        result["html"] = "";
        return result;
    }
    make_safe(document.get());
    {
        // The rendered page is copied once, straight into the result (a large answer is megabytes). It is let go
        // before the tree, the order the library's own conversion frees them in: the tree's many small blocks
        // then stay free for the next conversion instead of being merged on the copy's account.
        const std::unique_ptr<char, FreeDeleter> rendered(cmark_render_html(document.get(), CMARK_OPT_DEFAULT));
        result["html"] = utf8_lossy(rendered ? std::string_view(rendered.get()) : std::string_view());
    }
    document.reset();
    return result;
}

std::vector<std::string> docx_paragraphs_from_markdown(std::string_view markdown)
{
    std::vector<std::string> paragraphs;
    std::size_t start = 0;
    while (start < markdown.size()) {
        std::size_t end = markdown.find('\n', start);
        std::string_view line;
        if (end == std::string_view::npos) {
            line = markdown.substr(start);
            start = markdown.size();
        } else {
            line = markdown.substr(start, end - start);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            start = end + 1;
        }

        if (line.starts_with("# "))
            paragraphs.emplace_back(line.substr(2));
        else if (line.starts_with("## "))
            paragraphs.emplace_back(line.substr(3));
        else if (line.starts_with("- ") || line.starts_with("* "))
            paragraphs.push_back(std::string(DOCX_BULLET_PREFIX) + std::string(line.substr(2)));
        else if (!is_blank(line))
            paragraphs.emplace_back(line);
    }
    return paragraphs;
}

Result<nlohmann::json> markdown_to_docx(const std::string& path, const std::string& markdown)
{
    // The whole document is built before the file is touched, so a failure leaves no file behind.
    auto package = build_docx_package(docx_paragraphs_from_markdown(markdown));
    if (!package)
        return fail(package.error());
    if (auto written = write_new_file(path, *package); !written)
        return fail(written.error());
    return nlohmann::json {
        { "message", "Markdown converted to Docx and saved." },
        { "path", utf8_lossy(path) },
        { "status", "success" },
    };
}

} // namespace kestrune
