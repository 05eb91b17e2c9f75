#pragma once

// JSON strings, read and written: the one decoder of escapes and one escaping that every JSON reader and writer of
// the program shares, so that a text reads and writes the same wherever it is stored.

#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// Why decoding a string's contents stopped.
enum class JsonStringStop : std::uint8_t {
    Closed, // at the closing quote: the string is whole
    End, // the input ran out first
    ControlCharacter, // a raw character below U+0020
    InvalidUtf8, // bytes that are not well-formed UTF-8
    InvalidEscape, // an unknown letter after the backslash, or a "\u" without four hex digits
    LoneSurrogate, // a "\u" escape of half a surrogate pair
};

struct JsonStringScan {
    JsonStringStop stop = JsonStringStop::End;
    // Closed: just after the closing quote. End: where decoding can go on once more input is there (the start of
    // an escape or UTF-8 sequence the input cut off, else the input's end). An error: the offending byte; for a
    // lone surrogate, the backslash of its escape.
    const char* at = nullptr;
};

// Decodes the contents of a JSON string at [p, end), which starts just after the opening quote (or where an
// earlier call stopped at End), appending the text to `out`. Decoded text is always valid UTF-8: raw control
// characters, ill-formed UTF-8 and escapes of lone surrogates are refused.
//
// `final` says nothing can follow `end`. A reader of a stream passes false while more may come: an escape or
// sequence cut by `end` then stops at End without judging it, and the call is repeated from `at` with more input.
// With true, such a piece is judged as the whole text has it (a high surrogate with nothing after it is lone).
JsonStringScan lex_json_string(const char* p, const char* end, std::string& out, bool final);

// Appends `text` as a JSON string, quotes included. Only the double quote, the backslash and control characters
// are escaped (\b \f \n \r \t, others as \u00xx in lowercase); "/" and non-ASCII stay as they are. Invalid UTF-8
// is written as U+FFFD, so writing never fails.
void append_json_string(std::string& out, std::string_view text);

// `text` as a JSON string by the same rules, for messages that quote a name.
std::string json_quoted(std::string_view text);

} // namespace kestrune
