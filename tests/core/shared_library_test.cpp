/*
 * Checks how libcurl is loaded on demand through the object that curl_library() returns. A load
 * gives either a pointer to a table of functions or an error text that names the library, and
 * threads that ask at once must all get the same table. The file name is state of that shared
 * object, so a test that changes it has to put it back.
 */
#include "core/curl_library.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace kestrune {
namespace {

    struct RefusedLibrary {
        const char* name;
        const char* why; // part of the error after the library's name
    };

    TEST(LibraryOnDemand, LibrariesThatCannotGiveTheTableAreRefusedByName)
    {
        const RefusedLibrary cases[] = {
            { "libkestrune-no-such-curl.so.4", "cannot open shared object file" },
            // A path is refused even when a libcurl lies there: only the system's library search is used.
            { "/usr/lib/x86_64-linux-gnu/libcurl.so.4", "by its file name only" },
            { "./libcurl.so.4", "by its file name only" },
            { "", "no library name given" },
            // Present, but not libcurl.
            { "libz.so.1", "it has no function curl_global_init" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto loaded = curl_library().load(c.name);
            ASSERT_FALSE(loaded);
            const std::string prefix = "libcurl could not be loaded (" + std::string(c.name) + "): ";
            EXPECT_TRUE(loaded.error().starts_with(prefix)) << loaded.error();
            // Searched after the prefix, since the prefix repeats the name and could otherwise
            // supply the match.
            EXPECT_NE(loaded.error().find(c.why, prefix.size()), std::string::npos) << loaded.error();
        }
    }

    TEST(LibraryOnDemand, ThreadsAskingAtOnceShareOneLoadedLibrary)
    {
        constexpr int THREADS = 8;
        std::vector<const CurlApi*> seen(THREADS, nullptr);
        std::vector<std::thread> threads;
        for (int i = 0; i < THREADS; ++i)
            threads.emplace_back([&seen, i] {
                // Each thread writes only its own element and the vector does not grow meanwhile,
                // so no lock is needed; a failed load leaves null.
                if (auto loaded = curl_library().load(CURL_LIBRARY))
                    seen[static_cast<std::size_t>(i)] = *loaded;
            });
        for (auto& t : threads)
            t.join();
        // Must come first: if no load worked, the loop would match null with null and the last
        // checks would dereference null.
        ASSERT_NE(seen[0], nullptr) << "libcurl did not load";
        for (const CurlApi* api : seen)
            EXPECT_EQ(api, seen[0]);
        EXPECT_NE(seen[0]->easy_init, nullptr);
        EXPECT_NE(seen[0]->multi_info_read, nullptr);
    }

    TEST(LibraryOnDemand, TheStandardNameUnlessATestChangesIt)
    {
        EXPECT_EQ(curl_library().file_name(), CURL_LIBRARY);
        {
            // Holds the other name for this block only; leaving the block restores the standard
            // one.
            const CurlLibrary::RenamedForTests renamed(curl_library(), "libkestrune-no-such-curl.so.4");
            EXPECT_EQ(curl_library().file_name(), "libkestrune-no-such-curl.so.4");
        }
        EXPECT_EQ(curl_library().file_name(), CURL_LIBRARY);
    }

} // namespace
} // namespace kestrune
