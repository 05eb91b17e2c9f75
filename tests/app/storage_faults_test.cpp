// Saving on a disk that is full or read-only: settings, conversations and custom tools. The command is refused
// with the system's text, the file saved before stays whole (no half-written file, no temporary left behind),
// and once the disk has room again the same save goes through.

#include "core/fs.hpp"
#include "knowledge/rag_manager.hpp"
#include "settings/config.hpp"
#include "support/command_recorder.hpp"
#include "support/own_test_process.hpp"
#include "support/small_disk.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <random>
#include <sys/wait.h>
#include <thread>

namespace kestrune {
namespace {

    using nlohmann::json;

    // One kind of stored record: the command that saves a version of it and the file that version lands in.
    struct Store {
        // Shown by SCOPED_TRACE, so that a failure inside a loop over STORES tells which store it
        // was.
        const char* name;
        // Returns the command's name and its arguments; different versions must lead to different
        // bytes in the same file.
        std::function<std::pair<std::string, json>(int version)> command;
        std::filesystem::path file; // relative to the data folder
    };

    // Version 1 lists 50 tools and version 2 lists 100, so both the length and the model name
    // change. The JSON comes from the app's own writer, so it has the form in which settings are
    // saved.
    json config_version(int version)
    {
        AppConfig config = default_config();
        config.last_selected_model = "model-" + std::to_string(version);
        config.enabled_tools.assign(static_cast<std::size_t>(version) * 50, "web_search");
        return json::parse(write_app_config_text(config, JsonLayout::Compact));
    }

    // Each file must be the one its arguments lead to: the id "c1" gives histories/c1.json and the
    // name "hello" gives custom_tools/hello.json. Changing one without the other makes bytes_of
    // look at the wrong place.
    const Store STORES[] = {
        { "settings",
            [](int v) {
                return std::pair { std::string("update_config"), json { { "config", config_version(v) } } };
            },
            "config.json" },
        { "conversation",
            [](int v) {
                // The message is 3000 characters long in version 1 and 6000 in version 2; the id
                // stays the same, so the second save replaces the first.
                return std::pair { std::string("update_chat_history"),
                    json { { "history",
                        { { "id", "c1" }, { "title", "Version " + std::to_string(v) },
                            { "messages",
                                json::array({ { { "role", "user" },
                                    { "content", std::string(static_cast<std::size_t>(v) * 3000, 'q') } } }) },
                            { "updated_at", "2024-05-01T10:00:00+09:00" } } } } };
            },
            "histories/c1.json" },
        { "custom tool",
            [](int v) {
                // This command carries a definition and a script. The tests compare the bytes of
                // the definition's file; the script is read back through its own command at the
                // end of the full-disk test.
                return std::pair { std::string("save_custom_tool"),
                    json { { "definition",
                               { { "name", "hello" }, { "description", "Version " + std::to_string(v) },
                                   { "tool_type", "script" }, { "input_schema", { { "type", "object" } } },
                                   { "runtime", "node" }, { "script", "hello.js" } } },
                        { "scriptContent", "console.log(" + std::to_string(v) + ")" } } };
            },
            "custom_tools/hello.json" },
    };

    class StorageFaults : public ::testing::Test {
    protected:
        // GTEST_SKIP here also keeps the test body from running, so the tests can use m_disk
        // without checking it for null.
        void SetUp() override
        {
            m_app.state().manage(std::make_shared<RagManager>());
            std::string why;
            m_disk = SmallDisk::mount(m_app.data_dir(), 256 * 1024, why);
            if (!m_disk)
                GTEST_SKIP() << why;
        }

        // An empty optional means that the command gave no answer, which the tests tell apart from
        // a refusal: that is an answer with ok false and a text.
        std::optional<RecordingReply::Answer> save(const Store& store, int version)
        {
            const auto [command, args] = store.command(version);
            return invoke(m_app.handle(), command, args);
        }

        // A failed read becomes its error text in angle brackets, so a lost file shows up as a
        // readable difference in the comparison with the bytes saved before.
        std::string bytes_of(const std::filesystem::path& relative) const
        {
            auto bytes = read_file_bytes(m_app.data_dir() / relative);
            return bytes ? *bytes : "<" + bytes.error() + ">";
        }

        // Temporary files of interrupted or failed saves anywhere in the data folder.
        std::vector<std::string> temporaries() const
        {
            // The search goes into subfolders, because conversations and custom tools are not
            // stored at the top of the data folder.
            std::vector<std::string> found;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(m_app.data_dir()))
                if (is_atomic_write_temporary(entry.path().filename().native()))
                    found.push_back(entry.path().string());
            return found;
        }

