/*
 * Checks the built-in guide texts, the export of an artifact to a file and the opening of
 * addresses. The guide tests cut the text into lines with small helpers and compare the English
 * and Japanese versions with fixed strings and with each other. The export and browser tests
 * script the fake desktop of a TestApp: a pushed answer is what the next dialog or opener call
 * gives back, and the recorded calls are read afterwards. Exported files are read back from disk,
 * so the result is judged by its content as well as by the returned status.
 */
#include "app/manual_commands.hpp"

#include "core/fs.hpp"
#include "documents/docx_text.hpp"
#include "support/test_app.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrune {
namespace {

    using ::testing::ElementsAre;
    using ::testing::HasSubstr;
    using ::testing::IsEmpty;

    // Splits at line feeds. A final line feed closes the last line and adds no empty one, so
    // "a\n\nb\n" gives "a", "", "b", and empty text gives no lines. A carriage return would stay
    // in its line.
    std::vector<std::string> lines_of(const std::string& text)
    {
        std::vector<std::string> lines;
        std::size_t start = 0;
        while (start < text.size()) {
            const auto end = text.find('\n', start);
            // Text after the last line feed still counts as a line. Leaving the loop here is
            // needed too: npos + 1 wraps to 0, and the scan would start over without end.
            if (end == std::string::npos) {
                lines.push_back(text.substr(start));
                break;
            }
            lines.push_back(text.substr(start, end - start));
            start = end + 1;
        }
        return lines;
    }

    // Returns whole lines, prefix included, in their order. The prefix must stand at the very
    // start, so "#" finds headings of every level but not the indented # comments of the code
    // block.
    std::vector<std::string> lines_starting_with(const std::string& text, const std::string& prefix)
    {
        std::vector<std::string> found;
        for (const auto& line : lines_of(text)) {
            if (line.starts_with(prefix))
                found.push_back(line);
        }
        return found;
    }

    // What a line is, apart from its words: both guides must be built alike, line for line.
    std::string line_kind(const std::string& line)
    {
        // Tested first, because an empty line matches none of the marks and would end up as
        // "text".
        if (line.empty())
            return "empty";
        // The first match wins, so the indented fence and the indented # must come before the
        // plain four spaces, which would otherwise take both. The heading marks could stand in any
        // order, since each includes its space: "### Q" does not start with "# ".
        for (const char* mark : { "### ", "## ", "# ", "---", "    ```", "    #", "    ", "- ", "A. ", "*" }) {
            if (line.starts_with(mark))
                return mark;
        }
        // Accepts one digit from 1 to 9, a dot and at least one more character: "1. x" is
        // numbered, "10. x" is text. The size test also keeps both index accesses in range.
        if (line.size() > 2 && line[0] >= '1' && line[0] <= '9' && line[1] == '.')
            return "numbered";
        return "text";
    }

    // The name is compared exactly, with case and spaces. Any other value tried here, an unknown
    // language such as "French" included, gets the Japanese guide and no error.
    TEST(ManualContent, EnglishOnlyForExactlyEnglish)
    {
        const std::string english = get_manual_content("English");
        const std::string japanese = get_manual_content("Japanese");
        EXPECT_TRUE(english.starts_with("# Kestrune Startup Guide\n"));
        EXPECT_TRUE(japanese.starts_with("# Kestrune スタートアップガイド\n"));
        for (const char* lang : { "english", "ENGLISH", "en", "", "English ", "Japanese", "French" })
            EXPECT_EQ(get_manual_content(lang), japanese) << lang;
    }

