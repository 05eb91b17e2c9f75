#pragma once

#include <string>
#include <string_view>

namespace kestrune {

// The agent's fixed wording in one language. The loop takes every entry but the references header from the
// table of the run's language; the header follows the language of the final answer itself.
struct AgentTexts {
    std::string_view plan_confirmation; // "approval_required" step
    std::string_view approved_notice; // "user_action" after an approval
    std::string_view denied_notice; // "user_action" after a denial, a stop while waiting, a closed channel
    std::string_view not_approved_answer; // the answer of a run whose plan was not approved
    std::string_view auto_approved_notice; // "user_action" when plans are approved automatically
    std::string_view execute_plan_nudge; // after a plan without tool calls
    std::string_view summarize_nudge; // after an empty reply with an empty tool-call list
    std::string_view summary_needed_nudge; // after an empty reply without tool calls
    std::string_view detailed_answer_nudge; // after a short or summary-promising reply once a tool has answered
    std::string_view references_header;
};

extern const AgentTexts ENGLISH_TEXTS;
extern const AgentTexts JAPANESE_TEXTS;

inline const AgentTexts& agent_texts(bool japanese)
{
    return japanese ? JAPANESE_TEXTS : ENGLISH_TEXTS;
}

// Nineteen lines joined by "\n", no line break at the end; "{date}" once, "{language}" three times.
extern const std::string_view SYSTEM_PROMPT_TEMPLATE;

// Appended to the prompt for some model families; each starts with two line breaks and ends without one.
extern const std::string_view LLAMA_SUFFIX;
extern const std::string_view COMMAND_R_SUFFIX;
extern const std::string_view GEMMA_SUFFIX;

// The template filled with the date text (used unchanged) and "Japanese" or "English", followed by the suffix of
// the first family whose name the lower-cased model name contains: "llama", then "command-r", then "gemma".
std::string build_system_prompt(std::string_view model, std::string_view date_text, bool japanese);

// True at the first code point in U+3040..U+30FF (kana) or U+4E00..U+9FAF (CJK ideographs).
bool contains_japanese(std::string_view text);

// Full Unicode case conversions (a letter may become several: "ß" upper-cases to "SS"), locale-independent.
// Ill-formed UTF-8 comes out as U+FFFD.
std::string unicode_upper(std::string_view text);
std::string unicode_lower(std::string_view text);

} // namespace kestrune
