/*
 * Evaluates an arithmetic expression given as text and wraps the number as a JSON result.
 * Evaluator first splits the whole text into tokens, then computes the value directly by recursive
 * descent, without building a tree: expression() calls term(), which calls unary(), then power(),
 * then primary(), each level binding tighter than the one before. These methods share a token
 * index that only moves forward and a count of open nesting levels. Problems in the text are
 * thrown as Failure, which unwinds the recursion and becomes a failed Result in
 * evaluate_expression().
 */
#include "tools/math_tools.hpp"

#include "core/utf8.hpp"

#include "core/json_value.hpp"
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

namespace kestrune {

namespace {

    // Levels of parentheses, function calls, signs and exponents. Deeper nesting would let one expression
    // exhaust the stack of the agent's thread.
    constexpr int MAX_NESTING = 256;

    // End is a real token placed after the last one, so the parser can look ahead without testing
    // for the end of the list.
    enum class TokenKind { Number, Name, Operator, Open, Close, Comma, End };

    // text is a view into the source, empty for End. value matters for Number tokens and stays 0
    // for the others.
    struct Token {
        TokenKind kind;
        std::string_view text;
        std::size_t offset; // in bytes
        double value = 0.0;
    };

    // Does not derive from std::exception, so only a handler that names this type, as in
    // evaluate_expression(), catches it.
    struct Failure {
        std::string message;
    };

    // Plain range tests, unlike isdigit(), do not depend on the locale and accept a negative char,
    // which a byte of a UTF-8 sequence may be.
    bool is_digit(char c)
    {
        return c >= '0' && c <= '9';
    }
    bool is_name_start(char c)
    {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    }
    bool is_name_char(char c)
    {
        return is_name_start(c) || is_digit(c);
    }
    bool is_blank(char c)
    {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    }

    // Number text always uses "." whatever locale the program runs in.
    double parse_decimal(std::string_view text)
    {
        static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t {});
        // strtod_l needs a terminated string and would otherwise read past the token: in "0x10"
        // the token is just "0", but the C function would take the whole text as hexadecimal 16.
        const std::string copy(text);
        // Out-of-range values come back as an infinity or as zero, which is what arithmetic would give.
        return ::strtod_l(copy.c_str(), nullptr, c_locale);
    }

    // Good for one run() only, because tokenize() appends to m_tokens and m_next is not rewound.
    // The source text must outlive the object, since the tokens are views into it.
    class Evaluator {
    public:
        explicit Evaluator(std::string_view source)
            : m_source(source)
        {
        }

        double run()
        {
            tokenize();
            // front() is valid even for blank input, because tokenize() ends the list with End.
            if (m_tokens.front().kind == TokenKind::End)
                throw Failure { "empty expression" };
            // expression() stops at the first token it cannot use, so "1 + 2" followed by anything
            // but End is an error, sorted out below.
            const double value = expression();
            const Token& rest = peek();
            switch (rest.kind) {
            case TokenKind::End:
                return value;
            case TokenKind::Close:
                throw Failure { "unmatched \")\" at position " + position(rest) };
            case TokenKind::Comma:
                throw Failure { "unexpected comma at position " + position(rest) };
            // A number, name or "(" straight after a complete value. There is no implied
            // multiplication: "2(3)" reports a missing operator before "(" at position 2.
            default:
                throw missing_operator(rest);
            }
        }

    private:
        std::string_view m_source;
        std::vector<Token> m_tokens;
        std::size_t m_next = 0;
        // Levels open at this moment, not a total: "(1)+(2)" never goes above 1.
        int m_depth = 0;

        // Holds one nesting level for the length of a scope. Each recursive path through the
        // grammar must create one before it recurses, or MAX_NESTING would no longer bound the
        // stack depth.
        class Nest {
        public:
            explicit Nest(Evaluator& evaluator)
                : m_evaluator(evaluator)
            {
                // Level 256 is still accepted and level 257 throws.
                if (++m_evaluator.m_depth > MAX_NESTING)
                    throw Failure { "expression nested too deeply" };
            }
            Nest(const Nest&) = delete;
            Nest& operator=(const Nest&) = delete;
            ~Nest() { --m_evaluator.m_depth; }

