#include "knowledge/knowledge_base.hpp"

namespace kestrune {

void start_watching(RagManager& manager, const std::string& folder)
{
    (void)manager;
    (void)folder;
}

void start_sync(const std::shared_ptr<RagManager>& manager, const AppHandle& app, const std::string& folder)
{
    (void)manager;
    (void)app;
    (void)folder;
}

nlohmann::json knowledge_base_tool_definition()
{
    nlohmann::json definition = {
        { "name", "query_knowledge_base" },
        { "description",
            "Search the local knowledge base (RAG) for information in your selected folder. [IMPORTANT] Use this "
            "when the user mentions '資料' (documents), '知識' (knowledge), 'ドキュメント', 'ファイル' (files), or "
            "'ローカル' (local). This tool searches the user's personal documents, NOT the web." },
        { "input_schema",
            { { "type", "object" },
                { "properties",
                    { { "query",
                        { { "type", "string" },
                            { "description", "The search query or question to find relevant information for." } } } } },
                { "required", nlohmann::json::array({ "query" }) } } },
    };
    return nlohmann::json::array({ definition });
}

Result<nlohmann::json> search_knowledge_base(const AppHandle& app, const std::string& query, const CancelFlag& cancel)
{
    (void)app;
    (void)query;
    (void)cancel;
    return fail("The knowledge base is not available yet");
}

} // namespace kestrune
