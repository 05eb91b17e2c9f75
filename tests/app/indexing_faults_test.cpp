// The indexing run when things go wrong around it: the knowledge folder disappears while the run works on it,
// the disk is full when the index is saved, and searches and settings updates arrive while it runs.

#include "core/fs.hpp"
#include "knowledge/index_file.hpp"
#include "knowledge/indexing_fixture.hpp"
#include "knowledge/knowledge_base.hpp"
#include "support/command_recorder.hpp"
#include "support/small_disk.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;

    std::vector<float> fake_embedding(const std::string& prompt)
    {
        return { static_cast<float>(prompt.size()), 1.0f, 0.5f };
    }

    class IndexingFaults : public IndexingFixture {
    protected:
        IndexingFaults()
            : IndexingFixture(fake_embedding)
        {
        }

        std::filesystem::path index_path() const { return m_app.data_dir() / INDEX_FILE_NAME; }
    };

    TEST_F(IndexingFaults, FolderThatDisappearsDuringARunEndsItWithWhatWasDone)
    {
        write_text(m_folder + "/a.txt", "alpha");
        write_text(m_folder + "/b.txt", "bravo");
        write_text(m_folder + "/c.txt", "charlie");
        auto gate = std::make_shared<ReplyGate>();
        m_server.enqueue_embedding(held_reply(R"({"embedding":[1,2,3]})", gate));

        start_sync(m_manager, m_app.handle(), m_folder);
        ASSERT_TRUE(gate->wait_until_reached());
        std::filesystem::remove_all(m_folder);
        gate->open();
        ASSERT_TRUE(m_console.wait_for_prefix("Indexing finished."));

        // The file embedded before the folder went (the first one listed) keeps its entry; the run ended at the
        // next file.
        const auto events = status_events();
        ASSERT_EQ(events.size(), 3U);
        const auto first = nlohmann::json::parse(events[1]);
        const auto entries = m_manager->snapshot()->to_entries();
        ASSERT_EQ(entries.size(), 1U);
        EXPECT_EQ(entries[0].source, first["current"]);
        EXPECT_EQ(m_console.with_prefix("Indexing error: "),
            std::vector<std::string> { "Indexing error: No such file or directory (os error 2)" });
        // The saved index is the published one, whole.
        auto saved = read_index_file(index_path());
        ASSERT_TRUE(saved) << saved.error();
        EXPECT_EQ((*saved)->to_entries(), entries);
        // The page is told the run is over, so it does not show it busy for ever.
        EXPECT_EQ(events[0], R"({"progress":0,"status":"indexing","total":3})");
        EXPECT_EQ(events[2], R"({"progress":1,"status":"idle","total":3})");

        // A later request finds the folder gone: the index stays as it is and a new run can start.
        start_sync(m_manager, m_app.handle(), m_folder);
        ASSERT_TRUE(m_console.wait_for_prefix("Indexing finished.", 2));
        EXPECT_EQ(m_manager->snapshot()->to_entries(), entries);
    }

    TEST_F(IndexingFaults, IndexSaveOnAFullDiskKeepsTheOldFileUntilThereIsRoom)
    {
        std::string why;
        const auto disk = SmallDisk::mount(m_app.data_dir(), 512 * 1024, why);
        if (!disk)
            GTEST_SKIP() << why;
        AppConfig config = default_config();
        config.ollama_base_url = m_server.base_url();
        ASSERT_TRUE(save_config(m_app.handle(), config));

        write_text(m_folder + "/a.txt", "alpha");
        sync(m_folder);
        auto before = read_file_bytes(index_path());
        ASSERT_TRUE(before) << before.error();

        ASSERT_TRUE(disk->fill());
        write_text(m_folder + "/b.txt", std::string(20000, 'b'));
        sync(m_folder);
        // Searches already use the new entries; the file still holds the old index, whole.
        EXPECT_GT(m_manager->snapshot()->size(), 1U);
        EXPECT_EQ(read_file_bytes(index_path()), before);
        for (const auto& entry : std::filesystem::directory_iterator(m_app.data_dir()))
            EXPECT_FALSE(is_atomic_write_temporary(entry.path().filename().native())) << entry.path();

        // The next run once there is room writes it.
        disk->free_filler();
        write_text(m_folder + "/c.txt", "charlie");
        sync(m_folder);
        auto after = read_index_file(index_path());
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ((*after)->to_entries(), m_manager->snapshot()->to_entries());
    }

    TEST_F(IndexingFaults, SearchesAndSettingsUpdatesWhileARunWorks)
    {
        // The index a search sees is the one published before the run, until the run publishes its own; a
        // settings update in the meantime is saved, and its new folder's run is not started twice.
        const auto before = make_rag_index({ { { 1.0f, 1.0f, 0.5f }, "old", m_folder + "/a.txt", 1 } });
        m_manager->publish(before);
        write_text(m_folder + "/a.txt", "new text");
        auto gate = std::make_shared<ReplyGate>();
        m_server.enqueue_embedding(held_reply(R"({"embedding":[8,1,0.5]})", gate));
        start_sync(m_manager, m_app.handle(), m_folder);
        ASSERT_TRUE(gate->wait_until_reached());

        std::vector<std::thread> searchers;
        std::vector<Result<nlohmann::json>> found(6, fail("not run"));
        for (std::size_t i = 0; i < found.size(); ++i)
            searchers.emplace_back([&, i] { found[i] = search_knowledge_base(m_app.handle(), "query", nullptr); });
        AppConfig updated = load_config(m_app.handle());
        updated.knowledge_folder = (m_app.root() / "elsewhere").string();
        updated.last_selected_model = "changed";
        std::thread settings([&] {
            const auto answer = invoke(m_app.handle(), "update_config",
                { { "config", nlohmann::json::parse(write_app_config_text(updated, JsonLayout::Compact)) } });
            EXPECT_TRUE(answer && answer->ok) << (answer ? answer->text : "not answered");
        });
        for (auto& searcher : searchers)
            searcher.join();
        settings.join();
        for (const auto& result : found) {
            ASSERT_TRUE(result) << result.error();
            ASSERT_EQ(result->size(), 1U);
            EXPECT_EQ((*result)[0]["text"], "old");
        }
        EXPECT_EQ(load_config(m_app.handle()), updated);

        gate->open();
        ASSERT_TRUE(m_console.wait_for_prefix("Indexing finished."));
        const auto after = search_knowledge_base(m_app.handle(), "query", nullptr);
        ASSERT_TRUE(after) << after.error();
        EXPECT_EQ((*after)[0]["text"], "new text");
        EXPECT_EQ(m_console.count_prefix("Starting RAG indexing for: "), 1U);
    }

} // namespace
} // namespace kestrune