        private:
            Evaluator& m_evaluator;
        };

        // 1-based, counted in characters rather than bytes.
        std::string position(std::size_t offset) const
        {
            std::size_t characters = 0;
            // Bytes of the form 10xxxxxx continue a UTF-8 character and are not counted. In "2 3"
            // the second number has offset 2, so it is reported at position 3.
            for (std::size_t i = 0; i < offset && i < m_source.size(); ++i)
                if ((static_cast<unsigned char>(m_source[i]) & 0xC0) != 0x80)
                    ++characters;
            return std::to_string(characters + 1);
        }
        std::string position(const Token& token) const { return position(token.offset); }

        static std::string describe(const Token& token)
        {
            switch (token.kind) {
            case TokenKind::Number:
                return "number \"" + std::string(token.text) + "\"";
            case TokenKind::Name:
                return "name \"" + std::string(token.text) + "\"";
            case TokenKind::Operator:
                return "operator \"" + std::string(token.text) + "\"";
            case TokenKind::Open:
                return "\"(\"";
            case TokenKind::Close:
                return "\")\"";
            case TokenKind::Comma:
                return "comma";
            case TokenKind::End:
                break;
            }
            return "the end of the expression";
        }

        // Returns the Failure instead of throwing it, so the throw stays visible at the call and
        // the compiler sees that the path ends there.
        Failure missing_operator(const Token& token) const
        {
            return Failure { "missing operator before " + describe(token) + " at position " + position(token) };
        }

        // Splits the whole source before any parsing, so a bad character is reported ahead of a
        // grammar error that stands earlier in the text.
        void tokenize()
        {
            std::size_t i = 0;
            while (i < m_source.size()) {
                const char c = m_source[i];
                if (is_blank(c)) {
                    ++i;
                    continue;
                }
                const std::size_t start = i;
                // A "." starts a number only with a digit behind it, so a lone "." ends up as an
                // unexpected character. A trailing point as in "2." is accepted.
                if (is_digit(c) || (c == '.' && i + 1 < m_source.size() && is_digit(m_source[i + 1]))) {
                    while (i < m_source.size() && is_digit(m_source[i]))
                        ++i;
                    if (i < m_source.size() && m_source[i] == '.') {
                        ++i;
                        while (i < m_source.size() && is_digit(m_source[i]))
                            ++i;
                    }
                    // An exponent only when digits follow; otherwise the "e" is left for the next token.
                    if (i < m_source.size() && (m_source[i] == 'e' || m_source[i] == 'E')) {
                        // j looks ahead while i stays on the "e". For "2e+" no digit follows, so
                        // the number is "2" and the constant e comes next, which the parser then
                        // reports as a missing operator; "2e+3" moves i past the 3.
                        std::size_t j = i + 1;
                        if (j < m_source.size() && (m_source[j] == '+' || m_source[j] == '-'))
                            ++j;
                        if (j < m_source.size() && is_digit(m_source[j])) {
                            while (j < m_source.size() && is_digit(m_source[j]))
                                ++j;
                            i = j;
                        }
                    }
                    const std::string_view text = m_source.substr(start, i - start);
                    m_tokens.push_back({ TokenKind::Number, text, start, parse_decimal(text) });
                    continue;
                }
                if (is_name_start(c)) {
                    // Digits are allowed after the first character, so "atan2" is one name, not a
                    // name and a number.
                    while (i < m_source.size() && is_name_char(m_source[i]))
                        ++i;
                    m_tokens.push_back({ TokenKind::Name, m_source.substr(start, i - start), start });
                    continue;
                }
                TokenKind kind;
                switch (c) {
                case '+':
                case '-':
                case '*':
                case '/':
                case '%':
                case '^':
                    kind = TokenKind::Operator;
                    break;
                case '(':
                    kind = TokenKind::Open;
                    break;
                case ')':
                    kind = TokenKind::Close;
                    break;
                case ',':
                    kind = TokenKind::Comma;
                    break;
                default: {
                    // At least one byte is quoted even if the length comes back as 0, and the
                    // whole sequence is taken so that a multi-byte character is not cut in the
                    // message.
                    const std::size_t length = std::max<std::size_t>(1, utf8_sequence_length(m_source, i));
                    throw Failure { "unexpected character \"" + utf8_lossy(m_source.substr(i, length))
                        + "\" at position " + position(i) };
                }
                }
                m_tokens.push_back({ kind, m_source.substr(i, 1), i });
                ++i;
            }
            // Its offset is the source size, one past the last byte. Both peek() and the emptiness
            // test in run() rely on this token being there.
            m_tokens.push_back({ TokenKind::End, {}, m_source.size() });
        }

