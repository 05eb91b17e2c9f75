/*
 * Exercises how conversations are read from JSON into records, written back, and kept as one file
 * each in a histories folder below the data folder. The tests of times and records need no disk;
 * those with the ChatHistoryTest fixture work in a temporary folder, fill it by saving or by
 * writing raw bytes, and then list, open or delete. Written times depend on the process time zone,
 * so tests that compare such text hold a ScopedTimeZone meanwhile. Times inside records compare as
 * instants, so the offset in a file plays no part in equality.
 */
#include "app/chat_history.hpp"

#include "core/fs.hpp"

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace kestrune {
namespace {

    // Sets the process time zone for one test and puts the old one back.
    class ScopedTimeZone {
    public:
        explicit ScopedTimeZone(const char* zone)
        {
            // The value is copied before setenv, which may invalidate the pointer getenv returned.
            // tzset then makes the C library take up the new zone.
            if (const char* old = std::getenv("TZ"))
                m_old = old;
            ::setenv("TZ", zone, 1);
            ::tzset();
        }
        ~ScopedTimeZone()
        {
            // An empty optional means TZ was not set at all, so it is removed again. When two
            // objects are nested, the inner one first brings back the zone of the outer one.
            if (m_old)
                ::setenv("TZ", m_old->c_str(), 1);
            else
                ::unsetenv("TZ");
            ::tzset();
        }
        // A copy would restore the zone a second time, at a moment of its own.
        ScopedTimeZone(const ScopedTimeZone&) = delete;
        ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

    private:
        std::optional<std::string> m_old;
    };

    // Builds a record around two raw pieces of JSON: updated_at has to bring its own quotes, which
    // lets a test pass 5 or null, and extra has to end with a comma, as in "title":"again",.
    std::string history_text(const std::string& id, const std::string& updated_at, const std::string& extra = "")
    {
        return R"({"id":")" + id + R"(","title":"T )" + id + R"(","messages":[{"role":"user","content":"Hi"}],)" + extra
            + R"("updated_at":)" + updated_at + "}";
    }

    class ChatHistoryTest : public ::testing::Test {
    protected:
        void SetUp() override
        {
            // mkdtemp overwrites the six X in place, so this has to be a writable array.
            char pattern[] = "/tmp/kestrune-histories-XXXXXX";
            ASSERT_NE(::mkdtemp(pattern), nullptr);
            m_root = pattern;
            // Only the root exists at this point; the data folder below it is left for the tested
            // functions or for put to create.
            m_data = m_root / "data" / "com.ostrel.app";
        }
        void TearDown() override
        {
            // With an error code, file-system errors are not thrown, so a failed clean-up does not
            // fail the test.
            std::error_code ec;
            std::filesystem::remove_all(m_root, ec);
        }

        // An empty data value stands for a system that names no data folder. The registry is new
        // with each handle, so it carries nothing from one call to the next; what remains is on
        // disk.
        AppHandle app_with(std::optional<std::filesystem::path> data) const
        {
            return AppHandle(
                AppFolders { std::move(data), m_root / "cache" }, std::make_shared<StateRegistry>(), nullptr, nullptr);
        }
        AppHandle app() const { return app_with(m_data); }
        std::filesystem::path dir() const { return m_data / "histories"; }
        // Writes bytes under an exact name without going through save_chat_history, so a test can
        // place broken or oddly named files. A failed ASSERT leaves only this function, not the
        // test that called it.
        void put(const std::string& name, const std::string& bytes) const
        {
            std::filesystem::create_directories(dir());
            ASSERT_TRUE(write_file_in_place(dir() / name, bytes));
        }
        std::vector<std::string> listed_ids() const
        {
            std::vector<std::string> ids;
            for (const ChatHistory& h : load_chat_histories(app()))
                ids.push_back(h.id);
            return ids;
        }
        // Every path below the test's root, to show that nothing else was created or removed.
        std::vector<std::string> all_paths() const
        {
            std::vector<std::string> paths;
            for (const auto& entry : std::filesystem::recursive_directory_iterator(m_root))
                paths.push_back(entry.path().string());
            // Directory iteration has no defined order, so two snapshots can be compared only
            // after sorting.
            std::sort(paths.begin(), paths.end());
            return paths;
        }

        std::filesystem::path m_root;
        std::filesystem::path m_data;
    };

    // ---------------------------------------------------------------------------------------------------------
    // Times

    TEST(ChatHistoryTime, WrittenInTheLocalZoneWithTheFractionItNeeds)
    {
        struct Case {
            const char* read;
            const char* utc;
            const char* tokyo;
        };
        // The fraction is written with three, six or nine digits, the fewest that hold it, and a
        // zero fraction is left out: .5 becomes .500, .1234567 becomes .123456700, and digits
        // beyond the ninth are cut. An offset is subtracted to reach UTC: 03:04:05-05:30 is
        // 08:34:05Z and so 17:34:05 in Tokyo. The last row lies before 1970, where the fraction
        // must still count forward from the full second.
        const Case cases[] = {
            { "2024-01-02T03:04:05.678Z", "2024-01-02T03:04:05.678Z", "2024-01-02T12:04:05.678+09:00" },
            { "2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z", "2024-01-02T12:04:05+09:00" },
            { "2024-01-02T03:04:05.000Z", "2024-01-02T03:04:05Z", "2024-01-02T12:04:05+09:00" },
            { "2024-01-02T03:04:05.5Z", "2024-01-02T03:04:05.500Z", "2024-01-02T12:04:05.500+09:00" },
            { "2024-01-02T03:04:05.120000Z", "2024-01-02T03:04:05.120Z", "2024-01-02T12:04:05.120+09:00" },
            { "2024-01-02T03:04:05.123456Z", "2024-01-02T03:04:05.123456Z", "2024-01-02T12:04:05.123456+09:00" },
            { "2024-01-02T03:04:05.1234567Z", "2024-01-02T03:04:05.123456700Z", "2024-01-02T12:04:05.123456700+09:00" },
            { "2024-01-02T03:04:05.123456789999Z", "2024-01-02T03:04:05.123456789Z",
                "2024-01-02T12:04:05.123456789+09:00" },
            { "2024-01-02T12:04:05+09:00", "2024-01-02T03:04:05Z", "2024-01-02T12:04:05+09:00" },
            { "2024-01-02 03:04:05-05:30", "2024-01-02T08:34:05Z", "2024-01-02T17:34:05+09:00" },
            { "2024-01-02t03:04:05z", "2024-01-02T03:04:05Z", "2024-01-02T12:04:05+09:00" },
            { "2024-01-02T03:04:05 UTC", "2024-01-02T03:04:05Z", "2024-01-02T12:04:05+09:00" },
            { "2024-01-02T03:04:05-00:00", "2024-01-02T03:04:05Z", "2024-01-02T12:04:05+09:00" },
            { "2024-12-31T23:59:59Z", "2024-12-31T23:59:59Z", "2025-01-01T08:59:59+09:00" },
            { "2024-02-29T00:00:00+14:00", "2024-02-28T10:00:00Z", "2024-02-28T19:00:00+09:00" },
            { "1969-12-31T23:59:59.250Z", "1969-12-31T23:59:59.250Z", "1970-01-01T08:59:59.250+09:00" },
        };
        for (const auto& c : cases) {
            // Read once outside both zones, since the instant must not depend on the zone of the
            // process.
            auto instant = parse_rfc3339(c.read);
            ASSERT_TRUE(instant) << c.read << ": " << instant.error();
            {
                ScopedTimeZone zone("UTC");
                EXPECT_EQ(format_rfc3339_local(*instant), c.utc) << c.read;
            }
            {
                ScopedTimeZone zone("Asia/Tokyo");
                EXPECT_EQ(format_rfc3339_local(*instant), c.tokyo) << c.read;
            }
        }
    }

    TEST(ChatHistoryTime, TimesAtTheEndsOfTheRangeAndOfThePastReadBackAsTheSameInstant)
    {
        // Years beyond 0000 to 9999 at the local zone, and zones of the past whose offset has seconds (New York
        // kept local mean time, -04:56:02, until 1883), would give texts that no reader takes or a time that reads
        // back seconds away; a stored conversation with such a time would no longer be listed.
        const struct {
            const char* zone;
            const char* read;
            // Where the local year would leave 0000 to 9999, UTC is expected, and if that is
            // outside too, the smallest whole-minute offset that gets back in. The first row is
            // 18:04:05.123Z on the day before year 0: +05:55 would still give 23:59:05.123 of that
            // day, +05:56 gives 00:00:05.123. The second is 04:00:00Z in year 10000, which -04:01
            // brings back to 23:59:00.
            const char* written;
        } cases[] = {
            { "UTC", "0000-01-01T03:04:05.123+09:00", "0000-01-01T00:00:05.123+05:56" },
            { "UTC", "9999-12-31T23:00:00-05:00", "9999-12-31T23:59:00-04:01" },
            { "UTC", "0000-01-01T00:00:00+23:59", "0000-01-01T00:00:00+23:59" },
            { "Asia/Tokyo", "9999-12-31T23:59:59Z", "9999-12-31T23:59:59Z" },
            { "Asia/Tokyo", "9999-12-31T14:59:59Z", "9999-12-31T23:59:59+09:00" },
            { "America/New_York", "0000-01-01T00:00:00Z", "0000-01-01T00:00:00Z" },
            { "America/New_York", "1850-06-01T12:00:00Z", "1850-06-01T12:00:00Z" },
            { "America/New_York", "1900-06-01T12:00:00Z", "1900-06-01T07:00:00-05:00" },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.zone) + " " + c.read);
            ScopedTimeZone zone(c.zone);
            const auto instant = parse_rfc3339(c.read);
            ASSERT_TRUE(instant) << instant.error();
            const std::string written = format_rfc3339_local(*instant);
            EXPECT_EQ(written, c.written);
            EXPECT_EQ(parse_rfc3339(written), instant);
        }
    }

    TEST(ChatHistoryTime, EachInstantGetsTheOffsetInForceThen)
    {
        // New York is five hours behind UTC in January and four in July, so the same noon gives
        // 07:00 and 08:00. One offset used for the whole year would get one of them wrong.
        ScopedTimeZone zone("America/New_York");
        EXPECT_EQ(format_rfc3339_local(parse_rfc3339("2024-01-15T12:00:00Z").value()), "2024-01-15T07:00:00-05:00");
        EXPECT_EQ(format_rfc3339_local(parse_rfc3339("2024-07-15T12:00:00Z").value()), "2024-07-15T08:00:00-04:00");
    }

    TEST(ChatHistoryTime, RefusesTextsThatNameNoInstant)
    {
        // Missing text, a wrong character, text after the end and an impossible number each have
        // their own message. 2023 has no 29 February, whereas that day in 2024 is read in an
        // earlier test; an offset of +24:00 is refused, +23:59 is not. The colon inside the offset
        // is required.
        const std::pair<const char*, const char*> cases[] = {
            { "2024-01-02T03:04:05", "premature end of input" },
            { "2024-01-02T03:04:05.678", "premature end of input" },
            { "2024-01-02", "premature end of input" },
            { "", "premature end of input" },
            { "2024-01-02T03:04:05+0900", "input contains invalid characters" },
            { "2024-01-02X03:04:05Z", "input contains invalid characters" },
            { "2024-01-02T03:04:05.Z", "input contains invalid characters" },
            { "24-01-02T03:04:05Z", "input contains invalid characters" },
            { "2024-01-02T03:04:05Z ", "trailing input" },
            { "2024-01-02T03:04:05+09:00:00", "trailing input" },
            { "2023-02-29T00:00:00Z", "input is out of range" },
            { "2024-13-01T00:00:00Z", "input is out of range" },
            { "2024-01-02T24:00:00Z", "input is out of range" },
            { "2024-01-02T03:60:00Z", "input is out of range" },
            { "2024-01-02T03:04:05+24:00", "input is out of range" },
        };
        for (const auto& [text, error] : cases) {
            auto instant = parse_rfc3339(text);
            ASSERT_FALSE(instant) << text;
            EXPECT_EQ(instant.error(), error) << text;
        }
    }

    // ---------------------------------------------------------------------------------------------------------
    // The record

    TEST(ChatHistoryRecord, ReaderMessages)
    {
        // A record may be an object or an array of exactly four elements; an array of three and
        // one of five get different messages.
        const std::pair<std::string, const char*> cases[] = {
            { history_text("a", "5"),
                "invalid type: integer `5`, expected an RFC 3339 formatted date and time string" },
            { history_text("a", "null"), "invalid type: null, expected an RFC 3339 formatted date and time string" },
            { history_text("a", R"("2024-01-02T03:04:05")"), "premature end of input" },
            { R"({"id":"a","messages":[],"updated_at":"2024-01-02T03:04:05Z"})", "missing field `title`" },
            { R"({"id":"a","title":"t","messages":[]})", "missing field `updated_at`" },
            { R"({"id":"a","title":"t","messages":{},"updated_at":"2024-01-02T03:04:05Z"})",
                "invalid type: map, expected a sequence" },
            { R"({"id":"a","title":"t","messages":[{"role":"user"}],"updated_at":"2024-01-02T03:04:05Z"})",
                "missing field `content`" },
            { R"({"id":7,"title":"t","messages":[],"updated_at":"2024-01-02T03:04:05Z"})",
                "invalid type: integer `7`, expected a string" },
            { R"(["a","t",[]])", "invalid length 3, expected struct ChatHistory with 4 elements" },
            { R"(["a","t",[],"2024-01-02T03:04:05Z",1])", "invalid length 5, expected fewer elements in array" },
            { R"("a")", "invalid type: string \"a\", expected struct ChatHistory" },
        };
        for (const auto& [text, error] : cases) {
            auto from_text = read_chat_history_text(text);
            ASSERT_FALSE(from_text) << text;
            EXPECT_EQ(from_text.error(), error) << text;
            // The same text also goes through the JSON library first, and both readers must give
            // the same message.
            auto from_value = read_chat_history(nlohmann::json::parse(text));
            ASSERT_FALSE(from_value) << text;
            EXPECT_EQ(from_value.error(), error) << text;
        }
        // history_text puts extra after its own title, so the key occurs twice. Only the text
        // reader is asked, because a parsed JSON object holds each key once.
        auto twice = read_chat_history_text(history_text("a", R"("2024-01-02T03:04:05Z")", R"("title":"again",)"));
        ASSERT_FALSE(twice);
        EXPECT_EQ(twice.error(), "duplicate field `title`");
    }

    TEST(ChatHistoryRecord, WrittenForms)
    {
        ScopedTimeZone zone("Asia/Tokyo");
        // The trace key of the first message is not part of the record and disappears, while
        // tool_calls is kept and written only for the message that has it.
        auto history = read_chat_history_text(
            R"({"id":"c1","title":"東京の天気","messages":[{"role":"user","content":"Hi","trace":[1]},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"x"}]}],"updated_at":"2024-01-02T03:04:05.678Z"})");
        ASSERT_TRUE(history) << history.error();
        EXPECT_EQ(write_chat_history_text(*history, JsonLayout::Indented),
            "{\n"
            "  \"id\": \"c1\",\n"
            "  \"title\": \"東京の天気\",\n"
            "  \"messages\": [\n"
            "    {\n"
            "      \"role\": \"user\",\n"
            "      \"content\": \"Hi\"\n"
            "    },\n"
            "    {\n"
            "      \"role\": \"assistant\",\n"
            "      \"content\": \"\",\n"
            "      \"tool_calls\": [\n"
            "        {\n"
            "          \"id\": \"x\"\n"
            "        }\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"updated_at\": \"2024-01-02T12:04:05.678+09:00\"\n"
            "}");
        EXPECT_EQ(write_chat_histories_text({ *history }),
            R"([{"id":"c1","title":"東京の天気","messages":[{"role":"user","content":"Hi"},)"
            R"({"role":"assistant","content":"","tool_calls":[{"id":"x"}]}],"updated_at":"2024-01-02T12:04:05.678+09:00"}])");
        EXPECT_EQ(write_chat_histories_text({}), "[]");

        // An empty list stays on one line even in the indented form.
        history->messages.clear();
        EXPECT_NE(
            write_chat_history_text(*history, JsonLayout::Indented).find("\n  \"messages\": [],\n"), std::string::npos);
    }

    // ---------------------------------------------------------------------------------------------------------
    // The folder

    TEST_F(ChatHistoryTest, ListingCreatesTheFolderAndStartsEmpty)
    {
        // SetUp has created neither the data folder nor histories, so listing must create the
        // whole path.
        EXPECT_TRUE(load_chat_histories(app()).empty());
        EXPECT_TRUE(std::filesystem::is_directory(dir()));
    }

    TEST_F(ChatHistoryTest, SavedConversationsAreListedNewestFirstInTheLocalZone)
    {
        ScopedTimeZone zone("Asia/Tokyo");
        auto older = read_chat_history_text(history_text("zzz-older", R"("2024-01-02T03:04:05.678Z")"));
        auto newer = read_chat_history_text(history_text("aaa-newer", R"("2024-01-02T04:04:05Z")"));
        ASSERT_TRUE(older && newer);
        // The older one is saved first, so a listing in the order of saving would come out the
        // wrong way round.
        ASSERT_TRUE(save_chat_history(app(), *older));
        ASSERT_TRUE(save_chat_history(app(), *newer));

        const auto listed = load_chat_histories(app());
        ASSERT_EQ(listed.size(), 2u);
        // The files hold +09:00 while these records were read from texts with Z; they are equal
        // because the instants are.
        EXPECT_EQ(listed[0], *newer);
        EXPECT_EQ(listed[1], *older);
        EXPECT_EQ(write_chat_histories_text(listed),
            R"([{"id":"aaa-newer","title":"T aaa-newer","messages":[{"role":"user","content":"Hi"}],)"
            R"("updated_at":"2024-01-02T13:04:05+09:00"},{"id":"zzz-older","title":"T zzz-older",)"
            R"("messages":[{"role":"user","content":"Hi"}],"updated_at":"2024-01-02T12:04:05.678+09:00"}])");
        EXPECT_NE(read_file_bytes(dir() / "zzz-older.json").value().find("\"2024-01-02T12:04:05.678+09:00\""),
            std::string::npos);

        // The same files read in another zone show the same instants with that zone's offset.
        ScopedTimeZone utc("UTC");
        // The UTC zone is now in force inside the Tokyo one; the files keep their +09:00 text and
        // the offset is worked out anew for the output.
        EXPECT_NE(write_chat_histories_text(load_chat_histories(app())).find("\"2024-01-02T03:04:05.678Z\""),
            std::string::npos);
        // No temporary file is left next to the records.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir()), {}), 2);
    }

    TEST_F(ChatHistoryTest, EqualInstantsKeepTheListingOrder)
    {
        // The same instant written with three different offsets, and one an hour later with the first name.
        put("b.json", history_text("b", R"("2024-01-02T03:04:05Z")"));
        // 12:04:05 at +09:00 and 22:04:05 of the day before at -05:00 are both 03:04:05Z, so b, c
        // and d tie.
        put("c.json", history_text("c", R"("2024-01-02T12:04:05+09:00")"));
        put("d.json", history_text("d", R"("2024-01-01 22:04:05-05:00")"));
        put("a.json", history_text("a", R"("2024-01-02T04:04:05Z")"));

        // Directory order differs between file systems, so the expected order of the tied files is
        // read from the folder itself. The sort must be stable, or they could change places.
        std::vector<std::string> listing_order;
        for (const auto& entry : std::filesystem::directory_iterator(dir()))
            if (entry.path().filename() != "a.json")
                listing_order.push_back(entry.path().stem().string());
        std::vector<std::string> expected { "a" };
        expected.insert(expected.end(), listing_order.begin(), listing_order.end());
        EXPECT_EQ(listed_ids(), expected);
    }

    TEST_F(ChatHistoryTest, OnlyWholeRecordsAreListed)
    {
        // Four files count: good.json, renamed.json, blanks.json and the .txt one, as neither the
        // extension nor a match of name and id matters. Blanks around the record are allowed, but
        // a second value, a byte order mark or bad UTF-8 makes a file drop out without an error.
        const std::string good = history_text("good", R"("2024-01-02T03:04:05Z")");
        put("other-extension.txt", history_text("other", R"("2024-01-01T03:04:05Z")"));
        put("renamed.json", history_text("good", R"("2024-01-01T03:04:05Z")")); // same id, different file
        put("good.json", good);
        put("two-values.json", good + "\n{}");
        put("no-offset.json", history_text("x", R"("2024-01-02T03:04:05")"));
        put("no-title.json", R"({"id":"x","messages":[],"updated_at":"2024-01-02T03:04:05Z"})");
        put("bom.json", "\xEF\xBB\xBF" + good);
        put("bad-utf8.json", history_text("x\xFF", R"("2024-01-02T03:04:05Z")"));
        put("blanks.json", " \r\n\t" + history_text("blanks", R"("2023-01-01T00:00:00Z")") + "\n\n");
        put("empty.json", "");
        // This is a whole record with the latest date, so only its name keeps it from coming
        // first.
        put(".good.json.tmp-123-4", history_text("leftover", R"("2025-01-01T00:00:00Z")"));
        std::filesystem::create_directories(dir() / "sub.json");

        const auto ids = listed_ids();
        ASSERT_EQ(ids.size(), 4u) << ::testing::PrintToString(ids);
        // Only the first and last places are certain: other and the renamed good share the instant
        // 2024-01-01T03:04:05Z, so their order follows the folder.
        EXPECT_EQ(ids[0], "good");
        EXPECT_EQ(ids[3], "blanks");
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "good"), 2);
        EXPECT_EQ(std::count(ids.begin(), ids.end(), "other"), 1);
    }

    // ---------------------------------------------------------------------------------------------------------
    // The conversation list and opening one conversation

    std::vector<ChatHistorySummary> summaries_of(const std::vector<ChatHistory>& histories)
    {
        std::vector<ChatHistorySummary> summaries;
        for (const ChatHistory& h : histories)
            summaries.push_back({ h.id, h.title, h.updated_at });
        return summaries;
    }

    TEST_F(ChatHistoryTest, SummariesListWhatTheFullListingListsInItsOrder)
    {
        EXPECT_TRUE(list_chat_histories(app()).empty());
        EXPECT_EQ(write_chat_history_summaries_text({}), "[]");

        // Enough files to be read by several threads; many share an instant, so the listing order must survive.
        for (int i = 0; i < 150; ++i) {
            // Every third number from 0 to 149 gets the later day, which makes 50 files of 2
            // January and 100 of midnight on 1 January.
            const std::string id = "c" + std::to_string(i);
            put(id + ".json", history_text(id, i % 3 == 0 ? R"("2024-01-02T03:04:05Z")" : R"("2024-01-01T00:00:00Z")"));
        }
        // Dated 3 January, so it would take the first place if the file with two values were
        // listed.
        const std::string good = history_text("good", R"("2024-01-03T03:04:05Z")");
        put("renamed.txt", history_text("good", R"("2024-01-01T03:04:05Z")"));
        put("two-values.json", good + "\n{}");
        put("no-title.json", R"({"id":"x","messages":[],"updated_at":"2024-01-02T03:04:05Z"})");
        // A summary shows no messages, yet a record with a broken message must be left out, as in
        // the full listing.
        put("bad-message.json",
            R"({"id":"x","title":"t","messages":[{"role":"user"}],"updated_at":"2024-01-02T03:04:05Z"})");
        put("bad-utf8.json", history_text("x\xFF", R"("2024-01-02T03:04:05Z")"));
        put(".c1.json.tmp-123-4", history_text("leftover", R"("2025-01-01T00:00:00Z")"));
        std::filesystem::create_directories(dir() / "sub.json");

        const auto listed = list_chat_histories(app());
        EXPECT_EQ(listed, summaries_of(load_chat_histories(app())));
        // These are the 150 numbered files and renamed.txt. Its 03:04:05 on 1 January is later
        // than the midnight of the 100, which puts it right after the first 50.
        ASSERT_EQ(listed.size(), 151u);
        EXPECT_EQ(listed[50].id, "good"); // after the 50 of 2024-01-02, before the rest

        ScopedTimeZone zone("Asia/Tokyo");
        EXPECT_EQ(write_chat_history_summaries_text({ listed[50] }),
            R"([{"id":"good","title":"T good","updated_at":"2024-01-01T12:04:05+09:00"}])");
    }

    TEST_F(ChatHistoryTest, OpeningReadsOneConversationWhereTheListingFoundIt)
    {
        ScopedTimeZone zone("UTC");
        const auto stored = read_chat_history_text(history_text("kept", R"("2024-01-02T03:04:05Z")")).value();
        ASSERT_TRUE(save_chat_history(app(), stored));
        EXPECT_EQ(load_chat_history(app(), "kept").value(), stored);

        // Listed from a file of another name: found there. A file under the id's name that holds another
        // conversation or cannot be read does not stand in for it.
        put("copied-by-hand.txt", history_text("moved", R"("2024-01-01T00:00:00Z")"));
        put("moved.json", history_text("someone-else", R"("2024-01-01T00:00:00Z")"));
        EXPECT_EQ(load_chat_history(app(), "moved").value().title, "T moved");
        put("broken.json", "{");
        put("elsewhere.json", history_text("broken", R"("2024-01-01T00:00:00Z")"));
        EXPECT_EQ(load_chat_history(app(), "broken").value().id, "broken");

        EXPECT_EQ(load_chat_history(app(), "missing").error(), "Chat history not found: missing");
        put("unreadable.json", "{");
        // A file of the right name that cannot be read gives the same message as no file.
        EXPECT_EQ(load_chat_history(app(), "unreadable").error(), "Chat history not found: unreadable");
        // These are refused for their form, with another text than a well-formed id that is not
        // there.
        for (const char* id : { "", "..", "../kept", "a/b" })
            EXPECT_EQ(load_chat_history(app(), id).error(), "Invalid chat history id: it must be a plain file name");
        EXPECT_EQ(load_chat_history(app_with(std::nullopt), "kept").error(), "Failed to get data dir: unknown path");
    }

    TEST_F(ChatHistoryTest, SavingDropsUnknownKeysAndKeepsEmptyLists)
    {
        ScopedTimeZone zone("UTC");
        const auto value
            = nlohmann::json::parse(R"(["c2","Empty",[],"2024-05-06T07:08:09Z"])"); // the four-element array form
        auto history = read_chat_history(value);
        ASSERT_TRUE(history) << history.error();
        ASSERT_TRUE(save_chat_history(app(), *history));
        // The whole file is compared: two blanks per level and no line break at the end.
        EXPECT_EQ(read_file_bytes(dir() / "c2.json").value(),
            "{\n  \"id\": \"c2\",\n  \"title\": \"Empty\",\n  \"messages\": [],\n"
            "  \"updated_at\": \"2024-05-06T07:08:09Z\"\n}");

        // Unknown keys sit at both levels here, trace inside a message and pinned in the record,
        // and neither may reach the disk.
        auto traced = read_chat_history(nlohmann::json::parse(
            R"({"id":"c3","title":"t","messages":[{"role":"assistant","content":"A","trace":[{"role":"plan"}]}],)"
            R"("updated_at":"2024-05-06T07:08:09Z","pinned":true})"));
        ASSERT_TRUE(traced);
        ASSERT_TRUE(save_chat_history(app(), *traced));
        const std::string bytes = read_file_bytes(dir() / "c3.json").value();
        EXPECT_EQ(bytes.find("trace"), std::string::npos);
        EXPECT_EQ(bytes.find("pinned"), std::string::npos);

        // Saving again replaces the whole file.
        traced->title = "renamed";
        ASSERT_TRUE(save_chat_history(app(), *traced));
        // Reading the file back as exactly one record shows that nothing of the former text is
        // left behind it, since a remainder would be refused.
        EXPECT_EQ(read_chat_history_text(read_file_bytes(dir() / "c3.json").value()).value(), *traced);
    }

    TEST_F(ChatHistoryTest, RemovingIsQuietForMissingFiles)
    {
        ScopedTimeZone zone("UTC");
        const auto history = read_chat_history_text(history_text("gone", R"("2024-01-02T03:04:05Z")")).value();
        ASSERT_TRUE(save_chat_history(app(), history));
        // Success means that the file is gone afterwards, so a second deletion and one of an id
        // that was never saved succeed too.
        EXPECT_TRUE(delete_chat_history(app(), "gone"));
        EXPECT_FALSE(std::filesystem::exists(dir() / "gone.json"));
        EXPECT_TRUE(delete_chat_history(app(), "gone"));
        EXPECT_TRUE(delete_chat_history(app(), "never-there"));

        // A folder under the record's name is an error, not a missing file: Linux refuses to
        // unlink it with code 21, and the folder stays.
        std::filesystem::create_directories(dir() / "folder.json");
        auto removed = delete_chat_history(app(), "folder");
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error(), "Is a directory (os error 21)");
        EXPECT_TRUE(std::filesystem::is_directory(dir() / "folder.json"));
    }

    TEST_F(ChatHistoryTest, IdsThatAreNoPlainFileNameAreRefusedAndTouchNothing)
    {
        // Files a careless path join could reach.
        std::filesystem::create_directories(dir());
        // From histories, ../victim would lead to this file once .json is added. Both victims are
        // written before the snapshot, so that it includes them.
        ASSERT_TRUE(write_file_in_place(m_data / "victim.json", "keep"));
        ASSERT_TRUE(write_file_in_place(m_root / "victim.json", "keep"));
        const auto before = all_paths();

        ScopedTimeZone zone("UTC");
        auto history = read_chat_history_text(history_text("x", R"("2024-01-02T03:04:05Z")")).value();
        // Backslash and colon are ordinary characters in a Linux file name but are refused as
        // well. The last id needs its length of 8, because the text would otherwise end at the NUL
        // after three characters.
        for (const std::string& id :
            { std::string(""), std::string("."), std::string(".."), std::string("../victim"), std::string("..\\victim"),
                std::string("a/b"), std::string("/tmp/abs"), std::string("c:victim"), std::string("nul\0byte", 8) }) {
            // The rest of the record is valid, so the id alone is the reason for the refusal.
            history.id = id;
            auto saved = save_chat_history(app(), history);
            ASSERT_FALSE(saved) << id;
            EXPECT_EQ(saved.error(), "Invalid chat history id: it must be a plain file name");
            auto removed = delete_chat_history(app(), id);
            ASSERT_FALSE(removed) << id;
            EXPECT_EQ(removed.error(), "Invalid chat history id: it must be a plain file name");
        }
        // The paths show that no file came or went below the root, the content that the victim was
        // not overwritten.
        EXPECT_EQ(all_paths(), before);
        EXPECT_EQ(read_file_bytes(m_data / "victim.json").value(), "keep");
    }

    TEST_F(ChatHistoryTest, UnusableFolders)
    {
        ScopedTimeZone zone("UTC");
        const auto history = read_chat_history_text(history_text("x", R"("2024-01-02T03:04:05Z")")).value();

        const AppHandle nowhere = app_with(std::nullopt);
        EXPECT_EQ(histories_dir(nowhere).error(), "Failed to get data dir: unknown path");
        EXPECT_EQ(save_chat_history(nowhere, history).error(), "Failed to get data dir: unknown path");
        EXPECT_EQ(delete_chat_history(nowhere, "x").error(), "Failed to get data dir: unknown path");
        // Both listings return a plain vector with no room for an error, so they come back empty,
        // whereas saving and deleting pass the error on.
        EXPECT_TRUE(load_chat_histories(nowhere).empty());
        EXPECT_TRUE(list_chat_histories(nowhere).empty());

        // A file named "histories": its path is returned, saving fails with the system's text, listing is empty.
        std::filesystem::create_directories(m_data);
        ASSERT_TRUE(write_file_in_place(dir(), "not a folder"));
        // The path already exists, so it comes back as a value although it is no folder; the
        // failure appears when saving needs to put a file below it.
        EXPECT_EQ(histories_dir(app()).value(), dir());
        EXPECT_EQ(save_chat_history(app(), history).error(), "Not a directory (os error 20)");
        EXPECT_TRUE(load_chat_histories(app()).empty());
        EXPECT_TRUE(list_chat_histories(app()).empty());
        EXPECT_EQ(read_file_bytes(dir()).value(), "not a folder");

        // A file where a parent folder should be.
        const AppHandle blocked = app_with(m_root / "data" / "com.ostrel.app" / "histories" / "deeper");
        // This data folder would lie below the plain file histories, so the path cannot be created
        // and the error already comes out here.
        EXPECT_EQ(histories_dir(blocked).error(), "Not a directory (os error 20)");
    }

} // namespace
} // namespace kestrune
