#pragma once

#include <expected>
#include <string>

namespace kestrune {

// Errors travel as text: every fallible operation returns its value or a human-readable error text.
template <class T> using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string message)
{
    return std::unexpected<std::string>(std::move(message));
}

} // namespace kestrune
