#include "platform/desktop_services.hpp"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace kestrune {

bool url_in_opener_scope(const std::string& url)
{
    auto starts_with_nocase = [&](std::string_view prefix) {
        if (url.size() < prefix.size())
            return false;
        return std::equal(prefix.begin(), prefix.end(), url.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    return starts_with_nocase("mailto:") || starts_with_nocase("tel:") || starts_with_nocase("http://")
        || starts_with_nocase("https://");
}

std::string opener_scope_error(const std::string& url)
{
    return "url not allowed by the opener's scope: " + url;
}

} // namespace kestrune
