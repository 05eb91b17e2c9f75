// The HTML extractor on any bytes in a file: text that is valid UTF-8 with no line wider than the layout width,
// or an error text.

#include "documents/html_text.hpp"
#include "extract_fuzz.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    return fuzz::extract_from_file(data, size, "input.html", [](const std::string& path) {
        auto text = extract_html_text(path);
        if (text) {
            FUZZ_CHECK(is_valid_utf8(*text), *text);
            std::size_t start = 0;
            while (start < text->size()) {
                const std::size_t end = text->find('\n', start);
                const std::string_view line = std::string_view(*text).substr(start, end - start);
                FUZZ_CHECK(utf8_code_points(line) <= HTML_TEXT_WIDTH, std::string(line));
                start = end == std::string::npos ? text->size() : end + 1;
            }
        }
        return text;
    });
}
