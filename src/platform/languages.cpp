/*
 * Turns locale names into language tags in one pass that keeps the caller's order, skipping names
 * that give no usable tag.
 */
#include "platform/languages.hpp"

#include <algorithm>

namespace kestrune {

std::vector<std::string> preferred_languages(const std::vector<std::string>& locale_names)
{
    std::vector<std::string> tags;
    for (std::string name : locale_names) {
        // language[_territory][.codeset][@modifier]: the tag keeps the language and the territory.
        name = name.substr(0, name.find('@'));
        name = name.substr(0, name.find('.'));
        if (name.empty() || name == "C" || name == "POSIX")
            continue;
        std::replace(name.begin(), name.end(), '_', '-');
        const bool plain = std::all_of(name.begin(), name.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        });
        // A name such as "_JP" has no language part and would give the tag "-JP".
        if (!plain || name.front() == '-')
            continue;
        // "ja_JP.UTF-8" and "ja_JP" both become "ja-JP" by now; the first keeps its place.
        if (std::find(tags.begin(), tags.end(), name) == tags.end())
            tags.push_back(std::move(name));
    }
    if (tags.empty())
        tags.emplace_back("en-US");
    return tags;
}

} // namespace kestrune
