/*
 * Tests the weather lookup against a local fake HTTP server that plays both the geocoding and the
 * forecast service. A test queues replies by path, calls the tool, and then checks the returned
 * JSON or error text and often the recorded requests as well. The lookup has two steps: the first
 * match of the geocoding reply supplies the coordinates for the forecast request, so a lookup that
 * fails must not lead to a forecast request.
 */
#include "tools/weather_tool.hpp"

#include "support/fake_http_server.hpp"

#include "core/json_value.hpp"
#include <gtest/gtest.h>

namespace kestrune {
namespace {

    // The fixed remainder of the forecast address after the coordinates. Targets are compared as
    // text, so the order of the fields and the unescaped commas count.
    const std::string FORECAST_TAIL
        = "&current=temperature_2m,relative_humidity_2m,apparent_temperature,is_day,precipitation,rain,showers,"
          "snowfall,weather_code,cloud_cover,pressure_msl,surface_pressure,wind_speed_10m&daily=weather_code,"
          "temperature_2m_max,temperature_2m_min,sunrise,sunset,uv_index_max&timezone=auto";

    // GoogleTest builds a new fixture object for each test, so queued replies and recorded
    // requests do not carry over from one test to the next.
    class WeatherTest : public ::testing::Test {
    protected:
        // Both services share one base address; the path alone tells their requests apart.
        WeatherEndpoints endpoints() const { return { m_server.base_url(), m_server.base_url() }; }

        void geocoding_replies(const nlohmann::json& body) { m_server.enqueue("/v1/search", FakeReply::json(body)); }
        void forecast_replies(const nlohmann::json& body) { m_server.enqueue("/v1/forecast", FakeReply::json(body)); }

        FakeHttpServer m_server;
    };

    const nlohmann::json CURRENT = { { "temperature_2m", 21.5 }, { "weather_code", 3 } };
    const nlohmann::json DAILY = { { "temperature_2m_max", { 25.1 } }, { "time", { "2024-05-01" } } };

    TEST_F(WeatherTest, LooksUpThePlaceThenItsForecast)
    {
        // There are two matches and the first one counts. Its name differs from the place asked
        // for, which shows that "location" is taken from the reply and not from the argument.
        geocoding_replies({ { "results",
            { { { "name", "サンパウロ" }, { "latitude", -23.5475 }, { "longitude", -46.63611 } },
                { { "name", "Other" }, { "latitude", 1 }, { "longitude", 2 } } } } });
        forecast_replies({ { "current", CURRENT }, { "daily", DAILY }, { "timezone", "America/Sao_Paulo" } });

        const auto result = get_weather_tool("São Paulo", nullptr, endpoints());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(*result,
            (nlohmann::json { { "location", "サンパウロ" }, { "latitude", -23.5475 }, { "longitude", -46.63611 },
                { "current", CURRENT }, { "daily_forecast", DAILY },
                { "attribution", std::string(WEATHER_ATTRIBUTION) } }));

        // Requests are recorded in order of arrival: geocoding first, then the forecast. The ã is
        // sent as its two UTF-8 bytes, %C3%A3, and the space as %20.
        const auto requests = m_server.requests();
        ASSERT_EQ(requests.size(), 2U);
        EXPECT_EQ(requests[0].target, "/v1/search?name=S%C3%A3o%20Paulo&count=1&language=ja&format=json");
        EXPECT_EQ(requests[1].target, "/v1/forecast?latitude=-23.5475&longitude=-46.63611" + FORECAST_TAIL);
        // These requests carry no User-Agent of their own.
        EXPECT_FALSE(requests[0].header("User-Agent"));
    }

    TEST_F(WeatherTest, WholeCoordinatesAreWrittenWithoutFractionAndReturnedAsFloats)
    {
        // The coordinates are JSON integers here. The request must carry them as "35" and "139",
        // while the result must hold floats, so its text shows 35.0 and 139.0.
        geocoding_replies({ { "results", { { { "latitude", 35 }, { "longitude", 139 } } } } });
        forecast_replies({ { "current", CURRENT } });

        const auto result = get_weather_tool("Tokyo", nullptr, endpoints());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ(m_server.requests().at(1).target, "/v1/forecast?latitude=35&longitude=139" + FORECAST_TAIL);
        // No name in the match: the place as asked; no daily part: null.
        EXPECT_EQ((*result)["location"], "Tokyo");
        EXPECT_EQ((*result)["daily_forecast"], nullptr);
        EXPECT_EQ((*result)["current"], CURRENT);
        const std::string text = result->dump();
        EXPECT_NE(text.find("\"latitude\":35.0"), std::string::npos) << text;
        EXPECT_NE(text.find("\"longitude\":139.0"), std::string::npos) << text;
    }

