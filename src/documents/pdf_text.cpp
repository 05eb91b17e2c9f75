#include "documents/pdf_text.hpp"

#include "core/fs.hpp"
#include "core/utf8.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

namespace kestrune {

namespace {

    void ignore_library_message(const std::string&, void*) { }

    // The library prints its complaints about damaged files to standard error by default; the caller gets
    // an error text instead.
    void silence_library()
    {
        static std::once_flag once;
        std::call_once(once, [] { poppler::set_debug_error_function(ignore_library_message, nullptr); });
    }

    Result<std::string> pdf_failure(const std::string& detail)
    {
        return fail("Failed to read PDF: " + detail);
    }

} // namespace

Result<std::string> extract_pdf_text(const std::string& path)
{
    silence_library();
    KESTRUNE_TRY(bytes, read_file_bytes(std::filesystem::path(path)));
    if (bytes.size() > static_cast<std::size_t>(INT_MAX))
        return pdf_failure("the file is too large");
    // The header may follow some leading junk, which readers tolerate within the first kilobyte.
    if (std::string_view(bytes).substr(0, 1024).find("%PDF-") == std::string_view::npos)
        return pdf_failure("not a PDF file");

    poppler::byte_array data(bytes.begin(), bytes.end());
    bytes.clear();
    bytes.shrink_to_fit();
    std::unique_ptr<poppler::document> doc(poppler::document::load_from_data(&data));
    if (!doc)
        return pdf_failure("the document is damaged");
    // Asking a document locked by a user password for its pages crashes the library: stop here.
    if (doc->is_locked())
        return pdf_failure("the document is encrypted with a password");

    std::string text;
    const int pages = doc->pages();
    for (int i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(doc->create_page(i));
        if (!page)
            continue;
        const auto utf8 = page->text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
        text.append(utf8.begin(), utf8.end());
    }
    if (!is_valid_utf8(text))
        text = utf8_lossy(text);
    return text;
}

} // namespace kestrune
