/*
 * Checks how the knowledge index is stored as JSON: reading it from text or a file, writing it,
 * and loading it into a RagManager. parse_index_text reads in one pass and serves as the
 * reference. read_index_file must agree with it, although large files are read in pieces by
 * several threads, and read_index_in_pieces is also called directly to see whether the pieces did
 * the work or gave up with a null pointer. Floats are compared by their bits, since ordinary
 * comparison cannot tell -0.0 from 0.0. The remaining tests cover entries that cannot be stored,
 * failed writes and what loading prints.
 */
#include "knowledge/index_file.hpp"

#include "core/float_text.hpp"
#include "core/fs.hpp"
#include "knowledge/index_pieces.hpp"
#include "knowledge/rag_manager.hpp"
#include "knowledge_test_support.hpp"
#include "support/test_app.hpp"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <random>
#include <sys/resource.h>

namespace kestrune {
namespace {

    // A valid file with a single entry. The refusal cases below damage it in one place, so the
    // damage alone explains the refusal.
    const std::string ONE_ENTRY = R"([{"vector":[1,2.5],"text":"a","source":"s","mtime":5}])";

    struct FileCase {
        const char* name;
        std::string text;
        int entries; // -1: the file is rejected
    };

    // Every way the file can be accepted or refused. Refusals are whole: one bad entry costs every entry.
    const std::vector<FileCase>& file_cases()
    {
        // Built at the first call, when ONE_ENTRY of this same file has already been initialised.
        // In the cut-short case, the first 30 characters end just after the comma that follows the
        // text "a".
        static const std::vector<FileCase> cases = {
            { "empty array", "[]", 0 },
            { "white space around", " \t\r\n[ ]\n\n ", 0 },
            { "one entry", ONE_ENTRY, 1 },
            { "keys in another order", R"([{"mtime":5,"source":"s","text":"a","vector":[]}])", 1 },
            { "extra keys of any kind are ignored",
                R"([{"vector":[1],"extra":{"deep":[1,{"x":null}],"e":"\u00e9"},"text":"a","n":-1.5e3,"source":"s","mtime":5,"z":true}])",
                1 },
            { "escaped key names", R"([{"vect\u006fr":[1],"text":"a","source":"s","mtime":5}])", 1 },
            { "array form", R"([[[0.5,0.25],"t","s",7],{"vector":[],"text":"","source":"","mtime":0}])", 2 },
            { "largest mtime", R"([{"vector":[],"text":"","source":"","mtime":18446744073709551615}])", 1 },
            { "numbers with exponents and fractions",
                R"([{"vector":[1E2,-0.5e-3,0e0,2e+1],"text":"","source":"","mtime":0}])", 1 },
            { "empty file", "", -1 },
            { "only white space", "  \n", -1 },
            { "top level is an object", R"({"vector":[],"text":"","source":"","mtime":0})", -1 },
            { "element that is a number", "[1]", -1 },
            { "empty object", "[{}]", -1 },
            { "missing mtime", R"([{"vector":[1],"text":"a","source":"s"}])", -1 },
            { "text given twice", R"([{"vector":[1],"text":"a","text":"b","source":"s","mtime":5}])", -1 },
            { "null inside a vector", R"([{"vector":[1,null],"text":"a","source":"s","mtime":5}])", -1 },
            { "null vector", R"([{"vector":null,"text":"a","source":"s","mtime":5}])", -1 },
            { "string inside a vector", R"([{"vector":["1"],"text":"a","source":"s","mtime":5}])", -1 },
            { "text that is a number", R"([{"vector":[],"text":1,"source":"s","mtime":5}])", -1 },
            { "negative mtime", R"([{"vector":[],"text":"a","source":"s","mtime":-5}])", -1 },
            { "negative zero mtime", R"([{"vector":[],"text":"a","source":"s","mtime":-0}])", -1 },
            { "fractional mtime", R"([{"vector":[],"text":"a","source":"s","mtime":5.0}])", -1 },
            { "mtime with exponent", R"([{"vector":[],"text":"a","source":"s","mtime":5e3}])", -1 },
            { "mtime beyond 64 bits", R"([{"vector":[],"text":"","source":"","mtime":18446744073709551616}])", -1 },
            { "array form with three values", R"([[[1],"t","s"]])", -1 },
            { "array form with five values", R"([[[1],"t","s",7,8]])", -1 },
            { "text after the array", ONE_ENTRY + " x", -1 },
            { "second closing bracket", ONE_ENTRY + "]", -1 },
            { "byte-order mark", "\xEF\xBB\xBF" + ONE_ENTRY, -1 },
            { "cut short", ONE_ENTRY.substr(0, 30), -1 },
            { "cut short inside a number", R"([{"vector":[1,2.)", -1 },
            { "trailing comma", "[" + ONE_ENTRY.substr(1, ONE_ENTRY.size() - 2) + ",]", -1 },
            { "text not UTF-8", "[{\"vector\":[],\"text\":\"\xC3\x28\",\"source\":\"s\",\"mtime\":5}]", -1 },
            { "ignored value not UTF-8", "[{\"x\":\"\xFF\",\"vector\":[],\"text\":\"\",\"source\":\"s\",\"mtime\":5}]",
                -1 },
            { "lone surrogate escape", R"([{"vector":[],"text":"\ud800","source":"s","mtime":5}])", -1 },
            { "raw control character", "[{\"vector\":[],\"text\":\"a\x01\",\"source\":\"s\",\"mtime\":5}]", -1 },
            { "number with a leading zero", R"([{"vector":[01],"text":"","source":"","mtime":0}])", -1 },
            { "number ending in a point", R"([{"vector":[1.],"text":"","source":"","mtime":0}])", -1 },
            { "number beyond the 64-bit range", R"([{"vector":[1e400],"text":"","source":"","mtime":0}])", -1 },
            { "NaN literal", R"([{"vector":[NaN],"text":"","source":"","mtime":0}])", -1 },
            { "single quotes", R"([{'vector':[],'text':'','source':'','mtime':0}])", -1 },
        };
        return cases;
    }

