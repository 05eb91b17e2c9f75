#include "app/model_server_commands.hpp"

#include "core/curl_library.hpp"
#include "core/http.hpp"

#include "core/json_value.hpp"
#include <atomic>
#include <cstdio>

namespace kestrune {

namespace {

    // A failed check shows as "server offline", which is wrong and no help when the HTTP library itself cannot
    // be loaded: no server could ever answer. The cause goes to standard error, once per process, since the page
    // checks again and again.
    void report_missing_http_library()
    {
        static std::atomic<bool> reported { false };
        if (reported.load())
            return;
        const auto loaded = curl_library().load();
        if (!loaded && !reported.exchange(true))
            std::fprintf(stderr, "the model server cannot be checked: %s\n", loaded.error().c_str());
    }

} // namespace

Result<bool> check_ollama(const std::string& ollama_base_url)
{
    HttpClientOptions options;
    options.timeout = CHECK_OLLAMA_TIMEOUT;
    const auto response = HttpClient(options).get(ollama_base_url + "/api/tags");
    if (!response)
        report_missing_http_library();
    // Only the status counts: a body still arriving when the time runs out does not matter.
    return response && response->is_success();
}

Result<std::vector<std::string>> get_ollama_models(const std::string& ollama_base_url)
{
    KESTRUNE_TRY(response, HttpClient().get(ollama_base_url + "/api/tags"));
    KESTRUNE_TRY(body, response.json());
    if (!body.is_object())
        return fail("Invalid response from Ollama");
    const auto models = body.find("models");
    if (models == body.end() || !models->is_array())
        return fail("Invalid response from Ollama");
    return collect_model_names(*models);
}

std::vector<std::string> collect_model_names(const nlohmann::json& models)
{
    std::vector<std::string> names;
    for (const auto& model : models) {
        if (!model.is_object())
            continue;
        const auto name = model.find("name");
        if (name != model.end() && name->is_string())
            names.push_back(name->get<std::string>());
    }
    return names;
}

} // namespace kestrune
