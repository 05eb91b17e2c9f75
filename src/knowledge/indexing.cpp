/*
 * Runs one indexing pass: it lists the documents of a folder, reuses the entries of unchanged
 * files, embeds the rest, then publishes and saves the result. run_indexing drives index_folder,
 * which edits a WorkingEntries copy that starts from the published index. The copy holds items,
 * each a row of the base index or an entry of its own, and a map from source to the mtimes its
 * entries carry; the two must change together, since the map alone decides whether a file is
 * unchanged. A shared flag stays set until the run has ended, so the next one can start.
 */
#include "knowledge/indexing.hpp"

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/os_error.hpp"
#include "knowledge/chunking.hpp"
#include "knowledge/console.hpp"
#include "knowledge/document_text.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/folder_walk.hpp"
#include "knowledge/index_file.hpp"
#include "settings/config.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <sys/stat.h>

namespace kestrune {

WorkingEntries::WorkingEntries(std::shared_ptr<const RagIndex> base)
    : m_base(std::move(base))
{
    m_items.resize(m_base->size());
    for (std::size_t i = 0; i < m_base->size(); ++i) {
        m_items[i].base_row = i;
        // The chunks of a file normally share one mtime, so only distinct values are kept and the
        // lists stay short.
        auto& mtimes = m_mtimes[m_base->source(i)];
        if (std::find(mtimes.begin(), mtimes.end(), m_base->mtime(i)) == mtimes.end())
            mtimes.push_back(m_base->mtime(i));
    }
}

WorkingEntries::WorkingEntries(const std::vector<RagEntry>& entries)
    : WorkingEntries(make_rag_index(entries))
{
}

std::size_t WorkingEntries::size() const
{
    std::lock_guard lock(m_mutex);
    return m_items.size();
}

void WorkingEntries::retain_sources(const std::unordered_set<std::string>& sources)
{
    std::lock_guard lock(m_mutex);
    // Items and mtimes are filtered by the same set; a source left only in the map would pass as
    // unchanged with no entries behind it.
    std::erase_if(m_items, [&](const Item& item) { return !sources.contains(source_of(item)); });
    std::erase_if(m_mtimes, [&](const auto& pair) { return !sources.contains(pair.first); });
}

bool WorkingEntries::keep_if_unchanged(const std::string& source, std::uint64_t mtime)
{
    std::lock_guard lock(m_mutex);
    auto found = m_mtimes.find(source);
    if (found == m_mtimes.end())
        return false;
    // One matching mtime keeps all entries of the source: with 100 and 200 recorded, 200 keeps
    // them and 300 drops them all.
    if (std::find(found->second.begin(), found->second.end(), mtime) != found->second.end())
        return true;
    m_mtimes.erase(found);
    std::erase_if(m_items, [&](const Item& item) { return source_of(item) == source; });
    return false;
}

void WorkingEntries::append(RagEntry entry)
{
    std::lock_guard lock(m_mutex);
    // The map is updated first because the entry's source and mtime are moved away below.
    auto& mtimes = m_mtimes[entry.source];
    if (std::find(mtimes.begin(), mtimes.end(), entry.mtime) == mtimes.end())
        mtimes.push_back(entry.mtime);
    m_items.push_back(Item { OWN, std::make_unique<RagEntry>(std::move(entry)) });
}

void WorkingEntries::mark_for_retry(const std::string& source)
{
    std::lock_guard lock(m_mutex);
    auto found = m_mtimes.find(source);
    // A file whose chunks all failed has no entries to mark; being absent from the map, it is
    // indexed again anyway.
    if (found == m_mtimes.end())
        return;
    // Replaces the whole list, so the file's real mtime no longer counts as a match.
    found->second = { MTIME_RETRY };
    for (Item& item : m_items) {
        if (source_of(item) != source)
            continue;
        // The base index is shared and constant, so its entry is copied out before its mtime
        // changes. The copy is made before base_row becomes OWN, because source_of then reads from
        // own.
        if (item.base_row != OWN) {
            item.own = std::make_unique<RagEntry>(m_base->entry(item.base_row));
            item.base_row = OWN;
        }
        item.own->mtime = MTIME_RETRY;
    }
}

std::shared_ptr<const RagIndex> WorkingEntries::to_index() const
{
    std::lock_guard lock(m_mutex);
    RagIndexBuilder builder;
    // Item order becomes row order in the new index, and the base itself is only read.
    for (const Item& item : m_items) {
        if (item.base_row == OWN)
            builder.add(*item.own);
        else
            builder.add_from(*m_base, item.base_row);
    }
    return builder.finish();
}

std::vector<RagEntry> WorkingEntries::to_entries() const
{
    // to_index takes the lock; taking it here as well would deadlock, as the mutex is not
    // recursive.
    return to_index()->to_entries();
}

// ---------------------------------------------------------------------------------------------------------------

std::string rag_status_json(
    std::string_view status, std::size_t progress, std::size_t total, const std::string* current)
{
    nlohmann::json payload = { { "status", status }, { "progress", progress }, { "total", total } };
    if (current != nullptr)
        payload["current"] = *current;
    return write_json_compact(payload);
}

namespace {