        // Valid as long as End has not been taken. Only primary() can take End, and it throws at
        // once.
        const Token& peek() const { return m_tokens[m_next]; }
        // The reference stays valid through the parse, because m_tokens does not change after
        // tokenize().
        const Token& take() { return m_tokens[m_next++]; }
        bool next_is_operator(char op) const
        {
            // The kind is tested first because the text of End is empty and has no first
            // character.
            const Token& token = peek();
            return token.kind == TokenKind::Operator && token.text[0] == op;
        }

        // expression := term (("+" | "-") term)*
        double expression()
        {
            // The loop folds from the left, so "8-3-2" is (8-3)-2 = 3; recursing on the right side
            // would give 7.
            double value = term();
            for (;;) {
                if (next_is_operator('+')) {
                    take();
                    value = value + term();
                } else if (next_is_operator('-')) {
                    take();
                    value = value - term();
                } else {
                    return value;
                }
            }
        }

        // term := unary (("*" | "/" | "%") unary)*
        double term()
        {
            // Shares the left-to-right folding of expression(): "8/4*2" is 4. A zero divisor is
            // not tested for; IEEE arithmetic turns it into an infinity or NaN.
            double value = unary();
            for (;;) {
                if (next_is_operator('*')) {
                    take();
                    value = value * unary();
                } else if (next_is_operator('/')) {
                    take();
                    value = value / unary();
                } else if (next_is_operator('%')) {
                    take();
                    // fmod keeps the sign of the left side: "-7 % 3" is -1, not 2.
                    value = std::fmod(value, unary());
                } else {
                    return value;
                }
            }
        }

        // unary := ("+" | "-") unary | power
        double unary()
        {
            if (next_is_operator('-')) {
                take();
                // Signs recurse instead of looping, so a long run such as "----1" needs a level
                // for each sign.
                Nest nest(*this);
                return -unary();
            }
            if (next_is_operator('+')) {
                take();
                Nest nest(*this);
                return unary();
            }
            return power();
        }

        // power := primary ("^" unary)?   (binds tighter than a sign on its left, right-associative)
        double power()
        {
            // The base is a primary without a sign, so in "-2^2" the minus has already been taken
            // by unary() and is applied to the finished power.
            const double base = primary();
            if (!next_is_operator('^'))
                return base;
            take();
            Nest nest(*this);
            // Going back to unary() allows a signed exponent and makes the operator group to the
            // right: in "2^3^2" the exponent is evaluated first as 9, then 2^9 gives 512.
            return std::pow(base, unary());
        }

