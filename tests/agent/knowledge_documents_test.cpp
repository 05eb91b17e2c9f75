// A knowledge folder of real documents (made by LibreOffice, pandoc and ghostscript), indexed against the fake
// model server, then queried by the model through the agent.

#include "agent/tool_catalogue.hpp"
#include "agent_harness.hpp"
#include "core/fs.hpp"
#include "documents/docx_text.hpp"
#include "documents/pdf_text.hpp"
#include "documents/spreadsheet_text.hpp"
#include "knowledge/chunking.hpp"
#include "knowledge/indexing.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/knowledge_test_support.hpp"

#include <fstream>
#include <gtest/gtest.h>
#include <set>

namespace kestrune {
namespace {

    using nlohmann::json;
    using namespace agent_test;

    const std::filesystem::path FIXTURES = std::filesystem::path(KESTRUNE_SOURCE_DIR) / "tests/fixtures/documents";

    // Pieces that speak of falcons point one way, all others another, so a query about falcons ranks them first.
    std::vector<float> topic_embedding(const std::string& text)
    {
        // A lower-case search, which also finds "falcons". The query "falcon" gets this same
        // vector, so such a piece matches it exactly.
        if (text.find("falcon") != std::string::npos)
            return { 1.0f, 0.0f, 0.0f };
        // The last component is 0, 0.01 or 0.02 depending on the length, so these vectors vary a
        // little. The first stays 0, which makes the dot product with a falcon query 0, for
        // example 1*0 + 0*1 + 0*0.02.
        return { 0.0f, 1.0f, static_cast<float>(text.size() % 3) * 0.01f };
    }

    // Gives each test its own folder of nine files, a fake model server and a fresh manager. SetUp
    // does not index: a test calls index() itself and can change the settings before that.
    class KnowledgeFolderOfDocuments : public ::testing::Test {
    protected:
        void SetUp() override
        {
            m_folder = h.app.root() / "Documents";
            std::filesystem::create_directories(m_folder / "sheets");
            for (const char* name :
                { "libreoffice.pdf", "pandoc.docx", "pandoc.md", "scanned.pdf", "user_password.pdf" })
                std::filesystem::copy_file(FIXTURES / name, m_folder / name);
            // The workbooks go one level down and under new names, so finding their entries proves
            // that indexing descends into subfolders.
            std::filesystem::copy_file(FIXTURES / "libreoffice.xlsx", m_folder / "sheets/book.xlsx");
            std::filesystem::copy_file(FIXTURES / "libreoffice.xls", m_folder / "sheets/book.xls");
            // The temporary stream is destroyed at the end of the statement, which flushes and
            // closes the file before indexing reads it.
            std::ofstream(m_folder / "birds.html")
                << "<html><body><h1>Birds</h1><p>The kestrel is a small falcon that hovers.</p></body></html>";
            std::ofstream(m_folder / "falcons.txt") << "Peregrine falcons dive faster than any other animal.";
            // This has to be in place before index() runs, since pieces and queries can only be
            // compared when one function has embedded both.
            h.server.set_embedding_function(topic_embedding);
            // The fixture keeps its own pointer beside the one given to the application state, so
            // a test can look at the indexed entries directly.
            h.app.state().manage(m_manager);
        }

        void index()
        {
            start_sync(m_manager, h.app.handle(), m_folder.string());
            // Entries and events are complete only once this line has appeared, so the tests read
            // them after it. A failed ASSERT in a helper leaves just the helper: after a timeout
            // the test body still goes on.
            ASSERT_TRUE(m_console.wait_for_prefix("Indexing finished."));
        }

        // Returns the pieces of one file in the order of the snapshot, or an empty list if it has
        // none. Entries carry the full path as their source, so the relative name is joined to the
        // folder first.
        std::vector<std::string> texts_from(const std::string& name) const
        {
            std::vector<std::string> out;
            for (const RagEntry& e : m_manager->snapshot()->to_entries())
                if (e.source == (m_folder / name).string())
                    out.push_back(e.text);
            return out;
        }

        // Members are built in this order and destroyed in reverse, so the console lines exist
        // before the harness and outlive both it and the manager.
        ConsoleLines m_console;
        AgentHarness h { true };
        std::shared_ptr<RagManager> m_manager = std::make_shared<RagManager>();
        std::filesystem::path m_folder;
    };