    // Checks the verdict and the entry count only; the decoded values have their own tests. The
    // sign of entries is tested first because -1 converted to an unsigned size would be a huge
    // count.
    TEST(IndexFileReading, AcceptsOnlyWhatTheFormatAllows)
    {
        for (const FileCase& c : file_cases()) {
            auto index = parse_index_text(c.text);
            if (c.entries < 0) {
                EXPECT_FALSE(index) << c.name;
            } else {
                ASSERT_TRUE(index) << c.name;
                EXPECT_EQ((*index)->size(), static_cast<std::size_t>(c.entries)) << c.name;
            }
        }
    }

    // The same table goes through a real file, each case replacing the file of the one before, so
    // reading from disk cannot accept or refuse anything that reading from memory does not.
    TEST(IndexFileReading, FilesAreReadAsTheTextIs)
    {
        TempDir dir;
        for (const FileCase& c : file_cases()) {
            ASSERT_TRUE(write_file_atomic(dir / "rag_index.json", c.text));
            auto index = read_index_file(dir / "rag_index.json");
            EXPECT_EQ(index.has_value(), c.entries >= 0) << c.name;
        }
        // A missing file must be reported with the system's own error text. A folder opens
        // differently but must end in an error as well.
        EXPECT_EQ(read_index_file(dir / "missing.json").error(), "No such file or directory (os error 2)");
        EXPECT_FALSE(read_index_file(dir.path()));
    }

