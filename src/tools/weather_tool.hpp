#pragma once

#include "core/cancel.hpp"
#include "core/result.hpp"

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace kestrune {

inline constexpr std::string_view GEOCODING_BASE_URL = "https://geocoding-api.open-meteo.com";
inline constexpr std::string_view FORECAST_BASE_URL = "https://api.open-meteo.com";
inline constexpr std::string_view WEATHER_SERVICE_DOMAIN = "open-meteo.com";
inline constexpr std::string_view WEATHER_ATTRIBUTION
    = "Weather data by open-meteo.com (CC BY 4.0). Please include this credit in the final response.";

// Where the two weather requests go; the service's own hosts unless a test points them elsewhere.
struct WeatherEndpoints {
    std::string geocoding_base_url { GEOCODING_BASE_URL };
    std::string forecast_base_url { FORECAST_BASE_URL };
};

// The definition of get_weather for the model's tool catalogue.
nlohmann::json weather_tool_definitions();

// Looks the place up by name, then asks for its current weather and daily forecast:
// {"location", "latitude", "longitude", "current", "daily_forecast", "attribution"}.
Result<nlohmann::json> get_weather_tool(
    const std::string& location, const CancelFlag& cancel, const WeatherEndpoints& endpoints = {});

// A coordinate as the forecast query writes it: the shortest plain decimal that reads back as the same
// double, without exponent ("35", "139.6917", "-33.8679").
std::string format_coordinate(double value);

} // namespace kestrune