    TEST_F(KnowledgeFolderOfDocuments, EveryReadableDocumentIsCutAndEmbedded)
    {
        index();
        // Each document's entries are the chunks of what its extractor reads, in order.
        const auto pdf = extract_pdf_text((m_folder / "libreoffice.pdf").string()).value();
        // The expected pieces come from the same extractor and chunker, so this checks that
        // indexing loses, adds and reorders nothing. It does not pin the text itself.
        EXPECT_EQ(texts_from("libreoffice.pdf"), chunk_text(pdf));
        EXPECT_EQ(
            texts_from("pandoc.docx"), chunk_text(extract_docx_text((m_folder / "pandoc.docx").string()).value()));
        const auto sheet = extract_spreadsheet_text((m_folder / "sheets/book.xlsx").string()).value();
        EXPECT_EQ(texts_from("sheets/book.xlsx"), chunk_text(sheet));
        // Comparing two results of one extractor would also pass if both were empty. This makes
        // sure that a real row was read, with its cells parted by a tab.
        EXPECT_NE(sheet.find("alpha\t3"), std::string::npos);
        EXPECT_EQ(texts_from("sheets/book.xls").size(), 1U);
        // Markdown has no extractor: its pieces are cut from the file's text as it stands.
        EXPECT_EQ(texts_from("pandoc.md"), chunk_text(read_file_utf8(FIXTURES / "pandoc.md").value()));
        ASSERT_EQ(texts_from("birds.html").size(), 1U);
        EXPECT_NE(texts_from("birds.html")[0].find("The kestrel is a small falcon that hovers."), std::string::npos);
        // A PDF without text and one locked by a password count, but keep nothing and send no event.
        EXPECT_TRUE(texts_from("scanned.pdf").empty());
        EXPECT_TRUE(texts_from("user_password.pdf").empty());

        const auto events = h.app.events().events_named("rag-status");
        // That the number of events equals the number of files is a coincidence: 9 files - 2
        // without usable text + 2 framing events = 9. The progress still ends at 9, because the
        // two silent files are counted as done.
        ASSERT_EQ(events.size(), 9U); // first, seven documents with text, last
        EXPECT_EQ(events.front().payload_json, R"({"progress":0,"status":"indexing","total":9})");
        EXPECT_EQ(events.back().payload_json, R"({"progress":9,"status":"idle","total":9})");
        std::set<std::string> announced;
        // The first and last events have no "current" key and are left out. Writing i + 1 < size()
        // avoids size() - 1, which would wrap round on an empty list.
        for (std::size_t i = 1; i + 1 < events.size(); ++i)
            announced.insert(json::parse(events[i].payload_json)["current"].get<std::string>());
        EXPECT_FALSE(announced.contains((m_folder / "scanned.pdf").string()));
        EXPECT_FALSE(announced.contains((m_folder / "user_password.pdf").string()));
    }

