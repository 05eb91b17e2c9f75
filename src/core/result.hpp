#pragma once

#include <expected>
#include <string>
#include <utility>

namespace kestrune {

// Errors travel as text: every fallible operation returns its value or a human-readable error text.
template <class T> using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message)
{
    return std::unexpected<std::string>(std::move(message));
}

} // namespace kestrune

// Passing an error up unchanged, where a function only hands on what a callee reported.
//
//   KESTRUNE_TRY(text, read_file_utf8(path)); // declares `auto text`, moved out of the result
//   KESTRUNE_TRY_VOID(write_file_atomic(path, text)); // the value, if any, is not needed
//
// On failure the enclosing function returns the same error, so its own return type can be any Result or Status
// (or anything a std::unexpected of that error converts to). The expression is evaluated once. KESTRUNE_TRY is
// several statements: write it on its own line, never as the unbraced body of an if or a loop (that does not
// compile, since the declared name would be out of scope). Plain macros rather than statement expressions, which
// -Wpedantic rejects.
#define KESTRUNE_TRY(var, expr)                                                                                        \
    auto kestrune_try_##var = (expr);                                                                                  \
    if (!kestrune_try_##var)                                                                                           \
        return std::unexpected(std::move(kestrune_try_##var).error());                                                 \
    auto var = std::move(*kestrune_try_##var)

#define KESTRUNE_TRY_VOID(expr)                                                                                        \
    do {                                                                                                               \
        if (auto kestrune_try_result_ = (expr); !kestrune_try_result_)                                                 \
            return std::unexpected(std::move(kestrune_try_result_).error());                                           \
    } while (false)
