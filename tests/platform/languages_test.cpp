#include "platform/languages.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

    TEST(PreferredLanguages, LocaleNamesBecomeLanguageTagsMostWantedFirst)
    {
        struct Case {
            std::vector<std::string> names;
            std::vector<std::string> tags;
        };
        const std::vector<Case> cases = {
            { { "ja_JP.UTF-8", "ja_JP", "ja.UTF-8", "ja", "C" }, { "ja-JP", "ja" } },
            { { "de_DE.UTF-8@euro", "de_DE@euro", "de_DE", "de", "C" }, { "de-DE", "de" } },
            // LANGUAGE lists several languages.
            { { "fr_CA", "fr", "en_GB.UTF-8", "en_GB", "en", "C" }, { "fr-CA", "fr", "en-GB", "en" } },
            // No language chosen: the web view's usual default.
            { { "C" }, { "en-US" } },
            { { "C.UTF-8", "C" }, { "en-US" } },
            { { "POSIX" }, { "en-US" } },
            { {}, { "en-US" } },
            // Names that are no language are skipped.
            { { "../../etc", "sr_RS@latin", "" }, { "sr-RS" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::PrintToString(c.names));
            EXPECT_EQ(preferred_languages(c.names), c.tags);
        }
    }

} // namespace
} // namespace kestrune