        double primary()
        {
            // The token is taken before its kind is known; the cases that cannot start an operand
            // all throw, so nothing has to be put back.
            const Token& token = take();
            switch (token.kind) {
            case TokenKind::Number:
                return token.value;
            case TokenKind::Name:
                return name(token);
            case TokenKind::Open: {
                // Covers the inner expression and its closing parenthesis; the level is released
                // on return or when a Failure passes through.
                Nest nest(*this);
                const double value = expression();
                expect_close(token);
                return value;
            }
            case TokenKind::End:
                throw Failure { "missing operand at the end of the expression" };
            case TokenKind::Comma:
                throw Failure { "unexpected comma at position " + position(token) };
            case TokenKind::Close:
            case TokenKind::Operator:
                break;
            }
            // Reached for ")" and for operators that cannot be signs: "()" fails at position 2, "2
            // * * 3" at position 5.
            throw Failure { "missing operand before " + describe(token) + " at position " + position(token) };
        }

        // Takes the ")" that belongs to open, which is used only to give the position when the
        // text ends too early: "(1+2" blames position 1.
        void expect_close(const Token& open)
        {
            const Token& token = peek();
            if (token.kind == TokenKind::Close) {
                take();
                return;
            }
            if (token.kind == TokenKind::End)
                throw Failure { "missing \")\" for the \"(\" at position " + position(open) };
            // Only plain parentheses get here, as in "(1, 2)"; name() consumes the commas between
            // arguments itself.
            if (token.kind == TokenKind::Comma)
                throw Failure { "unexpected comma at position " + position(token) };
            throw missing_operator(token);
        }

        // Decides by the next token whether the name is a call. Blanks are gone by now, so "sqrt
        // (4)" is a call too.
        double name(const Token& token)
        {
            const std::string_view text = token.text;
            const bool called = peek().kind == TokenKind::Open;
            const bool is_constant = text == "pi" || text == "e";
            if (!called) {
                if (text == "pi")
                    return std::numbers::pi;
                if (text == "e")
                    return std::numbers::e;
                // Tested before the undefined case, so "sqrt 4" gets a hint about parentheses
                // instead of being called an undefined variable.
                if (is_function(text))
                    throw Failure { "function \"" + std::string(text) + "\" needs its arguments in parentheses" };
                throw Failure { "undefined variable \"" + std::string(text) + "\"" };
            }
            if (is_constant)
                throw Failure { "\"" + std::string(text) + "\" is a constant, not a function" };
            // Checked before the arguments are parsed, so an unknown function is reported ahead of
            // errors inside its parentheses.
            if (!is_function(text))
                throw Failure { "undefined function \"" + std::string(text) + "\"" };
            const Token& open = take();
            Nest nest(*this);
            std::vector<double> arguments;
            // An empty list is accepted here and left to call(), which knows how many arguments
            // each function takes.
            if (peek().kind == TokenKind::Close) {
                take();
            } else {
                for (;;) {
                    // After a comma another expression is required: "max(1,)" fails with a missing
                    // operand before ")" at position 7.
                    arguments.push_back(expression());
                    if (peek().kind == TokenKind::Comma) {
                        take();
                        continue;
                    }
                    expect_close(open);
                    break;
                }
            }
            return call(text, arguments);
        }

        using Unary = double (*)(double);

        // Returns the function with this exact, case-sensitive name, or nothing. Also serves
        // is_function(), so a new table entry is both recognised and callable.
        static std::optional<Unary> unary_function(std::string_view name)
        {
            struct Entry {
                std::string_view name;
                Unary function;
            };
            // The lambdas pick the double overloads, since the std functions are overloaded and
            // have no single address. Keep the array size equal to the number of entries: too
            // small does not compile, too large leaves entries with a null function.
            static const std::array<Entry, 20> table { {
                { "sqrt", [](double x) { return std::sqrt(x); } },
                { "exp", [](double x) { return std::exp(x); } },
                { "ln", [](double x) { return std::log(x); } },
                { "abs", [](double x) { return std::fabs(x); } },
                { "sin", [](double x) { return std::sin(x); } },
                { "cos", [](double x) { return std::cos(x); } },
                { "tan", [](double x) { return std::tan(x); } },
                { "asin", [](double x) { return std::asin(x); } },
                { "acos", [](double x) { return std::acos(x); } },
                { "atan", [](double x) { return std::atan(x); } },
                { "sinh", [](double x) { return std::sinh(x); } },
                { "cosh", [](double x) { return std::cosh(x); } },
                { "tanh", [](double x) { return std::tanh(x); } },
                { "asinh", [](double x) { return std::asinh(x); } },
                { "acosh", [](double x) { return std::acosh(x); } },
                { "atanh", [](double x) { return std::atanh(x); } },
                { "floor", [](double x) { return std::floor(x); } },
                { "ceil", [](double x) { return std::ceil(x); } },
                { "round", [](double x) { return std::round(x); } },
                // Zero (of either sign) and NaN are their own sign.
                { "signum", [](double x) { return x > 0.0 ? 1.0
                                               : x < 0.0  ? -1.0
                                                          : x; } },
            } };
            for (const Entry& entry : table)
                if (entry.name == name)
                    return entry.function;
            return std::nullopt;
        }

