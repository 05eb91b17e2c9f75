/*
 * Checks the commands that save, pick and index the knowledge folder, mostly against a recorder
 * that takes the place of watching and indexing. A test stores a config in a TestApp, runs a
 * command with the callbacks from entry(), then compares the recorded calls and the config on
 * disk. What counts is the order (watch before sync), the manager handed over, and that
 * update_config saves before it starts anything. One fixture test instead goes through invoke to a
 * real indexing run against fake model servers, and must wait for its console line before looking
 * at results.
 */
#include "app/knowledge_commands.hpp"

#include "core/fs.hpp"
#include "knowledge/indexing_fixture.hpp"
#include "support/command_recorder.hpp"
#include "support/test_app.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>

namespace kestrune {
namespace {

    // Stands in for the knowledge base and notes every call: which manager, which folder, in which order.
    struct RecordingKnowledgeBase {
        // The manager is kept as a bare address for comparison only, so a record neither uses the
        // manager nor prolongs its life.
        struct Call {
            std::string what; // "watch" or "sync"
            const RagManager* manager;
            std::string folder;
            bool config_saved_before; // whether config.json already held the folder when the call came
        };

        // Only a reference to the app is kept, so the app must be declared before the recorder and
        // outlive it.
        explicit RecordingKnowledgeBase(const TestApp& app)
            : m_app(app)
        {
        }

        // Both callbacks capture this, so they must not run after the recorder is gone. The mutex
        // member rules out copying and moving, so the captured pointer cannot go stale that way.
        KnowledgeBaseEntry entry()
        {
            return KnowledgeBaseEntry {
                [this](RagManager& manager, const std::string& folder) { note("watch", &manager, folder); },
                [this](const std::shared_ptr<RagManager>& manager, const AppHandle&, const std::string& folder) {
                    note("sync", manager.get(), folder);
                },
            };
        }

        void note(std::string what, const RagManager* manager, const std::string& folder)
        {
            // The config is read at the moment of the call; that is how a test can tell a save
            // made before the start from one made after it. The read needs no lock, since the
            // mutex only guards the list of calls.
            const AppConfig stored = load_config(m_app.handle());
            std::lock_guard lock(m_mutex);
            // A stored config without a folder is unequal to any text, even to "", so the
            // empty-text rows also prove that the save came first.
            calls.push_back({ std::move(what), manager, folder, stored.knowledge_folder == folder });
        }

        const TestApp& m_app;
        std::mutex m_mutex;
        // Tests read this without taking the mutex, so the callbacks must have returned by then.
        std::vector<Call> calls;
    };

    // Gives "what folder" for each call in recorded order, so one comparison covers kind, folder
    // and sequence. A call for the empty folder becomes "watch " with its trailing space.
    std::vector<std::string> summary(const std::vector<RecordingKnowledgeBase::Call>& calls)
    {
        std::vector<std::string> out;
        for (const auto& call : calls)
            out.push_back(call.what + " " + call.folder);
        return out;
    }

    // A start happens when a folder is sent and its text differs from the stored one. Nothing is
    // normalised: D:\Docs to D:\docs counts as new, and so does an added separator at the end.
    // Empty text is a folder like any other here, while an absent folder starts nothing.
    TEST(UpdateConfig, StartsTheKnowledgeBaseOnlyForANewFolder)
    {
        using Folder = std::optional<std::string>;
        using Calls = std::vector<std::string>;
        const struct {
            const char* what;
            Folder stored;
            Folder sent;
            Calls calls;
        } cases[] = {
            { "first folder", std::nullopt, "D:\\Docs", { "watch D:\\Docs", "sync D:\\Docs" } },
            { "same folder", "D:\\Docs", "D:\\Docs", {} },
            { "other letter case", "D:\\Docs", "D:\\docs", { "watch D:\\docs", "sync D:\\docs" } },
            { "trailing separator", "D:\\Docs", "D:\\Docs\\", { "watch D:\\Docs\\", "sync D:\\Docs\\" } },
            { "folder cleared", "D:\\Docs", std::nullopt, {} },
            { "nothing before or after", std::nullopt, std::nullopt, {} },
            { "empty text replacing a folder", "/home/u/docs", "", { "watch ", "sync " } },
            { "empty text with none stored", std::nullopt, "", { "watch ", "sync " } },
        };
        // Each row gets its own app, so the config saved by one row is not the starting point of
        // the next.
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            TestApp app;
            auto manager = std::make_shared<RagManager>();
            AppConfig stored = default_config();
            stored.knowledge_folder = c.stored;
            ASSERT_TRUE(save_config(app.handle(), stored));

            RecordingKnowledgeBase knowledge_base(app);
            AppConfig sent = stored;
            sent.knowledge_folder = c.sent;
            // A second field changes in every row. Without it the "same folder" row could not tell
            // a saved record from a skipped save.
            sent.last_selected_model = "changed";
            ASSERT_TRUE(update_config(app.handle(), sent, manager, knowledge_base.entry()));

            EXPECT_EQ(summary(knowledge_base.calls), c.calls);
            // Rows that expect no calls skip this loop; the comparison above is what covers them.
            for (const auto& call : knowledge_base.calls) {
                EXPECT_EQ(call.manager, manager.get());
                EXPECT_TRUE(call.config_saved_before) << "started only once the record is saved";
            }
            // The record is saved whole in every case.
            EXPECT_EQ(load_config(app.handle()), sent);
        }
    }