    TEST_F(KnowledgeFolderOfDocuments, TheModelGetsTheFiveBestPiecesWithTheirSources)
    {
        index();
        // The first queued reply makes the run call the tool and the second ends it, so the tool's
        // result is found in request 1.
        h.server.enqueue_chat_message("PLAN: look in the documents",
            json::array({ FakeModelServer::tool_call("query_knowledge_base", { { "query", "falcon" } }, "q1") }));
        h.server.enqueue_chat_message(LONG_ANSWER);
        // Indexing has already sent embedding requests, so the query is recognised as one more
        // than the count taken here.
        const std::size_t embeddings_before = h.server.embedding_requests().size();
        const auto response = h.run({ message("user", "What do my documents say about falcons?") });
        ASSERT_TRUE(response) << response.error();

        // The query was embedded with the same model as the pieces.
        ASSERT_EQ(h.server.embedding_requests().size(), embeddings_before + 1);
        // The outer parentheses keep the macro from splitting the braced list at its commas.
        EXPECT_EQ(h.server.embedding_requests().back().json_body(),
            (json { { "model", "nomic-embed-text" }, { "prompt", "falcon" } }));

        // The tool's answer, as the model read it in the next request.
        const json conversation = h.messages_of(1);
        const json& tool_message = conversation.back();
        EXPECT_EQ(tool_message["role"], "tool");
        EXPECT_EQ(tool_message["tool_call_id"], "q1");
        const std::string content = tool_message["content"];
        // Checked on the raw text, because parsing would hide the order of the keys and the way
        // the number is written.
        EXPECT_TRUE(content.starts_with(R"([{"score":1.0,"source":")")) << content;
        const json hits = json::parse(content);
        ASSERT_EQ(hits.size(), 5U);
        // The two pieces about falcons first, then the others; every hit names its file.
        const std::set<std::string> best = { hits[0]["source"], hits[1]["source"] };
        // Both falcon pieces have the same vector and tie at 1.0, so either may come first; a set
        // compares them without order.
        EXPECT_EQ(
            best, (std::set<std::string> { (m_folder / "birds.html").string(), (m_folder / "falcons.txt").string() }));
        for (std::size_t i = 0; i < hits.size(); ++i) {
            const std::string source = hits[i]["source"];
            EXPECT_TRUE(source.starts_with(m_folder.string() + "/")) << source;
            EXPECT_EQ(hits[i].size(), 3U);
            if (i >= 2) {
                EXPECT_LT(hits[i]["score"].get<double>(), 0.1);
            }
        }
        EXPECT_NE(hits[0]["text"].get<std::string>().find("falcon"), std::string::npos);
    }

    // A new user has switched nothing off: the first settings access writes the defaults, the user names the model
    // server and the folder, and the model may search the folder at once; once the user switches the search off,
    // it is neither offered nor run.
    TEST_F(KnowledgeFolderOfDocuments, ANewProfileSearchesTheFolderUntilTheUserSwitchesTheSearchOff)
    {
        // Without the file the next settings access starts from the defaults. The fake server's
        // address goes with it, so it must be set again before index() asks for embeddings.
        std::filesystem::remove(h.app.data_dir() / "config.json");
        h.configure([&](AppConfig& config) {
            config.ollama_base_url = h.server.base_url();
            config.knowledge_folder = m_folder.string();
        });
        index();

        // Taken while the search is still on, as the baseline for both rows. The names come from
        // the catalogue itself, so just the count below is fixed by hand.
        std::vector<std::string> built_in;
        for (const json& tool : build_tool_list(h.app.handle()))
            built_in.push_back(tool["function"]["name"]);
        ASSERT_EQ(built_in.size(), 19U);

        std::vector<std::string> without_search = built_in;
        std::erase(without_search, "query_knowledge_base");

        // The rows depend on their order: the second switches the search off in the same profile,
        // and nothing switches it on again.
        const struct {
            bool switched_off;
            std::vector<std::string> offered;
        } cases[] = {
            { false, built_in },
            { true, without_search },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.switched_off ? "switched off" : "new profile");
            if (c.switched_off)
                h.configure([](AppConfig& config) { std::erase(config.enabled_tools, "query_knowledge_base"); });
            // Both rounds share one server whose request lists keep growing. The count before a
            // run is therefore the index of its first chat request, and the next index holds the
            // request with the tool's answer.
            const std::size_t chats_before = h.server.chat_bodies().size();
            const std::size_t embeddings_before = h.server.embedding_requests().size();
            h.server.enqueue_chat_message(
                "", json::array({ FakeModelServer::tool_call("query_knowledge_base", { { "query", "falcon" } }) }));
            h.server.enqueue_chat_message(LONG_ANSWER);
            const auto response = h.run({ message("user", "What do my documents say about falcons?") });
            ASSERT_TRUE(response) << response.error();

            const json first_request = h.server.chat_bodies().at(chats_before);
            std::vector<std::string> offered;
            for (const json& tool : first_request.at("tools"))
                offered.push_back(tool["function"]["name"]);
            // Vectors are compared, so the order counts too: switching one tool off must leave the
            // others in their places.
            EXPECT_EQ(offered, c.offered);

            const std::string answer = h.messages_of(chats_before + 1).back()["content"];
            if (c.switched_off) {
                // The model asks for the tool although it was not offered. It reads this refusal
                // as the tool's answer, and the unchanged embedding count shows that no search was
                // started.
                EXPECT_EQ(answer, "Tool is switched off in the settings: query_knowledge_base");
                EXPECT_EQ(h.server.embedding_requests().size(), embeddings_before);
            } else {
                // With false as the last argument a text that is not JSON gives a discarded value
                // instead of an exception, so the next check fails and prints the answer.
                const json hits = json::parse(answer, nullptr, false);
                ASSERT_TRUE(hits.is_array()) << answer;
                ASSERT_EQ(hits.size(), 5U) << answer;
                EXPECT_NE(hits[0]["text"].get<std::string>().find("falcon"), std::string::npos);
                EXPECT_EQ(h.server.embedding_requests().size(), embeddings_before + 1);
            }
        }
    }

} // namespace
} // namespace kestrune
