#pragma once

// Checks of ZIP archives with readers that share no code with our writer: Python's zipfile and Info-ZIP unzip.

#include "tools/external_program.hpp"

#include "core/json_value.hpp"
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

namespace kestrune::testing {

namespace fs = std::filesystem;
using nlohmann::json;

inline std::string from_hex(const std::string& hex)
{
    std::string out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// What Python's zipfile reads from the archive; fails the test when it cannot read it at all.
inline json python_report(const fs::path& archive)
{
    const auto script = fs::path(KESTRUNE_SOURCE_DIR) / "tests/tools/zip_report.py";
    const auto result = run_program({ "python3", script.string(), archive.string() });
    EXPECT_EQ(result.exit_code, 0) << result.err;
    if (result.exit_code != 0)
        return json::object({ { "entries", json::array() } });
    auto report = json::parse(result.out);
    EXPECT_TRUE(report["first_bad_entry"].is_null()) << "bad entry: " << report["first_bad_entry"];
    return report;
}

inline std::vector<std::string> entry_names(const json& report)
{
    std::vector<std::string> names;
    for (const auto& entry : report["entries"])
        names.push_back(entry["name"].get<std::string>());
    return names;
}

inline std::map<std::string, std::string> entry_data(const json& report)
{
    std::map<std::string, std::string> data;
    for (const auto& entry : report["entries"])
        data[entry["name"].get<std::string>()] = from_hex(entry["data_hex"].get<std::string>());
    return data;
}

inline void expect_unzip_accepts(const fs::path& archive)
{
    const auto tested = run_program({ "unzip", "-t", archive.string() });
    EXPECT_EQ(tested.exit_code, 0) << tested.out << tested.err;
}

} // namespace kestrune::testing
