/*
 * Pins down how JSON text is parsed, written and turned into typed records, down to the exact
 * wording and place of the error messages. Syntax cases go through parse_json_tree and
 * parse_json_value side by side, so the two must agree on what is accepted and on what is
 * reported. Writer tests compare exact output and, for floats and one mixed document, parse it
 * again to prove that nothing is lost. Record tests read one small struct both straight from text
 * and from an already parsed value. The only state shared between tests is that struct's reader,
 * which is built once and then just read.
 */
#include "core/json.hpp"

#include "core/json_value.hpp"
#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <string>

namespace kestrune {
namespace {

    // Puts depth opening brackets before as many closing ones, so 3 gives `[[[]]]` with an empty
    // innermost array. The depth must not be negative: the cast would turn it into an enormous
    // length.
    std::string nested_arrays(int depth)
    {
        return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
    }

    // ---------------------------------------------------------------------------------------------------------
    // Reading text

    struct SyntaxCase {
        const char* name;
        // A std::string rather than a C string, because one case carries a NUL byte that has to
        // reach the parser as part of the text.
        std::string text;
        const char* error; // nullptr: the text must be accepted
    };

    TEST(JsonParse, AcceptsStrictJsonAndRefusesEverythingElse)
    {
        const SyntaxCase cases[] = {
            { "empty object", "{}", nullptr },
            { "blanks around", " \t\r\n{\"a\" : [ 1 , 2 ] }\r\n\t ", nullptr },
            { "scalar string", "\"x\"", nullptr },
            { "scalar literal", "null", nullptr },
            { "slash escape", "\"a\\/b\"", nullptr },
            { "empty text", "", "EOF while parsing a value at line 1 column 0" },
            { "only blanks", "  \n ", "EOF while parsing a value at line 2 column 1" },
            { "byte-order mark", "\xEF\xBB\xBF{}", "expected value at line 1 column 1" },
            { "line comment", "// note\n{}", "expected value at line 1 column 1" },
            { "block comment", "{/* note */}", "key must be a string at line 1 column 2" },
            { "trailing comma in object", "{\"a\":1,}", "trailing comma at line 1 column 8" },
            { "trailing comma in array", "[1,\n]", "trailing comma at line 2 column 1" },
            { "second value", "{}{}", "trailing characters at line 1 column 3" },
            { "text after value", "{\"a\":1} x", "trailing characters at line 1 column 9" },
            { "NUL after value", std::string("{}\0", 3), "trailing characters at line 1 column 3" },
            { "form feed is no blank", "\f{}", "expected value at line 1 column 1" },
            { "no-break space is no blank", "\xC2\xA0{}", "expected value at line 1 column 1" },
            { "single quotes", "{'a':1}", "key must be a string at line 1 column 2" },
            { "unquoted key", "{a:1}", "key must be a string at line 1 column 2" },
            { "missing colon", "{\"a\" 1}", "expected `:` at line 1 column 6" },
            { "missing comma", "[1 2]", "expected `,` or `]` at line 1 column 4" },
            { "missing comma in object", "{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8" },
            { "unclosed array", "[1,2", "EOF while parsing a list at line 1 column 4" },
            { "unclosed object", "{\"a\":1", "EOF while parsing an object at line 1 column 6" },
            { "unclosed string", "\"abc", "EOF while parsing a string at line 1 column 4" },
            { "misspelt literal", "tru", "EOF while parsing a value at line 1 column 3" },
            { "wrong literal", "nul1", "expected ident at line 1 column 4" },
            { "capital literal", "True", "expected value at line 1 column 1" },
            { "NaN", "NaN", "expected value at line 1 column 1" },
            { "leading zero", "01", "invalid number at line 1 column 2" },
            { "plus sign", "+1", "expected value at line 1 column 1" },
            { "bare point", ".5", "expected value at line 1 column 1" },
            { "point without digits", "1.}", "invalid number at line 1 column 3" },
            { "exponent without digits", "1e", "EOF while parsing a value at line 1 column 2" },
            { "minus alone", "-", "EOF while parsing a value at line 1 column 1" },
            { "too large", "1e400", "number out of range at line 1 column 1" },
            { "raw control character", "\"a\x01\"",
                "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3" },
            { "raw line feed", "\"a\nb\"",
                "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0" },
            { "unknown escape", "\"\\q\"", "invalid escape at line 1 column 3" },
            { "short unicode escape", "\"\\u12\"", "invalid escape at line 1 column 6" },
            { "lone high surrogate", "\"\\ud800\"", "lone surrogate in hex escape at line 1 column 2" },
            { "lone low surrogate", "\"\\udc00\"", "lone surrogate in hex escape at line 1 column 2" },
            { "high surrogate and letter", "\"\\ud800\\u0041\"", "lone surrogate in hex escape at line 1 column 2" },
            { "invalid UTF-8 byte", "\"a\xFF\"", "invalid unicode code point at line 1 column 3" },
            { "overlong encoding", "\"\xC0\xAF\"", "invalid unicode code point at line 1 column 2" },
            { "encoded surrogate", "\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2" },
            { "cut sequence", "\"\xE6\x97\"", "invalid unicode code point at line 1 column 2" },
        };
        for (const auto& c : cases) {
            // Both entry points get the same text and are held to the same message, so a change to
            // the grammar or wording of one that misses the other shows up here.
            auto tree = parse_json_tree(c.text);
            auto value = parse_json_value(c.text);
            if (c.error == nullptr) {
                // The streamed message is evaluated only when the expectation fails, so error() is
                // not asked of a result that succeeded.
                EXPECT_TRUE(tree) << c.name << ": " << tree.error();
                EXPECT_TRUE(value) << c.name << ": " << value.error();
            } else {
                // ASSERT rather than EXPECT: a text wrongly accepted has no error to compare, so
                // the test ends here instead of going on to read one.
                ASSERT_FALSE(tree) << c.name;
                EXPECT_EQ(tree.error(), c.error) << c.name;
                ASSERT_FALSE(value) << c.name;
                EXPECT_EQ(value.error(), c.error) << c.name;
            }
        }
    }

