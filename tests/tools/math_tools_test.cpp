/*
 * Feeds expression strings to the calculator and checks its three outcomes: a floating-point
 * result, a null result when the arithmetic has no finite answer, and an error text when the
 * expression can't be understood. Value tests pass tables to expect_values, while the null and
 * error tests compare the exact text. The last test guards the limit on nesting, which must hold
 * for parentheses, signs, powers and calls alike.
 */
#include "tools/math_tools.hpp"

#include "core/json_value.hpp"
#include <cmath>
#include <gtest/gtest.h>
#include <numbers>
#include <optional>

namespace kestrune {
namespace {

    struct ValueCase {
        const char* expression;
        double expected;
    };

    // A failed ASSERT leaves this helper, so the cases after it in the same table aren't tried.
    // The text streamed after an assertion is evaluated only when it fails, which is why error()
    // may be called there.
    void expect_values(std::initializer_list<ValueCase> cases)
    {
        for (const auto& c : cases) {
            auto result = calculate_tool(c.expression);
            ASSERT_TRUE(result) << c.expression << ": " << result.error();
            // Checked before the number is read: get<double>() would quietly convert an integer
            // and would throw on null.
            ASSERT_TRUE((*result)["result"].is_number_float()) << c.expression << " gave " << result->dump();
            // Allows a difference of 4 units in the last place. sin(pi / 6), for one, comes out
            // slightly below 0.5 in doubles.
            EXPECT_DOUBLE_EQ((*result)["result"].get<double>(), c.expected) << c.expression;
        }
    }

    TEST(Calculate, ResultIsAlwaysAFloatingPointNumber)
    {
        // Compared as text because the ".0" is what shows a whole result as a floating-point
        // number. The last case shows that the sum is not rounded for display.
        EXPECT_EQ(calculate_tool("2 + 2")->dump(), R"({"result":4.0})");
        EXPECT_EQ(calculate_tool("sqrt(16) * sin(pi/2)")->dump(), R"({"result":4.0})");
        EXPECT_EQ(calculate_tool("0.1 + 0.2")->dump(), R"({"result":0.30000000000000004})");
    }

    TEST(Calculate, PrecedenceAndAssociativity)
    {
        // Each case gives another value if grouped differently. 10 - 4 - 3 is 3 from the left but
        // 9 from the right, and 2 * 3 % 4 is 6 % 4 = 2, not 2 * 3 = 6. Powers group from the
        // right: 2 ^ 3 ^ 2 is 2 ^ 9 = 512, not 8 ^ 2 = 64.
        expect_values({
            { "2 + 3 * 4", 14 },
            { "(2 + 3) * 4", 20 },
            { "10 - 4 - 3", 3 },
            { "100 / 10 / 5", 2 },
            { "2 * 3 % 4", 2 },
            { "2 + 3 % 2", 3 },
            { "2 ^ 3 ^ 2", 512 },
            { "2 ^ 3 * 2", 16 },
            { "2 * 3 ^ 2", 18 },
            { "((1 + 2) * (3 + 4)) / 7", 3 },
            { " 2\t+\n2 ", 4 },
        });
    }

    TEST(Calculate, SignsAndPowers)
    {
        // A power binds tighter than a sign on its left, so -2 ^ 2 is -(2 ^ 2) = -4. A sign in the
        // exponent covers the power after it: 2 ^ -3 ^ 2 is 2 ^ -(3 ^ 2) = 2 ^ -9. The remainder
        // takes the sign of the left side, so -7 % 3 is -1, not 2.
        expect_values({
            { "-2 ^ 2", -4 },
            { "(-2) ^ 2", 4 },
            { "2 ^ -1", 0.5 },
            { "-2 ^ -2", -0.25 },
            { "2 ^ -3 ^ 2", std::pow(2.0, -9.0) },
            { "2 * -3", -6 },
            { "2 - -3", 5 },
            { "--3", 3 },
            { "+3", 3 },
            { "-(2 + 3)", -5 },
            { "-7 % 3", -1 },
            { "7.5 % 2", 1.5 },
        });
    }

