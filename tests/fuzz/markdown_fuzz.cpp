// The Markdown converters. HTML: the result is always JSON text, the same page as the library's own renderer
// writes over the tree made safe; the only tags in it are the ones the Markdown itself makes (raw HTML comes out
// as text), and every link and image address either has no scheme or one of the allowed ones, as a browser
// would read the attribute. Word: the main document part is well-formed XML
// holding only characters XML may carry, and reading the saved file back gives the paragraphs' texts.

#include "core/utf8.hpp"
#include "documents/docx_text.hpp"
#include "fuzz_support.hpp"
#include "tools/converter_tools.hpp"
#include "tools/docx_writer.hpp"

#include "core/json_value.hpp"
#include <pugixml.hpp>

#include <cctype>
#include <set>

using namespace kestrune;

namespace {

char lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// An attribute value as the browser sees it: character references decoded.
std::string decode_attribute(std::string_view value)
{
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] != '&') {
            out.push_back(value[i]);
            continue;
        }
        const std::size_t semi = value.find(';', i);
        FUZZ_CHECK(semi != std::string_view::npos, std::string(value));
        const std::string_view entity = value.substr(i + 1, semi - i - 1);
        if (entity == "amp")
            out.push_back('&');
        else if (entity == "quot")
            out.push_back('"');
        else if (entity == "lt")
            out.push_back('<');
        else if (entity == "gt")
            out.push_back('>');
        else if (entity.starts_with("#x") || entity.starts_with("#X"))
            append_utf8(out, static_cast<char32_t>(std::stoul(std::string(entity.substr(2)), nullptr, 16)));
        else if (entity.starts_with("#"))
            append_utf8(out, static_cast<char32_t>(std::stoul(std::string(entity.substr(1)))));
        else
            FUZZ_CHECK(false, "unexpected reference in an address: " + std::string(value));
        i = semi;
    }
    return out;
}

// The scheme a browser would take from an address: leading controls and spaces dropped, tabs and line breaks
// removed anywhere; empty when the address has none.
std::string browser_scheme(std::string_view address)
{
    std::string url;
    for (char c : address)
        if (c != '\t' && c != '\n' && c != '\r')
            url.push_back(c);
    std::size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20)
        ++start;
    std::string scheme;
    for (std::size_t i = start; i < url.size(); ++i) {
        const char c = url[i];
        if (c == ':')
            return scheme;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        if (!(letter || (other && !scheme.empty())))
            return {};
        scheme.push_back(lower(c));
    }
    return {};
}

void check_html(const std::string& html)
{
    static const std::set<std::string, std::less<>> made_tags = { "p", "h1", "h2", "h3", "h4", "h5", "h6", "ul", "ol",
        "li", "blockquote", "pre", "code", "em", "strong", "a", "img", "hr", "br" };
    static const std::set<std::string, std::less<>> link_schemes
        = { "", "http", "https", "irc", "ircs", "mailto", "xmpp" };
    static const std::set<std::string, std::less<>> image_schemes = { "", "http", "https" };
    for (std::size_t lt = html.find('<'); lt != std::string::npos; lt = html.find('<', lt + 1)) {
        std::size_t name_start = lt + 1;
        if (name_start < html.size() && html[name_start] == '/')
            ++name_start;
        std::size_t name_end = name_start;
        while (name_end < html.size() && std::isalnum(static_cast<unsigned char>(html[name_end])))
            ++name_end;
        const std::string name = html.substr(name_start, name_end - name_start);
        FUZZ_CHECK(made_tags.contains(name), "a tag the Markdown did not make: " + html.substr(lt, 40));
        const std::size_t gt = html.find('>', lt);
        FUZZ_CHECK(gt != std::string::npos, html.substr(lt));
        const std::string_view tag = std::string_view(html).substr(lt, gt - lt);
        for (const auto& [attribute, schemes] :
            { std::pair { std::string_view(" href=\""), &link_schemes }, { " src=\"", &image_schemes } }) {
            const std::size_t at = tag.find(attribute);
            if (at == std::string_view::npos)
                continue;
            const std::size_t value_start = at + attribute.size();
            const std::size_t value_end = tag.find('"', value_start);
            FUZZ_CHECK(value_end != std::string_view::npos, std::string(tag));
            const std::string address = decode_attribute(tag.substr(value_start, value_end - value_start));
            FUZZ_CHECK(schemes->contains(browser_scheme(address)), "address let through: " + std::string(tag));
        }
    }
}

// What the Word file keeps of a paragraph: the characters XML can carry. Tabs and line ends become marks of their
// own, which read back as a tab and a line feed.
std::string kept_text(std::string_view paragraph)
{
    std::string out;
    const std::string text = utf8_lossy(paragraph);
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t length = utf8_sequence_length(text, pos);
        const std::string_view piece = std::string_view(text).substr(pos, length);
        const auto c = static_cast<unsigned char>(piece[0]);
        const bool control = length == 1 && c < 0x20;
        const bool non_character = piece == "\xEF\xBF\xBE" || piece == "\xEF\xBF\xBF";
        if (c == '\t')
            out += '\t';
        else if (c == '\r' || c == '\n')
            out += '\n';
        else if (!control && !non_character)
            out += piece;
        pos += length;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string markdown(fuzz::as_text(data, size));

    const nlohmann::json converted = markdown_to_html(markdown);
    const std::string html = converted.at("html").get<std::string>();
    FUZZ_CHECK(is_valid_utf8(html), html);
    FUZZ_CHECK(html == markdown_to_html_by_library_renderer(markdown), "differs from the library's renderer: " + html);
    (void)converted.dump();
    check_html(html);

    const auto paragraphs = docx_paragraphs_from_markdown(markdown);
    const std::string xml = docx_document_xml(paragraphs);
    FUZZ_CHECK(is_valid_utf8(xml), xml);
    for (std::size_t pos = 0; pos < xml.size(); ++pos) {
        const auto c = static_cast<unsigned char>(xml[pos]);
        FUZZ_CHECK(c >= 0x20 || c == '\t' || c == '\n' || c == '\r', "a control character in the document part");
        FUZZ_CHECK(xml.compare(pos, 3, "\xEF\xBF\xBE") != 0 && xml.compare(pos, 3, "\xEF\xBF\xBF") != 0,
            "a non-character in the document part");
    }
    pugi::xml_document doc;
    const auto parsed = doc.load_buffer(xml.data(), xml.size());
    FUZZ_CHECK(parsed, parsed.description());

    const auto path = fuzz::scratch_dir() / "out.docx";
    auto saved = markdown_to_docx(path.string(), markdown);
    FUZZ_CHECK(saved.has_value(), saved ? "" : saved.error());
    auto text = extract_docx_text(path.string());
    FUZZ_CHECK(text.has_value(), text ? "" : text.error());
    std::string expected;
    for (const auto& paragraph : paragraphs)
        expected += kept_text(paragraph) + "\n";
    FUZZ_CHECK(*text == expected, "read back:\n" + *text + "\nexpected:\n" + expected);
    return 0;
}