    TEST(ManualContent, BothGuidesHaveTheSameSixtyFiveLinesOfSections)
    {
        const std::string english = get_manual_content("English");
        const std::string japanese = get_manual_content("Japanese");
        for (const auto* guide : { &english, &japanese }) {
            EXPECT_TRUE(guide->ends_with("\n"));
            EXPECT_EQ(lines_of(*guide).size(), 65u);
            // Sections are separated by a rule between empty lines.
            const auto lines = lines_of(*guide);
            // The neighbours are read with at(): for a rule on the first line i - 1 wraps to a
            // huge index, and for one on the last line i + 1 is past the end. Both throw and so
            // fail the test, where plain indexing would read out of range.
            int rules = 0;
            for (std::size_t i = 0; i < lines.size(); ++i) {
                if (lines[i] == "---") {
                    ++rules;
                    EXPECT_EQ(lines.at(i - 1), "");
                    EXPECT_EQ(lines.at(i + 1), "");
                }
            }
            EXPECT_EQ(rules, 5);
        }
        // Comparing kinds and not words means that a heading, list item or code line added to one
        // guide needs its counterpart at the same place in the other.
        std::vector<std::string> english_kinds;
        std::vector<std::string> japanese_kinds;
        for (const auto& line : lines_of(english))
            english_kinds.push_back(line_kind(line));
        for (const auto& line : lines_of(japanese))
            japanese_kinds.push_back(line_kind(line));
        EXPECT_EQ(english_kinds, japanese_kinds);

        // Sizes near those of the shipped guides (2,721 and 3,885 bytes): the prose is ours, not padded.
        EXPECT_NEAR(static_cast<double>(english.size()), 2721.0, 2721.0 * 0.05);
        // Sizes are bytes, not characters, and a Japanese character mostly takes three in UTF-8.
        // The limits allow 2,585 to 2,857 bytes for English and 3,614 to 4,156 for Japanese.
        EXPECT_NEAR(static_cast<double>(japanese.size()), 3885.0, 3885.0 * 0.07);
    }

    TEST(ManualContent, HeadingsCodeAndQuestionsAsFixed)
    {
        const std::string english = get_manual_content("English");
        const std::string japanese = get_manual_content("Japanese");
        // ElementsAre fixes number and order as well as wording, so an added or moved heading
        // fails here.
        EXPECT_THAT(lines_starting_with(english, "#"),
            ElementsAre("# Kestrune Startup Guide", "## Step 1: Install Ollama", "## Step 2: Download AI Models",
                "## Step 3: Configure Kestrune", "## Step 4: Start Chatting", "## Frequently Asked Questions (FAQ)",
                "### Q. Ollama connection is red (Disconnected)", "### Q. Answers are slow", "### Q. Cannot read PDF"));
        EXPECT_THAT(lines_starting_with(japanese, "#"),
            ElementsAre("# Kestrune スタートアップガイド", "## ステップ 1：Ollama のインストール",
                "## ステップ 2：AI モデル（知能）のダウンロード", "## ステップ 3：本アプリ（Kestrune）の設定",
                "## ステップ 4：対話を始める", "## よくある質問 (FAQ)",
                "### Q. Ollama との接続が赤色（未接続）になります", "### Q. 回答が遅いです",
                "### Q. PDF が読み込めません"));

        // Every indented line belongs to the one code block. Its empty line carries no indentation
        // and so is absent from this list, which is why it is checked separately below.
        EXPECT_THAT(lines_starting_with(english, "    "),
            ElementsAre("    ```bash", "    # Main model for chat (e.g., gemma4:e2b, qwen3.5:4b)",
                "    ollama pull gemma4:e2b", "    # Embedding model for Knowledge Search (RAG) [REQUIRED]",
                "    ollama pull nomic-embed-text:latest", "    ```"));
        EXPECT_THAT(lines_starting_with(japanese, "    "),
            ElementsAre("    ```bash", "    # チャット用のメインモデル (例: gemma4:e2b, qwen3.5:4b)",
                "    ollama pull gemma4:e2b", "    # ナレッジ検索（RAG）に必要な埋め込みモデル 【必須】",
                "    ollama pull nomic-embed-text:latest", "    ```"));
        // The empty line inside the block separates the two commands.
        EXPECT_NE(english.find("    ollama pull gemma4:e2b\n\n    # Embedding"), std::string::npos);

        // Three answers, one for each "### Q." heading listed above.
        EXPECT_EQ(lines_starting_with(english, "A. ").size(), 3u);
        EXPECT_EQ(lines_starting_with(japanese, "A. ").size(), 3u);
        EXPECT_NE(english.find("Thank you for using Kestrune!\n"), std::string::npos);
        // The line feeds on both sides demand that the sentence is a line of its own.
        EXPECT_NE(english.find("\nThis guide explains the setup procedure for first-time users.\n"), std::string::npos);
        EXPECT_NE(japanese.find("本アプリをご利用いただきありがとうございます！\n"), std::string::npos);
        EXPECT_NE(
            japanese.find("\nこのガイドでは、初めての方向けにセットアップ手順を解説します。\n"), std::string::npos);
        EXPECT_NE(english.find("**[Ollama Official Site](https://"), std::string::npos);
        EXPECT_NE(japanese.find("**[Ollama 公式サイト](https://"), std::string::npos);
    }

