// Stored conversations: a record that reads back is written (both layouts) to a text that reads as the same
// record, and saving it either refuses its id or puts exactly one file into the folder, from which it loads back
// unchanged.

#include "app/chat_history.hpp"
#include "fuzz_support.hpp"
#include "support/test_app.hpp"

#include <cstdlib>
#include <ctime>

using namespace kestrune;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_environment();
    // Times are written in the local zone: one with summer time, a negative offset and local mean time before
    // 1883 (an offset with seconds) gives the writer the most to get right.
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    auto history = read_chat_history_text(text);
    if (!history)
        return 0;

    for (JsonLayout layout : { JsonLayout::Compact, JsonLayout::Indented }) {
        const std::string written = write_chat_history_text(*history, layout);
        auto again = read_chat_history_text(written);
        FUZZ_CHECK(again.has_value(), again ? written : again.error() + "\n" + written);
        FUZZ_CHECK(*again == *history, written);
    }
    const std::string list = write_chat_histories_text({ *history });
    FUZZ_CHECK(nlohmann::json::accept(list), list);

    static TestApp app;
    auto dir = histories_dir(app.handle());
    FUZZ_CHECK(dir.has_value(), dir ? "" : dir.error());
    std::error_code ec;
    std::filesystem::remove_all(app.data_dir(), ec);
    if (!save_chat_history(app.handle(), *history))
        return 0;
    // Only a plain file name reaches the disk, and it lands in the folder itself.
    std::size_t files = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(app.root())) {
        if (entry.is_directory())
            continue;
        ++files;
        FUZZ_CHECK(entry.path() == *dir / (history->id + ".json"), entry.path().string());
    }
    FUZZ_CHECK(files == 1, "saving left " + std::to_string(files) + " files");
    const auto loaded = load_chat_histories(app.handle());
    FUZZ_CHECK(loaded.size() == 1 && loaded.front() == *history, "the saved conversation loads back changed");
    FUZZ_CHECK(delete_chat_history(app.handle(), history->id).has_value(), "cannot delete it again");
    FUZZ_CHECK(load_chat_histories(app.handle()).empty(), "deleting left it in the list");
    return 0;
}
