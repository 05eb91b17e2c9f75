/*
 * Checks how KESTRUNE_TRY and KESTRUNE_TRY_VOID take the value out of a Result or Status, or leave
 * the enclosing function with its error. Because the macros return from the function they stand
 * in, small helpers with different return types wrap them, and the tests look at what those
 * helpers hand back. Further tests count copies of the value and evaluations of the expression.
 */
#include "core/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrune {
namespace {

    // An empty text means success with 7; other text becomes the error itself.
    Result<int> number_or_error(const std::string& error)
    {
        if (!error.empty())
            return fail(error);
        return 7;
    }

    // The same switch for a result without a value, where {} stands for success.
    Status status_or_error(const std::string& error)
    {
        if (!error.empty())
            return fail(error);
        return {};
    }

    // Each caller returns a result type of its own, and records whether it went on past the helper.
    Result<std::string> take_number(const std::string& error, bool& went_on)
    {
        KESTRUNE_TRY(number, number_or_error(error));
        went_on = true;
        // Adding 1 ties the outcome to the unwrapped value: 7 has to come out as "8".
        return std::to_string(number + 1);
    }

    // The error crosses from a Status into a Result<int> here; check_number takes the opposite
    // way.
    Result<int> check_status(const std::string& error, bool& went_on)
    {
        KESTRUNE_TRY_VOID(status_or_error(error));
        went_on = true;
        return 1;
    }

    Status check_number(const std::string& error, bool& went_on)
    {
        KESTRUNE_TRY_VOID(number_or_error(error)); // a value nobody needs
        went_on = true;
        return {};
    }

    TEST(ResultTry, PassesTheErrorUpUnchangedAndStopsThere)
    {
        struct Case {
            std::string error; // empty: the callee succeeds
            const char* label;
        };
        // The last text needs its explicit length of 26, or it would end at the NUL after 18 bytes
        // and the test would miss errors cut off there.
        const Case cases[] = {
            { "", "success" },
            { "disk full", "plain error" },
            { std::string("bytes \xFF and a NUL \0 inside", 26), "error text kept byte for byte" },
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.label);
            const bool fails = !c.error.empty();

            bool went_on = false;
            const Result<std::string> taken = take_number(c.error, went_on);
            EXPECT_EQ(went_on, !fails);
            if (fails)
                EXPECT_EQ(taken.error(), c.error);
            else
                EXPECT_EQ(taken.value(), "8");

            // Reset before each helper, as the helpers only ever set it to true.
            went_on = false;
            const Result<int> checked = check_status(c.error, went_on);
            EXPECT_EQ(went_on, !fails);
            if (fails)
                EXPECT_EQ(checked.error(), c.error);
            else
                EXPECT_EQ(checked.value(), 1);

            went_on = false;
            const Status discarded = check_number(c.error, went_on);
            EXPECT_EQ(went_on, !fails);
            EXPECT_EQ(discarded.has_value(), !fails);
            if (fails) {
                EXPECT_EQ(discarded.error(), c.error);
            }
        }
    }

    // Counts its copies in an int owned by the caller, which must outlive each instance. Copies
    // share that pointer, so a copy of a copy is counted in the same place.
    struct Counted {
        std::vector<int> payload { 1, 2, 3 };
        int* copies;

        explicit Counted(int* copy_count)
            : copies(copy_count)
        {
        }
        Counted(const Counted& other)
            : payload(other.payload)
            , copies(other.copies)
        {
            ++*copies;
        }
        // Has to be spelled out: with a copy constructor declared, the compiler would supply no
        // move constructor, and moves would quietly become counted copies.
        Counted(Counted&&) noexcept = default;
        Counted& operator=(const Counted&) = delete;
        Counted& operator=(Counted&&) = delete;
        ~Counted() = default;
    };

    Result<std::size_t> payload_size(int* copies)
    {
        KESTRUNE_TRY(counted, Result<Counted>(Counted(copies)));
        return counted.payload.size();
    }

    // Compiling is half of the check, since a macro that copied the value could not accept a
    // unique_ptr.
    Result<int> unwrap_owned(Result<std::unique_ptr<int>> owned)
    {
        KESTRUNE_TRY(pointer, std::move(owned)); // a type that cannot be copied at all
        return *pointer;
    }

    Result<Counted> hand_on(int* copies)
    {
        KESTRUNE_TRY(counted, Result<Counted>(Counted(copies)));
        return counted; // a local of its own, so returning it moves
    }

    TEST(ResultTry, MovesTheValueOutWithoutCopying)
    {
        int copies = 0;
        EXPECT_EQ(payload_size(&copies).value(), 3U);
        const Result<Counted> handed = hand_on(&copies);
        ASSERT_TRUE(handed.has_value());
        // Shows that the moved payload arrived whole, so a count of zero copies does not hide a
        // lost value.
        EXPECT_EQ(handed->payload, (std::vector<int> { 1, 2, 3 }));
        EXPECT_EQ(copies, 0);

        EXPECT_EQ(unwrap_owned(std::make_unique<int>(5)).value(), 5);
        EXPECT_EQ(unwrap_owned(fail("no pointer")).error(), "no pointer");
    }

    TEST(ResultTry, EvaluatesTheExpressionOnce)
    {
        for (const bool fails : { false, true }) {
            SCOPED_TRACE(fails ? "failing" : "succeeding");
            int calls = 0;
            auto call = [&]() -> Result<int> {
                ++calls;
                if (fails)
                    return fail("no");
                // Returns the running count, so the value tells which call it came from.
                return calls;
            };
            auto with_value = [&]() -> Result<int> {
                KESTRUNE_TRY(value, call());
                return value;
            };
            auto without_value = [&]() -> Status {
                KESTRUNE_TRY_VOID(call());
                return {};
            };

            const Result<int> first = with_value();
            EXPECT_EQ(calls, 1);
            if (!fails) {
                EXPECT_EQ(first.value(), 1); // the value of that one call, not of a second
            }
            (void)without_value();
            // One more than before: the second macro also evaluates its expression a single time,
            // on success and on failure.
            EXPECT_EQ(calls, 2);
        }
    }

} // namespace
} // namespace kestrune