    // Only the exact lower-case "markdown" proposes .md here. "MARKDOWN", "Word" with a capital,
    // empty and unknown formats fall back to plain text with .txt.
    TEST(ExportArtifact, ProposesTitleAndExtensionAndWritesTheTextUnchanged)
    {
        // Mixed line endings, non-ASCII letters, a byte order mark in the middle and spaces at the
        // end: a newline conversion, a re-encoding or a trim would each change these bytes.
        const std::string content = "# Report\r\n\nÜberblick — 概要\n\xEF\xBB\xBF trailing  ";
        const struct {
            const char* format;
            const char* proposed;
        } cases[] = {
            { "markdown", "Report.md" },
            { "Word", "Report.txt" },
            { "MARKDOWN", "Report.txt" },
            { "", "Report.txt" },
            { "html", "Report.txt" },
        };
        for (const auto& c : cases) {
            TestApp app;
            // The chosen name differs from every proposed one, which shows that the dialog's
            // answer decides the path. The markdown row also shows that a .txt ending picked there
            // is kept.
            const auto target = app.root() / "out" / "chosen name.txt";
            ASSERT_TRUE(kestrune::create_directories(target.parent_path()));
            app.desktop().push_save_file(std::optional<std::string>(target.string()));
            ASSERT_TRUE(export_artifact(app.handle(), "Report", content, c.format)) << c.format;
            const auto calls = app.desktop().save_file_calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].title, "Export Artifact");
            EXPECT_EQ(calls[0].file_name, c.proposed);
            EXPECT_EQ(read_file_bytes(target).value(), content) << c.format;
        }
    }

    TEST(ExportArtifact, ProposedNameKeepsTheTitleButNoPathSeparators)
    {
        const struct {
            const char* title;
            const char* proposed;
        } cases[] = {
            { "../../.bashrc", ".....bashrc.md" },
            { "/etc/passwd", "etcpasswd.md" },
            { "C:\\Users\\me\\notes", "C:Usersmenotes.md" },
            { " Q3: plan <draft> ", " Q3: plan <draft> .md" },
            { "", ".md" },
        };
        for (const auto& c : cases) {
            TestApp app;
            // No answer is scripted, so the dialog counts as cancelled and the export still
            // succeeds; the proposed name has been recorded by then.
            ASSERT_TRUE(export_artifact(app.handle(), c.title, "x", "markdown"));
            EXPECT_EQ(app.desktop().save_file_calls().at(0).file_name, c.proposed) << c.title;
        }
    }

    TEST(ExportArtifact, ReplacesAnExistingFileAndReportsAFailedWrite)
    {
        TestApp app;
        ASSERT_TRUE(kestrune::create_directories(app.root()));
        const auto existing = app.root() / "existing.md";
        // The earlier text is longer on purpose: a write that did not cut the file would leave
        // "shorth longer earlier text".
        ASSERT_TRUE(write_file_in_place(existing, "a much longer earlier text"));
        app.desktop().push_save_file(std::optional<std::string>(existing.string()));
        ASSERT_TRUE(export_artifact(app.handle(), "T", "short", "markdown"));
        EXPECT_EQ(read_file_bytes(existing).value(), "short");

        // The folder "gone" does not exist. The export does not create it but returns the system's
        // error text.
        app.desktop().push_save_file(std::optional<std::string>((app.root() / "gone" / "x.md").string()));
        const auto failed = export_artifact(app.handle(), "T", "short", "markdown");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");

        // A dialog that fails is an error, unlike one that is cancelled.
        app.desktop().push_save_file(fail("no display"));
        const auto no_dialog = export_artifact(app.handle(), "T", "short", "markdown");
        ASSERT_FALSE(no_dialog);
        EXPECT_EQ(no_dialog.error(), "no display");
    }

    TEST(ExportArtifact, CancellingWritesNothing)
    {
        for (const char* format : { "markdown", "word", "other" }) {
            TestApp app;
            ASSERT_TRUE(kestrune::create_directories(app.root() / "out"));
            // The fake dialog answers "cancelled" when nothing is scripted.
            EXPECT_TRUE(export_artifact(app.handle(), "Report", "text", format)) << format;
            EXPECT_EQ(app.desktop().save_file_calls().size(), 1u);
            EXPECT_TRUE(std::filesystem::is_empty(app.root() / "out"));
            // The whole root is searched, so a temporary or misplaced file outside "out" would be
            // found as well.
            std::vector<std::filesystem::path> written;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(app.root()))
                if (entry.is_regular_file())
                    written.push_back(entry.path());
            EXPECT_THAT(written, IsEmpty()) << format;
        }
    }

    TEST(ExportArtifact, WordExportWritesADocumentWhoseParagraphsAreTheMarkdownLines)
    {
        TestApp app;
        ASSERT_TRUE(kestrune::create_directories(app.root()));
        const auto target = app.root() / "Report.docx";
        app.desktop().push_save_file(std::optional<std::string>(target.string()));
        // The sample holds &, < and >, which have a meaning of their own in the XML of a docx, and
        // Japanese text. Reading it back shows that they survive. Each paragraph returns with a
        // line feed, even the last one, which has none in the markdown.
        const auto exported = export_artifact(app.handle(), "Report", "# Title\n- first & <second>\n本文", "word");
        EXPECT_EQ(app.desktop().save_file_calls().at(0).file_name, "Report.docx");
        ASSERT_TRUE(exported) << exported.error();
        const auto text = extract_docx_text(target.string());
        ASSERT_TRUE(text) << text.error();
        EXPECT_THAT(*text, HasSubstr("Title\n"));
        EXPECT_THAT(*text, HasSubstr("first & <second>\n"));
        EXPECT_THAT(*text, HasSubstr("本文\n"));
    }

    TEST(ExportArtifact, WordExportIntoAMissingFolderFailsWithTheSystemText)
    {
        TestApp app;
        // The Word path must report a missing folder with the same text as the plain one and leave
        // nothing behind.
        const auto target = app.root() / "no-such-folder" / "Report.docx";
        app.desktop().push_save_file(std::optional<std::string>(target.string()));
        const auto exported = export_artifact(app.handle(), "Report", "text", "word");
        ASSERT_FALSE(exported);
        EXPECT_EQ(exported.error(), "No such file or directory (os error 2)");
        EXPECT_FALSE(std::filesystem::exists(target));
    }

    // The scheme is accepted in either letter case, and the address reaches the opener as given:
    // quotes, spaces and ampersands are neither encoded nor normalised.
    TEST(OpenBrowser, HandsAddressesOfTheOpenersScopeOverUnchanged)
    {
        TestApp app;
        const std::vector<std::string> urls = {
            "https://example.com/search?q=\"a b\"&x=1",
            "HTTP://EXAMPLE.COM",
            "mailto:someone@example.com?subject=a&body=b",
            "tel:+81-3-0000-0000",
        };
        for (const auto& url : urls)
            EXPECT_TRUE(open_browser(app.handle(), url)) << url;
        EXPECT_EQ(app.desktop().opened_urls(), urls);

        // An error of the opener itself comes back with its own text, not with the refusal
        // message.
        app.desktop().push_open_url(fail("Operation not supported"));
        const auto failed = open_browser(app.handle(), "https://example.com");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), "Operation not supported");
    }

    // Besides other schemes and a plain path, the list holds near misses: a leading space,
    // "https:" without its two slashes, and empty text.
    TEST(OpenBrowser, RefusesEverythingElseWithoutTouchingTheOpener)
    {
        TestApp app;
        for (const char* url : { "file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)", "ftp://example.com",
                 "smb://server/share", "", " https://example.com", "https:example.com", "irc://irc.example.com" }) {
            const auto refused = open_browser(app.handle(), url);
            ASSERT_FALSE(refused) << url;
            EXPECT_EQ(refused.error(), "Refused to open a URL that is not an http, https, mailto or tel address");
        }
        // Checked once after the loop, since a single address let through would still be in the
        // recorded list.
        EXPECT_THAT(app.desktop().opened_urls(), IsEmpty());
    }

} // namespace
} // namespace kestrune