    TEST(JsonParse, ReadsAtMost127Levels)
    {
        // The limit is inclusive: 127 open brackets pass and the 128th is refused. The error is
        // placed at that bracket, hence column 128 below, before any closing bracket has been
        // read.
        EXPECT_TRUE(parse_json_tree(nested_arrays(127)));
        EXPECT_TRUE(parse_json_value(nested_arrays(127)));

        auto too_deep = parse_json_tree(nested_arrays(128));
        ASSERT_FALSE(too_deep);
        EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");
        EXPECT_FALSE(parse_json_value(nested_arrays(128)));

        // Objects count as levels too, and a deep value fails even where a record would skip it.
        std::string objects;
        for (int i = 0; i < 127; ++i)
            objects += "{\"k\":";
        // The 127 objects alone sit exactly on the limit, since the scalar `1` inside them adds no
        // level. Wrapping the same text in one array makes 128 and must fail, which shows that
        // arrays and objects share a single count.
        const std::string closing(127, '}');
        EXPECT_TRUE(parse_json_value(objects + "1" + closing));
        EXPECT_FALSE(parse_json_value("[" + objects + "1" + closing + "]"));

        // A long flat list is no nesting.
        std::string flat = "[";
        for (int i = 0; i < 1000; ++i)
            flat += "[],";
        flat += "[]]";
        // There are 1001 inner arrays here but never more than two levels open at once. A depth
        // counter that was not lowered again on leaving an array would refuse this text.
        EXPECT_TRUE(parse_json_value(flat));
    }