    TEST(UpdateConfig, AFailedSaveStartsNothing)
    {
        TestApp app;
        ASSERT_TRUE(save_config(app.handle(), default_config()));
        // "config.json" replaced by a folder: the save cannot rename over it.
        std::filesystem::remove(app.data_dir() / "config.json");
        std::filesystem::create_directories(app.data_dir() / "config.json" / "inside");
        RecordingKnowledgeBase knowledge_base(app);
        AppConfig sent = default_config();
        sent.knowledge_folder = "/data/docs";
        const Status saved = update_config(app.handle(), sent, std::make_shared<RagManager>(), knowledge_base.entry());
        ASSERT_FALSE(saved);
        // The expected text comes from a direct save against the same blocked path, so the test
        // shows that the error is passed on unaltered without spelling out the system's wording.
        EXPECT_EQ(saved.error(), save_config(app.handle(), sent).error());
        EXPECT_NE(saved.error().find("(os error"), std::string::npos) << saved.error();
        EXPECT_TRUE(knowledge_base.calls.empty());
    }

    // The real knowledge base behind the command: the run it starts reads the settings the same call saved.
    class UpdateConfigIndexing : public IndexingFixture {
    protected:
        // The vector depends only on the prompt's length: 5 bytes give {5, 1}. The constant 1
        // keeps it from being all zeros, even for an empty prompt.
        UpdateConfigIndexing()
            : IndexingFixture([](const std::string& prompt) {
                return std::vector<float> { static_cast<float>(prompt.size()), 1.0f };
            })
        {
        }
    };

    // Two servers show which address the run used. The stored config names old_server and the sent
    // one m_server, so a run that took its settings from before the save would leave requests at
    // old_server.
    TEST_F(UpdateConfigIndexing, ANewServerAndANewFolderInOneSaveAreUsedTogether)
    {
        FakeModelServer old_server;
        old_server.set_embedding_function([](const std::string&) { return std::vector<float> { 0.0f, 1.0f }; });
        AppConfig stored = default_config();
        stored.ollama_base_url = old_server.base_url();
        ASSERT_TRUE(save_config(m_app.handle(), stored));
        write_text(path("a.txt"), "alpha");
        write_text(path("sub/b.md"), "bravo");

        AppConfig sent = stored;
        sent.ollama_base_url = m_server.base_url();
        sent.knowledge_folder = m_folder;
        const auto answer = invoke(m_app.handle(), "update_config",
            { { "config", nlohmann::json::parse(write_app_config_text(sent, JsonLayout::Compact)) } });
        ASSERT_TRUE(answer && answer->ok) << (answer ? answer->text : "not answered");
        EXPECT_EQ(answer->text, "null");
        // Indexing can go on after the command has answered, so the request counts and the
        // snapshot mean something only once this line has appeared.
        ASSERT_TRUE(m_console.wait_for_prefix("Indexing finished."));

        EXPECT_TRUE(old_server.embedding_requests().empty());
        EXPECT_EQ(m_server.embedding_requests().size(), 2U);
        // A set drops repeats and ignores the order of the entries, leaving just which files were
        // indexed.
        std::set<std::string> sources;
        for (const RagEntry& entry : m_manager->snapshot()->to_entries())
            sources.insert(entry.source);
        EXPECT_EQ(sources, (std::set<std::string> { path("a.txt"), path("sub/b.md") }));
        EXPECT_EQ(load_config(m_app.handle()), sent);
    }

