/*
 * Pins the tool definitions of six groups to literal JSON, so that a changed name, description or
 * schema shows up as a failing test. Each group's function is called while the table is built, and
 * its result is compared with the parsed expected text. A last check compares serialized text,
 * because comparing parsed values says nothing about the order in which object keys are written. A
 * deliberate change to a definition has to be made in this table as well.
 */
#include "tools/dialog_tools.hpp"
#include "tools/file_tools.hpp"
#include "tools/math_tools.hpp"
#include "tools/open_path_tools.hpp"
#include "tools/screenshot_tools.hpp"
#include "tools/system_tools.hpp"

#include "core/json_value.hpp"
#include <gtest/gtest.h>

namespace kestrune {
namespace {

    // The definitions exactly as the model receives them: names, texts, schemas, the order of "required".
    TEST(ToolDefinitions, TextsTheModelIsOffered)
    {
        // Arrays are compared element by element, so the order of the tools and of the names in
        // "required" matters, as with "title" before "message" in the dialog group. The order of
        // object keys in these texts does not matter. Tools without arguments have an empty
        // "properties" object and no "required" key; an empty "required" array would be unequal.
        // The js delimiter of the raw strings is needed because descriptions such as "(OS, Memory,
        // CPU)" contain a bracket followed by a quote, which would end a plain raw string.
        const struct {
            const char* group;
            nlohmann::json definitions;
            const char* expected;
        } cases[] = {
            { "file", file_tool_definitions(), R"js([
                {"name": "list_directory", "description": "List files and directories in a given path",
                 "input_schema": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}},
                {"name": "read_file", "description": "Read the content of a specific file",
                 "input_schema": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]}}
            ])js" },
            { "system", system_tool_definitions(), R"js([
                {"name": "get_date_time", "description": "Get current local date and time",
                 "input_schema": {"type": "object", "properties": {}}},
                {"name": "get_system_info", "description": "Get host system information (OS, Memory, CPU)",
                 "input_schema": {"type": "object", "properties": {}}},
                {"name": "read_clipboard", "description": "Read current text from the system clipboard",
                 "input_schema": {"type": "object", "properties": {}}},
                {"name": "write_clipboard", "description": "Write text to the system clipboard",
                 "input_schema": {"type": "object", "properties": {"text": {"type": "string"}}, "required": ["text"]}}
            ])js" },
            { "math", math_tool_definitions(), R"js([
                {"name": "calculate",
                 "description": "Evaluate a mathematical expression (e.g., '2 + 2', 'sqrt(16) * sin(pi/2)')",
                 "input_schema": {"type": "object", "properties": {"expression": {"type": "string"}},
                                  "required": ["expression"]}}
            ])js" },
            { "screenshot", screenshot_tool_definitions(), R"js([
                {"name": "capture_screen", "description": "Capture the primary screen and save it to a temporary file",
                 "input_schema": {"type": "object", "properties": {}}}
            ])js" },
            { "open path", open_path_tool_definitions(), R"js([
                {"name": "open_path", "description": "Open a file, folder, or URL with the system default application",
                 "input_schema": {"type": "object",
                                  "properties": {"path": {"type": "string",
                                                          "description": "Full path to file/folder or a URL"}},
                                  "required": ["path"]}}
            ])js" },
            { "dialog", dialog_tool_definitions(), R"js([
                {"name": "show_message", "description": "Show an informational message dialog to the user",
                 "input_schema": {"type": "object",
                                  "properties": {"title": {"type": "string"}, "message": {"type": "string"}},
                                  "required": ["title", "message"]}},
                {"name": "ask_confirmation",
                 "description": "Show a confirmation dialog (Yes/No) to the user and return the result",
                 "input_schema": {"type": "object",
                                  "properties": {"title": {"type": "string"}, "message": {"type": "string"}},
                                  "required": ["title", "message"]}}
            ])js" },
        };
        // Malformed expected text makes parse throw, which fails the test rather than passing as
        // an empty value. The message carries the group label and the actual definitions, since
        // one loop serves all six groups. The dialog schema checked afterwards shows both kinds of
        // order in one text: "message" is written before "title" among the properties, while
        // "required" keeps "title" first because arrays are not sorted.
        for (const auto& c : cases)
            EXPECT_EQ(c.definitions, nlohmann::json::parse(c.expected)) << c.group << ": " << c.definitions.dump();

        // Written with keys in ascending order, as every object built on the fly.
        EXPECT_EQ(dialog_tool_definitions()[0]["input_schema"].dump(),
            R"({"properties":{"message":{"type":"string"},"title":{"type":"string"}},)"
            R"("required":["title","message"],"type":"object"})");
    }

} // namespace
} // namespace kestrune