        // Must accept the same names as call(); a name added here alone would be computed as min.
        static bool is_function(std::string_view name)
        {
            return unary_function(name) || name == "atan2" || name == "max" || name == "min";
        }

        static std::string arguments_text(std::size_t count)
        {
            return std::to_string(count) + (count == 1 ? " argument" : " arguments");
        }

        // Expects a name that is_function() accepts, because whatever is left after the table and
        // atan2 is treated as max or min.
        static double call(std::string_view name, std::span<const double> arguments)
        {
            const std::string quoted = "\"" + std::string(name) + "\"";
            if (auto function = unary_function(name)) {
                if (arguments.size() != 1)
                    throw Failure { quoted + " takes 1 argument, got " + std::to_string(arguments.size()) };
                return (*function)(arguments[0]);
            }
            if (name == "atan2") {
                if (arguments.size() != 2)
                    throw Failure { quoted + " takes 2 arguments, got " + std::to_string(arguments.size()) };
                return std::atan2(arguments[0], arguments[1]);
            }
            // max and min
            if (arguments.empty())
                throw Failure { quoted + " takes at least 1 argument, got 0" };
            const bool is_max = name == "max";
            // Starting from the first argument needs no artificial limit, and the loop visits it
            // again so that a NaN there is noticed too.
            double result = arguments[0];
            for (double x : arguments) {
                // A NaN anywhere makes the whole result undefined rather than being skipped.
                if (std::isnan(x))
                    return std::numeric_limits<double>::quiet_NaN();
                // Strict comparisons keep the earlier of two equal values.
                if (is_max ? x > result : x < result)
                    result = x;
            }
            return result;
        }
    };

} // namespace

nlohmann::json math_tool_definitions()
{
    // The one-name "required" list is built with array(), because a brace list with a single
    // string may become just that string.
    return nlohmann::json::array({
        { { "name", "calculate" },
            { "description", "Evaluate a mathematical expression (e.g., '2 + 2', 'sqrt(16) * sin(pi/2)')" },
            { "input_schema",
                { { "type", "object" }, { "properties", { { "expression", { { "type", "string" } } } } },
                    { "required", nlohmann::json::array({ "expression" }) } } } },
    });
}

Result<double> evaluate_expression(std::string_view expression)
{
    try {
        // Only Failure is turned into an error result; other exceptions, such as running out of
        // memory, pass through to the caller.
        return Evaluator(expression).run();
    } catch (const Failure& failure) {
        return fail(failure.message);
    }
}

Result<nlohmann::json> calculate_tool(const std::string& expression)
{
    auto value = evaluate_expression(expression);
    if (!value)
        return fail("Math error: " + value.error());
    // JSON has no NaN or infinity, so "1/0" and "1e999" succeed with a null result instead of
    // failing.
    if (!std::isfinite(*value))
        return nlohmann::json { { "result", nullptr } };
    return nlohmann::json { { "result", *value } };
}

} // namespace kestrune
