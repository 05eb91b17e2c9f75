/*
 * Runs the PDF text extractor on stored documents and small scratch files, and compares either the
 * text or the exact error message. Two fixtures share one expected text, so a PDF with an owner
 * password must read the same as the plain one. Every result is asserted first, because the text
 * exists only on success and the error only on failure.
 */
#include "documents/pdf_text.hpp"

#include "extract_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

    using test::document_fixture;
    using test::fixture_bytes;
    using test::ScratchDir;

    // A form feed closes each page, the last one included, so two pages give two of them. The
    // blank line before each is part of the expected text.
    const std::string GHOSTSCRIPT_TEXT = "Kestrune fixture page one\n"
                                         "The quick brown fox jumps over the lazy dog.\n"
                                         "\n\f"
                                         "Second page text\n"
                                         "\n\f";

    TEST(PdfText, GivesEveryPagesTextInPageOrder)
    {
        const auto text = extract_pdf_text(document_fixture("ghostscript.pdf"));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, GHOSTSCRIPT_TEXT);
    }

    TEST(PdfText, LibreOfficeDocumentKeepsItsJapaneseText)
    {
        const auto text = extract_pdf_text(document_fixture("libreoffice.pdf"));
        ASSERT_TRUE(text) << text.error();
        // Only these pieces are looked for, so the test does not depend on line breaks or spacing
        // between them.
        for (const char* piece :
            { "Field notes", "Before the table.", "inside cell one", "the hidden link text", "日本語の段落です。" })
            EXPECT_NE(text->find(piece), std::string::npos) << piece << " in:\n" << *text;
    }

    TEST(PdfText, DocumentLockedByAUserPasswordGivesAnErrorInsteadOfCrashing)
    {
        const auto text = extract_pdf_text(document_fixture("user_password.pdf"));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "Failed to read PDF: the document is encrypted with a password");
    }

    TEST(PdfText, DocumentWithOnlyAnOwnerPasswordOpensForEveryone)
    {
        const auto text = extract_pdf_text(document_fixture("owner_password.pdf"));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text, GHOSTSCRIPT_TEXT);
    }

    TEST(PdfText, ScannedPageGivesNoWords)
    {
        const auto text = extract_pdf_text(document_fixture("scanned.pdf"));
        ASSERT_TRUE(text) << text.error();
        // Spaces, newlines and form feeds may still appear, since a page without words can keep
        // its page end. A wholly empty text passes too.
        EXPECT_EQ(text->find_first_not_of(" \n\f"), std::string::npos) << *text;
    }

    TEST(PdfText, FilesThatAreNotPdfsGiveErrorTexts)
    {
        ScratchDir dir;
        const auto plain = extract_pdf_text(dir.write("notes.pdf", "plain words\n"));
        ASSERT_FALSE(plain);
        EXPECT_EQ(plain.error(), "Failed to read PDF: not a PDF file");

        // Nothing is written under this name, so the system's error comes back without the "Failed
        // to read PDF" prefix.
        const auto missing = extract_pdf_text(dir.path("absent.pdf"));
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

        // A header and nothing a reader could rebuild a document from.
        const auto damaged = extract_pdf_text(dir.write("damaged.pdf", "%PDF-1.7\n%garbage\n"));
        ASSERT_FALSE(damaged);
        EXPECT_EQ(damaged.error(), "Failed to read PDF: the document is damaged");
    }

} // namespace
} // namespace kestrune