    TEST(JsonParse, NumbersKeepTheirKind)
    {
        struct NumberCase {
            const char* text;
            JsonKind kind;
            double value; // compared for every kind
        };
        // The spelling decides the kind: a point or exponent makes a Float even for a whole number
        // such as `1e2`, and a minus sign makes an integer Signed, even `-0`. Integers that fit no
        // 64-bit type fall back to Float: 18446744073709551616 is one above the unsigned maximum,
        // and -9223372036854775809 one below the signed minimum, which rounds to -2^63. Underflow
        // is accepted as zero, whereas the overflowing `1e400` is an error.
        const NumberCase cases[] = {
            { "0", JsonKind::Unsigned, 0 },
            { "42", JsonKind::Unsigned, 42 },
            { "-0", JsonKind::Signed, 0 },
            { "-7", JsonKind::Signed, -7 },
            { "1.0", JsonKind::Float, 1.0 },
            { "1e2", JsonKind::Float, 100 },
            { "1E+2", JsonKind::Float, 100 },
            { "-2.5e-3", JsonKind::Float, -0.0025 },
            { "18446744073709551616", JsonKind::Float, 18446744073709551616.0 },
            { "-9223372036854775809", JsonKind::Float, -9223372036854775808.0 },
            { "1e-400", JsonKind::Float, 0.0 },
        };
        for (const auto& c : cases) {
            auto tree = parse_json_tree(c.text);
            ASSERT_TRUE(tree) << c.text << ": " << tree.error();
            EXPECT_EQ(tree->kind, c.kind) << c.text;
            auto value = parse_json_value(c.text);
            ASSERT_TRUE(value) << c.text;
            // The kind has to survive the step into an nlohmann value as well, so it is checked
            // through JsonView and not just on the tree.
            EXPECT_EQ(JsonView(*value).kind(), c.kind) << c.text;
            EXPECT_EQ(value->get<double>(), c.value) << c.text;
        }

        // The extremes are compared as integers because a double has 53 bits of precision: as
        // doubles, 18446744073709551615 and 18446744073709551616 would be equal and a lost digit
        // would go unseen.
        auto max_unsigned = parse_json_value("18446744073709551615");
        ASSERT_TRUE(max_unsigned);
        EXPECT_EQ(max_unsigned->get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
        auto min_signed = parse_json_value("-9223372036854775808");
        ASSERT_TRUE(min_signed);
        EXPECT_EQ(min_signed->get<std::int64_t>(), std::numeric_limits<std::int64_t>::min());
        auto negative_underflow = parse_json_value("-1e-400");
        ASSERT_TRUE(negative_underflow);
        // An equality check could not see the sign, since -0.0 == 0.0, so the sign bit itself is
        // tested.
        EXPECT_TRUE(std::signbit(negative_underflow->get<double>()));
    }

    TEST(JsonParse, DecodesStringEscapes)
    {
        const std::pair<const char*, std::string> cases[] = {
            { R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t" },
            { R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89" },
            { R"("\ud83d\ude00")", "\xF0\x9F\x98\x80" },
            { R"("a\u0000b")", std::string("a\0b", 3) },
            { "\"日本語\"", "日本語" },
        };
        for (const auto& [text, expected] : cases) {
            auto value = parse_json_value(text);
            ASSERT_TRUE(value) << text << ": " << value.error();
            EXPECT_EQ(value->get<std::string>(), expected) << text;
        }
    }

    TEST(JsonParse, RepeatedKeysStayInTheTreeAndTheLastWinsInAValue)
    {
        const std::string text = R"({"b":1,"a":{"x":1},"b":2,"a":{"y":2}})";
        auto tree = parse_json_tree(text);
        ASSERT_TRUE(tree);
        // The tree keeps repeats in text order, b, a, b, a, which is what makes it possible to
        // notice a duplicate later.
        ASSERT_EQ(tree->members.size(), 4u);
        EXPECT_EQ(tree->members[0].key, "b");
        EXPECT_EQ(tree->members[1].key, "a");
        EXPECT_EQ(tree->members[2].key, "b");

        auto value = parse_json_value(text);
        ASSERT_TRUE(value);
        // The later `a` replaces the earlier one whole: `x` is gone, not merged with `y`. The keys
        // come out sorted because nlohmann::json keeps its objects ordered by key.
        EXPECT_EQ(write_json_compact(*value), R"({"a":{"y":2},"b":2})");
        // Converting the tree must apply the same last-wins rule as parsing straight to a value,
        // or the two routes would give different documents.
        EXPECT_EQ(tree->to_json(), *value);
    }

    // ---------------------------------------------------------------------------------------------------------
    // Writing

    TEST(JsonWrite, EscapesOnlyQuotesBackslashesAndControlCharacters)
    {
        // Bytes that are not valid UTF-8 are written as U+FFFD (EF BF BD), and the cut sequence E6
        // 97 gives one replacement, not one for each byte. DEL, U+2028 and the slash pass through
        // unescaped. The literal after \xFF is split because a hex escape takes as many hex digits
        // as follow, and `b` is one.
        const std::pair<std::string, std::string> cases[] = {
            { "plain", R"("plain")" },
            { "quote \" and backslash \\", R"("quote \" and backslash \\")" },
            { "/path/to", R"("/path/to")" },
            { "\b\f\n\r\t", R"("\b\f\n\r\t")" },
            { std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")" },
            { "\x7f", "\"\x7f\"" },
            { "日本語 é 😀", "\"日本語 é 😀\"" },
            { "\u2028", "\"\u2028\"" },
            { "a\xFF"
              "b",
                "\"a\xEF\xBF\xBD"
                "b\"" },
            { "\xE6\x97", "\"\xEF\xBF\xBD\"" },
        };
        for (const auto& [text, expected] : cases) {
            EXPECT_EQ(write_json_compact(nlohmann::json(text)), expected);
            // A lone string has nothing to indent, so both layouts must give the same text, here
            // also across the two nlohmann object types.
            EXPECT_EQ(write_json_indented(nlohmann::ordered_json(text)), expected);
        }
        // Keys are escaped the same way and invalid UTF-8 in a key does not throw either.
        nlohmann::json object;
        object["k\"\xFF"] = 1;
        EXPECT_EQ(write_json_compact(object), "{\"k\\\"\xEF\xBF\xBD\":1}");
    }

    TEST(JsonWrite, CompactAndIndentedLayouts)
    {
        const auto value = nlohmann::json::parse(R"({"z":[1,{},[]],"a":{"c":[],"b":null},"m":"x"})");
        EXPECT_EQ(write_json_compact(value), R"({"a":{"b":null,"c":[]},"m":"x","z":[1,{},[]]})");
        // Two spaces per level, a blank after the colon, no line feed at the end. Empty arrays and
        // objects stay closed on one line, even as elements of an indented array.
        EXPECT_EQ(write_json_indented(value),
            "{\n"
            "  \"a\": {\n"
            "    \"b\": null,\n"
            "    \"c\": []\n"
            "  },\n"
            "  \"m\": \"x\",\n"
            "  \"z\": [\n"
            "    1,\n"
            "    {},\n"
            "    []\n"
            "  ]\n"
            "}");

        // ordered_json keeps insertion order.
        nlohmann::ordered_json ordered;
        ordered["z"] = 1;
        ordered["a"] = true;
        EXPECT_EQ(write_json_compact(ordered), R"({"z":1,"a":true})");
        EXPECT_EQ(write_json_indented(ordered), "{\n  \"z\": 1,\n  \"a\": true\n}");

        EXPECT_EQ(write_json_indented(nlohmann::json::array()), "[]");
        EXPECT_EQ(write_json_indented(nlohmann::json::object()), "{}");
        EXPECT_EQ(write_json_indented(nlohmann::json(nullptr)), "null");
    }

    TEST(JsonWrite, ValueNestedAtADeeperLevelIsIndentedForItsPlace)
    {
        // Starting at level 2, the closing brace gets 4 spaces, the members 6 and the array
        // elements 8. The opening brace gets none, so the text can be put directly after a key
        // that is already written.
        JsonWriter writer(JsonLayout::Indented, 2);
        writer.begin_object().member("a", std::vector<std::string> { "x" }).member("b", 1).end_object();
        EXPECT_EQ(writer.text(), "{\n      \"a\": [\n        \"x\"\n      ],\n      \"b\": 1\n    }");
    }

    TEST(JsonWrite, NumbersAsIntegersOrShortestFloats)
    {
        // Whole floats keep a `.0` so that they do not turn into integers when read again. Large
        // and small magnitudes switch to an exponent: 1e15 is still written out while 1e16 is not,
        // and 0.0001 stays plain while 1.5e-7 does not. JSON has no form for NaN or infinity, so
        // both become null.
        const std::pair<nlohmann::json, const char*> cases[] = {
            { nlohmann::json(0), "0" },
            { nlohmann::json(-5), "-5" },
            { nlohmann::json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615" },
            { nlohmann::json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808" },
            { nlohmann::json(1.0), "1.0" },
            { nlohmann::json(-0.0), "-0.0" },
            { nlohmann::json(0.1), "0.1" },
            { nlohmann::json(123.456), "123.456" },
            { nlohmann::json(1e15), "1000000000000000.0" },
            { nlohmann::json(1e16), "1e16" },
            { nlohmann::json(1e300), "1e300" },
            { nlohmann::json(1.5e-7), "1.5e-7" },
            { nlohmann::json(0.0001), "0.0001" },
            { nlohmann::json(5e-324), "5e-324" },
            { nlohmann::json(std::nan("")), "null" },
            { nlohmann::json(std::numeric_limits<double>::infinity()), "null" },
        };
        for (const auto& [value, expected] : cases) {
            EXPECT_EQ(write_json_compact(value), expected);
            // Every finite float reads back as itself, and as a float.
            if (value.is_number_float() && std::isfinite(value.get<double>())) {
                // Integers are left out, and so are NaN and infinity, whose null could not come
                // back as a number. Checking the kind as well as the value matters: 1.0 written as
                // `1` would still compare equal but would read back as an integer.
                auto back = parse_json_value(expected);
                ASSERT_TRUE(back);
                EXPECT_TRUE(back->is_number_float()) << expected;
                EXPECT_EQ(back->get<double>(), value.get<double>()) << expected;
            }
        }
    }

    TEST(JsonWrite, WhatIsReadIsWrittenBackTheSame)
    {
        // Keys are already sorted, there are no blanks between tokens and the numbers are in their
        // shortest form; otherwise the compact writer could not return this exact text.
        const std::string text = R"({"a":[1,-2,2.5,"é\n\"",true,null,{"b":[]}],"c":{}})";
        auto value = parse_json_value(text);
        ASSERT_TRUE(value);
        EXPECT_EQ(write_json_compact(*value), text);
        // The indented form need not match the text, but parsing it must give an equal value, so
        // the added blanks and line feeds carry no meaning.
        auto again = parse_json_value(write_json_indented(*value));
        ASSERT_TRUE(again);
        EXPECT_EQ(*again, *value);
    }

    // ---------------------------------------------------------------------------------------------------------
    // Typed records

    struct Sample {
        std::string name;
        // The default does not make the field optional: a text without `flag` is refused. Of these
        // fields, `note` may be left out, as its type is std::optional.
        bool flag = false;
        std::optional<std::string> note;
        std::vector<std::string> tags;
    };

    const RecordReader<Sample>& sample_reader()
    {
        // Built on first use and kept until the program ends, so the returned reference stays
        // valid. The order of the field calls is part of the format: it assigns the places in the
        // sequence form, as in `["a",true,"n",["x","y"]]`, and decides which missing field is
        // named first, `name` for `{}`.
        static const RecordReader<Sample> reader = RecordReader<Sample>("Sample")
                                                       .field("name", &Sample::name)
                                                       .field("flag", &Sample::flag)
                                                       .field("note", &Sample::note)
                                                       .field("tags", &Sample::tags);
        return reader;
    }

    // Reads the text both ways: from our tree, and from the parsed value (where a repeated key cannot be seen).
    std::pair<Result<Sample>, Result<Sample>> read_sample(const std::string& text)
    {
        // Texts passed here must be valid JSON. If one is not, the failure is recorded and a
        // stand-by error fills the second result. ADD_FAILURE is used since the ASSERT macros
        // return without a value and so do not compile in a function that returns one.
        auto value = parse_json_value(text);
        if (!value)
            ADD_FAILURE() << text << ": " << value.error();
        return { sample_reader().read_text(text), value ? sample_reader().read(*value) : fail("no value") };
    }

    TEST(JsonRecord, ReaderMessagesAreTheSameFromTextAndFromAValue)
    {
        struct MessageCase {
            const char* text;
            const char* error;
        };
        const MessageCase cases[] = {
            { R"({"flag":true,"tags":[]})", "missing field `name`" },
            { R"({})", "missing field `name`" },
            { R"({"name":"a","tags":[]})", "missing field `flag`" },
            { R"({"name":5,"flag":true,"tags":[]})", "invalid type: integer `5`, expected a string" },
            { R"({"name":-5,"flag":true,"tags":[]})", "invalid type: integer `-5`, expected a string" },
            { R"({"name":"a","flag":"yes","tags":[]})", "invalid type: string \"yes\", expected a boolean" },
            { R"({"name":"a","flag":1.5,"tags":[]})", "invalid type: floating point `1.5`, expected a boolean" },
            { R"({"name":"a","flag":1e20,"tags":[]})", "invalid type: floating point `1e20`, expected a boolean" },
            { R"({"name":"a","flag":null,"tags":[]})", "invalid type: null, expected a boolean" },
            { R"({"name":[],"flag":true,"tags":[]})", "invalid type: sequence, expected a string" },
            { R"({"name":"a","flag":true,"tags":{}})", "invalid type: map, expected a sequence" },
            { R"({"name":"a","flag":true,"tags":["x",1]})", "invalid type: integer `1`, expected a string" },
            { R"({"name":"a","flag":false,"note":false,"tags":[]})",
                "invalid type: boolean `false`, expected a string" },
            { R"({"name":true,"flag":true,"tags":[]})", "invalid type: boolean `true`, expected a string" },
            { R"({"name":"a","flag":"q\"\\\n\u0001","tags":[]})",
                R"(invalid type: string "q\"\\\n\u{1}", expected a boolean)" },
            { R"("abc")", "invalid type: string \"abc\", expected struct Sample" },
            { R"(12)", "invalid type: integer `12`, expected struct Sample" },
            { R"(null)", "invalid type: null, expected struct Sample" },
            { R"([])", "invalid length 0, expected struct Sample with 4 elements" },
            { R"(["a",true])", "invalid length 2, expected struct Sample with 4 elements" },
            { R"(["a",true,null,[],5])", "invalid length 5, expected fewer elements in array" },
            { R"(["a",5])", "invalid type: integer `5`, expected a boolean" },
        };
        for (const auto& c : cases) {
            auto [from_text, from_value] = read_sample(c.text);
            ASSERT_FALSE(from_text) << c.text;
            EXPECT_EQ(from_text.error(), c.error) << c.text;
            ASSERT_FALSE(from_value) << c.text;
            EXPECT_EQ(from_value.error(), c.error) << c.text;
        }
    }

