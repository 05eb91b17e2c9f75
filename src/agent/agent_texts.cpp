/*
 * Supplies the agent's fixed wording in English and Japanese and turns one prompt template into
 * the system prompt for a given model, date and language. build_system_prompt fills the template
 * in a single pass, then lower-cases the model name to choose at most one family suffix. The text
 * helpers take UTF-8: contains_japanese decodes code points by hand from the lengths
 * utf8_sequence_length reports, while the case conversions go through ICU's UTF-16 strings and
 * back. The functions keep no state between calls.
 */
#include "agent/agent_texts.hpp"

#include "core/utf8.hpp"

#include <limits>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace kestrune {

// Designated initializers must follow the declaration order of AgentTexts, and an entry left out
// would still compile, as an empty view. The views point at string literals, which live as long as
// the program, so copies of an entry stay valid.
const AgentTexts ENGLISH_TEXTS {
    .plan_confirmation = "Research plan confirmed. Proceed with the research?",
    .approved_notice = "\u2705 Execution approved.",
    .denied_notice = "\u274C Execution denied.",
    .not_approved_answer = "Stopped because the plan was not approved.",
    .auto_approved_notice = "\u26A1 Starting research via auto-approval.",
    .execute_plan_nudge = "Approved. Please execute the first tool immediately according to the plan.",
    .summarize_nudge = "Please summarize your findings so far in English.",
    .summary_needed_nudge = "Summary needed in English.",
    .detailed_answer_nudge
    = "Search results obtained. Please provide a detailed response based on this information in English.",
    .references_header = "**References:**",
};

// The last three nudges name the reply language themselves, as the English table does, so a
// changed translation must keep asking for Japanese.
const AgentTexts JAPANESE_TEXTS {
    .plan_confirmation = "実行計画を確認しました。この内容でリサーチを開始してもよろしいですか？",
    .approved_notice = "\u2705 実行を承認しました。",
    .denied_notice = "\u274C 実行を拒否しました。",
    .not_approved_answer = "計画が承認されなかったため、停止しました。",
    .auto_approved_notice = "\u26A1 自動承認によりリサーチを開始します。",
    .execute_plan_nudge = "承認されました。計画に従って、直ちに最初のツールを実行してください。",
    .summarize_nudge = "これまでの調査結果を日本語で要約してください。",
    .summary_needed_nudge = "日本語での要約が必要です。",
    .detailed_answer_nudge = "検索結果が得られました。以上の情報を基に、具体的な内容を詳しく日本語で回答してください。",
    .references_header = "**参照ソース:**",
};

// Placeholders are matched byte for byte: a variant such as "{ date }" would stay in the prompt as
// plain text.
const std::string_view SYSTEM_PROMPT_TEMPLATE
    = "You are \"Kestrune\", a professional research agent.\n"
      "CURRENT DATE: {date}\n"
      "\n"
      "【CORE RULES】\n"
      "1. PLANNING: You MUST start your VERY FIRST response with \"PLAN:\". Describe your initial research strategy "
      "in {language}.\n"
      "2. EXECUTION: Use tools to gather information. For deep research, use multiple steps. IMPORTANT: Immediately "
      "after your PLAN, or in the same message, you must call the relevant tool(s) to start execution. Do not wait "
      "for user input unless an explicit approval step is triggered by the system.\n"
      "3. KNOWLEDGE BASE: When using `query_knowledge_base`, you MUST incorporate the retrieved data into your final "
      "response. DO NOT just say you will summarize it; provide the actual summary/analysis.\n"
      "4. OUTPUT: Summarize all findings in {language}. Use a professional, helpful tone. Use Artifacts for long "
      "reports. NEVER use other languages like Korean unless explicitly requested by the user.\n"
      "\n"
      "【ARTIFACTS FEATURE】\n"
      "When generating comprehensive reports, detailed analysis, multi-step guides, code snippets, or any structured "
      "documents, you MUST wrap the main content in an <artifact> tag.\n"
      "Specifically, if the user asks for a \"report\", \"summary\", \"analysis\", or \"document\", ensure you use "
      "this tag.\n"
      "FORMAT:\n"
      "<artifact title=\"Descriptive Title\">\n"
      "(Detailed Content in Markdown)\n"
      "</artifact>\n"
      "\n"
      "【RELIABILITY】\n"
      "Always cite sources if available. For knowledge base results, mention that the information is from local "
      "documents. Ensure your output language matches the user's input language ({language}) exactly.";

const std::string_view LLAMA_SUFFIX = "\n\n【LLAMA OPTIMIZATION】\n"
                                      "- Be extremely strict about JSON tool call formats.\n"
                                      "- Do not output conversational filler before tool calls.";

const std::string_view COMMAND_R_SUFFIX
    = "\n\n【COMMAND-R OPTIMIZATION】\n"
      "- You are optimized for tool use. Use tools efficiently to answer the user request.";

