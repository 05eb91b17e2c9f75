#include "documents/docx_text.hpp"

#include "extract_fixtures.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

    using test::document_fixture;
    using test::fixture_bytes;
    using test::ScratchDir;

    TEST(DocxText, PandocDocumentGivesTopLevelParagraphsWithoutTableOrLinkText)
    {
        const auto text = extract_docx_text(document_fixture("pandoc.docx"));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text,
            "Quarterly report\n"
            "First paragraph with bold and italic words.\n"
            "See  after the link.\n"
            "Last paragraph.\n");
    }

    TEST(DocxText, LibreOfficeDocumentKeepsEmptyParagraphsAndDropsTabsBreaksTablesAndLinks)
    {
        const auto text = extract_docx_text(document_fixture("libreoffice.docx"));
        ASSERT_TRUE(text) << text.error();
        EXPECT_EQ(*text,
            "Field notes\n"
            "Before the table.\n"
            "After the table.\n"
            "\n"
            "Visit  today.\n"
            "日本語の段落です。\n"
            "Tabandbreak.\n");
    }

    TEST(DocxText, FileThatIsNotAZipPackageGivesTheReadersError)
    {
        ScratchDir dir;
        const auto text = extract_docx_text(dir.write("fake.docx", "This is plain text with a .docx name.\n"));
        ASSERT_FALSE(text);
        EXPECT_EQ(text.error(), "Invalid .docx file: Not a zip archive");
    }

    TEST(DocxText, ZipPackageWithoutADocumentPartGivesTheReadersError)
    {
        ScratchDir dir;
        const auto text = extract_docx_text(dir.write("book.docx", fixture_bytes("openpyxl.xlsx")));
        ASSERT_FALSE(text);
        EXPECT_TRUE(text.error().starts_with("Invalid .docx file: ")) << text.error();
    }

    TEST(DocxText, UnreadableFileGivesTheSystemsErrorText)
    {
        const auto missing = extract_docx_text("/nonexistent/kestrune/report.docx");
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

        ScratchDir dir;
        const auto folder = extract_docx_text(dir.path(""));
        ASSERT_FALSE(folder);
        EXPECT_EQ(folder.error(), "Is a directory (os error 21)");
    }

} // namespace
} // namespace kestrune