    TEST(Calculate, NumbersAndConstants)
    {
        // An e right after digits belongs to the number only when an exponent follows; alone it is
        // the constant. Leading zeros don't make a number octal.
        expect_values({
            { "1.5e3", 1500 },
            { "2E-2", 0.02 },
            { "1e+2", 100 },
            { ".5", 0.5 },
            { "3.", 3 },
            { "007", 7 },
            { "pi", 3.141592653589793 },
            { "e", 2.718281828459045 },
            { "2 * e", 2 * 2.718281828459045 },
        });
    }

    TEST(Calculate, Functions)
    {
        const double pi = std::numbers::pi;
        // Halves round away from zero: 2.5 gives 3 and -2.5 gives -3, where rounding to even would
        // give 2 and -2. atan2 takes y first, so atan2(1, -1) is 3 * pi / 4; with the arguments
        // swapped it would be -pi / 4. max and min take one argument or more.
        expect_values({
            { "sqrt(2)", std::sqrt(2.0) },
            { "exp(1)", std::numbers::e },
            { "ln(e ^ 3)", 3 },
            { "abs(-3.5)", 3.5 },
            { "sin(pi / 6)", 0.5 },
            { "cos(pi)", -1 },
            { "tan(pi / 4)", 1 },
            { "asin(1)", pi / 2 },
            { "acos(0)", pi / 2 },
            { "atan(1)", pi / 4 },
            { "sinh(1)", std::sinh(1.0) },
            { "cosh(1)", std::cosh(1.0) },
            { "tanh(1)", std::tanh(1.0) },
            { "asinh(1)", std::asinh(1.0) },
            { "acosh(2)", std::acosh(2.0) },
            { "atanh(0.5)", std::atanh(0.5) },
            { "floor(-2.5)", -3 },
            { "ceil(2.1)", 3 },
            { "round(2.5)", 3 },
            { "round(-2.5)", -3 },
            { "signum(-8)", -1 },
            { "signum(0)", 0 },
            { "signum(0.25)", 1 },
            { "atan2(1, 1)", pi / 4 },
            { "atan2(1, -1)", 3 * pi / 4 },
            { "max(3, 7, 5)", 7 },
            { "min(3, 7, 5)", 3 },
            { "max(-4)", -4 },
            { "sqrt(max(9, 16)) + min(1, 2 * 3)", 5 },
        });
    }

    TEST(Calculate, ArithmeticExceptionsAndOverflowGiveNull)
    {
        // JSON has no infinity or NaN, so these calls succeed with null. In max(1, 0 / 0) the NaN
        // has to win, though std::fmax would drop it and return 1. The literal 1e400 is already
        // too large for a double before any arithmetic.
        for (const char* expression : { "1 / 0", "-1 / 0", "0 / 0", "sqrt(-1)", "ln(0)", "acos(2)", "5 % 0", "10 ^ 400",
                 "2 ^ 1024", "1e400", "1e308 * 10", "exp(1000)", "-exp(1000)", "max(1, 0 / 0)" }) {
            auto result = calculate_tool(expression);
            ASSERT_TRUE(result) << expression << ": " << result.error();
            EXPECT_EQ(result->dump(), R"({"result":null})") << expression;
        }
        // Tiny results are not errors: they underflow to zero.
        EXPECT_EQ(calculate_tool("1e-400")->dump(), R"({"result":0.0})");
    }