const std::string_view GEMMA_SUFFIX
    = "\n\n【GEMMA OPTIMIZATION】\n"
      "- Ensure you follow the planning and output rules precisely. Keep your output natural and fluent.";

namespace {

    // One pass over the template, so that a date text can never be taken for a placeholder.
    std::string fill_template(std::string_view date_text, std::string_view language)
    {
        constexpr std::string_view DATE = "{date}";
        constexpr std::string_view LANGUAGE = "{language}";
        std::string out;
        // Enough for one allocation while "{language}" occurs three times, since the placeholders'
        // own lengths are not subtracted. With a 10-byte date and "English" this reserves the
        // template size plus 31, while the result is 5 bytes shorter than the template (36 bytes
        // of placeholders out, 31 in).
        out.reserve(SYSTEM_PROMPT_TEMPLATE.size() + date_text.size() + 3 * language.size());
        std::size_t pos = 0;
        while (pos < SYSTEM_PROMPT_TEMPLATE.size()) {
            const std::string_view rest = SYSTEM_PROMPT_TEMPLATE.substr(pos);
            if (rest.starts_with(DATE)) {
                out += date_text;
                pos += DATE.size();
            } else if (rest.starts_with(LANGUAGE)) {
                out += language;
                pos += LANGUAGE.size();
            } else {
                // Copying single bytes keeps characters such as 【 whole: a placeholder starts with
                // an ASCII brace, which never occurs inside a multi-byte UTF-8 sequence.
                out += rest.front();
                ++pos;
            }
        }
        return out;
    }

    // ICU takes a signed 32-bit length, so the size is clamped before the cast; a longer text
    // would be cut at 2147483647 bytes instead of wrapping to a wrong length.
    icu::UnicodeString to_icu(std::string_view text)
    {
        // Texts here are model replies and model names; nothing near 2 GiB ever reaches this.
        const auto length = static_cast<std::int32_t>(
            std::min<std::size_t>(text.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
        return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length));
    }

    std::string from_icu(const icu::UnicodeString& text)
    {
        // toUTF8String appends to its target, so the string has to start empty.
        std::string out;
        text.toUTF8String(out);
        return out;
    }

} // namespace

std::string build_system_prompt(std::string_view model, std::string_view date_text, bool japanese)
{
    std::string prompt = fill_template(date_text, japanese ? "Japanese" : "English");
    // Only this copy is lower-cased, so "Llama" and "LLAMA" match alike.
    const std::string family = unicode_lower(model);
    // The chain stops at its first hit, so a name holding both "gemma" and "llama" gets the llama
    // suffix alone. A name with no known family, or an empty one, leaves the filled template as it
    // is.
    if (family.find("llama") != std::string::npos)
        prompt += LLAMA_SUFFIX;
    else if (family.find("command-r") != std::string::npos)
        prompt += COMMAND_R_SUFFIX;
    else if (family.find("gemma") != std::string::npos)
        prompt += GEMMA_SUFFIX;
    return prompt;
}

// Looks at code points, not at the language: Chinese text written with the same ideographs also
// gives true. Empty text gives false.
bool contains_japanese(std::string_view text)
{
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t length = utf8_sequence_length(text, pos);
        // A zero length must still move the position on, or the loop would never end.
        if (length == 0) {
            ++pos; // not a character: skip the byte
            continue;
        }
        // The step through unsigned char keeps a byte such as 0xE3 at 227; a signed char would
        // widen to 0xFFFFFFE3.
        const auto byte
            = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[pos + i])); };
        char32_t cp = 0;
        switch (length) {
        case 1:
            cp = byte(0);
            break;
        case 2:
            cp = ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
            break;
        // Both ranges tested below lie wholly among the three-byte forms. For example, あ is E3 81
        // 82: 0x3000, 0x40 and 0x02 combine to U+3042.
        case 3:
            cp = ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
            break;
        // Taken for four-byte sequences. The reads rely on utf8_sequence_length reporting only
        // sequences that end inside the text.
        default:
            cp = ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
            break;
        }
        // Half-width katakana such as U+FF71 fall outside both ranges and do not count on their
        // own.
        if ((cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x4E00 && cp <= 0x9FAF))
            return true;
        pos += length;
    }
    return false;
}

std::string unicode_upper(std::string_view text)
{
    icu::UnicodeString u = to_icu(text);
    // The root locale keeps the result the same on every machine; Turkish rules would turn "i"
    // into a dotted capital.
    u.toUpper(icu::Locale::getRoot());
    return from_icu(u);
}

std::string unicode_lower(std::string_view text)
{
    icu::UnicodeString u = to_icu(text);
    // Root rules again: Turkish ones would turn "I" into a dotless letter, and a search for a
    // plain ASCII name containing "i" would then miss.
    u.toLower(icu::Locale::getRoot());
    return from_icu(u);
}

} // namespace kestrune
