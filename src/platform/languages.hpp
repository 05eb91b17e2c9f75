#pragma once

#include <string>
#include <vector>

namespace kestrune {

// The user's preferred languages as language tags ("ja-JP", "ja"), most wanted first, from the locale names the
// C library derives from LANGUAGE, LC_ALL, LC_MESSAGES and LANG ("ja_JP.UTF-8", "ja_JP", "ja", "C"). The C and
// POSIX locales name no language: with nothing else set, the list is "en-US".
std::vector<std::string> preferred_languages(const std::vector<std::string>& locale_names);

} // namespace kestrune
