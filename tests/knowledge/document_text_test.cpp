// Files as the indexer reads them, through document_text.

#include "knowledge/document_text.hpp"

#include "support/temp_dir.hpp"

#include <fstream>
#include <gtest/gtest.h>

namespace kestrune {
namespace {

    // Latin-1 text as UTF-16 code units, in either byte order.
    std::string utf16(std::string_view latin1, bool big_endian)
    {
        std::string out;
        for (const char c : latin1) {
            out += big_endian ? '\0' : c;
            out += big_endian ? c : '\0';
        }
        return out;
    }

    TEST(DocumentText, HtmlFilesAreReadInTheCharsetTheyDeclare)
    {
        // The names as a page in ISO-8859-1 or windows-1252 holds them, and as they must come out.
        const std::string latin1 = "St\xE9phane J\xE9r\xF4me";
        const std::string words = "St\u00E9phane J\u00E9r\u00F4me\n";
        const struct {
            const char* what;
            std::string bytes;
            std::string text;
        } cases[] = {
            { "meta charset", "<!DOCTYPE html><meta charset=\"ISO-8859-1\"><title>x</title><p>" + latin1, words },
            { "meta http-equiv",
                "<html><head><!-- <meta charset=\"utf-8\"> --><meta http-equiv=Content-Type "
                "content='text/html; charset=windows-1252'></head><body><p>"
                    + latin1,
                words },
            { "UTF-16LE byte-order mark", "\xFF\xFE" + utf16("<p>" + latin1, false), words },
            { "UTF-16BE byte-order mark", "\xFE\xFF" + utf16("<p>" + latin1, true), words },
            // Undeclared, or declared past where a declaration is looked for: UTF-8, each bad byte U+FFFD.
            { "undeclared", "<p>" + latin1, "St\uFFFDphane J\uFFFDr\uFFFDme\n" },
            { "declared too late", "<p>" + std::string(1024, ' ') + "<meta charset=iso-8859-1>" + latin1,
                "St\uFFFDphane J\uFFFDr\uFFFDme\n" },
            // A page whose <meta> can be read at all is not in UTF-16, whatever it says.
            { "meta saying UTF-16", "<meta charset=utf-16><p>St\xC3\xA9phane J\xC3\xA9r\xC3\xB4me", words },
        };
        TempDir dir;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            const auto path = dir / "page.html";
            std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
            EXPECT_EQ(document_text(path, DocumentKind::html), c.text);
        }
    }

} // namespace
} // namespace kestrune
