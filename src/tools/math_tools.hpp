#pragma once

#include "core/result.hpp"

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace kestrune {

// The definition of calculate.
nlohmann::json math_tool_definitions();

// Evaluates one arithmetic expression in 64-bit floating point.
//
// Numbers: decimal, with an optional fraction and an optional exponent ("1", "2.5", ".5", "1e-3").
// Operators, loosest first: binary "+" "-"; "*" "/" "%" (remainder with the sign of the dividend); unary "+"
// "-"; "^" (power, right-associative, its exponent may carry a sign). So -2^2 = -4, 2^3^2 = 512, 2^-1 = 0.5.
// Constants: pi, e. Functions (radians): sqrt exp ln abs sin cos tan asin acos atan sinh cosh tanh asinh acosh
// atanh floor ceil round signum of one argument, atan2(y, x), max and min of one or more. Names are
// case-sensitive.
//
// Fails with a description of what cannot be evaluated (an undefined name, a wrong number of arguments, a
// parenthesis without its partner, an unexpected token or comma, a missing operand, operands left over).
// Arithmetic exceptions are not failures: they give NaN or an infinity.
Result<double> evaluate_expression(std::string_view expression);

// {"result": value}, null when the value is NaN or infinite; fails with "Math error: " and the description.
Result<nlohmann::json> calculate_tool(const std::string& expression);

} // namespace kestrune