    TEST(JsonRecord, ReadsObjectAndSequenceForms)
    {
        // Field order in an object does not matter, and key matching is case-sensitive: `Name`
        // with the value 3 counts as unknown and does not clash with `name`.
        const char* accepted[] = {
            R"({"name":"a","flag":true,"note":"n","tags":["x","y"]})",
            R"({"tags":["x","y"],"note":"n","flag":true,"name":"a"})",
            R"(["a",true,"n",["x","y"]])",
            // Unknown keys are skipped whatever their value, also when repeated.
            R"({"other":{"deep":[1,{"x":null}]},"name":"a","other":2,"Name":3,"flag":true,"note":"n","tags":["x","y"]})",
        };
        for (const char* text : accepted) {
            auto [from_text, from_value] = read_sample(text);
            for (const auto* read : { &from_text, &from_value }) {
                ASSERT_TRUE(*read) << text << ": " << read->error();
                EXPECT_EQ((*read)->name, "a");
                EXPECT_TRUE((*read)->flag);
                EXPECT_EQ((*read)->note, "n");
                // The extra parentheses are needed because the preprocessor does not treat braces
                // as grouping and would split the macro's arguments at the comma.
                EXPECT_EQ((*read)->tags, (std::vector<std::string> { "x", "y" }));
            }
        }

        // An optional field may be missing or null, also in the sequence form.
        for (const char* text : { R"({"name":"","flag":false,"tags":[]})",
                 R"({"name":"","flag":false,"note":null,"tags":[]})", R"(["",false,null,[]])" }) {
            auto [from_text, from_value] = read_sample(text);
            ASSERT_TRUE(from_text) << text;
            EXPECT_FALSE(from_text->note.has_value()) << text;
            ASSERT_TRUE(from_value) << text;
            EXPECT_FALSE(from_value->note.has_value()) << text;
        }
    }

