#pragma once

#include <string>
#include <system_error>

namespace kestrune {

// The operating system's text for an error number, in the form the rest of the program shows users:
// "No such file or directory (os error 2)".
std::string os_error_text(int error_number);

// Same, for the current value of errno.
std::string last_os_error_text();

// Same, for an error_code carrying a system error number (std::filesystem reports these).
std::string os_error_text(const std::error_code& ec);

} // namespace kestrune