    TEST(Calculate, ErrorsDescribeTheFault)
    {
        // Positions count from 1. Bad characters are reported ahead of unknown names: "x = 2"
        // complains about the "=", not about x. Names are case-sensitive, hence the errors for PI
        // and Sqrt. "2e" reads as the number 2 followed by the name e, and "1..2" as "1." followed
        // by ".2". A comma is accepted only between the arguments of a call, so "(1, 2)" fails.
        const struct {
            const char* expression;
            const char* error;
        } cases[] = {
            { "x", "undefined variable \"x\"" },
            { "2 * y + 1", "undefined variable \"y\"" },
            { "PI", "undefined variable \"PI\"" },
            { "foo(2)", "undefined function \"foo\"" },
            { "Sqrt(4)", "undefined function \"Sqrt\"" },
            { "sqrt", "function \"sqrt\" needs its arguments in parentheses" },
            { "pi(2)", "\"pi\" is a constant, not a function" },
            { "sqrt()", "\"sqrt\" takes 1 argument, got 0" },
            { "sqrt(1, 2)", "\"sqrt\" takes 1 argument, got 2" },
            { "atan2(1)", "\"atan2\" takes 2 arguments, got 1" },
            { "atan2(1, 2, 3)", "\"atan2\" takes 2 arguments, got 3" },
            { "max()", "\"max\" takes at least 1 argument, got 0" },
            { "(2 + 3", "missing \")\" for the \"(\" at position 1" },
            { "sqrt(4", "missing \")\" for the \"(\" at position 5" },
            { "2 + 3)", "unmatched \")\" at position 6" },
            { "()", "missing operand before \")\" at position 2" },
            { "max(1,)", "missing operand before \")\" at position 7" },
            { "max(,1)", "unexpected comma at position 5" },
            { "1, 2", "unexpected comma at position 2" },
            { "(1, 2)", "unexpected comma at position 3" },
            { "2 +", "missing operand at the end of the expression" },
            { "2 ^", "missing operand at the end of the expression" },
            { "-", "missing operand at the end of the expression" },
            { "", "empty expression" },
            { " \t ", "empty expression" },
            { "* 2", "missing operand before operator \"*\" at position 1" },
            { "2 * * 3", "missing operand before operator \"*\" at position 5" },
            { "2 3", "missing operator before number \"3\" at position 3" },
            { "2 pi", "missing operator before name \"pi\" at position 3" },
            { "2e", "missing operator before name \"e\" at position 2" },
            { "2 (3)", "missing operator before \"(\" at position 3" },
            { "(1) (2)", "missing operator before \"(\" at position 5" },
            { "2 × 3", "unexpected character \"×\" at position 3" },
            { "é + 1", "unexpected character \"é\" at position 1" },
            { "1 + 2 # note", "unexpected character \"#\" at position 7" },
            { "1..2", "missing operator before number \".2\" at position 3" },
            { ". 5", "unexpected character \".\" at position 1" },
            { "x = 2", "unexpected character \"=\" at position 3" },
        };
        for (const auto& c : cases) {
            auto result = calculate_tool(c.expression);
            ASSERT_FALSE(result) << c.expression << " gave " << result->dump();
            EXPECT_EQ(result.error(), std::string("Math error: ") + c.error) << c.expression;
        }
    }

    TEST(Calculate, DeepNestingFailsCleanlyInsteadOfExhaustingTheStack)
    {
        // A hundred levels must still work, so the limit has to lie above this and below the 50000
        // levels used further down.
        const std::string reasonable = std::string(100, '(') + "1" + std::string(100, ')');
        EXPECT_EQ(calculate_tool(reasonable)->dump(), R"({"result":1.0})");

        const std::string parentheses = std::string(100000, '(') + "1" + std::string(100000, ')');
        // Each sign takes the rest of the expression as its operand, so a row of them nests
        // without any parentheses.
        std::string signs(100000, '-');
        signs += "1";
        // Powers group from the right, so each added "^2" lies one level deeper than the one
        // before.
        std::string powers = "2";
        for (int i = 0; i < 50000; ++i)
            powers += "^2";
        std::string calls;
        for (int i = 0; i < 50000; ++i)
            calls += "abs(";
        calls += "1" + std::string(50000, ')');
        // Each input nests through a different construct, so a depth check missing from one of
        // them shows up here. Running out of stack would end the whole test program, not just fail
        // this test.
        for (const std::string& hostile : { parentheses, signs, powers, calls }) {
            auto result = calculate_tool(hostile);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), "Math error: expression nested too deeply");
        }
    }

} // namespace
} // namespace kestrune
