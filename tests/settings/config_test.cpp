/*
 * Checks how the settings record is loaded, saved and read from JSON, mostly by comparing exact
 * bytes and exact messages. The fixture gives each test its own temporary folder and an AppHandle
 * pointing into it; a test puts bytes, a folder or a link where config.json belongs, calls
 * load_config or save_config, then looks at both the result and what is left on disk. A last test
 * without the fixture feeds JSON values and text straight to the two readers. A load must always
 * yield a usable record, while a failed save must report an error.
 */
#include "settings/config.hpp"

#include "core/fs.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrune {
namespace {

    // The exact bytes of a saved default record: two-space indentation, fields in a fixed order,
    // an empty list as [] and no newline at the end. It is compared byte for byte, so any change
    // to a default, to the field order or to the layout has to be made here too. The duplicate-key
    // check also relies on its first character being the opening brace.
    const std::string DEFAULT_FILE = "{\n"
                                     "  \"installed_mcp\": [],\n"
                                     "  \"enabled_tools\": [\n"
                                     "    \"read_file\",\n"
                                     "    \"list_directory\",\n"
                                     "    \"web_search\",\n"
                                     "    \"fetch_web_page\",\n"
                                     "    \"get_date_time\",\n"
                                     "    \"get_system_info\",\n"
                                     "    \"read_clipboard\",\n"
                                     "    \"get_weather\",\n"
                                     "    \"query_knowledge_base\",\n"
                                     "    \"convert_markdown_to_html\",\n"
                                     "    \"save_as_docx\"\n"
                                     "  ],\n"
                                     "  \"user_profile\": {\n"
                                     "    \"name\": \"\",\n"
                                     "    \"hide_name\": true,\n"
                                     "    \"location\": \"\",\n"
                                     "    \"hide_location\": true,\n"
                                     "    \"age\": \"\",\n"
                                     "    \"hide_age\": true,\n"
                                     "    \"language\": \"\",\n"
                                     "    \"hide_language\": true\n"
                                     "  },\n"
                                     "  \"ollama_base_url\": \"http://localhost:11434\",\n"
                                     "  \"search_endpoint_url\": \"https://html.duckduckgo.com/html/?q={}\",\n"
                                     "  \"knowledge_folder\": null,\n"
                                     "  \"auto_approve_research\": false,\n"
                                     "  \"last_selected_model\": \"\"\n"
                                     "}";