        // Members are destroyed in reverse order, so the small disk goes before the app whose data
        // folder it was mounted on. Keep m_app declared first.
        TestApp m_app;
        std::unique_ptr<SmallDisk> m_disk;
    };

    TEST_F(StorageFaults, FullDiskRefusesTheSaveAndKeepsTheOldFile)
    {
        // The stores share one disk and run one after the other; freeing the filler at the end of
        // a round gives the next store room for its first save.
        for (const Store& store : STORES) {
            SCOPED_TRACE(store.name);
            const auto first = save(store, 1);
            ASSERT_TRUE(first && first->ok) << (first ? first->text : "not answered");
            // Taken after the first save has succeeded, as the yardstick for "the file is
            // unchanged" below.
            const std::string before = bytes_of(store.file);

            ASSERT_TRUE(m_disk->fill());
            const auto refused = save(store, 2);
            ASSERT_TRUE(refused);
            EXPECT_FALSE(refused->ok);
            // Error 28 is ENOSPC on Linux.
            EXPECT_EQ(refused->text, "No space left on device (os error 28)");
            EXPECT_EQ(bytes_of(store.file), before);
            // Compared with an empty list instead of testing for emptiness, so that a failure
            // prints the paths left behind.
            EXPECT_EQ(temporaries(), std::vector<std::string> {});

            m_disk->free_filler();
            // The same version that was just refused, so the only thing that differs from the
            // failed attempt is the room on the disk.
            const auto again = save(store, 2);
            ASSERT_TRUE(again && again->ok) << (again ? again->text : "not answered");
            EXPECT_NE(bytes_of(store.file), before);
        }
        // What the page reads back is the last version that was saved whole.
        EXPECT_EQ(invoke(m_app.handle(), "get_config")->json()["last_selected_model"], "model-2");
        // One conversation, "c1", was saved, so it is the first entry of the list.
        EXPECT_EQ(invoke(m_app.handle(), "get_chat_histories")->json()[0]["title"], "Version 2");
        EXPECT_EQ(invoke(m_app.handle(), "get_custom_tool_script", { { "scriptName", "hello.js" } })->json(),
            "console.log(2)");
    }

    TEST_F(StorageFaults, ReadOnlyDataFolderRefusesTheSaveAndKeepsTheOldFile)
    {
        for (const Store& store : STORES) {
            SCOPED_TRACE(store.name);
            const auto first = save(store, 1);
            ASSERT_TRUE(first && first->ok) << (first ? first->text : "not answered");
            const std::string before = bytes_of(store.file);

            ASSERT_TRUE(m_disk->set_read_only(true));
            const auto refused = save(store, 2);
            // Made writable again before the answer is looked at: a failed ASSERT leaves the test
            // at once, and the next store needs a writable folder for its first save.
            ASSERT_TRUE(m_disk->set_read_only(false));
            ASSERT_TRUE(refused);
            EXPECT_FALSE(refused->ok);
            // Error 30 is EROFS on Linux.
            EXPECT_EQ(refused->text, "Read-only file system (os error 30)");
            EXPECT_EQ(bytes_of(store.file), before);
            EXPECT_EQ(temporaries(), std::vector<std::string> {});
        }
    }

    // Two versions of the settings that differ throughout; the second is large, so that a save takes long enough
    // for a kill to land in the middle of it.
    AppConfig version_for_kill(int which)
    {
        AppConfig config = default_config();
        // 8 << 20 is 8,388,608 characters for the new version, against three for the old one.
        config.last_selected_model = which == 0 ? "old" : std::string(std::size_t { 8 } << 20, 'n');
        config.enabled_tools.assign(which == 0 ? 3 : 2, which == 0 ? "read_file" : "web_search");
        return config;
    }

    // Environment variable that hands the parent's root folder to the child process, so that both
    // work on the same data folder.
    constexpr const char* SAVE_LOOP_DIR = "KESTRUNE_TEST_SAVE_LOOP_DIR";

    pid_t start_save_loop(const std::filesystem::path& root)
    {
        // The loop runs as a process of its own, because SIGKILL cannot be confined to a thread.
        // The test is named by a string here, so renaming DISABLED_SavesInALoop means changing
        // this line too.
        return start_own_test(
            "app_tests", "KilledSave.DISABLED_SavesInALoop", { std::string(SAVE_LOOP_DIR) + "=" + root.string() });
    }

