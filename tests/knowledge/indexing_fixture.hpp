#pragma once

#include "knowledge/knowledge_base.hpp"
#include "knowledge/rag_manager.hpp"
#include "knowledge_test_support.hpp"
#include "settings/config.hpp"
#include "support/fake_model_server.hpp"
#include "support/test_app.hpp"

#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace kestrune {

inline void write_text(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// An app in a temporary folder whose settings point at the fake model server (which answers embeddings with
// the given function), a knowledge manager in its state, and an empty knowledge folder.
class IndexingFixture : public ::testing::Test {
protected:
    using EmbeddingFunction = std::function<std::vector<float>(const std::string& prompt)>;

    explicit IndexingFixture(EmbeddingFunction embedding)
        : m_embedding(std::move(embedding))
    {
    }

    void SetUp() override
    {
        m_server.set_embedding_function(m_embedding);
        AppConfig config = default_config();
        config.ollama_base_url = m_server.base_url();
        ASSERT_TRUE(save_config(m_app.handle(), config));
        m_app.state().manage(m_manager);
        m_folder = (m_app.root() / "knowledge").string();
        std::filesystem::create_directories(m_folder);
    }

    std::string path(const std::string& relative) const { return m_folder + "/" + relative; }

    // Requests a run and waits until it has finished (the n-th finish line of this test).
    void sync(const std::string& folder)
    {
        const std::size_t finished = m_console.count_prefix("Indexing finished.");
        start_sync(m_manager, m_app.handle(), folder);
        ASSERT_TRUE(m_console.wait_for_prefix("Indexing finished.", finished + 1));
    }

    // The "rag-status" events the page has received, as their JSON texts.
    std::vector<std::string> status_events() const
    {
        std::vector<std::string> out;
        for (const auto& event : m_app.events().events_named("rag-status"))
            out.push_back(event.payload_json);
        return out;
    }

    EmbeddingFunction m_embedding;
    ConsoleLines m_console;
    FakeModelServer m_server;
    TestApp m_app;
    std::shared_ptr<RagManager> m_manager = std::make_shared<RagManager>();
    std::string m_folder;
};

} // namespace kestrune
