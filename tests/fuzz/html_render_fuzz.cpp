// The HTML-to-text renderer at any width (the first input byte): valid UTF-8 text with no line wider than the
// width, or an error text, whatever the markup and whether or not it is UTF-8.

#include "core/utf8.hpp"
#include "documents/html_text.hpp"
#include "fuzz_support.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::size_t width = data[0];
    const std::string_view html = fuzz::as_text(data + 1, size - 1);
    auto text = render_html_text(html, width);
    if (!text) {
        FUZZ_CHECK(!text.error().empty(), "an empty error text");
        return 0;
    }
    FUZZ_CHECK(is_valid_utf8(*text), *text);
    std::size_t start = 0;
    while (start < text->size()) {
        const std::size_t end = text->find('\n', start);
        const std::string_view line = std::string_view(*text).substr(start, end - start);
        FUZZ_CHECK(utf8_code_points(line) <= width, "width " + std::to_string(width) + ": " + std::string(line));
        start = end == std::string::npos ? text->size() : end + 1;
    }
    return 0;
}