    TEST(IndexFileReading, ValuesAreDecoded)
    {
        auto index = parse_index_text(
            R"([{"mtime":9,"vector":[-0,-0.0,0.5,7,-3,1e-3,16777217],"text":"a\"\\\/\b\f\n\r\t\u00e9\ud83d\ude00","source":"dir/f.txt"},)"
            R"([[0.1],"t","s",0]])");
        ASSERT_TRUE(index);
        const RagIndex& idx = **index;
        ASSERT_EQ(idx.size(), 2U);
        // The integer -0 must keep its sign just like -0.0. 16777217 is 2^24 + 1, which a float
        // cannot hold; it lies midway between two floats and rounds to the even one, 16777216.
        EXPECT_TRUE(same_bits(idx.vector(0), { -0.0f, -0.0f, 0.5f, 7.0f, -3.0f, 1e-3f, 16777216.0f }));
        EXPECT_EQ(idx.text(0), "a\"\\/\b\f\n\r\t\u00e9\U0001F600");
        EXPECT_EQ(idx.source(0), "dir/f.txt");
        EXPECT_EQ(idx.mtime(0), 9U);
        EXPECT_TRUE(same_bits(idx.vector(1), { 0.1f }));
        EXPECT_EQ(idx.mtime(1), 0U);
    }

    // The float a component's text must read as: an integer that fits 64 bits converts directly, any other
    // number is read as the nearest double and narrowed.
    float expected_component(const std::string& n)
    {
        std::uint64_t u = 0;
        std::int64_t s = 0;
        const char* first = n.data();
        const char* last = n.data() + n.size();
        // Taken first because the signed integer parse below would accept it as plain 0 and lose
        // the sign. The form "-0.0" needs no such care, as it is read as a double.
        if (n == "-0")
            return -0.0f;
        // The whole text must be consumed: "0.5" parses as the integer 0 but stops at the point,
        // so it moves on to the double. An integer is rounded once here. Through a double it could
        // be rounded twice: 2^60 + 2^36 + 1 becomes 2^60 + 2^37 directly, but a double drops the 1
        // and the tie then falls to 2^60.
        if (auto r = std::from_chars(first, last, u); r.ec == std::errc() && r.ptr == last)
            return static_cast<float>(u);
        if (auto q = std::from_chars(first, last, s); q.ec == std::errc() && q.ptr == last)
            return static_cast<float>(s);
        // Integers too large for 64 bits arrive here too, as from_chars reports them out of range
        // above. An example is 18446744073709551616.
        double d = 0;
        std::from_chars(first, last, d);
        return narrow_to_float(d);
    }

    TEST(IndexFileReading, NumbersReadAsTheNearestDoubleNarrowedToAFloat)
    {
        // Numbers of every shape, long and short, read in one vector (so that most stand well inside the read-ahead
        // and the last ones at its end); integers that fit 64 bits convert directly.
        std::mt19937 random(23);
        // The seed is fixed, so a number that fails turns up again on the next run. A count of 0
        // gives an empty string, which the one-digit integers below rely on.
        auto digits = [&](int n) {
            std::string s;
            for (int i = 0; i < n; ++i)
                s += static_cast<char>('0' + random() % 10);
            return s;
        };
        // The edges of each path: both ends of the 64-bit integers and the first value past them,
        // the largest float, and numbers too small for any float. 3.40282356e38 is above the
        // largest float but still nearer to it than to the next step, so it rounds down and stays
        // finite.
        std::vector<std::string> numbers
            = { "0", "-0", "-0.0", "7", "-3", "0.5", "1e-3", "16777217", "-9223372036854775808", "18446744073709551615",
                  "18446744073709551616", "123456789012345678901234567890", "3.4028235e38", "3.40282356e38", "1e-46",
                  "-1e-46", "1.17549435e-38", "0.000000000000000000001", "2.5E+3", "0.1e1" };
        for (int i = 0; i < 4000; ++i) {
            std::string n = (random() % 2 != 0) ? "-" : "";
            const int int_digits = static_cast<int>(random() % 12);
            // JSON forbids leading zeros, so the integer part is either a single 0 or starts with
            // a digit from 1 to 9. One bad number would make the whole text be refused.
            n += int_digits == 0 ? "0" : std::to_string(1 + random() % 9) + digits(int_digits - 1);
            if (random() % 4 != 0)
                n += "." + digits(1 + static_cast<int>(random() % 24));
            if (random() % 5 == 0)
                n += (random() % 2 != 0 ? "e-" : "e") + std::to_string(random() % 20);
            numbers.push_back(n);
        }
        // The three brackets open the file's array, one entry in array form, and its vector.
        std::string text = R"([[[)";
        for (std::size_t i = 0; i < numbers.size(); ++i)
            text += (i > 0 ? "," : "") + numbers[i];
        text += R"(],"","",0]])";
        auto index = parse_index_text(text);
        ASSERT_TRUE(index);
        // This also shows that every number stayed finite, because one infinite component would
        // have removed the only entry.
        ASSERT_EQ((*index)->size(), 1U);
        const std::vector<float> read = (*index)->vector(0);
        ASSERT_EQ(read.size(), numbers.size());
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            ASSERT_EQ(float_bits(read[i]), float_bits(expected_component(numbers[i]))) << numbers[i];
        }
    }

    TEST(IndexFileReading, ComponentsBeyondTheFloatRangeAreDroppedAndTheirFileRetried)
    {
        // 1e39 is a fine 64-bit number but an infinity in 32 bits: such a vector can never be written back, so
        // the entry is left out and its file's other entries are marked for embedding again.
        auto index = parse_index_text(R"([[[1e39,1],"a1","a.txt",10],[[1,2],"a2","a.txt",10],[[3,4],"b","b.txt",11]])");
        // The damaged entry shares a.txt with "a2", whose time becomes MTIME_RETRY. The entry of
        // b.txt keeps its time 11, so the mark follows the source and not the position.
        ASSERT_TRUE(index);
        const RagIndex& idx = **index;
        ASSERT_EQ(idx.size(), 2U);
        EXPECT_EQ(idx.text(0), "a2");
        EXPECT_EQ(idx.mtime(0), MTIME_RETRY);
        EXPECT_EQ(idx.text(1), "b");
        EXPECT_EQ(idx.mtime(1), 11U);
    }

    TEST(IndexFileReading, NumbersLongerThanTheReadBufferAndStringsAcrossItsEdges)
    {
        // Enough entries to pass many buffer refills, each with a number far longer than the look-ahead and
        // escapes, so that tokens are cut at every possible offset.
        const std::string long_number = "0." + std::string(150, '0') + "1e150";
        // The long number has 150 zeros after the point and then 1e150, so its value is 0.1. A
        // reader that cut it off, or gave up on its length, would give another value.
        std::string text = "[";
        for (int i = 0; i < 4000; ++i) {
            if (i > 0)
                text += ",\n";
            // The run of z grows from 0 to 96 and starts again, so entries differ in length and
            // their tokens fall at shifting places relative to the buffer's edges.
            text += R"({"vector":[)" + long_number + ",1.5," + std::to_string(i) + R"(],"text":"x\u00e9\"y)"
                + std::string(static_cast<std::size_t>(i % 97), 'z') + R"(","source":"s)" + std::to_string(i / 10)
                + R"(","mtime":)" + std::to_string(i) + "}";
        }
        text += "]";
        TempDir dir;
        ASSERT_TRUE(write_file_atomic(dir / "rag_index.json", text));
        auto from_file = read_index_file(dir / "rag_index.json");
        // The text in memory is read as the comparison, so a difference points to the way the file
        // is fetched and not to the number or string reading.
        auto from_text = parse_index_text(text);
        ASSERT_TRUE(from_file);
        ASSERT_TRUE(from_text);
        ASSERT_EQ((*from_file)->size(), 4000U);
        EXPECT_EQ((*from_file)->to_entries(), (*from_text)->to_entries());
        EXPECT_EQ((*from_file)->vector(123), (std::vector<float> { 1e-1f, 1.5f, 123.0f }));
        EXPECT_EQ((*from_file)->text(96), "x\u00e9\"y" + std::string(96, 'z'));
    }

    // Files of several megabytes are read and written in pieces by a few threads; the result must be exactly
    // what one pass gives.
    std::vector<RagEntry> large_entries(std::size_t count)
    {
        // A fixed seed gives the same vectors at every call with the same count. Tests depend on
        // that when they compare a file with entries made earlier.
        std::mt19937 random(3);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<RagEntry> entries;
        for (std::size_t i = 0; i < count; ++i) {
            RagEntry entry;
            entry.vector.resize(768);
            for (float& x : entry.vector)
                x = normal(random);
            // Holds the characters that stand between two entries, though with its quotation marks
            // escaped once written. A search for places to cut the file must not take this text
            // for such a place.
            entry.text = "chunk " + std::to_string(i) + " with \"quotes\", a },{\"vector\":[ look-alike\nand \u00e9";
            entry.source = "folder/file" + std::to_string(i / 9) + ".txt";
            // Nine entries in a row share a source and a time, as the chunks of one file do. Entry
            // 699 gets 1700000000 + 77, the time the written file must end with.
            entry.mtime = 1'700'000'000 + i / 9;
            entries.push_back(std::move(entry));
        }
        return entries;
    }

    // Writes 700 entries of 768 numbers, two of them unwritable, then reads the file back both
    // ways. The result must be the input without those two, in the same order.
    TEST(IndexFileLargeFiles, ReadAndWrittenInPiecesExactlyAsInOnePass)
    {
        std::vector<RagEntry> entries = large_entries(700);
        // Entries that cannot be written, first and in the middle, and a vector of another length.
        entries[0].vector[5] = std::numeric_limits<float>::infinity();
        entries[350].vector[0] = std::nanf("");
        entries[351].vector = { 1.0f, -0.0f };
        TempDir dir;
        const auto path = dir / "rag_index.json";
        ASSERT_TRUE(write_index_file(path, *make_rag_index(entries)));
        const std::string text = read_file_bytes(path).value();
        // Above 5 MiB the file is large enough to be handled in pieces. A smaller one could pass
        // without touching that path.
        ASSERT_GT(text.size(), 5U << 20);
        EXPECT_TRUE(text.starts_with(R"([{"vector":[)"));
        EXPECT_TRUE(text.ends_with(R"(,"mtime":1700000077}])"));

        auto from_file = read_index_file(path);
        auto one_pass = parse_index_text(text);
        ASSERT_TRUE(from_file);
        ASSERT_TRUE(one_pass);
        // Leaving an entry out while writing does not mark the others of its source, unlike the
        // same fault met while reading. The other entries of file0 and file38 are therefore
        // expected with their own times.
        std::vector<RagEntry> expected = entries;
        // The later one goes first, since erasing the front would move entry 350 to 349.
        expected.erase(expected.begin() + 350);
        expected.erase(expected.begin());
        const std::vector<RagEntry> read = (*from_file)->to_entries();
        ASSERT_EQ(read.size(), expected.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            ASSERT_TRUE(same_bits(read[i].vector, expected[i].vector)) << i;
            ASSERT_EQ(read[i].text, expected[i].text) << i;
            ASSERT_EQ(read[i].source, expected[i].source) << i;
            ASSERT_EQ(read[i].mtime, expected[i].mtime) << i;
        }
        EXPECT_EQ((*one_pass)->to_entries(), read);
    }

    TEST(IndexFileLargeFiles, PiecesCutInsideAnEntryFallBackToOnePass)
    {
        // Keys the format does not have may hold anything, even the text that stands between two entries; the
        // file must still read as one pass reads it.
        const std::vector<RagEntry> entries = large_entries(700);
        std::string text = write_index_text(*make_rag_index(entries));
        std::string tricky;
        // Puts an extra key after each vector. The text is copied up to the bracket that closes
        // the vector, the bracket is written again with the key "x" behind it, and copying goes on
        // from the comma after the old bracket. The value of "x" contains },{"vector":[ unescaped,
        // exactly what separates two real entries.
        for (std::size_t at = 0;;) {
            const std::size_t next = text.find(R"(],"text":)", at);
            if (next == std::string::npos) {
                tricky += text.substr(at);
                break;
            }
            tricky += text.substr(at, next - at) + R"(],"x":[{},{"vector":[1]}])";
            at = next + 1;
        }
        TempDir dir;
        ASSERT_TRUE(write_file_atomic(dir / "rag_index.json", tricky));
        auto from_file = read_index_file(dir / "rag_index.json");
        ASSERT_TRUE(from_file);
        // The false boundaries must neither add nor split entries, and the extra key must leave no
        // trace.
        EXPECT_EQ((*from_file)->to_entries(), entries);

        // A fault near the end rejects the whole file.
        std::string broken = text;
        // Makes the last entry's time negative. The fault sits at the very end, when all entries
        // before it have already proved good, and still none of them may be returned.
        broken.replace(broken.rfind(R"("mtime":)"), 8, R"("mtime":-)");
        ASSERT_TRUE(write_file_atomic(dir / "rag_index.json", broken));
        EXPECT_FALSE(read_index_file(dir / "rag_index.json"));
        // So does text after the array.
        ASSERT_TRUE(write_file_atomic(dir / "rag_index.json", text + "x"));
        EXPECT_FALSE(read_index_file(dir / "rag_index.json"));
    }

    TEST(IndexFileLargeFiles, AwkwardFloatsReadBackBitForBitWhenThePiecesAreReadInParallel)
    {
        // The writer's texts of awkward floats, and texts with more digits than a float holds (near the ends of
        // the range, on ties, beyond 64-bit integers), each standing at many places of a file cut into many
        // pieces.
        std::vector<std::string> texts;
        // Zero with both signs, subnormals, the two ends of the normal range and their neighbours,
        // and values close to 1. These go through the writer's own formatting, while the texts
        // that follow are given as literals.
        const float floats[] = { 0.0f, -0.0f, std::numeric_limits<float>::denorm_min(),
            -std::numeric_limits<float>::denorm_min(), 3 * std::numeric_limits<float>::denorm_min(), 1e-40f,
            std::nextafter(FLT_MIN, 0.0f), FLT_MIN, -FLT_MIN, FLT_MAX, -FLT_MAX, std::nextafter(FLT_MAX, 0.0f), 1.0f,
            std::nextafter(1.0f, 2.0f), std::nextafter(1.0f, 0.0f), 0.1f, -0.33333334f, 16777216.0f, 1e13f, 1e-7f,
            9.999999e12f, 123456.79f, -2.3509886e-38f };
        for (float f : floats) {
            // format_shortest fills the buffer and returns the length, which is what bounds the
            // string; no terminating zero is relied on.
            char buffer[SHORTEST_FLOAT32_MAX_CHARS];
            texts.emplace_back(buffer, format_shortest(f, buffer));
        }
        for (const char* text :
            { "0.1000000000000000055511151231257827021181583404541015625", "-0.10000000149011611938476562500000000001",
                "3.402823466385288598117041834845169254e38", "-3.4028234663852886e38",
                "1."
                "401298464324817070923729583289916131280261941876515771757068283889791082685860601486638188362121582031"
                "25e-45",
                "7."
                "006492321624085354618647916449580656401309709382578858785341419448955413429303007433190941810607910156"
                "25e-46",
                "0."
                "000000000000000000000000000000000000011754943508222875079687365372222456778186655567720875215087517062"
                "7841725945472717285156",
                "16777217", "-16777217.000000000000000000001", "123456789012345678901234567890", "18446744073709551615",
                "-9223372036854775808", "0.999999970197677612304687500000000000000001", "1E-10", "-2.5e+3",
                "0.30000001192092895507812499999999999999" }) {
            texts.emplace_back(text);
        }

        std::string file = "[";
        std::vector<std::vector<float>> expected;
        for (std::size_t e = 0; e < 900; ++e) {
            if (e > 0)
                file += ",";
            file += R"({"vector":[)";
            std::vector<float> vector;
            for (std::size_t k = 0; k < 200; ++k) {
                // Each entry starts seven texts further on than the one before, so a given text
                // stands beside different places in the vector, including its first and last ones.
                const std::string& text = texts[(e * 7 + k) % texts.size()];
                file += (k > 0 ? "," : "") + text;
                // The expected value comes from the text and not from the float it was made from,
                // so the rounding rules of expected_component apply to both groups alike.
                vector.push_back(expected_component(text));
            }
            file += R"(],"text":"chunk )" + std::to_string(e) + R"(","source":"file)" + std::to_string(e / 9)
                + R"(","mtime":)" + std::to_string(e) + "}";
            expected.push_back(std::move(vector));
        }
        file += "]";
        // Well over the size from which reading in pieces is worthwhile, so the file can be
        // divided into several pieces.
        ASSERT_GT(file.size(), 4 * index_detail::PARALLEL_MIN_BYTES);

        TempDir dir;
        ASSERT_TRUE(write_file_atomic(dir / "rag_index.json", file));
        const int fd = ::open((dir / "rag_index.json").c_str(), O_RDONLY | O_CLOEXEC);
        // The reader gets an open descriptor and the file's size. The descriptor stays the
        // caller's and is closed here after the call, before any assertion can leave the test.
        ASSERT_GE(fd, 0);
        // The pieces are read by several threads whatever the machine has; no piece may fall back to one pass.
        const auto in_pieces = index_detail::read_index_in_pieces(fd, file.size(), 5);
        ::close(fd);
        // A null pointer would mean that the pieces handed the file back. Without this check the
        // comparison below could be satisfied by one pass alone.
        ASSERT_TRUE(in_pieces);
        ASSERT_EQ(in_pieces->size(), expected.size());
        for (std::size_t e = 0; e < expected.size(); ++e) {
            const std::vector<float> read = in_pieces->vector(e);
            ASSERT_EQ(read.size(), expected[e].size());
            for (std::size_t k = 0; k < read.size(); ++k)
                ASSERT_EQ(float_bits(read[k]), float_bits(expected[e][k]))
                    << "entry " << e << ": " << texts[(e * 7 + k) % texts.size()];
            // The time equals the entry's number, which shows that the pieces were joined in file
            // order.
            ASSERT_EQ(in_pieces->mtime(e), e);
        }
        // The ordinary way in must give the same entries, whatever number of threads it picks for
        // itself.
        auto from_file = read_index_file(dir / "rag_index.json");
        ASSERT_TRUE(from_file);
        EXPECT_EQ((*from_file)->to_entries(), in_pieces->to_entries());
    }

    // Every entry, and the scores of a search, bit for bit.
    void expect_same_index(const RagIndex& read, const RagIndex& expected, const char* name)
    {
        // Both indexes are turned back into plain entries first, so the comparison does not depend
        // on how either one lays out its vectors. A failed ASSERT leaves this helper only; the
        // calling test goes on with its next case.
        const std::vector<RagEntry> a = read.to_entries();
        const std::vector<RagEntry> b = expected.to_entries();
        ASSERT_EQ(a.size(), b.size()) << name;
        for (std::size_t i = 0; i < a.size(); ++i) {
            ASSERT_TRUE(same_bits(a[i].vector, b[i].vector)) << name << ": entry " << i;
            ASSERT_EQ(a[i].text, b[i].text) << name << ": entry " << i;
            ASSERT_EQ(a[i].source, b[i].source) << name << ": entry " << i;
            ASSERT_EQ(a[i].mtime, b[i].mtime) << name << ": entry " << i;
        }
        // With no entries there is no vector to search with, and the middle element below would be
        // out of range.
        if (a.empty())
            return;
        // The search runs over the stored form itself, so it can reveal a vector kept in the wrong
        // place even when the entries look right. The query is the middle entry's vector, which
        // has the usual length in most cases.
        const std::vector<float> query = a[a.size() / 2].vector;
        std::vector<float> scores(a.size());
        std::vector<float> expected_scores(a.size());
        read.score(query, scores);
        expected.score(query, expected_scores);
        EXPECT_TRUE(same_bits(scores, expected_scores)) << name;
    }

    // A change made to a correctly written file, and whether the pieces can still read it. When
    // they cannot, the file may still be valid: in_pieces false says who reads it, not whether it
    // is accepted.
    struct PiecesCase {
        const char* name;
        std::function<std::string(const std::string&)> file; // from our writer's text of the entries
        bool in_pieces; // read by the pieces themselves, not handed back to one pass
    };

    std::string replace_all(std::string text, std::string_view from, std::string_view to)
    {
        // The search goes on behind the inserted text. Some replacements contain what they
        // replace, such as {"vector":[ with a space added, and starting again at the same place
        // would never end. For the same reason from must not be empty.
        for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
            text.replace(at, from.size(), to);
        return text;
    }

    // Each case is read three ways: in one pass from memory, through read_index_file, and by the
    // pieces directly. The first decides what is right, the other two must match it, and the
    // pieces must give up exactly where the table says so.
    TEST(IndexFileLargeFiles, EdgesOfReadingInPiecesReadAsOnePassDoes)
    {
        // Small pieces of a few entries each, so blocks of entries stand across pieces.
        std::vector<RagEntry> entries = large_entries(200);
        // Texts ending in an escaped quotation mark or backslash.
        for (std::size_t i = 0; i < entries.size(); i += 3) {
            entries[i].text += " ends in a quote \"";
            // The written text then ends in two backslashes and the closing quotation mark, while
            // the quote case ends in one backslash and two quotation marks. Finding the end of a
            // string needs the count of backslashes, not just the last one. The index i + 1 stays
            // in range, as the last i is 198 of 200 entries.
            entries[i + 1].text += " ends in a backslash \\";
        }
        const std::string written = write_index_text(*make_rag_index(entries));
        // Below this size the file would not be one that is meant for reading in pieces.
        ASSERT_GT(written.size(), index_detail::PARALLEL_MIN_BYTES);
        // Finds the "text" key of entry i in the unchanged file. The space after the number
        // matters: without it, a search for entry 3 could stop at entry 30. The position holds for
        // a copy only until that copy is changed.
        auto entry_at = [&](std::size_t i) { return written.find(R"("text":"chunk )" + std::to_string(i) + " "); };
        const PiecesCase cases[] = {
            { "as written", [](const std::string& t) { return t; }, true },
            { "texts with escapes of every kind",
                [](const std::string& t) {
                    return replace_all(
                        t, R"("text":"chunk )", R"("text":"\u00e9\ud83d\ude00\u0041\u0800\/\t\"\\chunk )");
                },
                true },
            { "vectors of other lengths among the others",
                [&](const std::string& t) {
                    std::string out = t;
                    for (const std::size_t i :
                        { std::size_t { 150 }, std::size_t { 77 }, std::size_t { 30 }, std::size_t { 17 } }) {
                        // Looked up in the changing copy and not through entry_at, because each
                        // replacement shortens the file and moves what follows it.
                        const std::size_t text = out.find(R"("text":"chunk )" + std::to_string(i) + " ");
                        // The 11 skips {"vector":[ and lands on the first component. The range
                        // from there to the "text" key covers all components, the closing bracket
                        // and the comma, which is why the replacements end in "],". Entry 77 gets
                        // an empty vector and the others two components each.
                        const std::size_t vector = out.rfind(R"({"vector":[)", text) + 11;
                        out.replace(vector, text - vector, i == 77 ? "]," : "0.5,-0.25],");
                    }
                    return out;
                },
                true },
            { "a vector too large for a float inside a block",
                [&](const std::string& t) {
                    std::string out = t;
                    // A new first component of 1e39 makes entry 37 unusable. The other entries
                    // from 36 to 44 come from the same file4.txt and must carry the retry mark,
                    // also when the pieces do the reading.
                    const std::size_t vector = out.rfind(R"({"vector":[)", entry_at(37)) + 11;
                    return out.replace(vector, 0, "1e39,");
                },
                true },
            { "an entry longer than many pieces",
                [&](const std::string& t) {
                    std::string out = t;
                    // The 8 skips the key, the colon and the opening quotation mark, so the
                    // 300,000 letters land inside the string. Pieces that fall wholly within this
                    // entry contain no entry start at all.
                    return out.replace(entry_at(60) + 8, 0, std::string(300'000, 'x'));
                },
                true },
            { "white space inside the vectors",
                [](const std::string& t) { return replace_all(t, R"({"vector":[)", R"({"vector":[ )"); }, true },
            { "white space before the vectors",
                [](const std::string& t) { return replace_all(t, R"({"vector":[)", R"({"vector": [)"); }, false },
            { "an empty vector written with a space",
                [&](const std::string& t) {
                    std::string out = t;
                    const std::size_t text = entry_at(120);
                    const std::size_t vector = out.rfind(R"({"vector":[)", text) + 11;
                    // Replaces the components, the bracket and the comma by a space, a bracket and
                    // a comma. This is valid JSON for an empty vector, yet the pieces leave it to
                    // one pass.
                    return out.replace(vector, text - vector, " ],");
                },
                false },
            { "an invalid escape in the last entry's text",
                [](const std::string& t) {
                    std::string out = t;
                    // JSON has no escape \x, so the file must be refused. The fault is in the last
                    // entry, where the earlier pieces cannot see it.
                    return out.replace(out.rfind(R"("text":"chunk )") + 8, 0, R"(\x)");
                },
                false },
            { "the last entry cut short", [](const std::string& t) { return t.substr(0, t.size() - 3); }, false },
            { "a fault in the first entry",
                [](const std::string& t) {
                    std::string out = t;
                    // Turns the first entry's time negative. The pieces after it are sound, and
                    // the file must be refused all the same.
                    return out.replace(out.find(R"("mtime":)") + 8, 0, "-");
                },
                false },
        };
        TempDir dir;
        const auto path = dir / "rag_index.json";
        for (const PiecesCase& c : cases) {
            const std::string text = c.file(written);
            ASSERT_TRUE(write_file_atomic(path, text)) << c.name;
            const auto one_pass = parse_index_text(text);
            const auto from_file = read_index_file(path);
            // Must hold before either index is used. It also covers the files that both ways
            // refuse.
            ASSERT_EQ(from_file.has_value(), one_pass.has_value()) << c.name;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const auto in_pieces = index_detail::read_index_in_pieces(fd, text.size(), 4);
            ::close(fd);
            // A refused file and one with an unexpected layout look the same here: both give a
            // null pointer. Only the one-pass reading afterwards can tell them apart.
            EXPECT_EQ(in_pieces != nullptr, c.in_pieces) << c.name;
            if (!one_pass) {
                // Falling back must also lead to the same error text, so a user cannot tell from
                // the message which way the file was read.
                EXPECT_EQ(from_file.error(), one_pass.error()) << c.name;
                continue;
            }
            expect_same_index(**from_file, **one_pass, c.name);
            if (in_pieces)
                expect_same_index(*in_pieces, **one_pass, c.name);
        }
    }

    TEST(IndexFileLargeFiles, FewEntriesReadInPieces)
    {
        // An index of no entry is not laid out as the pieces expect, and goes to one pass; one entry is a single
        // piece, however large.
        std::vector<float> long_vector(120'000);
        // 120,000 different values make a single entry long enough for several pieces, and a lost
        // or repeated stretch of the vector would change the numbers.
        for (std::size_t k = 0; k < long_vector.size(); ++k)
            long_vector[k] = static_cast<float>(k) * 0.37f - 11.0f;
        // The two-entry case puts a vector of one component after the huge one, so nearly the
        // whole file belongs to the first entry.
        const struct {
            const char* name;
            std::vector<RagEntry> entries;
            bool in_pieces;
        } cases[] = {
            { "no entry", {}, false },
            { "one entry", { { long_vector, "only \"one\"", "a.txt", 3 } }, true },
            { "two entries", { { long_vector, "one", "a.txt", 3 }, { { 1.0f }, "two", "a.txt", 3 } }, true },
        };
        TempDir dir;
        const auto path = dir / "rag_index.json";
        for (const auto& c : cases) {
            const auto written = make_rag_index(c.entries);
            ASSERT_TRUE(write_index_file(path, *written)) << c.name;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            const auto in_pieces = index_detail::read_index_in_pieces(fd, std::filesystem::file_size(path), 3);
            ::close(fd);
            // For the case without entries the null pointer is the right answer. The file must
            // then still load through read_index_file, as an empty index and not as an error.
            ASSERT_EQ(in_pieces != nullptr, c.in_pieces) << c.name;
            if (in_pieces)
                expect_same_index(*in_pieces, *written, c.name);
            const auto from_file = read_index_file(path);
            ASSERT_TRUE(from_file) << c.name;
            expect_same_index(**from_file, *written, c.name);
        }
    }

    TEST(IndexFileLargeFiles, ARetryMarkReachesEntriesInOtherPieces)
    {
        std::vector<RagEntry> entries = large_entries(700);
        // With one source for all, a single bad entry concerns the whole index.
        for (RagEntry& e : entries)
            e.source = "same.txt";
        std::string text = write_index_text(*make_rag_index(entries));
        // The last entry's first component becomes too large for a float.
        const std::size_t last = text.rfind(R"({"vector":[)") + 11;
        // Replaces everything from the first component up to its comma. The entry being last, the
        // fault is found in the last piece, while most entries to be marked stand in earlier ones.
        text.replace(last, text.find(',', last) - last, "1e39");
        TempDir dir;
        ASSERT_TRUE(write_file_atomic(dir / "rag_index.json", text));
        auto from_file = read_index_file(dir / "rag_index.json");
        ASSERT_TRUE(from_file);
        // The bad entry itself is gone, which leaves 699 of 700.
        ASSERT_EQ((*from_file)->size(), 699U);
        // The first and the last remaining entry lie at opposite ends of the file. If the marks
        // were set within each piece alone, the first would still have its old time.
        EXPECT_EQ((*from_file)->mtime(0), MTIME_RETRY);
        EXPECT_EQ((*from_file)->mtime(698), MTIME_RETRY);
    }

    // ---------------------------------------------------------------------------------------------------------

    TEST(IndexFileWriting, CompactFormInFieldOrder)
    {
        // Covers what the writer must escape and what it must leave alone. The quotation mark, the
        // backslash and control characters are escaped; the delete character, the slash, the
        // accented letter and U+2028 are written as they are.
        const auto index = make_rag_index({
            { { 1.0f, 0.5f, -0.0f }, "a\"b\\c\n\t\x01\x7f/\u00e9\u2028", "docs/a.txt", 3 },
            { {}, "", "", MTIME_RETRY },
        });
        // Whole numbers keep a fraction, as in 1.0, and the sign of -0.0 survives. MTIME_RETRY is
        // written as the plain number 18446744073709551615, the largest time the reader accepts,
        // so the mark outlives a restart.
        EXPECT_EQ(write_index_text(*index),
            "[{\"vector\":[1.0,0.5,-0.0],\"text\":\"a\\\"b\\\\c\\n\\t\\u0001\x7f/\u00e9\u2028\",\"source\":"
            "\"docs/"
            "a.txt\",\"mtime\":3},{\"vector\":[],\"text\":\"\",\"source\":\"\",\"mtime\":18446744073709551615}]");
        EXPECT_EQ(write_index_text(*make_rag_index({})), "[]");
    }

    // JSON has no form for infinity or NaN, and a null in a vector makes the reader refuse the
    // whole file. The entry is therefore left out entirely, and the remaining one keeps its time
    // although all three share a source.
    TEST(IndexFileWriting, NonFiniteVectorsAreNeverWritten)
    {
        const auto index = make_rag_index({
            { { 1.0f, std::numeric_limits<float>::infinity() }, "inf", "s", 1 },
            { { std::nanf("") }, "nan", "s", 1 },
            { { 2.0f }, "ok", "s", 1 },
        });
        const std::string text = write_index_text(*index);
        EXPECT_EQ(text, R"([{"vector":[2.0],"text":"ok","source":"s","mtime":1}])");
        EXPECT_TRUE(parse_index_text(text));
    }

    TEST(IndexFileRoundTrip, EveryFiniteFloatComesBackBitForBit)
    {
        std::vector<float> special = { 0.0f, -0.0f, std::numeric_limits<float>::denorm_min(),
            -std::numeric_limits<float>::denorm_min(), 1e-40f, -3.3e-39f, FLT_MIN, FLT_MAX, -FLT_MAX, 0.1f, 1e-7f,
            1e13f, 9.999999e12f, 16777217.0f, 0.33333334f };
        // The seed is fixed, so a value that fails to come back is met again at the next run.
        std::mt19937 random(7);
        std::vector<RagEntry> entries;
        entries.push_back({ special, "special", "s", 0 });
        // Random bit patterns cover every exponent, subnormals included.
        for (int e = 0; e < 200; ++e) {
            RagEntry entry;
            // Draws until the vector is full, since some patterns are thrown away: those with all
            // exponent bits set stand for infinity or NaN, about one in 256, and would keep the
            // whole entry from being written.
            while (entry.vector.size() < 768) {
                const auto bits = static_cast<std::uint32_t>(random());
                float f = 0;
                // Copies the bits unchanged. A numeric conversion would give whole numbers only
                // and never reach the small exponents.
                std::memcpy(&f, &bits, sizeof f);
                if (std::isfinite(f))
                    entry.vector.push_back(f);
            }
            entry.text = "chunk " + std::to_string(e);
            entry.source = "file" + std::to_string(e / 7);
            // Times that differ from entry to entry, so one attached to the wrong entry would be
            // noticed.
            entry.mtime = static_cast<std::uint64_t>(e) * std::uint64_t { 1'000'003 };
            entries.push_back(std::move(entry));
        }
        // Vectors of other lengths mixed in.
        entries.push_back({ { 1.0f, 2.0f }, "short", "t", 1 });
        // An empty vector is a valid entry, and the retry mark must survive the file like any
        // other time.
        entries.push_back({ {}, "empty", "t", MTIME_RETRY });

        TempDir dir;
        ASSERT_TRUE(write_index_file(dir / "rag_index.json", *make_rag_index(entries)));
        auto back = read_index_file(dir / "rag_index.json");
        ASSERT_TRUE(back);
        const std::vector<RagEntry> read = (*back)->to_entries();
        ASSERT_EQ(read.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            // Compared by bits because == would accept 0.0 where -0.0 was written.
            EXPECT_TRUE(same_bits(read[i].vector, entries[i].vector)) << i;
            EXPECT_EQ(read[i].text, entries[i].text);
            EXPECT_EQ(read[i].source, entries[i].source);
            EXPECT_EQ(read[i].mtime, entries[i].mtime);
        }
    }

    TEST(IndexFileWriting, AFailedWriteKeepsTheOldFileWhole)
    {
        TempDir dir;
        const auto path = dir / "rag_index.json";
        // A good file has to exist first, for the failed write has to leave exactly these bytes in
        // place.
        const auto old_index = make_rag_index({ { { 1.0f }, "old", "s", 1 } });
        ASSERT_TRUE(write_index_file(path, *old_index));
        const std::string old_text = read_file_bytes(path).value();

        // Each number takes about nine characters, so 100 vectors of 100 come to roughly 90,000
        // bytes, far beyond the limit of 4096 set below.
        std::vector<RagEntry> many;
        for (int i = 0; i < 100; ++i)
            many.push_back({ std::vector<float>(100, 0.123456f), "new", "s", 2 });
        // A file size limit makes the write fail part-way, as a full disk would (also for root).
        rlimit old_limit {};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        // Passing the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets
        // the write return an error that the writer can report.
        const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        rlimit small = old_limit;
        // Only the soft limit is lowered. The hard limit stays, so the old value can be put back
        // without special rights.
        small.rlim_cur = 4096;
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
        const Status written = write_index_file(path, *make_rag_index(many));
        // Put back before the result is checked, as a failed ASSERT would otherwise leave the
        // limit in force for the tests that follow in this process.
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old_limit), 0);
        std::signal(SIGXFSZ, old_handler);

        ASSERT_FALSE(written);
        EXPECT_EQ(written.error(), "File too large (os error 27)");
        EXPECT_EQ(read_file_bytes(path).value(), old_text);
        // The old index is the only thing in the folder: no half-written temporary file may
        // remain.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    }

    // ---------------------------------------------------------------------------------------------------------

    struct LoadCase {
        // The stored file, the lines that loading must print and the number of entries afterwards.
        // An accepted file prints a line even for 0 entries, while a missing or refused one prints
        // nothing.
        const char* name;
        std::optional<std::string> file; // none: no file at all
        std::vector<std::string> printed;
        std::size_t entries;
    };

    TEST(LoadIndex, ReplacesTheEntriesOnlyForAnAcceptedFile)
    {
        const LoadCase cases[] = {
            { "no file", std::nullopt, {}, 0 },
            { "empty array", "[]", { "Loaded 0 RAG entries." }, 0 },
            { "two entries", R"([[[1],"a","s",1],[[2],"b","s",1]])", { "Loaded 2 RAG entries." }, 2 },
            { "invalid file", R"([[[1],"a","s",-1]])", {}, 0 },
        };
        for (const LoadCase& c : cases) {
            // Each case gets its own app and manager, so neither a file nor entries from the case
            // before can affect the result.
            TestApp app;
            if (c.file) {
                std::filesystem::create_directories(app.data_dir());
                ASSERT_TRUE(write_file_atomic(app.data_dir() / "rag_index.json", *c.file));
            }
            RagManager manager;
            // Stands before the call, so that the lines load_index prints are collected.
            ConsoleLines console;
            load_index(manager, app.handle());
            EXPECT_EQ(console.lines(), c.printed) << c.name;
            EXPECT_EQ(manager.snapshot()->size(), c.entries) << c.name;
        }
    }

    // Neither failure is reported on the console: a folder that has the file's name cannot be
    // read, and without a data folder there is no path to look in. Both loads use one manager,
    // which must be empty after the second.
    TEST(LoadIndex, AFolderInPlaceOfTheFileOrNoDataFolderLeavesTheListEmpty)
    {
        TestApp app;
        std::filesystem::create_directories(app.data_dir() / "rag_index.json");
        RagManager manager;
        ConsoleLines console;
        load_index(manager, app.handle());
        TestApp no_data({ .data_dir = false });
        load_index(manager, no_data.handle());
        EXPECT_TRUE(console.lines().empty());
        EXPECT_TRUE(manager.snapshot()->empty());
    }

} // namespace
} // namespace kestrune
