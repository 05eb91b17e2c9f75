/*
 * Looks up a place name at a geocoding service and then asks a forecast service for the weather at
 * the coordinates found. get_weather_tool runs both requests in that order through one HttpClient,
 * since the second URL is built from the first reply. Replies are checked member by member:
 * missing coordinates end the call with an error, while missing forecast parts become null.
 */
#include "tools/weather_tool.hpp"

#include "core/http.hpp"
#include "tools/web_tools.hpp"

#include "core/json_value.hpp"
#include <charconv>

namespace kestrune {

namespace {

    // Starts with "&" because it is joined directly to the longitude value.
    constexpr std::string_view FORECAST_FIELDS
        = "&current=temperature_2m,relative_humidity_2m,apparent_temperature,is_day,precipitation,rain,showers,"
          "snowfall,weather_code,cloud_cover,pressure_msl,surface_pressure,wind_speed_10m&daily=weather_code,"
          "temperature_2m_max,temperature_2m_min,sunrise,sunset,uv_index_max&timezone=auto";

    Result<nlohmann::json> get_json(const HttpClient& client, const std::string& url)
    {
        KESTRUNE_TRY(response, client.get(url));
        // The status is not judged: the service's error replies are JSON too.
        return response.json();
    }

    // Tests the type before reading, as get<double> throws on a string or null. Integers count as
    // numbers, so 35 is accepted.
    std::optional<double> number_at(const nlohmann::json& object, const char* key)
    {
        const auto it = object.find(key);
        if (it == object.end() || !it->is_number())
            return std::nullopt;
        return it->get<double>();
    }

} // namespace

// 400 characters hold the longest fixed form of a double, which needs fewer than 330.
// std::to_chars ignores the locale, so the decimal separator stays a point, as the URL needs.
std::string format_coordinate(double value)
{
    char buffer[400];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc())
        return "0";
    return std::string(buffer, end);
}

nlohmann::json weather_tool_definitions()
{
    return nlohmann::json::array({ {
        { "name", "get_weather" },
        { "description",
            "Get real-time weather using Open-Meteo API. You MUST credit '" + std::string(WEATHER_SERVICE_DOMAIN)
                + "' in your answer." },
        { "input_schema",
            { { "type", "object" },
                { "properties", { { "location", { { "type", "string" }, { "description", "City name" } } } } },
                { "required", { "location" } } } },
    } });
}

Result<nlohmann::json> get_weather_tool(
    const std::string& location, const CancelFlag& cancel, const WeatherEndpoints& endpoints)
{
    // One client for both requests, bounded like the other web requests so a stalled service cannot hold a run.
    HttpClientOptions options;
    options.timeout = WEB_REQUEST_LIMITS.timeout;
    options.max_body_bytes = WEB_REQUEST_LIMITS.max_body_bytes;
    options.cancel = cancel;
    const HttpClient client(options);

    // The name is percent-encoded, so a space or "&" in it cannot break the query: "New York"
    // becomes "New%20York".
    KESTRUNE_TRY(geocoding,
        get_json(client,
            endpoints.geocoding_base_url + "/v1/search?name=" + encode_url_component(location)
                + "&count=1&language=ja&format=json"));

    // Points into geocoding, which must therefore stay alive and unchanged while match is in use.
    // An error reply without a "results" array leaves it null and ends as "Location not found".
    const nlohmann::json* match = nullptr;
    if (geocoding.is_object()) {
        const auto results = geocoding.find("results");
        if (results != geocoding.end() && results->is_array() && !results->empty())
            match = &(*results)[0];
    }
    if (!match)
        return fail("Location not found: " + location);

    const auto latitude = match->is_object() ? number_at(*match, "latitude") : std::nullopt;
    const auto longitude = match->is_object() ? number_at(*match, "longitude") : std::nullopt;
    // Tests for presence, not value, so a coordinate of 0 is accepted.
    if (!latitude || !longitude)
        return fail("Location has no coordinates: " + location);

    // The caller's text stands in when the reply has no name string.
    std::string name = location;
    if (match->is_object()) {
        const auto it = match->find("name");
        if (it != match->end() && it->is_string())
            name = it->get<std::string>();
    }

    KESTRUNE_TRY(forecast,
        get_json(client,
            endpoints.forecast_base_url + "/v1/forecast?latitude=" + format_coordinate(*latitude)
                + "&longitude=" + format_coordinate(*longitude) + std::string(FORECAST_FIELDS)));

    // Yields null for an absent member, so the result has the same keys either way.
    auto member = [&](const char* key) -> nlohmann::json {
        if (!forecast.is_object())
            return nullptr;
        const auto it = forecast.find(key);
        return it == forecast.end() ? nlohmann::json(nullptr) : *it;
    };

    return nlohmann::json {
        { "location", name },
        { "latitude", *latitude },
        { "longitude", *longitude },
        { "current", member("current") },
        { "daily_forecast", member("daily") },
        { "attribution", std::string(WEATHER_ATTRIBUTION) },
    };
}

} // namespace kestrune