    TEST_F(WeatherTest, UnknownPlacesAreReportedByTheirName)
    {
        // An empty list, a missing key, a value of the wrong type, null and a reply that is no
        // object all count as "not found", and none may throw.
        const nlohmann::json replies[] = {
            { { "results", nlohmann::json::array() } },
            { { "generationtime_ms", 0.5 } },
            { { "results", "none" } },
            { { "results", nullptr } },
            nlohmann::json::array(),
        };
        for (const auto& reply : replies) {
            geocoding_replies(reply);
            const auto result = get_weather_tool("Atlantis ß", nullptr, endpoints());
            ASSERT_FALSE(result) << reply.dump();
            EXPECT_EQ(result.error(), "Location not found: Atlantis ß");
        }
        EXPECT_TRUE(m_server.requests_to("/v1/forecast").empty());
    }

    TEST_F(WeatherTest, MatchesWithoutUsableNameOrCoordinates)
    {
        // The name is a number, so the place as asked is used instead; the coordinates are valid,
        // so the forecast is still requested.
        geocoding_replies({ { "results", { { { "name", 42 }, { "latitude", 1.5 }, { "longitude", -0.25 } } } } });
        forecast_replies({ { "error", true }, { "reason", "bad request" } });
        const auto result = get_weather_tool("Somewhere", nullptr, endpoints());
        ASSERT_TRUE(result) << result.error();
        EXPECT_EQ((*result)["location"], "Somewhere");
        // A forecast reply that carries an error instead of data is no failure.
        EXPECT_EQ((*result)["current"], nullptr);
        EXPECT_EQ((*result)["daily_forecast"], nullptr);

        // Here a match exists but gives no usable pair: latitude is missing, latitude is a string,
        // or the match is no object. The error therefore speaks of coordinates and not of an
        // unknown place.
        const nlohmann::json broken_matches[] = {
            { { "results", { { { "name", "X" }, { "longitude", 2 } } } } },
            { { "results", { { { "name", "X" }, { "latitude", "35" }, { "longitude", 2 } } } } },
            { { "results", { "just a text" } } },
        };
        for (const auto& reply : broken_matches) {
            geocoding_replies(reply);
            const auto broken = get_weather_tool("X", nullptr, endpoints());
            ASSERT_FALSE(broken) << reply.dump();
            EXPECT_EQ(broken.error(), "Location has no coordinates: X");
        }
        // The one forecast request belongs to the first lookup of this test; the three broken
        // matches added none.
        EXPECT_EQ(m_server.requests_to("/v1/forecast").size(), 1U);
    }

    TEST_F(WeatherTest, ServiceFailuresComeBackAsTheClientText)
    {
        // The error is about decoding the body, not about status 503: the reply is read as JSON
        // whatever its status.
        m_server.enqueue("/v1/search", FakeReply::html("<html>maintenance</html>", 503));
        const auto not_json = get_weather_tool("Tokyo", nullptr, endpoints());
        ASSERT_FALSE(not_json);
        EXPECT_EQ(not_json.error(), "error decoding response body");

        geocoding_replies({ { "results", { { { "latitude", 35 }, { "longitude", 139 } } } } });
        FakeReply cut = FakeReply::json({ { "current", CURRENT } });
        // Cutting the body short makes the transfer itself fail, so the error is about reading and
        // not about decoding.
        cut.truncate_after = 5;
        m_server.enqueue("/v1/forecast", cut);
        const auto truncated = get_weather_tool("Tokyo", nullptr, endpoints());
        ASSERT_FALSE(truncated);
        EXPECT_TRUE(
            truncated.error().starts_with("error reading response body for url (" + m_server.url("/v1/forecast")))
            << truncated.error();

        // Nothing listens on this port, so the connection is refused. The geocoding request goes
        // first, which is why its address is the one in the error.
        const std::string closed = "http://127.0.0.1:" + std::to_string(unused_local_port());
        const auto refused = get_weather_tool("Tokyo", nullptr, { closed, closed });
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
            "error sending request for url (" + closed
                + "/v1/search?name=Tokyo&count=1&language=ja&format=json): connection refused");
    }

    TEST(FormatCoordinate, ShortestPlainDecimal)
    {
        // The text has as few digits as still give back the same double, and no exponent. 0.1 +
        // 0.2 is not the double nearest to 0.3, so it needs all 17 digits; 1e-7 and 1e21 are
        // written out in full.
        const std::pair<double, std::string> cases[] = {
            { 35.0, "35" },
            { 139.6917, "139.6917" },
            { -33.8679, "-33.8679" },
            { 0.1 + 0.2, "0.30000000000000004" },
            { 1e-7, "0.0000001" },
            { 1e21, "1000000000000000000000" },
        };
        for (const auto& [value, text] : cases)
            EXPECT_EQ(format_coordinate(value), text);
    }

} // namespace
} // namespace kestrune
