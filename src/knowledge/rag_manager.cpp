#include "knowledge/rag_manager.hpp"

namespace kestrune {

Status init_knowledge_base(const std::shared_ptr<RagManager>& manager, const AppHandle& app)
{
    (void)manager;
    auto data_dir = app.app_data_dir();
    if (!data_dir)
        return fail(data_dir.error());
    return {};
}

} // namespace kestrune