    // A valid file that differs from the defaults in every field, to tell "read" from "fell back".
    const std::string CUSTOM_FILE = R"({
  "installed_mcp": [{"x": 1}],
  "enabled_tools": ["web_search"],
  "user_profile": {"name": "Aiko", "hide_name": false, "location": "Osaka", "hide_location": false,
                   "age": "30", "hide_age": false, "language": "Japanese", "hide_language": false},
  "ollama_base_url": "http://127.0.0.1:9999/",
  "search_endpoint_url": "https://search.example/?q={}",
  "knowledge_folder": "/home/aiko/notes",
  "auto_approve_research": true,
  "last_selected_model": "qwen3:8b"
})";

    // Tests share no files: gtest builds a new fixture object for each one, so every test starts
    // from a fresh root folder in which the data folder does not exist yet.
    class ConfigTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // mkdtemp overwrites the six X characters in place, so this must be a writable array
            // and not a pointer to a literal.
            char pattern[] = "/tmp/kestrune-config-XXXXXX";
            // A fatal failure in SetUp makes gtest skip the test body, so no test runs with an
            // empty root path.
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            m_root = pattern;
            // None of these nested folders is created here, so a first load or save has to create
            // the missing parents as well.
            m_data = m_root / "share" / "deeper" / "com.ostrel.app";
        }
        void TearDown() override
        {
            // The error_code overload keeps a failed cleanup from throwing out of TearDown.
            // remove_all deletes symbolic links themselves and does not follow them.
            std::error_code ec;
            std::filesystem::remove_all(m_root, ec);
        }

        // Passing nullopt describes a system that offers no data folder; app() passes the normal
        // one under the test's root.
        AppHandle app_with(std::optional<std::filesystem::path> data_dir) const
        {
            return AppHandle(AppFolders { std::move(data_dir), m_root / "cache" }, std::make_shared<StateRegistry>(),
                nullptr, nullptr);
        }
        AppHandle app() const { return app_with(m_data); }
        std::filesystem::path file() const { return m_data / "config.json"; }

        // Creates the data folder when needed, so a test can call it before any load. The ASSERT
        // inside returns from this helper alone; the calling test carries on after a failed write.
        void put_file(const std::string& bytes) const
        {
            std::filesystem::create_directories(m_data);
            ASSERT_TRUE(write_file_in_place(file(), bytes));
        }
        // The marker text turns an unreadable file into an ordinary mismatch with a readable
        // message, where value() on an empty result would throw.
        std::string file_bytes() const { return read_file_bytes(file()).value_or("<unreadable>"); }
        // The empty braces become a default-constructed directory_iterator, which is the end
        // iterator. Only direct entries are counted, and the folder must exist or the iterator's
        // constructor throws.
        std::size_t entries_in_data_dir() const
        {
            return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator(m_data), {}));
        }

        // The data folder lies below the root, so removing the root in TearDown clears everything
        // a test made.
        std::filesystem::path m_root;
        std::filesystem::path m_data;
    };

    // Covers both sides of a load: with no file present the defaults are returned and written out,
    // and with a valid file its values are returned and the file is left alone.
    TEST_F(ConfigTest, FirstLoadCreatesTheFolderAndWritesTheDefaultFile)
    {
        // Guards the premise: if the folder were already there, the checks below would not prove
        // that the load creates it.
        ASSERT_FALSE(std::filesystem::exists(m_data));
        EXPECT_EQ(load_config(app()), default_config());
        EXPECT_EQ(file_bytes(), DEFAULT_FILE);
        EXPECT_EQ(entries_in_data_dir(), 1u); // no temporary file left behind

        // The second load reads the record back from the file.
        put_file(CUSTOM_FILE);
        // Every value checked below differs from its default, so a silent fall back to the
        // defaults would fail here.
        const AppConfig custom = load_config(app());
        EXPECT_EQ(custom.last_selected_model, "qwen3:8b");
        EXPECT_EQ(custom.knowledge_folder, "/home/aiko/notes");
        EXPECT_EQ(custom.user_profile.language, "Japanese");
        EXPECT_TRUE(custom.auto_approve_research);
        EXPECT_EQ(custom.ollama_base_url, "http://127.0.0.1:9999/"); // trailing slash kept
        // A stored list stays as the user left it: the tools the defaults add are not switched back on.
        EXPECT_EQ(custom.enabled_tools, std::vector<std::string> { "web_search" });
        // The custom text is laid out differently from what the writer produces, so even a rewrite
        // with equal values would change these bytes.
        EXPECT_EQ(file_bytes(), CUSTOM_FILE);
    }

    // Pins the defaults twice, as fields and as text, so a changed default shows up even when
    // reader and writer agree with each other.
    TEST_F(ConfigTest, DefaultsHoldTheDocumentedValues)
    {
        const AppConfig config = default_config();
        EXPECT_EQ(config.ollama_base_url, "http://localhost:11434");
        EXPECT_EQ(config.search_endpoint_url, "https://html.duckduckgo.com/html/?q={}");
        EXPECT_FALSE(config.knowledge_folder.has_value());
        EXPECT_EQ(write_app_config_text(config, JsonLayout::Indented), DEFAULT_FILE);
        // The compact layout must differ from the indented one in white space alone: same fields,
        // same order, and a null for the folder that is not set.
        EXPECT_EQ(write_app_config_text(config, JsonLayout::Compact),
            R"({"installed_mcp":[],"enabled_tools":["read_file","list_directory","web_search","fetch_web_page",)"
            R"("get_date_time","get_system_info","read_clipboard","get_weather","query_knowledge_base",)"
            R"("convert_markdown_to_html","save_as_docx"],"user_profile":{"name":"",)"
            R"("hide_name":true,"location":"","hide_location":true,"age":"","hide_age":true,"language":"",)"
            R"("hide_language":true},"ollama_base_url":"http://localhost:11434",)"
            R"("search_endpoint_url":"https://html.duckduckgo.com/html/?q={}","knowledge_folder":null,)"
            R"("auto_approve_research":false,"last_selected_model":""})");
    }

    // A file that exists but cannot be read as a record is treated differently from a missing one:
    // the defaults are returned, yet nothing is written, so the user's text is not lost.
    TEST_F(ConfigTest, UnusableFilesGiveTheDefaultsAndStayUntouched)
    {
        // Makes a broken variant of a good text by swapping the first match, so each case carries
        // a single defect.
        auto replace = [](std::string text, const std::string& from, const std::string& to) {
            const auto at = text.find(from);
            // EXPECT is used since ASSERT cannot return from a lambda that yields a value. If the
            // text is not found, the failure is noted and replace then throws out_of_range, so a
            // case cannot pass with an unchanged file.
            EXPECT_NE(at, std::string::npos) << from;
            return text.replace(at, from.size(), to);
        };
        // Builds 127 nested arrays: one bracket here, 126 from the loop, then 127 closing ones.
        // Inside the record's own braces that makes 128 levels, which must be refused.
        std::string deep = "[";
        for (int i = 0; i < 126; ++i)
            deep += "[";
        deep += std::string(127, ']');
        // Cutting one character off each end leaves 126 arrays. Together with the record that is
        // 127 levels, the deepest text that must be accepted, so the two cases pin the limit from
        // both sides.
        ASSERT_TRUE(read_app_config_text(replace(CUSTOM_FILE, R"([{"x": 1}])", deep.substr(1, deep.size() - 2))))
            << "126 levels inside the record (127 in all) must still read";

        // Each entry pairs a label for the failure message with the whole file. Some are close to
        // valid: a key repeated with an equal value is still refused, 1 does not count as true,
        // and the array form with seven elements is one short of eight. The empty file matters as
        // well, since it must not be taken for a missing one.
        const std::pair<const char*, std::string> cases[] = {
            { "empty", "" },
            { "blanks", " \n\t\r\n " },
            { "byte-order mark", "\xEF\xBB\xBF" + CUSTOM_FILE },
            { "invalid UTF-8", replace(CUSTOM_FILE, "Osaka", "Osa\xFFka") },
            { "text after the record", CUSTOM_FILE + "\nx" },
            { "second record", CUSTOM_FILE + CUSTOM_FILE },
            { "key given twice, same value",
                replace(CUSTOM_FILE, "\"auto_approve_research\": true,",
                    "\"auto_approve_research\": true, \"auto_approve_research\": true,") },
            { "profile key given twice",
                replace(CUSTOM_FILE, "\"age\": \"30\",", "\"age\": \"30\", \"age\": \"31\",") },
            { "128 levels", replace(CUSTOM_FILE, R"([{"x": 1}])", deep) },
            { "missing key", replace(CUSTOM_FILE, "\"last_selected_model\": \"qwen3:8b\"", "\"other\": 1") },
            { "profile missing key", replace(CUSTOM_FILE, "\"hide_age\": false,", "") },
            { "wrong type", replace(CUSTOM_FILE, "\"auto_approve_research\": true", "\"auto_approve_research\": 1") },
            { "trailing comma", replace(CUSTOM_FILE, "\"qwen3:8b\"", "\"qwen3:8b\",") },
            { "comment", "// settings\n" + CUSTOM_FILE },
            { "not a record", "\"settings\"" },
            { "seven elements", R"([[], [], {}, "", "", null, false])" },
        };
        // All cases use the same config.json, each overwriting the one before, so the folder
        // should hold one entry throughout.
        for (const auto& [name, bytes] : cases) {
            put_file(bytes);
            EXPECT_EQ(load_config(app()), default_config()) << name;
            // The second load would give a different result if the first had changed the file or
            // left something behind.
            EXPECT_EQ(load_config(app()), default_config()) << name;
            EXPECT_EQ(file_bytes(), bytes) << name;
            // A count of one also rules out a backup or temporary copy next to the file.
            EXPECT_EQ(entries_in_data_dir(), 1u) << name;
        }
    }

    // A directory named config.json can be neither read nor replaced: the load falls back to the
    // defaults and the save reports the system's error.
    TEST_F(ConfigTest, FolderInPlaceOfTheFile)
    {
        // Creates config.json itself as a directory, together with all of its parents.
        std::filesystem::create_directories(file());
        EXPECT_EQ(load_config(app()), default_config());
        EXPECT_TRUE(std::filesystem::is_directory(file()));
        // Still being empty shows that the load put no file inside it either.
        EXPECT_TRUE(std::filesystem::is_empty(file()));

        auto saved = save_config(app(), default_config());
        // Has to stop the test here, since error() on the next line is meaningful only for a
        // failed result.
        ASSERT_FALSE(saved);
        // The text joins the system's message with its number; 21 is EISDIR on Linux.
        EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
        EXPECT_TRUE(std::filesystem::is_directory(file()));
    }

    // The link exists but its target does not, so opening the path reports a missing file. A load
    // that took this for a first start and wrote the defaults would create a file at the far end
    // of the link.
    TEST_F(ConfigTest, DanglingLinkInPlaceOfTheFileIsNotWrittenThrough)
    {
        std::filesystem::create_directories(m_data);
        std::filesystem::create_symlink(m_root / "elsewhere.json", file());
        EXPECT_EQ(load_config(app()), default_config());
        // exists follows links, so this asks about the target's place, while is_symlink below
        // looks at the link itself.
        EXPECT_FALSE(std::filesystem::exists(m_root / "elsewhere.json"));
        EXPECT_TRUE(std::filesystem::is_symlink(file()));
    }

    // A record may also be stored as an array whose elements are matched by position. It is
    // accepted on reading, but a save always turns it into an object with named fields.
    TEST_F(ConfigTest, SequenceFormIsReadAndSavedAsAnObject)
    {
        // The outer array has eight elements in field order and so has the profile, the third one.
        // White space around the record is allowed, unlike the trailing text refused above.
        put_file(
            R"(  [[], ["web_search"], ["", true, "", true, "", true, "English", false], "http://a", "http://b?q={}",
                      null, true, "m"]  )");
        const AppConfig config = load_config(app());
        EXPECT_EQ(config.enabled_tools, std::vector<std::string> { "web_search" });
        EXPECT_EQ(config.user_profile.language, "English");
        EXPECT_FALSE(config.user_profile.hide_language);
        EXPECT_EQ(config.ollama_base_url, "http://a");
        EXPECT_FALSE(config.knowledge_folder.has_value());
        EXPECT_TRUE(config.auto_approve_research);
        EXPECT_EQ(config.last_selected_model, "m");

        ASSERT_TRUE(save_config(app(), config));
        // The first 22 characters reach up to and including the bracket that opens installed_mcp:
        // 2 for the brace and newline, 2 spaces, 15 for the quoted key, then colon, space and
        // bracket.
        EXPECT_EQ(file_bytes().substr(0, 22), "{\n  \"installed_mcp\": [");
        EXPECT_EQ(load_config(app()), config);
    }

    // Checks the escaping in the file as well as the round trip, because a writer and reader with
    // matching mistakes would pass the round trip alone.
    TEST_F(ConfigTest, TextsSurviveASaveAndALoadUnchanged)
    {
        AppConfig config = default_config();
        config.user_profile.name = "山田 \"太郎\"";
        config.user_profile.location = "C:\\Users\\taro\\";
        config.user_profile.age = "line one\nline two\r\n\ttabbed";
        // The explicit length 7 counts c, t, r, l, the control character 1, the slash and the
        // control character 31.
        config.last_selected_model = std::string("ctrl\x01/\x1f", 7);
        // An empty path is a value of its own: it must be written as an empty string and come back
        // set, not turn into null.
        config.knowledge_folder = "";
        config.ollama_base_url = "http://localhost:11434/";
        ASSERT_TRUE(save_config(app(), config));

        const std::string bytes = file_bytes();
        // These are raw literals, so each backslash in them is a byte expected in the file. The
        // Japanese characters stay as UTF-8 and only the quotes are escaped.
        EXPECT_NE(bytes.find(R"("name": "山田 \"太郎\"")"), std::string::npos) << bytes;
        EXPECT_NE(bytes.find(R"("location": "C:\\Users\\taro\\")"), std::string::npos) << bytes;
        EXPECT_NE(bytes.find(R"("age": "line one\nline two\r\n\ttabbed")"), std::string::npos) << bytes;
        // Control characters without a short escape are written as four lower-case hex digits, and
        // the slash is left unescaped.
        EXPECT_NE(bytes.find(R"("last_selected_model": "ctrl\u0001/\u001f")"), std::string::npos) << bytes;
        EXPECT_NE(bytes.find(R"("knowledge_folder": "")"), std::string::npos) << bytes;
        EXPECT_EQ(load_config(app()), config);
    }

    // The installed entries are free-form JSON, so they are carried along whatever their type,
    // while keys the record itself does not know are ignored on reading and gone after a save.
    TEST_F(ConfigTest, InstalledEntriesComeBackWithSortedKeysAndUnknownKeysAreDropped)
    {
        // Holds an unknown key at the top and another in the profile, leaves out knowledge_folder,
        // and lists z before a to show the sorting.
        put_file(
            R"({"unknown": {"kept": false}, "installed_mcp": [{"z": 1, "a": {"y": [2.50, -0, 1E3], "b": null}}, "s", 7],
            "enabled_tools": [], "user_profile": {"name": "", "hide_name": true, "location": "", "hide_location": true,
            "age": "", "hide_age": true, "language": "", "hide_language": true, "theme": "dark"},
            "ollama_base_url": "u", "search_endpoint_url": "s", "auto_approve_research": false,
            "last_selected_model": ""})");
        const AppConfig config = load_config(app());
        ASSERT_EQ(config.installed_mcp.size(), 3u);
        EXPECT_FALSE(config.knowledge_folder.has_value()); // a missing optional field is none
        ASSERT_TRUE(save_config(app(), config));
        // Comparing the whole text proves that both unknown keys are gone. Keys inside an entry
        // are sorted, but the record's own fields keep their fixed order. Numbers are normalised:
        // 2.50 becomes 2.5, -0 becomes 0, and 1E3 stays a floating-point number and becomes
        // 1000.0.
        EXPECT_EQ(file_bytes(),
            "{\n"
            "  \"installed_mcp\": [\n"
            "    {\n"
            "      \"a\": {\n"
            "        \"b\": null,\n"
            "        \"y\": [\n"
            "          2.5,\n"
            "          0,\n"
            "          1000.0\n"
            "        ]\n"
            "      },\n"
            "      \"z\": 1\n"
            "    },\n"
            "    \"s\",\n"
            "    7\n"
            "  ],\n"
            "  \"enabled_tools\": [],\n"
            "  \"user_profile\": {\n"
            "    \"name\": \"\",\n"
            "    \"hide_name\": true,\n"
            "    \"location\": \"\",\n"
            "    \"hide_location\": true,\n"
            "    \"age\": \"\",\n"
            "    \"hide_age\": true,\n"
            "    \"language\": \"\",\n"
            "    \"hide_language\": true\n"
            "  },\n"
            "  \"ollama_base_url\": \"u\",\n"
            "  \"search_endpoint_url\": \"s\",\n"
            "  \"knowledge_folder\": null,\n"
            "  \"auto_approve_research\": false,\n"
            "  \"last_selected_model\": \"\"\n"
            "}");
    }

    // A load must return the defaults even when nothing can be stored, while a save in the same
    // situation has to say why it failed.
    TEST_F(ConfigTest, UnusableDataFolderStillGivesARecord)
    {
        // No base folder at all.
        const AppHandle nowhere = app_with(std::nullopt);
        EXPECT_EQ(load_config(nowhere), default_config());
        auto saved = save_config(nowhere, default_config());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), "Failed to get data dir: unknown path");

        // A file where a parent folder should be.
        ASSERT_TRUE(write_file_in_place(m_root / "share", "not a folder"));
        // The data path runs through share, which is now a regular file, so its subfolders cannot
        // be created; the failed write of the defaults must not surface from the load.
        EXPECT_EQ(load_config(app()), default_config());
        saved = save_config(app(), default_config());
        ASSERT_FALSE(saved);
        // The prefix names the step that failed, and 20 is ENOTDIR on Linux.
        EXPECT_EQ(saved.error(), "Failed to create data dir: Not a directory (os error 20)");
        // The file that is in the way must not be removed to make room for the folder.
        EXPECT_EQ(read_file_bytes(m_root / "share").value(), "not a folder");
    }

    // Pins the wording of each reading error. It needs no files, so it does not use the fixture.
    TEST(ConfigReading, MessagesOfTheReader)
    {
        const nlohmann::json good = nlohmann::json::parse(DEFAULT_FILE);
        // Both helpers change a copy of the good record, so every case differs from a valid one in
        // one field.
        auto with = [&](const char* key, nlohmann::json value) {
            nlohmann::json changed = good;
            changed[key] = std::move(value);
            return changed;
        };
        auto without = [&](const char* key) {
            nlohmann::json changed = good;
            changed.erase(key);
            return changed;
        };
        // The without helper reaches top-level keys only, so the nested key is erased by hand.
        nlohmann::json profile_without_hide_age = good;
        profile_without_hide_age["user_profile"].erase("hide_age");
        nlohmann::json sequence = nlohmann::json::array();
        // The keys are spelled out in the record's order because elements are matched by position;
        // iterating over the JSON object would give them in alphabetical order.
        for (const char* key : { "installed_mcp", "enabled_tools", "user_profile", "ollama_base_url",
                 "search_endpoint_url", "knowledge_folder", "auto_approve_research", "last_selected_model" })
            sequence.push_back(good[key]);
        // One element more than the record has fields; the extra one must be refused, not ignored.
        nlohmann::json nine = sequence;
        nine.push_back(1);

        // Elements are read from left to right and the first problem is reported: the array 1, 2,
        // 3 fails on the type of its first element, not on its length. Three elements of the right
        // types get further and are then reported as length 3.
        const std::pair<nlohmann::json, const char*> cases[] = {
            { without("ollama_base_url"), "missing field `ollama_base_url`" },
            { without("installed_mcp"), "missing field `installed_mcp`" },
            { profile_without_hide_age, "missing field `hide_age`" },
            { with("enabled_tools", "web_search"), "invalid type: string \"web_search\", expected a sequence" },
            { with("enabled_tools", { "a", 1 }), "invalid type: integer `1`, expected a string" },
            { with("installed_mcp", nlohmann::json::object()), "invalid type: map, expected a sequence" },
            { with("user_profile", "me"), "invalid type: string \"me\", expected struct UserProfile" },
            { with("user_profile", nlohmann::json::array()),
                "invalid length 0, expected struct UserProfile with 8 elements" },
            { with("knowledge_folder", 5), "invalid type: integer `5`, expected a string" },
            { with("auto_approve_research", "false"), "invalid type: string \"false\", expected a boolean" },
            { with("auto_approve_research", nullptr), "invalid type: null, expected a boolean" },
            { with("last_selected_model", 1.5), "invalid type: floating point `1.5`, expected a string" },
            { nlohmann::json(5), "invalid type: integer `5`, expected struct AppConfig" },
            { nlohmann::json(true), "invalid type: boolean `true`, expected struct AppConfig" },
            { nlohmann::json { 1, 2, 3 }, "invalid type: integer `1`, expected a sequence" },
            { nlohmann::json { nlohmann::json::array(), nlohmann::json::array(), good["user_profile"] },
                "invalid length 3, expected struct AppConfig with 8 elements" },
            { nine, "invalid length 9, expected fewer elements in array" },
        };
        // Every bad value goes through both entry points, as a parsed value and as text, and both
        // must give the same message.
        for (const auto& [value, message] : cases) {
            auto from_value = read_app_config(value);
            ASSERT_FALSE(from_value) << value.dump();
            EXPECT_EQ(from_value.error(), message) << value.dump();
            auto from_text = read_app_config_text(write_json_compact(value));
            ASSERT_FALSE(from_text) << value.dump();
            EXPECT_EQ(from_text.error(), message) << value.dump();
        }

        // The array with exactly eight elements is the valid neighbour of the three- and
        // nine-element cases. The streamed error() is evaluated only if the assertion fails.
        auto from_sequence = read_app_config(sequence);
        ASSERT_TRUE(from_sequence) << from_sequence.error();
        EXPECT_EQ(*from_sequence, default_config());

        // Dropping the opening brace of the default text joins the two parts into one object with
        // the key at both ends. A parsed JSON object holds each key once, so this can only be
        // tested through the text reader.
        auto twice = read_app_config_text(R"({"last_selected_model": "a", )" + DEFAULT_FILE.substr(1));
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error(), "duplicate field `last_selected_model`");
    }

} // namespace
} // namespace kestrune
