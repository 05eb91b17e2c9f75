/*
 * Describes three archive and converter tools to the model and answers each call to them with an
 * error. The definitions and the functions are tied only by the tool names, which are spelled out
 * in both places and have to stay equal.
 */
#include "agent/pending_tools.hpp"

namespace kestrune {

namespace {

    // Returns a failure, not a JSON value, so a caller can tell it from a tool's result; for
    // zip_folder the text is "Tool not available yet: zip_folder".
    Result<nlohmann::json> not_available(const std::string& name)
    {
        return fail("Tool not available yet: " + name);
    }

} // namespace

nlohmann::json pending_archive_tool_definitions()
{
    // In nlohmann's brace lists, a list made up of pairs that start with a string becomes an
    // object. The explicit array call keeps the outer level a list although it holds a single
    // tool.
    return nlohmann::json::array({ {
        { "name", "zip_folder" },
        { "description", "Compress a folder into a Zip archive" },
        { "input_schema",
            { { "type", "object" },
                { "properties",
                    { { "source", { { "type", "string" }, { "description", "Folder path to compress" } } },
                        { "output", { { "type", "string" }, { "description", "Output Zip file path" } } } } },
                { "required", nlohmann::json::array({ "source", "output" }) } } },
    } });
}

nlohmann::json pending_converter_tool_definitions()
{
    // The explicit array around "markdown" matters: braces with a single element may collapse to
    // the bare string, while a JSON schema needs a list under "required".
    return nlohmann::json::array({
        {
            { "name", "convert_markdown_to_html" },
            { "description", "Convert Markdown text to HTML string." },
            { "input_schema",
                { { "type", "object" }, { "properties", { { "markdown", { { "type", "string" } } } } },
                    { "required", nlohmann::json::array({ "markdown" }) } } },
        },
        {
            { "name", "save_as_docx" },
            { "description", "Save Markdown text as a Microsoft Word (.docx) file." },
            { "input_schema",
                { { "type", "object" },
                    { "properties",
                        { { "path",
                              { { "type", "string" },
                                  { "description",
                                      "Absolute path to save the file (e.g., C:\\temp\\summary.docx)" } } },
                            { "markdown",
                                { { "type", "string" }, { "description", "Markdown content to convert" } } } } },
                    { "required", nlohmann::json::array({ "path", "markdown" }) } } },
        },
    });
}

Result<nlohmann::json> pending_zip_folder(const std::string&, const std::string&)
{
    return not_available("zip_folder");
}

Result<nlohmann::json> pending_markdown_to_html(const std::string&)
{
    return not_available("convert_markdown_to_html");
}

// Both arguments are ignored, so no file is created at the given path.
Result<nlohmann::json> pending_markdown_to_docx(const std::string&, const std::string&)
{
    return not_available("save_as_docx");
}

} // namespace kestrune