    // Each round starts the save loop, waits for a sign of life in the data folder, kills the
    // process, reads the settings file and clears away what the killed process left.
    TEST(KilledSave, NextStartReadsTheOldOrTheNewSettingsNeverABrokenFile)
    {
        TestApp app;
        // Puts a complete file in place before the first round, so there is something to read even
        // when the kill comes before the child has finished a save.
        ASSERT_TRUE(save_config(app.handle(), version_for_kill(0)));
        const AppConfig old_version = version_for_kill(0);
        const AppConfig new_version = version_for_kill(1);
        const auto file = app.data_dir() / CONFIG_FILE_NAME;
        // The fixed seed repeats the same sequence of delays in each run, though the moment a kill
        // lands still depends on the machine.
        std::mt19937 random(20240501);
        int interrupted = 0;
        for (int round = 0; round < 20; ++round) {
            const pid_t pid = start_save_loop(app.root());
            ASSERT_GT(pid, 0);
            // Every other round the kill waits until the large version's temporary file is being written, so it
            // lands in the middle of a save; the others kill at a random moment of the loop.
            const bool aim_at_write = round % 2 == 0;
            // A child that never shows the awaited file makes the round fail after 20 seconds
            // instead of hanging the test.
            const auto started = std::chrono::steady_clock::now();
            bool ready = false;
            while (!ready && std::chrono::steady_clock::now() - started < std::chrono::seconds(20)) {
                for (const auto& entry : std::filesystem::directory_iterator(app.data_dir())) {
                    const std::string name = entry.path().filename().string();
                    // The child renames and creates files during the scan; with an error code, a
                    // temporary that vanishes between listing and sizing does not throw.
                    std::error_code ec;
                    // Starting with the old value keeps a match that an earlier entry of the same
                    // scan has found.
                    ready = ready
                        || (aim_at_write ? name.starts_with(".config.json.tmp-") && entry.file_size(ec) > 4096
                                         : name == "saving");
                }
                if (!ready)
                    std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
            ASSERT_TRUE(ready);
            // Waits up to 5 ms more when aiming at a write and up to 300 ms otherwise, which
            // spreads the kills over different points of the loop.
            std::this_thread::sleep_for(std::chrono::microseconds(random() % (aim_at_write ? 5000 : 300000)));
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            // If a save in the child fails, its ASSERT ends it with an ordinary exit status, not
            // by a signal, and this check catches that.
            ASSERT_TRUE(WIFSIGNALED(status)) << "the save loop ended on its own";

            auto text = read_file_utf8(file);
            ASSERT_TRUE(text) << text.error();
            // A file cut off in the middle would fail to parse here.
            auto read = read_app_config_text(*text);
            ASSERT_TRUE(read) << "round " << round << ": " << read.error();
            // The whole configuration is compared, so a mixture of both versions matches neither.
            EXPECT_TRUE(*read == old_version || *read == new_version) << "round " << round;
            EXPECT_EQ(load_config(app.handle()), *read);
            for (const auto& entry : std::filesystem::directory_iterator(app.data_dir()))
                if (is_atomic_write_temporary(entry.path().filename().native())) {
                    // The temporary has to go before the next round, or an aimed round could find
                    // this old one and count as ready before its own child writes anything.
                    ++interrupted;
                    std::filesystem::remove(entry.path());
                }
            // The marker is removed for the same reason: the next child must write its own.
            std::filesystem::remove(app.data_dir() / "saving");
        }
        // Goes into the test report and is not checked, since timing decides how many kills hit a
        // save.
        RecordProperty("saves_interrupted", interrupted);
    }

    // The save loop that NextStartReadsTheOldOrTheNewSettingsNeverABrokenFile kills: it alternates the two
    // versions of the settings until it is killed.
    TEST(KilledSave, DISABLED_SavesInALoop)
    {
        // Without the variable there is no parent to kill the process, so the endless loop below
        // must not start.
        const char* root = std::getenv(SAVE_LOOP_DIR);
        if (!root)
            GTEST_SKIP() << "a part of NextStartReadsTheOldOrTheNewSettingsNeverABrokenFile";
        // Has to give the same folder as data_dir() of the parent's TestApp, which the parent
        // scans for the marker and the temporaries.
        const std::filesystem::path data_dir = std::filesystem::path(root) / "data" / APP_IDENTIFIER;
        const AppHandle app(AppFolders { data_dir, std::nullopt }, std::make_shared<StateRegistry>(),
            std::make_shared<RecordingEventSink>(), std::make_shared<FakeDesktop>());
        // Both versions are built before the marker is written, so once the parent sees it the
        // process goes on to nothing but saving.
        const AppConfig versions[] = { version_for_kill(0), version_for_kill(1) };
        ASSERT_TRUE(write_file_atomic(data_dir / "saving", ""));
        // Even rounds save the old version and odd rounds the new one. The counter is unsigned, so
        // wrapping around is well defined and keeps the alternation.
        for (unsigned i = 0;; ++i)
            ASSERT_TRUE(save_config(app, versions[i % 2]));
    }

} // namespace
} // namespace kestrune