    // The folder comes from the stored config, not from an argument. Without one the command fails
    // and calls nothing; with one it calls sync alone, with no watch as in update_config.
    TEST(SyncKnowledgeBase, IndexesTheStoredFolderOnly)
    {
        TestApp app;
        auto manager = std::make_shared<RagManager>();
        RecordingKnowledgeBase knowledge_base(app);
        ASSERT_TRUE(save_config(app.handle(), default_config()));
        EXPECT_EQ(sync_knowledge_base(app.handle(), manager, knowledge_base.entry()).error(),
            "Knowledge folder not selected");
        EXPECT_TRUE(knowledge_base.calls.empty());

        AppConfig config = default_config();
        config.knowledge_folder = "/srv/knowledge";
        ASSERT_TRUE(save_config(app.handle(), config));
        EXPECT_TRUE(sync_knowledge_base(app.handle(), manager, knowledge_base.entry()));
        EXPECT_EQ(summary(knowledge_base.calls), std::vector<std::string> { "sync /srv/knowledge" });
        EXPECT_EQ(knowledge_base.calls[0].manager, manager.get());
    }

    TEST(PickKnowledgeFolder, WatchesAndIndexesTheChoiceWithoutSavingIt)
    {
        TestApp app;
        auto manager = std::make_shared<RagManager>();
        RecordingKnowledgeBase knowledge_base(app);
        ASSERT_TRUE(save_config(app.handle(), default_config()));
        // Raw bytes are compared at the end, so even a rewrite with equal settings but another
        // layout would be noticed.
        const std::string before = read_file_bytes(app.data_dir() / "config.json").value();

        // Cancelled: nothing happens.
        EXPECT_EQ(pick_knowledge_folder(app.handle(), manager, knowledge_base.entry()).value(), std::nullopt);
        EXPECT_TRUE(knowledge_base.calls.empty());

        // A path that is not UTF-8 becomes text with U+FFFD in place of the bad byte.
        app.desktop().push_pick_folder(std::optional<std::string>("/home/u/d\xFFocs"));
        EXPECT_EQ(pick_knowledge_folder(app.handle(), manager, knowledge_base.entry()).value(), "/home/u/d\uFFFDocs");
        EXPECT_EQ(summary(knowledge_base.calls),
            (std::vector<std::string> { "watch /home/u/d\uFFFDocs", "sync /home/u/d\uFFFDocs" }));

        // A dialog that cannot be shown is reported, not taken for a cancellation.
        app.desktop().push_pick_folder(fail("no display"));
        EXPECT_EQ(pick_knowledge_folder(app.handle(), manager, knowledge_base.entry()).error(), "no display");

        // Three picks were made: cancelled, chosen and failed. Each must have opened the dialog
        // once, with the same title.
        EXPECT_EQ(app.desktop().pick_folder_calls(), std::vector<std::string>(3, "Select Knowledge Folder"));
        EXPECT_EQ(read_file_bytes(app.data_dir() / "config.json").value(), before);
    }

    TEST(PickKnowledgeFolder, ThroughTheDispatcher)
    {
        TestApp app;
        // No manager is passed through invoke, so it has to be registered in the app state
        // beforehand. The answer is JSON text: null for a cancelled dialog, otherwise a quoted
        // string with inner quotes escaped.
        app.state().manage(std::make_shared<RagManager>());
        EXPECT_EQ(invoke(app.handle(), "pick_knowledge_folder").value().text, "null");
        app.desktop().push_pick_folder(std::optional<std::string>("/tmp/\"quoted\" folder"));
        const auto answer = invoke(app.handle(), "pick_knowledge_folder");
        ASSERT_TRUE(answer && answer->ok);
        EXPECT_EQ(answer->text, R"("/tmp/\"quoted\" folder")");
    }

} // namespace
} // namespace kestrune
