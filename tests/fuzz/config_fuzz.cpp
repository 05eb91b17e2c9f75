// "config.json": reading never fails hard, and a record that reads back is written (both layouts) to a text that
// reads as the same record; load_config over the same bytes gives that record or the defaults and leaves the
// file as it was.

#include "core/fs.hpp"
#include "fuzz_support.hpp"
#include "settings/config.hpp"
#include "support/test_app.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text = fuzz::as_text(data, size);
    auto config = read_app_config_text(text);

    static TestApp app;
    std::error_code ec;
    std::filesystem::create_directories(app.data_dir(), ec);
    const auto path = app.data_dir() / CONFIG_FILE_NAME;
    FUZZ_CHECK(write_file_atomic(path, text).has_value(), "cannot write the input");
    const AppConfig loaded = load_config(app.handle());
    FUZZ_CHECK(loaded == (config ? *config : default_config()), "load_config reads another record");
    auto left = read_file_bytes(path);
    FUZZ_CHECK(left && *left == text, "load_config changed the file");

    if (!config)
        return 0;
    for (JsonLayout layout : { JsonLayout::Compact, JsonLayout::Indented }) {
        const std::string written = write_app_config_text(*config, layout);
        auto again = read_app_config_text(written);
        FUZZ_CHECK(again.has_value(), again ? written : again.error() + "\n" + written);
        FUZZ_CHECK(*again == *config, written);
    }
    return 0;
}
