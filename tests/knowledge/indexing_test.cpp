// The indexing run end to end: a temporary knowledge folder, the fake model server for embeddings, the events
// the page receives, the console lines, the published index and the index file.

#include "knowledge/indexing.hpp"

#include "core/fs.hpp"
#include "indexing_fixture.hpp"
#include "knowledge/index_file.hpp"
#include "knowledge/knowledge_base.hpp"

#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;

    // Embeddings the tests can tell apart: the prompt's length in code units and its count of "a".
    std::vector<float> fake_embedding(const std::string& prompt)
    {
        // The constant third component keeps the vector from being all zeros even for an empty
        // prompt. "banana" gives (6, 3, 1). The first value is std::string's size, so a character
        // outside ASCII counts once for each of its bytes.
        return { static_cast<float>(prompt.size()), static_cast<float>(std::count(prompt.begin(), prompt.end(), 'a')),
            1.0f };
    }

    // An ASSERT inside a void helper returns from the helper only. If setting the time fails, the
    // failure is recorded but the calling test carries on.
    void set_mtime(const std::filesystem::path& path, std::time_t seconds)
    {
        // utimensat takes the access time first and the modification time second. Both get whole
        // seconds with zero nanoseconds, so a test can give a rewritten file exactly the time it
        // had before.
        const timespec times[2] = { { seconds, 0 }, { seconds, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }

    // Runs indexing against a server that answers from fake_embedding unless a test has queued a
    // reply. Queued replies are used up first, which is how a test makes one chosen request fail
    // or wait while later ones succeed.
    class IndexingRun : public IndexingFixture {
    protected:
        IndexingRun()
            : IndexingFixture(fake_embedding)
        {
        }

        // Each call takes the index published at that moment and returns its own list. A result
        // kept in a variable therefore stays as it was when a later run publishes something else.
        std::vector<RagEntry> entries() const { return m_manager->snapshot()->to_entries(); }

        // A set, because a file cut into several chunks has one entry for each and would repeat
        // its source. It also makes comparisons independent of the order in which the folder was
        // listed.
        std::set<std::string> sources() const
        {
            std::set<std::string> out;
            for (const RagEntry& e : entries())
                out.insert(e.source);
            return out;
        }
    };

    // Six files count towards the total: four with text, the blank one and the PDF. The extension
    // is matched whatever its case, and the last two take a position in the progress without
    // getting an event of their own.
    TEST_F(IndexingRun, SendsOneEventFirstOnePerEmbeddedFileAndALastOne)
    {
        // 900 + 2 + 600 characters make 1502, too long for one chunk. The sentence end at 902
        // gives the splitter a natural place to cut, well before the end of the text.
        const std::string long_text = std::string(900, 'a') + ".\n" + std::string(600, 'b');
        write_text(path("notes.txt"), "alpha");
        write_text(path("deep/er/Guide.MD"), long_text);
        write_text(path("deep/notes.Markdown"), "markdown");
        // U+3000 is the ideographic space. With it in the file, a blank check that knew only ASCII
        // whitespace would find text here and send a request to the server.
        write_text(path("blank.md"), " \n\t\u3000 ");
        write_text(path("latin1.txt"), "caf\xE9");
        write_text(path("Report.PDF"), "%PDF-1.4 not really");
        // These stay out of the total of 6. ".md" is a bare dot name, which has no extension by
        // the rules of std::filesystem, and "notes.mdx" guards against matching only the start of
        // an extension.
        for (const char* ignored : { "image.png", ".md", "notes.mdx", "archive.zip", "noext" })
            write_text(path(ignored), "ignored text");
        // The link points to a file that is indexed and has a listed extension itself. Following
        // it would raise the total to 7 and store the text of notes.txt twice.
        std::filesystem::create_symlink(path("notes.txt"), path("link.txt"));

        sync(m_folder);

        const auto events = status_events();
        // Fatal on purpose: front() and back() below need an event to exist, and the loop takes
        // everything between the first and the last.
        ASSERT_GE(events.size(), 2U);
        EXPECT_EQ(events.front(), R"({"progress":0,"status":"indexing","total":6})");
        EXPECT_EQ(events.back(), R"({"progress":6,"status":"idle","total":6})");
        // One event per file that had text, rising positions among the six listed files.
        std::vector<std::string> announced;
        // Starts at 0, so the first announced file must be at position 1 or later. The comparison
        // is strict but allows gaps, since files without text are passed over: positions 1, 2, 4,
        // 5 would be fine.
        std::size_t last_progress = 0;
        for (std::size_t i = 1; i + 1 < events.size(); ++i) {
            const auto payload = nlohmann::json::parse(events[i]);
            EXPECT_EQ(payload["status"], "indexing");
            EXPECT_EQ(payload["total"], 6);
            EXPECT_GT(payload["progress"].get<std::size_t>(), last_progress);
            last_progress = payload["progress"];
            EXPECT_LE(last_progress, 6U);
            announced.push_back(payload["current"]);
        }
        // The order in which a directory is listed is not specified, so names are compared sorted.
        // Only the positions have to arrive in order.
        std::sort(announced.begin(), announced.end());
        EXPECT_EQ(announced,
            (std::vector<std::string> {
                path("deep/er/Guide.MD"), path("deep/notes.Markdown"), path("latin1.txt"), path("notes.txt") }));

        // Entries: the long file in two chunks, in order; the others whole; nothing for blank or not yet
        // extractable files.
        const auto all = entries();
        // One entry each for notes.txt, notes.Markdown and latin1.txt, plus two for the long file.
        // The request count checked below is also 5, so each chunk costs exactly one request.
        ASSERT_EQ(all.size(), 5U);
        std::vector<RagEntry> guide;
        for (const RagEntry& e : all)
            if (e.source == path("deep/er/Guide.MD"))
                guide.push_back(e);
        ASSERT_EQ(guide.size(), 2U);
        EXPECT_EQ(guide[0].text, std::string(900, 'a') + ".\n");
        // The second chunk starts 200 characters before the first one ended, 902 - 200 = 702. It
        // repeats that tail and goes on to the end of the text: 200 + 600 = 800 characters.
        EXPECT_EQ(guide[1].text, long_text.substr(702));
        EXPECT_EQ(guide[0].vector, fake_embedding(guide[0].text));
        EXPECT_EQ(m_server.embedding_requests().size(), 5U);

        const auto lines = m_console.lines();
        EXPECT_EQ(lines.front(), "Starting RAG indexing for: " + m_folder);
        EXPECT_EQ(lines.back(), "Indexing finished. Total entries: 5");
    }

    // A file counts as unchanged when its modification time in whole seconds equals the one stored
    // with its entries. Both files get a fixed time first, so the test does not depend on how fast
    // it runs.
    TEST_F(IndexingRun, ASecondRunSkipsUnchangedFilesAndRedoesChangedOnes)
    {
        write_text(path("a.txt"), "first file");
        write_text(path("sub/b.txt"), "second file");
        set_mtime(path("a.txt"), 1'000'000);
        set_mtime(path("sub/b.txt"), 1'000'000);
        sync(m_folder);
        const std::size_t requests = m_server.embedding_requests().size();
        const std::size_t events = status_events().size();
        // The opening event, one for each of the two files and the closing one. The number is also
        // the offset at which the second run's events start.
        ASSERT_EQ(events, 4U);

        sync(m_folder);
        EXPECT_EQ(m_server.embedding_requests().size(), requests);
        const auto all_events = status_events();
        // Events pile up over all runs, so the first run's are cut off here. Skipped files are not
        // announced, which leaves the opening and closing events, yet they count as done: the last
        // one says 2 of 2.
        const auto second = std::vector<std::string>(all_events.begin() + static_cast<long>(events), all_events.end());
        EXPECT_EQ(second,
            (std::vector<std::string> {
                R"({"progress":0,"status":"indexing","total":2})", R"({"progress":2,"status":"idle","total":2})" }));
        auto skipped = m_console.with_prefix("Skipping unchanged file: ");
        std::sort(skipped.begin(), skipped.end());
        EXPECT_EQ(skipped,
            (std::vector<std::string> {
                "Skipping unchanged file: " + path("a.txt"), "Skipping unchanged file: " + path("sub/b.txt") }));

        // A change within the same second goes unseen; a new time is a change.
        write_text(path("a.txt"), "first file, edited");
        // Puts the old time back after the write. The content now differs while the time does not,
        // so the next run must send nothing.
        set_mtime(path("a.txt"), 1'000'000);
        sync(m_folder);
        EXPECT_EQ(m_server.embedding_requests().size(), requests);
        set_mtime(path("a.txt"), 1'000'001);
        sync(m_folder);
        // Exactly one more request: the edited file is embedded again and the untouched one in the
        // subfolder is not.
        EXPECT_EQ(m_server.embedding_requests().size(), requests + 1);
        EXPECT_EQ(m_server.embedding_requests().back().json_body()["prompt"], "first file, edited");
        const auto all = entries();
        ASSERT_EQ(all.size(), 2U);
        // Surviving entries first, then the re-embedded file's.
        EXPECT_EQ(all[0].source, path("sub/b.txt"));
        EXPECT_EQ(all[1].text, "first file, edited");
        EXPECT_EQ(all[1].mtime, 1'000'001U);
    }

    // After a run the index describes just the folder it was given. Entries go when their file is
    // gone or lies outside that folder, as both steps show.
    TEST_F(IndexingRun, DeletedFilesAndOtherFoldersLoseTheirEntries)
    {
        write_text(path("a.txt"), "kept");
        write_text(path("gone.txt"), "deleted later");
        sync(m_folder);
        ASSERT_EQ(sources(), (std::set<std::string> { path("a.txt"), path("gone.txt") }));

        std::filesystem::remove(path("gone.txt"));
        sync(m_folder);
        EXPECT_EQ(sources(), (std::set<std::string> { path("a.txt") }));

        const std::string other = (m_app.root() / "other").string();
        write_text(other + "/c.txt", "elsewhere");
        sync(other);
        EXPECT_EQ(sources(), (std::set<std::string> { other + "/c.txt" }));

        // A folder without documents empties the index.
        const std::string empty = (m_app.root() / "empty").string();
        std::filesystem::create_directories(empty);
        sync(empty);
        EXPECT_TRUE(entries().empty());
        // Even with nothing to list the page gets a closing event, so it does not stay in the
        // indexing state.
        EXPECT_EQ(status_events().back(), R"({"progress":0,"status":"idle","total":0})");
    }

    // The gate holds the only embedding reply, which keeps the first run unfinished for as long as
    // the test needs. The two requests made meanwhile, one for the same folder and one for
    // another, are neither run nor queued.
    TEST_F(IndexingRun, ARequestDuringARunIsDroppedAndSearchesSeeThePreviousIndex)
    {
        // The stored time of 1 does not match the file written below, so the run has to embed it
        // again and reach the gate.
        const auto before = make_rag_index({ { { 1.0f, 0.0f, 0.0f }, "old", path("a.txt"), 1 } });
        m_manager->publish(before);
        write_text(path("a.txt"), "new text");
        auto gate = std::make_shared<ReplyGate>();
        m_server.enqueue_embedding(held_reply(R"({"embedding":[0,1,0]})", gate));

        start_sync(m_manager, m_app.handle(), m_folder);
        // Without this wait the next requests could come before the run has got as far as the
        // server, and the snapshot check would prove little.
        ASSERT_TRUE(gate->wait_until_reached());
        start_sync(m_manager, m_app.handle(), m_folder);
        start_sync(m_manager, m_app.handle(), (m_app.root() / "other").string());
        // Compares the pointers, not the contents: searches still get the very index published
        // before the run, with no half-built one in between.
        EXPECT_EQ(m_manager->snapshot(), before);
        gate->open();
        ASSERT_TRUE(m_console.wait_for_prefix("Indexing finished."));
        // That something does not happen cannot be waited for. The pause gives a request that was
        // wrongly queued time to print its starting line before the lines are counted.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(m_console.count_prefix("Starting RAG indexing for: "), 1U);
        EXPECT_EQ(m_console.count_prefix("Indexing finished."), 1U);
        EXPECT_EQ(m_server.embedding_requests().size(), 1U);
        ASSERT_EQ(entries().size(), 1U);
        EXPECT_EQ(entries()[0].text, "new text");

        // Once the run is over, a request starts a new one.
        sync(m_folder);
        EXPECT_EQ(m_console.count_prefix("Starting RAG indexing for: "), 2U);
    }

    // 1500 characters make two chunks and the queued 503 hits one of them. The test then follows
    // the file through three runs: partly stored, embedded again in full, and at last skipped.
    TEST_F(IndexingRun, AFileWithAFailedChunkIsEmbeddedAgainByTheNextRun)
    {
        write_text(path("a.txt"), std::string(1500, 'x'));
        m_server.enqueue_embedding(FakeReply::json({ { "error", "busy" } }, 503));
        sync(m_folder);
        // The printed line carries the HTTP status only; the "busy" from the reply's body does not
        // appear in it.
        EXPECT_EQ(m_console.with_prefix("Embedding error: "),
            std::vector<std::string> { "Embedding error: Ollama embedding error: 503 Service Unavailable" });
        // The chunk that made it stays searchable, but the file is not recorded as up to date.
        ASSERT_EQ(entries().size(), 1U);
        // MTIME_RETRY stands in place of the file's real time, so the comparison in the next run
        // finds a difference and the file is embedded again although nobody touched it.
        EXPECT_EQ(entries()[0].mtime, MTIME_RETRY);
        EXPECT_EQ(status_events().back(), R"({"progress":1,"status":"idle","total":1})");

        sync(m_folder);
        EXPECT_EQ(m_console.count_prefix("Skipping unchanged file: "), 0U);
        // Two entries, not three: the chunk kept from the failed run is replaced and not added to.
        ASSERT_EQ(entries().size(), 2U);
        EXPECT_NE(entries()[0].mtime, MTIME_RETRY);
        sync(m_folder);
        EXPECT_EQ(m_console.count_prefix("Skipping unchanged file: "), 1U);
    }

    TEST_F(IndexingRun, EmbeddingsThatAreNotFiniteAreNeverStored)
    {
        write_text(path("a.txt"), "text");
        // 1e39 is valid JSON and fits a double, but the largest float is about 3.4e38, so
        // narrowing turns it into infinity. The check therefore has to look at the value as a
        // float.
        m_server.enqueue_embedding(FakeReply::text(R"({"embedding":[1e39,0,0]})", "application/json"));
        sync(m_folder);
        EXPECT_EQ(m_console.with_prefix("Embedding error: "),
            std::vector<std::string> { "Embedding error: the embedding holds a value that is not a finite number" });
        EXPECT_TRUE(entries().empty());
        // Reads the raw bytes, because the index file must be written as an empty list as well.
        // Checking the published entries alone would not show what a restart would load.
        const std::string stored = read_file_bytes(m_app.data_dir() / "rag_index.json").value();
        EXPECT_EQ(stored, "[]");
    }

    // One dead connection does not stop the run: the 1500 characters cost two errors and "short" a
    // third. Both files still count as handled in the closing event.
    TEST_F(IndexingRun, AServerThatIsDownCostsEveryChunkButTheRunEnds)
    {
        AppConfig config = default_config();
        // Replaces the address of the fake server in the saved settings. Nothing listens on this
        // port, so connections are refused at once and the test need not wait for a timeout.
        config.ollama_base_url = "http://127.0.0.1:" + std::to_string(unused_local_port());
        ASSERT_TRUE(save_config(m_app.handle(), config));
        write_text(path("a.txt"), std::string(1500, 'x'));
        write_text(path("b.txt"), "short");
        sync(m_folder);
        const auto errors = m_console.with_prefix("Embedding error: ");
        ASSERT_EQ(errors.size(), 3U);
        EXPECT_EQ(errors[0],
            "Embedding error: error sending request for url (" + config.ollama_base_url
                + "/api/embeddings): connection refused");
        EXPECT_TRUE(entries().empty());
        EXPECT_EQ(status_events().back(), R"({"progress":2,"status":"idle","total":2})");
    }

    // A folder that cannot be read is not the same as an empty one. Taking it as empty would wipe
    // the index whenever, say, a drive is not mounted.
    TEST_F(IndexingRun, AMissingFolderEndsTheRunWithoutEventsAndKeepsTheIndex)
    {
        m_manager->publish(make_rag_index({ { { 1.0f }, "kept", "x", 1 } }));
        const std::string missing = (m_app.root() / "missing").string();
        sync(missing);
        // The whole output is compared, so the closing line must come after an error too. Its
        // total of 1 is the entry published above.
        EXPECT_EQ(m_console.lines(),
            (std::vector<std::string> { "Starting RAG indexing for: " + missing,
                "Indexing error: IO error for operation on " + missing + ": No such file or directory (os error 2)",
                "Indexing finished. Total entries: 1" }));
        EXPECT_TRUE(status_events().empty());
        EXPECT_EQ(entries().size(), 1U);
        // The file is rewritten with the unchanged list.
        EXPECT_EQ(read_index_file(m_app.data_dir() / "rag_index.json").value()->size(), 1U);
    }

    // The path is itself the one listed file, so its source is the path as given, with nothing
    // joined to it.
    TEST_F(IndexingRun, ASingleFileInPlaceOfTheFolderIsIndexed)
    {
        write_text(path("only.md"), "just me");
        sync(path("only.md"));
        ASSERT_EQ(entries().size(), 1U);
        EXPECT_EQ(entries()[0].source, path("only.md"));
        EXPECT_EQ(status_events().front(), R"({"progress":0,"status":"indexing","total":1})");
    }

    // The byte E9 followed by "." is not valid UTF-8. The name shown in entries and events has
    // U+FFFD in its place, and no file has that name, so the text can only be found if the run
    // opens the path by its original bytes.
    TEST_F(IndexingRun, NamesThatAreNotUtf8AreReadByTheirRealPath)
    {
        write_text(path("caf\xE9.txt"), "named in Latin-1");
        sync(m_folder);
        ASSERT_EQ(entries().size(), 1U);
        EXPECT_EQ(entries()[0].source, path("caf\uFFFD.txt"));
        EXPECT_EQ(entries()[0].text, "named in Latin-1");
        // The path goes into the expected JSON unescaped, which holds as long as the temporary
        // folder's name has no quotes or backslashes.
        EXPECT_EQ(status_events()[1],
            R"({"current":")" + path("caf\uFFFD.txt") + R"(","progress":1,"status":"indexing","total":1})");
    }

    TEST_F(IndexingRun, TextFilesThatAreNotUtf8KeepTheirWords)
    {
        // "h\u00E9 \U0001F600" in UTF-16, an unpaired high surrogate, then "x".
        const std::string le_units = std::string("h\0\xE9\0 \0=\xD8\0\xDE", 10) + std::string("\x3D\xD8x\0", 4);
        // The same code units with the two bytes of each swapped, so both byte orders must decode
        // to the same text. The explicit lengths of 10 and 4 are needed because the literals hold
        // zero bytes, at which a plain conversion to std::string would stop.
        const std::string be_units = std::string("\0h\0\xE9\0 \xD8=\xDE\0", 10) + std::string("\xD8\x3D\0x", 4);
        const struct {
            const char* name;
            std::string bytes;
            std::string text; // the text of the file's entries, empty for none
        } cases[] = {
            // An AUTHORS file in Latin-1: each byte that is not UTF-8 becomes U+FFFD, the rest is kept.
            { "AUTHORS.txt", "Ren\xE9 M\xFCller <rene@example.org>\n\xA9 2004",
                "Ren\uFFFD M\uFFFDller <rene@example.org>\n\uFFFD 2004" },
            { "utf16le.md", "\xFF\xFE" + le_units, "h\u00E9 \U0001F600\uFFFDx" },
            { "utf16be.markdown", "\xFE\xFF" + be_units, "h\u00E9 \U0001F600\uFFFDx" },
            // A code unit cut in half at the end is a bad character too.
            { "odd.txt", std::string("\xFF\xFEo\0k\0!", 7), "ok\uFFFD" },
            // A UTF-8 byte-order mark is no part of the text; a file of nothing else has none.
            { "bom.txt", "\xEF\xBB\xBFplain", "plain" },
            { "only-bom.txt", "\xEF\xBB\xBF", "" },
            { "only-utf16-bom.txt", "\xFF\xFE", "" },
        };
        for (const auto& c : cases)
            write_text(path(c.name), c.bytes);

        sync(m_folder);

        // Files are matched by source, so the listing order does not matter. Looking up a file
        // without entries gives an empty string, which is what the two files holding only a
        // byte-order mark expect.
        std::map<std::string, std::string> texts;
        for (const RagEntry& e : entries())
            texts[e.source] += e.text;
        for (const auto& c : cases)
            EXPECT_EQ(texts[path(c.name)], c.text) << c.name;
    }

    // A second manager that has never indexed anything loads the file the first run wrote. Its
    // entries must equal the published ones in the same order.
    TEST_F(IndexingRun, TheIndexSurvivesARestart)
    {
        write_text(path("a.txt"), "alpha");
        write_text(path("b.txt"), "beta");
        sync(m_folder);
        const auto published = entries();
        ASSERT_EQ(published.size(), 2U);

        auto restarted = std::make_shared<RagManager>();
        load_index(*restarted, m_app.handle());
        EXPECT_EQ(restarted->snapshot()->to_entries(), published);
        EXPECT_EQ(m_console.lines().back(), "Loaded 2 RAG entries.");
    }

    TEST_F(IndexingRun, StartUpLoadsTheIndexThenWatchesAndIndexesTheFolder)
    {
        write_text(path("a.txt"), "alpha");
        // The stored entry names a file that is not in the folder. That tells the two steps apart:
        // loading reports 1 entry, and the run that follows drops it in favour of a.txt.
        ASSERT_TRUE(write_index_file(m_app.data_dir() / "rag_index.json",
            *make_rag_index({ { { 1.0f, 2.0f, 3.0f }, "stored", path("gone.txt"), 5 } })));
        AppConfig config = load_config(m_app.handle());
        config.knowledge_folder = m_folder;
        ASSERT_TRUE(save_config(m_app.handle(), config));

        ASSERT_TRUE(init_knowledge_base(m_manager, m_app.handle()));
        ASSERT_TRUE(m_console.wait_for_prefix("Indexing finished."));
        const auto lines = m_console.lines();
        EXPECT_EQ(lines[0], "Loaded 1 RAG entries.");
        EXPECT_EQ(lines[1], "Starting RAG indexing for: " + m_folder);
        ASSERT_EQ(entries().size(), 1U);
        EXPECT_EQ(entries()[0].source, path("a.txt"));

        // The watcher is on: a change prints its line.
        const std::size_t before = m_console.count_prefix("Change detected");
        write_text(path("b.txt"), "beta");
        EXPECT_TRUE(m_console.wait_for_prefix("Change detected in knowledge folder: " + m_folder, before + 1));
    }

    // With no folder configured, start-up still succeeds; it prints nothing and creates no
    // watcher. It fails only in the last check, where the app has no data directory.
    TEST_F(IndexingRun, StartUpWithoutAFolderStartsNothing)
    {
        ASSERT_TRUE(init_knowledge_base(m_manager, m_app.handle()));
        // Gives a run started by mistake time to print something before silence is checked.
        std::this_thread::sleep_for(200ms);
        EXPECT_TRUE(m_console.lines().empty());
        EXPECT_EQ(m_manager->watcher, nullptr);
        // The temporary app lives until the end of the full expression, so its handle stays valid
        // during the call.
        EXPECT_FALSE(init_knowledge_base(m_manager, TestApp({ .data_dir = false }).handle()));
    }

    // ---------------------------------------------------------------------------------------------------------

    TEST_F(IndexingRun, TheWatcherFollowsFoldersCreatedAfterItStarted)
    {
        start_watching(*m_manager, m_folder);
        const std::string line = "Change detected in knowledge folder: " + m_folder;
        std::filesystem::create_directories(path("new/inner"));
        ASSERT_TRUE(m_console.wait_for(line));
        // Let the notifications of the folders' creation pass before counting.
        std::size_t seen = 0;
        // Repeats until 300 ms pass without a new line. One action can cause several
        // notifications, and a late one counted after this point would let the wait below succeed
        // without the new file being noticed.
        do {
            seen = m_console.count();
            std::this_thread::sleep_for(300ms);
        } while (m_console.count() != seen);

        write_text(path("new/inner/file.txt"), "written below a folder made after the start");
        // seen counts every line while wait_for counts only equal ones. The two agree because
        // nothing but this line is printed, which the loop below checks.
        EXPECT_TRUE(m_console.wait_for(line, seen + 1));
        for (const std::string& l : m_console.lines())
            EXPECT_EQ(l, line);
        // Watching starts no indexing.
        EXPECT_TRUE(status_events().empty());
        EXPECT_EQ(m_server.embedding_requests().size(), 0U);
    }

    // The old watcher must go even though no new one can take its place; otherwise changes in a
    // folder no longer chosen would still be reported.
    TEST_F(IndexingRun, WatchingAMissingFolderStopsThePreviousWatcher)
    {
        start_watching(*m_manager, m_folder);
        write_text(path("a.txt"), "x");
        // Proves that the first watcher works. Without it the silence at the end could just mean
        // that nothing was ever watched.
        ASSERT_TRUE(m_console.wait_for_prefix("Change detected"));
        start_watching(*m_manager, (m_app.root() / "missing").string());
        EXPECT_EQ(m_manager->watcher, nullptr);
        const std::size_t seen = m_console.count();
        write_text(path("b.txt"), "y");
        // Longer than the quiet period used in the test above, to give a notification from the old
        // folder time to show up.
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(m_console.count(), seen);
    }

} // namespace
} // namespace kestrune