    // The path opens the file, while the source is its UTF-8 text and the key of its entries in
    // the working copy.
    struct ListedFile {
        std::filesystem::path path;
        std::string source;
        DocumentKind kind;
    };

    Result<std::vector<ListedFile>> list_documents(const std::string& folder)
    {
        std::vector<ListedFile> files;
        Status walked = walk_folder(folder, [&files](const std::filesystem::path& path, WalkEntryType type) {
            if (type != WalkEntryType::file)
                return;
            // Files without a document kind are not listed, so they do not count in the total and
            // any entries they had are dropped.
            if (auto kind = document_kind(path))
                files.push_back({ path, path_to_utf8_lossy(path), *kind });
        });
        if (!walked)
            return fail(std::move(walked.error()));
        return files;
    }

    bool is_finite_vector(const std::vector<float>& vector)
    {
        return std::all_of(vector.begin(), vector.end(), [](float v) { return std::isfinite(v); });
    }

} // namespace

Status index_folder(const AppHandle& app, const std::string& folder, const std::shared_ptr<WorkingEntries>& working)
{
    const std::string base_url = load_config(app).ollama_base_url;

    KESTRUNE_TRY(files, list_documents(folder));
    const std::size_t total = files.size();

    std::unordered_set<std::string> sources;
    for (const ListedFile& file : files)
        sources.insert(file.source);
    // Done before any file is read, so a run that stops early has already lost the entries of
    // vanished files.
    working->retain_sources(sources);

    app.emit("rag-status", rag_status_json("indexing", 0, total));

    for (std::size_t i = 0; i < files.size(); ++i) {
        const ListedFile& file = files[i];
        struct stat st { };
        // The mtime is read before the text: if the file is written to in a later second, the
        // stored time is the older one and the next run indexes it again.
        if (::stat(file.path.c_str(), &st) != 0) {
            // The error text is taken at once, since sending the event may overwrite errno.
            const std::string error = last_os_error_text();
            // The page shows the knowledge base busy until a run says "idle"; a run that ends here must say so
            // too, or the page would show it busy until some later run ends.
            app.emit("rag-status", rag_status_json("idle", i, total));
            return fail(error);
        }
        // A time before 1970 cannot be stored; such a file counts as written at 0.
        const std::uint64_t mtime = st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);

        // A false answer has also removed the file's old entries, so the chunks appended below do
        // not duplicate them.
        if (working->keep_if_unchanged(file.source, mtime)) {
            print_knowledge_line("Skipping unchanged file: " + file.source);
            continue;
        }

        // Read by the real path: a name that is not UTF-8 only differs in its source text.
        const std::string text = document_text(file.path, file.kind);
        // A blank file leaves no entry and so no recorded mtime; each run reads it again.
        if (is_blank_text(text))
            continue;

        app.emit("rag-status", rag_status_json("indexing", i + 1, total, &file.source));

        bool complete = true;
        for (std::string& chunk : chunk_text(text)) {
            // The chunk is embedded before it is moved into its entry below. A failure skips this
            // chunk only, and the others are still stored.
            auto embedding = get_embedding(base_url, chunk);
            if (!embedding) {
                print_knowledge_line("Embedding error: " + embedding.error());
                complete = false;
                continue;
            }
            if (!is_finite_vector(*embedding)) {
                // Such a vector could not be written to the index file and read back.
                print_knowledge_line("Embedding error: the embedding holds a value that is not a finite number");
                complete = false;
                continue;
            }
            working->append(RagEntry { std::move(*embedding), std::move(chunk), file.source, mtime });
        }
        // Must follow the last append, which would put the real mtime back on record and make the
        // file look unchanged. If 1 of 10 chunks fails, the other 9 stay searchable until the next
        // run replaces them.
        if (!complete)
            working->mark_for_retry(file.source);
    }

    app.emit("rag-status", rag_status_json("idle", total, total));
    return {};
}

void run_indexing(const AppHandle& app, const std::string& folder, const std::shared_ptr<WorkingEntries>& working,
    const std::shared_ptr<IndexingFlag>& flag)
{
    try {
        print_knowledge_line("Starting RAG indexing for: " + folder);
        // An error does not stop the steps below: what the run achieved is still published. If the
        // listing failed, that is the starting index unchanged.
        if (Status done = index_folder(app, folder, working); !done)
            print_knowledge_line("Indexing error: " + done.error());

        // One immutable index serves both the manager and the file, so the two hold the same
        // entries.
        std::shared_ptr<const RagIndex> result = working->to_index();
        if (auto manager = app.state().get<RagManager>())
            manager->publish(result);
        // Written after publishing, so searches use the new index even when the file cannot be
        // written.
        if (auto data_dir = app.app_data_dir())
            (void)write_index_file(*data_dir / INDEX_FILE_NAME, *result);

        // Cleared only after publishing and writing, so the next run starts from this result and
        // two runs do not write the file at once.
        std::lock_guard lock(flag->mutex);
        flag->value = false;
        print_knowledge_line("Indexing finished. Total entries: " + std::to_string(result->size()));
    } catch (...) {
        // Cut short by a fault: nothing is published or written, but the next request must be able to start a run.
        std::lock_guard lock(flag->mutex);
        flag->value = false;
    }
}

} // namespace kestrune
