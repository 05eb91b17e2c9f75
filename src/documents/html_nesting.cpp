#include "documents/html_nesting.hpp"

#include "core/utf8.hpp"

#include <algorithm>
#include <initializer_list>

namespace kestrune::html_render {

namespace {

    bool is_one_of(std::string_view name, std::initializer_list<std::string_view> names)
    {
        return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return ascii_iequal(name, n); });
    }

    bool is_alpha(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }

} // namespace

std::size_t estimated_nesting(std::string_view html)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    std::size_t i = 0;
    while ((i = html.find('<', i)) != std::string_view::npos) {
        ++i;
        if (html.substr(i, 3) == "!--") {
            const auto end = html.find("-->", i + 3);
            if (end == std::string_view::npos)
                break;
            i = end + 3;
            continue;
        }
        const bool closing = i < html.size() && html[i] == '/';
        if (closing)
            ++i;
        if (i >= html.size() || !is_alpha(html[i]))
            continue;
        const std::size_t name_start = i;
        while (i < html.size() && (is_alpha(html[i]) || (html[i] >= '0' && html[i] <= '9') || html[i] == '-'))
            ++i;
        const std::string_view name = html.substr(name_start, i - name_start);
        const auto tag_end = html.find('>', i);
        if (tag_end == std::string_view::npos)
            break;
        const bool self_closing = tag_end > 0 && html[tag_end - 1] == '/';
        i = tag_end + 1;
        if (closing) {
            if (depth > 0)
                --depth;
            continue;
        }
        if (is_one_of(name, { "script", "style", "textarea", "title", "xmp", "plaintext" })) {
            // Raw text: nothing inside is a tag.
            std::size_t j = i;
            for (;;) {
                j = html.find("</", j);
                if (j == std::string_view::npos || ascii_iequal(html.substr(j + 2, name.size()), name))
                    break;
                j += 2;
            }
            if (j == std::string_view::npos)
                break;
            i = j;
            continue;
        }
        if (self_closing
            || is_one_of(name,
                { "area", "base", "br", "col", "embed", "hr", "img", "input", "link", "meta", "param", "source",
                    "track", "wbr", "p", "li", "dt", "dd", "option", "optgroup", "tr", "td", "th", "thead", "tbody",
                    "tfoot", "colgroup", "caption", "rb", "rt", "rp", "rtc" }))
            continue;
        deepest = std::max(deepest, ++depth);
    }
    return deepest;
}

} // namespace kestrune::html_render
