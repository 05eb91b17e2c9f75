#pragma once

#include "custom_tools/custom_tools.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>

namespace kestrune {

inline std::string read_whole_file(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An application over a temporary data folder, kept away from any Secret Service of the machine (a bus address
// where nothing listens fails at once), so the key of the environment values is the key file of that folder.
class CustomToolsTest : public ::testing::Test {
protected:
    TestApp app;
    ScopedEnv no_bus { "DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (app.root() / "no-bus").string() };

    std::filesystem::path folder() const { return app.data_dir() / "custom_tools"; }

    void put(const std::string& file_name, const std::string& content) const
    {
        std::filesystem::create_directories(folder());
        std::ofstream(folder() / file_name, std::ios::binary) << content;
    }

    static std::string read_text(const std::filesystem::path& path) { return read_whole_file(path); }

    std::string stored(const std::string& file_name) const { return read_text(folder() / file_name); }

    // The list as the page receives it.
    nlohmann::json listed() const { return nlohmann::json::parse(list_custom_tools(app.handle())); }

    static CustomToolDefinition definition_from(const std::string& json_text)
    {
        auto value = nlohmann::json::parse(json_text);
        auto definition = read_custom_tool_definition(JsonView(value));
        EXPECT_TRUE(definition) << definition.error();
        return definition ? *definition : CustomToolDefinition {};
    }
};

} // namespace kestrune
