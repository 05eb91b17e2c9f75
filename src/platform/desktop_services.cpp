/*
 * Decides by scheme prefix alone which URLs may go to the system opener, and words the refusal.
 */
#include "platform/desktop_services.hpp"

#include "core/utf8.hpp"

#include <string_view>

namespace kestrune {

bool url_in_opener_scope(const std::string& url)
{
    // substr stops at the end of a URL shorter than the prefix instead of throwing.
    auto starts_with_nocase
        = [&](std::string_view prefix) { return ascii_iequal(std::string_view(url).substr(0, prefix.size()), prefix); };
    return starts_with_nocase("mailto:") || starts_with_nocase("tel:") || starts_with_nocase("http://")
        || starts_with_nocase("https://");
}

std::string opener_scope_error(const std::string& url)
{
    return "url not allowed by the opener's scope: " + url;
}

} // namespace kestrune
