// Custom tool definition files: reading never fails hard (sealed environment values included), and a definition
// that reads is written to a file text that reads back as the same definition, its environment values sealed.

#include "custom_tools/custom_tools.hpp"
#include "custom_tools/env_protection.hpp"
#include "fuzz_support.hpp"
#include "support/test_app.hpp"

using namespace kestrune;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::prepare_environment();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static TestApp app;
    std::error_code ec;
    std::filesystem::create_directories(app.data_dir(), ec);

    const std::string_view text = fuzz::as_text(data, size);
    auto definition = parse_custom_tool_definition(app.handle(), text);
    if (auto tree = parse_json_tree(text)) {
        // The command's reading of a parsed value takes the same definitions (environment values left as given).
        auto from_value = read_custom_tool_definition(JsonView(tree->to_json()));
        auto from_tree = read_custom_tool_definition(JsonView(*tree));
        FUZZ_CHECK(from_tree.has_value() == definition.has_value(), from_tree ? "" : from_tree.error());
        // The free value keeps the last of two equal keys, so only its acceptance of a good text is certain.
        if (definition)
            FUZZ_CHECK(from_value.has_value(), from_value ? "" : from_value.error());
    }
    if (!definition)
        return 0;

    const nlohmann::json listed = custom_tool_to_json(*definition);
    FUZZ_CHECK(nlohmann::json::accept(write_json_compact(listed)), "the list entry is not JSON");
    auto written = write_custom_tool_definition(app.handle(), *definition);
    FUZZ_CHECK(written.has_value(), written ? "" : written.error());
    if (definition->mcp_config) {
        const auto stored = nlohmann::json::parse(*written);
        for (const auto& [name, value] : stored.at("mcp_config").at("env").items())
            FUZZ_CHECK(value.get<std::string>().starts_with(SEALED_VALUE_PREFIX),
                "an environment value is stored in clear: " + *written);
    }
    auto again = parse_custom_tool_definition(app.handle(), *written);
    FUZZ_CHECK(again.has_value(), again ? *written : again.error() + "\n" + *written);
    FUZZ_CHECK(custom_tool_to_json(*again) == listed, *written);
    return 0;
}
