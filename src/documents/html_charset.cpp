/*
 * Finds the charset an HTML page declares in a <meta> tag near its start and decodes the page with
 * it. The scan walks the bytes without building a tree, skipping comments, other tags and
 * declarations whole, so that a "<meta" inside one of them is not taken for a tag. One position
 * runs through the walk: the helpers take it by reference and leave it on the ">" of a tag read to
 * its end, and the main loop then steps over that byte. Running out of bytes anywhere ends the
 * scan with an empty result, as finding no declaration does.
 */
#include "documents/html_charset.hpp"

#include "core/http.hpp"
#include "core/utf8.hpp"
#include "documents/html_wrap.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace kestrune {

namespace {

    // A page names its charset near its start; the standard looks no further than this, so neither does this.
    constexpr std::size_t PRESCAN_BYTES = 1024;

    bool is_alpha(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

    struct Attribute {
        std::string name;
        std::string value;
    };

    // "none" means the tag ended properly; "out_of_bytes" means the window ended inside the tag,
    // so what was read of it must not be used.
    enum class Next { attribute, none, out_of_bytes };

    // The standard's "get an attribute": names and values come lower-cased, and the position stays on the ">" that
    // ends the tag.
    Next get_attribute(std::string_view bytes, std::size_t& pos, Attribute& out)
    {
        // Callers reuse one object for a whole tag, so the previous attribute is cleared first.
        out = {};
        while (pos < bytes.size() && (html_render::is_html_space(bytes[pos]) || bytes[pos] == '/'))
            ++pos;
        if (pos >= bytes.size())
            return Next::out_of_bytes;
        if (bytes[pos] == '>')
            return Next::none;
        for (;;) {
            if (pos >= bytes.size())
                return Next::out_of_bytes;
            const char c = bytes[pos];
            // An "=" before any name character does not end the name but becomes part of it.
            if (c == '=' && !out.name.empty())
                break;
            if (html_render::is_html_space(c)) {
                while (pos < bytes.size() && html_render::is_html_space(bytes[pos]))
                    ++pos;
                if (pos >= bytes.size())
                    return Next::out_of_bytes;
                // Something other than "=" after the space begins the next attribute, so this one
                // has an empty value, as "async" does in "async src=x".
                if (bytes[pos] != '=')
                    return Next::attribute;
                break;
            }
            if (c == '/' || c == '>')
                return Next::attribute;
            out.name += ascii_lower(c);
            ++pos;
        }
        ++pos; // the "="
        while (pos < bytes.size() && html_render::is_html_space(bytes[pos]))
            ++pos;
        if (pos >= bytes.size())
            return Next::out_of_bytes;
        if (bytes[pos] == '"' || bytes[pos] == '\'') {
            const char quote = bytes[pos];
            const std::size_t end = bytes.find(quote, pos + 1);
            if (end == std::string_view::npos)
                return Next::out_of_bytes;
            for (std::size_t i = pos + 1; i < end; ++i)
                out.value += ascii_lower(bytes[i]);
            pos = end + 1;
            return Next::attribute;
        }
        // Only a space or ">" ends an unquoted value; a "/" belongs to it, so "a=b/>" gives "b/".
        while (pos < bytes.size() && !html_render::is_html_space(bytes[pos]) && bytes[pos] != '>')
            out.value += ascii_lower(bytes[pos++]);
        return pos < bytes.size() ? Next::attribute : Next::out_of_bytes;
    }

    // What the standard makes of the label a <meta> element gives.
    std::string meta_charset(std::string label)
    {
        const auto first = label.find_first_not_of("\t\n\f\r ");
        const auto last = label.find_last_not_of("\t\n\f\r ");
        label = first == std::string::npos ? std::string() : label.substr(first, last - first + 1);
        // The tag was just read one ASCII byte at a time, which UTF-16 text would not allow, so a
        // UTF-16 label cannot be true of these bytes.
        for (const std::string_view utf16 : { "csunicode", "iso-10646-ucs-2", "ucs-2", "unicode", "unicodefeff",
                 "unicodefffe", "utf-16", "utf-16be", "utf-16le" })
            if (label == utf16)
                return "utf-8";
        if (label == "x-user-defined")
            return "windows-1252";
        return label;
    }

    // After "<meta" and a space or "/": the charset its attributes declare, if they declare one.
    std::optional<std::string> meta_declaration(std::string_view bytes, std::size_t& pos, bool& out_of_bytes)
    {
        std::vector<std::string> seen;
        bool got_pragma = false;
        // Unset until a charset is found; then true if it came from "content", which counts only
        // beside http-equiv="content-type", and false if it came from "charset", which stands
        // alone.
        std::optional<bool> need_pragma;
        std::optional<std::string> charset;
        Attribute attribute;
        for (;;) {
            const Next next = get_attribute(bytes, pos, attribute);
            if (next == Next::out_of_bytes) {
                out_of_bytes = true;
                return std::nullopt;
            }
            if (next == Next::none)
                break;
            // The first of repeated attributes wins; later ones are read past but ignored.
            if (std::find(seen.begin(), seen.end(), attribute.name) != seen.end())
                continue;
            seen.push_back(attribute.name);
            if (attribute.name == "http-equiv") {
                got_pragma = got_pragma || attribute.value == "content-type";
            } else if (attribute.name == "content" && !charset) {
                // The same reading of a Content-Type value as for the header of a fetched page.
                if (std::string declared = content_type_charset(attribute.value); !declared.empty()) {
                    charset = std::move(declared);
                    need_pragma = true;
                }
            } else if (attribute.name == "charset") {
                // Replaces a charset taken from "content", and the check above keeps a later
                // "content" from replacing this one, so the order of the two does not matter.
                charset = attribute.value;
                need_pragma = false;
            }
        }
        // Decided only after the whole tag is read, because http-equiv may follow content.
        if (!need_pragma || (*need_pragma && !got_pragma) || !charset)
            return std::nullopt;
        return meta_charset(std::move(*charset));
    }

} // namespace

std::string html_declared_charset(std::string_view bytes)
{
    // A shorter page is taken whole. A tag cut off at the limit declares nothing.
    bytes = bytes.substr(0, PRESCAN_BYTES);
    std::size_t pos = 0;
    Attribute ignored;
    while (pos < bytes.size()) {
        const std::string_view rest = bytes.substr(pos);
        if (rest.starts_with("<!--")) {
            // The dashes that open a comment may close it too ("<!-->").
            const std::size_t end = bytes.find("-->", pos + 2);
            if (end == std::string_view::npos)
                return {};
            pos = end + 3;
            continue;
        }
        // The byte after the name must end it: "<metadata" goes to the branch for other tags. The
        // size check keeps rest[5] in range.
        if (rest.size() > 5 && ascii_iequal(rest.substr(0, 5), "<meta")
            && (html_render::is_html_space(rest[5]) || rest[5] == '/')) {
            pos += 5;
            bool out_of_bytes = false;
            if (auto charset = meta_declaration(bytes, pos, out_of_bytes))
                return std::move(*charset);
            if (out_of_bytes)
                return {};
        } else if (rest.size() > 1 && (is_alpha(rest[1]) || (rest[1] == '/' && rest.size() > 2 && is_alpha(rest[2])))
            && rest[0] == '<') {
            // Another tag: its attribute values may hold a "<meta" that is none.
            while (pos < bytes.size() && !html_render::is_html_space(bytes[pos]) && bytes[pos] != '>')
                ++pos;
            Next next;
            while ((next = get_attribute(bytes, pos, ignored)) == Next::attribute) { }
            if (next == Next::out_of_bytes)
                return {};
        } else if (rest.starts_with("<!") || rest.starts_with("</") || rest.starts_with("<?")) {
            // Searching from the third byte lets "</>" end at its own ">".
            pos = bytes.find('>', pos + 2);
            if (pos == std::string_view::npos)
                return {};
        }
        // Passes the ">" that the branches stop on, or one byte of plain text.
        ++pos;
    }
    return {};
}

std::string decode_html_bytes(std::string bytes)
{
    // The result is a string of its own, so the bytes can be moved away on the next line.
    const std::string charset = html_declared_charset(bytes);
    return decode_text(std::move(bytes), charset);
}

} // namespace kestrune
