#include "custom_tools/custom_tools.hpp"

namespace kestrune {

namespace {
    constexpr const char* NOT_YET = "Custom tools are not available yet";
}

Result<CustomToolDefinition> read_custom_tool_definition(const JsonView& value)
{
    (void)value;
    return fail(NOT_YET);
}

nlohmann::json load_custom_tools(const AppHandle& app)
{
    (void)app;
    return nlohmann::json::array();
}

Result<nlohmann::json> call_custom_tool(
    const AppHandle& app, const std::string& name, const nlohmann::json& arguments, const CancelFlag& cancel)
{
    (void)app;
    (void)arguments;
    (void)cancel;
    return fail("Tool definition not found for: " + name);
}

std::string list_custom_tools(const AppHandle& app)
{
    (void)app;
    return "[]";
}

Status save_custom_tool(
    const AppHandle& app, CustomToolDefinition definition, const std::optional<std::string>& script_content)
{
    (void)app;
    (void)definition;
    (void)script_content;
    return fail(NOT_YET);
}

Status delete_custom_tool(const AppHandle& app, const std::string& name)
{
    (void)app;
    (void)name;
    return fail(NOT_YET);
}

Result<std::string> get_custom_tool_script(const AppHandle& app, const std::string& script_name)
{
    (void)app;
    (void)script_name;
    return fail(NOT_YET);
}

} // namespace kestrune
