#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// The charset an HTML file declares for itself, found as the HTML standard's prescan finds it: in the first 1024
// bytes, the first <meta> element outside comments with a charset attribute, or with http-equiv="Content-Type" and
// a content attribute that names one. A declaration of UTF-16 means UTF-8 (bytes the prescan can read as ASCII
// are not UTF-16) and x-user-defined means windows-1252. Empty when the file declares none.
std::string html_declared_charset(std::string_view bytes);

// An HTML file's bytes as UTF-8 text: by their byte-order mark, else by the charset the file declares (a label the
// decoder does not know reads as UTF-8), else as UTF-8; bytes that are not valid in that charset become U+FFFD.
std::string decode_html_bytes(std::string bytes);

} // namespace kestrune
