#include "tools/converter_tools.hpp"

#include "core/fs.hpp"
#include "core/os_error.hpp"
#include "core/utf8.hpp"
#include "tools/docx_writer.hpp"

#include "core/json_value.hpp"
#include <algorithm>
#include <array>
#include <cmark.h>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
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
        const std::string_view scheme = url.substr(0, end);
        return std::any_of(
            schemes.begin(), schemes.end(), [&](std::string_view allowed) { return ascii_iequal(scheme, allowed); });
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

    // The long way, kept as the reference the tests hold HtmlWriter to: raw HTML becomes a custom node carrying
    // the escaped source, which the library's renderer writes as it stands; addresses outside the allowed
    // schemes are emptied. One walk over the tree: raw HTML nodes are leaves, and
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

    // The HTML page of a parsed document in one walk over the tree, straight into the result's string: the same
    // bytes as the library's renderer (default options) writes for the tree make_safe leaves. On a large
    // document every node visit is a cache miss, so making the tree safe in a walk of its own and then rendering
    // cost a fifth more than the library's parse and render; the copy of the rendered page into the result
    // added page faults on top.
    class HtmlWriter {
    public:
        explicit HtmlWriter(std::string& out)
            : out_(out)
        {
            // A link or image created here has no title: the pointer the library hands out for "no title", which
            // it renders differently from an empty title ("" in the Markdown) that reads the same.
            const std::unique_ptr<cmark_node, NodeDeleter> probe(cmark_node_new(CMARK_NODE_LINK));
            no_title_ = cmark_node_get_title(probe.get());
        }

        void document(cmark_node* root)
        {
            cmark_node* node = root;
            bool entering = true;
            for (;;) {
                if (entering) {
                    cmark_node* child = enter(node);
                    if (child != nullptr) {
                        node = child;
                        continue;
                    }
                }
                leave(node);
                if (node == root)
                    return;
                if (cmark_node* next = cmark_node_next(node)) {
                    node = next;
                    entering = true;
                } else {
                    node = cmark_node_parent(node);
                    entering = false;
                }
            }
        }

    private:
        void put(std::string_view text) { out_.append(text); }
        void cr()
        {
            if (!out_.empty() && out_.back() != '\n')
                out_.push_back('\n');
        }

        // &, <, > and " become references; everything else, the apostrophe and slash included, stays.
        void escaped(const char* text)
        {
            if (text == nullptr)
                return;
            const char* run = text;
            for (const char* p = text;; ++p) {
                const char c = *p;
                if (c == '\0')
                    break;
                if (c != '&' && c != '<' && c != '>' && c != '"')
                    continue;
                out_.append(run, static_cast<std::size_t>(p - run));
                put(c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : "&quot;");
                run = p + 1;
            }
            out_.append(run);
        }

        // An address as the library writes it into an attribute: letters, digits and !#$%()*+,-./:;=?@_~ as they
        // are, & and ' as references, every other byte as %XX.
        void href(const char* url)
        {
            static constexpr std::string_view SAFE_PUNCTUATION = "!#$%()*+,-./:;=?@_~";
            static constexpr char HEX[] = "0123456789ABCDEF";
            if (url == nullptr)
                return;
            for (const char* p = url; *p != '\0'; ++p) {
                const char c = *p;
                if (is_ascii_alpha(c) || is_ascii_digit(c) || SAFE_PUNCTUATION.find(c) != std::string_view::npos) {
                    out_.push_back(c);
                } else if (c == '&') {
                    put("&amp;");
                } else if (c == '\'') {
                    put("&#x27;");
                } else {
                    const auto byte = static_cast<unsigned char>(c);
                    out_.push_back('%');
                    out_.push_back(HEX[byte >> 4]);
                    out_.push_back(HEX[byte & 0xF]);
                }
            }
        }

        void title(cmark_node* node)
        {
            const char* text = cmark_node_get_title(node);
            if (text == nullptr || text == no_title_)
                return;
            put("\" title=\"");
            escaped(text);
        }

        static bool tight_paragraph(cmark_node* paragraph)
        {
            cmark_node* grandparent = cmark_node_parent(cmark_node_parent(paragraph));
            return grandparent != nullptr && cmark_node_get_type(grandparent) == CMARK_NODE_LIST
                && cmark_node_get_list_tight(grandparent) != 0;
        }

        // The opening of a node; returns its first child when the walk goes down into it, else null (then
        // leave() closes it at once).
        cmark_node* enter(cmark_node* node)
        {
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_BLOCK_QUOTE:
                cr();
                put("<blockquote>\n");
                break;
            case CMARK_NODE_LIST:
                cr();
                if (cmark_node_get_list_type(node) == CMARK_BULLET_LIST)
                    put("<ul>\n");
                else if (const int start = cmark_node_get_list_start(node); start == 1)
                    put("<ol>\n");
                else
                    put("<ol start=\"" + std::to_string(start) + "\">\n");
                break;
            case CMARK_NODE_ITEM:
                cr();
                put("<li>");
                break;
            case CMARK_NODE_HEADING:
                cr();
                put("<h");
                out_.push_back(static_cast<char>('0' + cmark_node_get_heading_level(node)));
                out_.push_back('>');
                break;
            case CMARK_NODE_CODE_BLOCK: {
                cr();
                const char* info = cmark_node_get_fence_info(node);
                if (info == nullptr || *info == '\0') {
                    put("<pre><code>");
                } else {
                    std::size_t word = 0;
                    while (info[word] != '\0' && !is_info_space(info[word]))
                        ++word;
                    put("<pre><code class=\"language-");
                    escaped(std::string(info, word).c_str());
                    put("\">");
                }
                escaped(cmark_node_get_literal(node));
                put("</code></pre>\n");
                return nullptr;
            }
            case CMARK_NODE_HTML_BLOCK:
                // Shown as text, on lines of its own.
                cr();
                escaped(cmark_node_get_literal(node));
                cr();
                return nullptr;
            case CMARK_NODE_THEMATIC_BREAK:
                cr();
                put("<hr />\n");
                return nullptr;
            case CMARK_NODE_PARAGRAPH:
                if (!tight_paragraph(node)) {
                    cr();
                    put("<p>");
                }
                break;
            case CMARK_NODE_TEXT:
            case CMARK_NODE_HTML_INLINE:
                escaped(cmark_node_get_literal(node));
                return nullptr;
            case CMARK_NODE_LINEBREAK:
                put("<br />\n");
                return nullptr;
            case CMARK_NODE_SOFTBREAK:
                out_.push_back('\n');
                return nullptr;
            case CMARK_NODE_CODE:
                put("<code>");
                escaped(cmark_node_get_literal(node));
                put("</code>");
                return nullptr;
            case CMARK_NODE_STRONG:
                put("<strong>");
                break;
            case CMARK_NODE_EMPH:
                put("<em>");
                break;
            case CMARK_NODE_LINK:
                put("<a href=\"");
                if (const char* url = cmark_node_get_url(node); url && address_allowed(url, LINK_SCHEMES))
                    href(url);
                title(node);
                put("\">");
                break;
            case CMARK_NODE_IMAGE:
                put("<img src=\"");
                if (const char* url = cmark_node_get_url(node); url && address_allowed(url, IMAGE_SCHEMES))
                    href(url);
                put("\" alt=\"");
                alt_text(node);
                return nullptr;
            default:
                break;
            }
            return cmark_node_first_child(node);
        }

        void leave(cmark_node* node)
        {
            switch (cmark_node_get_type(node)) {
            case CMARK_NODE_BLOCK_QUOTE:
                cr();
                put("</blockquote>\n");
                break;
            case CMARK_NODE_LIST:
                put(cmark_node_get_list_type(node) == CMARK_BULLET_LIST ? "</ul>\n" : "</ol>\n");
                break;
            case CMARK_NODE_ITEM:
                put("</li>\n");
                break;
            case CMARK_NODE_HEADING:
                put("</h");
                out_.push_back(static_cast<char>('0' + cmark_node_get_heading_level(node)));
                put(">\n");
                break;
            case CMARK_NODE_PARAGRAPH:
                if (!tight_paragraph(node))
                    put("</p>\n");
                break;
            case CMARK_NODE_STRONG:
                put("</strong>");
                break;
            case CMARK_NODE_EMPH:
                put("</em>");
                break;
            case CMARK_NODE_LINK:
                put("</a>");
                break;
            case CMARK_NODE_IMAGE:
                title(node);
                put("\" />");
                break;
            default:
                break;
            }
        }

        // An image's description as plain text: the texts and code spans of everything below it, escaped, line
        // breaks as spaces; markup, and raw HTML (which the page shows as text elsewhere), leave nothing.
        void alt_text(cmark_node* image)
        {
            cmark_node* node = cmark_node_first_child(image);
            while (node != nullptr) {
                switch (cmark_node_get_type(node)) {
                case CMARK_NODE_TEXT:
                case CMARK_NODE_CODE:
                    escaped(cmark_node_get_literal(node));
                    break;
                case CMARK_NODE_LINEBREAK:
                case CMARK_NODE_SOFTBREAK:
                    out_.push_back(' ');
                    break;
                default:
                    break;
                }
                if (cmark_node* child = cmark_node_first_child(node)) {
                    node = child;
                    continue;
                }
                while (node != image && cmark_node_next(node) == nullptr)
                    node = cmark_node_parent(node);
                node = node == image ? nullptr : cmark_node_next(node);
            }
        }

        // The library's white space for cutting the language word off a fence's info string.
        static bool is_info_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

        std::string& out_;
        const char* no_title_ = nullptr;
    };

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
                                    // The path is opened as given ("~" and variables are not expanded): the
                                    // example is an absolute path in a home folder, where the file can be written.
                                    { "description",
                                        "Absolute path to save the file (e.g., "
                                        "/home/user/Documents/summary.docx)" } } },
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
    std::string html;
    if (document) {
        // Room for the usual page (tags and references make it somewhat longer than the text); pages not
        // written stay untouched.
        html.reserve(markdown.size() + markdown.size() / 2 + 64);
        HtmlWriter(html).document(document.get());
        document.reset();
        if (!is_valid_utf8(html))
            html = utf8_lossy(html);
    }
    result["html"] = std::move(html);
    return result;
}

std::string markdown_to_html_by_library_renderer(const std::string& markdown)
{
    std::unique_ptr<cmark_node, NodeDeleter> document(
        cmark_parse_document(markdown.data(), markdown.size(), CMARK_OPT_VALIDATE_UTF8));
    if (!document)
        return {};
    make_safe(document.get());
    const std::unique_ptr<char, FreeDeleter> rendered(cmark_render_html(document.get(), CMARK_OPT_DEFAULT));
    return utf8_lossy(rendered ? std::string_view(rendered.get()) : std::string_view());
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
    KESTRUNE_TRY(package, build_docx_package(docx_paragraphs_from_markdown(markdown)));
    KESTRUNE_TRY_VOID(write_new_file(path, package));
    return nlohmann::json {
        { "message", "Markdown converted to Docx and saved." },
        { "path", utf8_lossy(path) },
        { "status", "success" },
    };
}

} // namespace kestrune