    TEST(JsonRecord, KnownKeyTwiceFailsInText)
    {
        for (const char* text : {
                 R"({"name":"a","name":"a","flag":true,"tags":[]})",
                 R"({"name":"a","flag":true,"tags":[],"name":7})",
                 R"({"name":"a","flag":true,"note":null,"note":null,"tags":[]})",
             }) {
            // Only the result from text is checked. In the parsed value the last of the repeated
            // keys has already replaced the others, so that route has no duplicate left to find.
            auto [from_text, from_value] = read_sample(text);
            ASSERT_FALSE(from_text) << text;
            // The second text shows that the repeat is reported before its value is looked at, as
            // 7 would also be a wrong type for `name`. The third shows that an explicit null
            // counts as having seen the field.
            EXPECT_TRUE(from_text.error() == "duplicate field `name`" || from_text.error() == "duplicate field `note`")
                << from_text.error();
        }
        // The first problem in the text's order is the one reported.
        auto [dup_first, unused] = read_sample(R"({"name":"a","name":"b","flag":7})");
        // This text also has a wrong type for `flag` and no `tags`, but the second `name` comes
        // first. In the next text `flag` comes before the repeat, so its type error is reported
        // instead.
        EXPECT_EQ(dup_first.error(), "duplicate field `name`");
        auto [type_first, unused2] = read_sample(R"({"name":"a","flag":7,"name":"b"})");
        EXPECT_EQ(type_first.error(), "invalid type: integer `7`, expected a boolean");
    }

