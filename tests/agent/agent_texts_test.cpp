/*
 * Pins down the agent's fixed wording and the text functions that go with it. The tests check the
 * English and Japanese tables by byte length, the system prompt line by line, and the suffix
 * chosen from the model's name. They also cover the test for Japanese text and the Unicode case
 * mappings. Each test calls the functions directly and shares no state with the others, so their
 * order does not matter.
 */
#include "agent/agent_texts.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

    // The search resumes one byte after each hit, so overlapping hits would count separately. The
    // words counted in this file cannot overlap themselves.
    std::size_t count_of(const std::string& text, std::string_view word)
    {
        std::size_t n = 0;
        for (std::size_t pos = text.find(word); pos != std::string::npos; pos = text.find(word, pos + 1))
            ++n;
        return n;
    }

    // Text after the last newline is a line too, even when empty, so 18 newlines give 19 lines.
    std::vector<std::string> lines_of(const std::string& text)
    {
        std::vector<std::string> lines;
        std::size_t start = 0;
        for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            lines.push_back(text.substr(start, end - start));
        lines.push_back(text.substr(start));
        return lines;
    }

    // The byte lengths in UTF-8 catch a wrong symbol, a variation selector or an ASCII comma where an
    // ideographic one belongs.
    TEST(AgentTexts, EveryTextHasItsLengthInBytes)
    {
        // The member pointer lets one row check the same entry in both tables. A deliberate change
        // of wording has to change the length here as well.
        const struct {
            const char* name;
            std::string_view AgentTexts::*entry;
            std::size_t english;
            std::size_t japanese;
        } cases[] = {
            { "plan_confirmation", &AgentTexts::plan_confirmation, 51, 105 },
            { "approved_notice", &AgentTexts::approved_notice, 23, 34 },
            { "denied_notice", &AgentTexts::denied_notice, 21, 34 },
            { "not_approved_answer", &AgentTexts::not_approved_answer, 42, 63 },
            { "auto_approved_notice", &AgentTexts::auto_approved_notice, 40, 58 },
            { "execute_plan_nudge", &AgentTexts::execute_plan_nudge, 74, 102 },
            { "summarize_nudge", &AgentTexts::summarize_nudge, 49, 69 },
            { "summary_needed_nudge", &AgentTexts::summary_needed_nudge, 26, 39 },
            { "detailed_answer_nudge", &AgentTexts::detailed_answer_nudge, 97, 132 },
            { "references_header", &AgentTexts::references_header, 15, 20 },
        };
        for (const auto& c : cases) {
            EXPECT_EQ((ENGLISH_TEXTS.*c.entry).size(), c.english) << c.name;
            EXPECT_EQ((JAPANESE_TEXTS.*c.entry).size(), c.japanese) << c.name;
        }
        // The check mark takes three bytes and the rest is 20 ASCII characters, which makes the 23
        // in the table.
        EXPECT_EQ(ENGLISH_TEXTS.approved_notice, "\xE2\x9C\x85 Execution approved.");
        // Compares the last three bytes, which are the full-width question mark U+FF1F and not the
        // ASCII one.
        EXPECT_EQ(JAPANESE_TEXTS.plan_confirmation.substr(JAPANESE_TEXTS.plan_confirmation.size() - 3), "\xEF\xBC\x9F");
        EXPECT_EQ(JAPANESE_TEXTS.references_header, "**参照ソース:**");
        // Compares addresses, not contents: agent_texts has to return a reference to the shared
        // table, not to a copy.
        EXPECT_EQ(&agent_texts(true), &JAPANESE_TEXTS);
        EXPECT_EQ(&agent_texts(false), &ENGLISH_TEXTS);
    }

    TEST(SystemPrompt, TemplateFilledWithDateAndLanguage)
    {
        const std::string prompt = build_system_prompt("mistral", "2024-05-06 07:08:09", false);
        const std::vector<std::string> lines = lines_of(prompt);
        ASSERT_EQ(lines.size(), 19U);
        EXPECT_EQ(lines[0], "You are \"Kestrune\", a professional research agent.");
        EXPECT_EQ(lines[1], "CURRENT DATE: 2024-05-06 07:08:09");
        EXPECT_EQ(lines[2], "");
        // The literal is split because a hex escape takes in every hex digit that follows. Without
        // the break, the C of CORE would be read as part of \x90.
        EXPECT_EQ(lines[3],
            "\xE3\x80\x90"
            "CORE RULES\xE3\x80\x91");
        EXPECT_EQ(lines[4],
            "1. PLANNING: You MUST start your VERY FIRST response with \"PLAN:\". Describe your initial research "
            "strategy in English.");
        EXPECT_EQ(lines[8], "");
        EXPECT_EQ(lines[13], "<artifact title=\"Descriptive Title\">");
        EXPECT_EQ(lines[16], "");
        EXPECT_EQ(lines[17], "【RELIABILITY】");
        EXPECT_EQ(lines[18],
            "Always cite sources if available. For knowledge base results, mention that the information is from "
            "local documents. Ensure your output language matches the user's input language (English) exactly.");
        // A brace left in the prompt would mean that a placeholder had not been filled.
        EXPECT_EQ(count_of(prompt, "{"), 0U);
        // The model's name only selects a suffix and does not itself appear in the prompt. This
        // name selects none.
        EXPECT_EQ(prompt.find("mistral"), std::string::npos);
        EXPECT_FALSE(prompt.ends_with("\n"));

        // The language word stands in lines 5, 8 and 19 and nowhere else; the date once.
        const std::string japanese = build_system_prompt("mistral", "2099-01-02 03:04:05", true);
        EXPECT_EQ(count_of(japanese, "Japanese"), 3U);
        EXPECT_EQ(count_of(japanese, "English"), 0U);
        EXPECT_EQ(count_of(japanese, "2099-01-02 03:04:05"), 1U);
        const std::vector<std::string> japanese_lines = lines_of(japanese);
        for (const std::size_t i : { 4U, 7U, 18U })
            EXPECT_NE(japanese_lines[i].find("Japanese"), std::string::npos) << i;
        EXPECT_TRUE(japanese.ends_with("(Japanese) exactly."));

        // A date text that looks like a placeholder is still only a date.
        EXPECT_EQ(count_of(build_system_prompt("m", "{language}", false), "English"), 3U);
    }

    TEST(SystemPrompt, SuffixByModelFamily)
    {
        // A family name matches anywhere in the model's name, in any case. "gemma-llama-merge"
        // contains two of them and gets the llama suffix, so llama takes precedence over gemma.
        // "command" without "-r" matches nothing.
        const struct {
            const char* model;
            std::string_view suffix;
        } cases[] = {
            { "Llama3.1", LLAMA_SUFFIX },
            { "codellama:7b", LLAMA_SUFFIX },
            { "gemma-llama-merge", LLAMA_SUFFIX },
            { "command-r-plus", COMMAND_R_SUFFIX },
            { "COMMAND-R", COMMAND_R_SUFFIX },
            { "command", "" },
            { "gemma2", GEMMA_SUFFIX },
            { "codegemma", GEMMA_SUFFIX },
            { "mistral", "" },
            { "qwen2.5:7b", "" },
            { "", "" },
        };
        // An empty name matches no family, so this is the bare prompt. Each row must equal it with
        // the suffix added and no other difference.
        const std::string base = build_system_prompt("", "D", false);
        ASSERT_TRUE(base.ends_with("exactly."));
        for (const auto& c : cases)
            EXPECT_EQ(build_system_prompt(c.model, "D", false), base + std::string(c.suffix)) << c.model;

        // The suffix brings its own blank line, because the prompt before it ends without a
        // newline.
        EXPECT_EQ(std::string(LLAMA_SUFFIX),
            "\n\n【LLAMA OPTIMIZATION】\n- Be extremely strict about JSON tool call formats.\n"
            "- Do not output conversational filler before tool calls.");
        EXPECT_TRUE(GEMMA_SUFFIX.starts_with("\n\n【GEMMA OPTIMIZATION】\n- Ensure you follow"));
        EXPECT_TRUE(COMMAND_R_SUFFIX.ends_with("to answer the user request."));
    }

    // The rows mark the edges of two ranges, U+3040 to U+30FF and U+4E00 to U+9FAF. Chinese text
    // counts as Japanese because it shares the ideographs. The full stop and comma (U+3002 and
    // U+3001) lie just below the first range and do not count. Invalid or cut-off bytes give
    // false.
    TEST(ContainsJapanese, KanaAndIdeographsOnly)
    {
        const struct {
            const char* text;
            bool expected;
        } cases[] = {
            { "", false },
            { "plain English", false },
            { "a\xE3\x81\x82", true }, // hiragana あ
            { "カタカナ", true },
            { "\xE3\x83\xBC", true }, // prolonged sound mark alone
            { "\xE3\x83\xBB", true }, // katakana middle dot
            { "\xE3\x81\x80", true }, // U+3040, the first code point counted
            { "\xE3\x83\xBF", true }, // U+30FF, the last of the kana range
            { "中文文本", true },
            { "\xE4\xB8\x80", true }, // U+4E00
            { "\xE9\xBE\xAF", true }, // U+9FAF
            { "\xE9\xBE\xB0", false }, // U+9FB0
            { "\xE3\x90\x80", false }, // U+3400, Extension A
            { "한국어", false },
            { "\xEF\xBD\xB1", false }, // halfwidth katakana
            { "\xE3\x80\x82\xE3\x80\x81", false }, // ideographic full stop and comma
            { "ＡＢＣ", false },
            { "\xFF\xFE broken \xE3\x81", false },
        };
        for (const auto& c : cases)
            EXPECT_EQ(contains_japanese(c.text), c.expected) << c.text;
    }

    // A mapping can change the length of a text: the ligature ﬂ goes from three bytes to two, and
    // İ from two to three, as i and a combining dot. A position found in the mapped text therefore
    // need not fit the original.
    TEST(UnicodeCase, FullMappings)
    {
        EXPECT_EQ(unicode_upper("Plan: straße"), "PLAN: STRASSE");
        EXPECT_EQ(unicode_upper("ﬂan"), "FLAN");
        EXPECT_EQ(unicode_lower("SUMMARIZE Ω"), "summarize ω");
        EXPECT_EQ(unicode_lower("İ"), "i\xCC\x87");
        // Characters without case come through unchanged.
        EXPECT_EQ(unicode_upper("要約します"), "要約します");
    }

} // namespace
} // namespace kestrune