    TEST(JsonRecord, SyntaxErrorsOfTheTextAreReportedWithTheirPlace)
    {
        auto read = sample_reader().read_text("{\"name\":\"a\",}");
        ASSERT_FALSE(read);
        // The object also lacks `flag` and `tags`, yet the syntax error is the one reported, at
        // the brace that follows the comma.
        EXPECT_EQ(read.error(), "trailing comma at line 1 column 13");
        auto list = read_json_text_as<std::vector<std::string>>("[\"a\"] [");
        ASSERT_FALSE(list);
        // A complete list of the right type is not enough: whatever follows it, other than blanks,
        // fails the whole read. The place is that of the second bracket, after five bytes of list
        // and a blank.
        EXPECT_EQ(list.error(), "trailing characters at line 1 column 7");
    }

    TEST(JsonRecord, ScalarReaders)
    {
        struct Case {
            const char* text;
            std::string result; // the value written back, or the message
        };
        // Folds success and failure into one string so that a table can hold either. Going through
        // nlohmann::json keeps the number's kind visible: a double 3 shows as `3.0`.
        auto as_text = [](auto result) -> std::string {
            if (!result)
                return result.error();
            return write_json_compact(nlohmann::json(*result));
        };
        // An integer outside the range is an invalid value, while anything that is not an integer
        // is an invalid type. That includes `1.0`, although its value would fit. The upper bound
        // is 4294967295, so 5000000000 is refused instead of being cut to 32 bits.
        const Case u32_cases[] = {
            { "7", "7" },
            { "-1", "invalid value: integer `-1`, expected u32" },
            { "5000000000", "invalid value: integer `5000000000`, expected u32" },
            { "1.0", "invalid type: floating point `1.0`, expected u32" },
            { "\"7\"", "invalid type: string \"7\", expected u32" },
        };
        for (const auto& c : u32_cases)
            EXPECT_EQ(as_text(read_json_text_as<std::uint32_t>(c.text)), c.result) << c.text;
        EXPECT_EQ(as_text(read_json_text_as<std::int64_t>("-9223372036854775808")), "-9223372036854775808");
        // One above the i64 maximum. The parser itself accepts it as an unsigned number, so it is
        // the typed reader that has to refuse it.
        EXPECT_EQ(as_text(read_json_text_as<std::int64_t>("9223372036854775808")),
            "invalid value: integer `9223372036854775808`, expected i64");
        // Integers are accepted where a double is wanted, but not the other way round, as the
        // `1.0` case for u32 shows.
        EXPECT_EQ(as_text(read_json_text_as<double>("3")), "3.0");
        EXPECT_EQ(as_text(read_json_text_as<double>("null")), "invalid type: null, expected f64");

        // Free maps keep the last of a repeated key, like free values.
        auto map = read_json_text_as<std::map<std::string, std::string>>(R"({"k":"1","k":"2"})");
        ASSERT_TRUE(map);
        EXPECT_EQ(map->at("k"), "2");
        using StringMap = std::map<std::string, std::string>;
        // The alias keeps the comma between the template arguments out of the macro call, where it
        // would be taken as separating two macro arguments.
        EXPECT_EQ(read_json_text_as<StringMap>("[]").error(), "invalid type: sequence, expected a map");
    }

} // namespace
} // namespace kestrune
