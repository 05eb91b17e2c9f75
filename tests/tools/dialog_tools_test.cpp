/*
 * Checks the two message box tools through a test application whose desktop takes queued outcomes
 * and records the boxes opened on it. Outcomes, where a test sets them, are queued before the tool
 * call; afterwards the returned JSON and the recorded title, text, icon and buttons are compared.
 * Every test, or table case, builds its own app, so the record starts empty and the size checks
 * count only its own boxes.
 */
#include "tools/dialog_tools.hpp"

#include "support/test_app.hpp"

#include "core/json_value.hpp"
#include <gtest/gtest.h>

namespace kestrune {
namespace {

    TEST(ShowMessage, InformationBoxWithOkAndTheTextsAsGiven)
    {
        TestApp app;
        // Markup and format directives must reach the box as they are: it shows them as plain text.
        const std::string message = "<b>bold?</b> &amp; %s %n %% {0}\nsecond line 日本語";
        auto shown = show_message_tool(app.handle(), "Report <ready>", message);
        ASSERT_TRUE(shown);
        EXPECT_EQ(shown->dump(), R"({"status":"shown"})");
        const auto calls = app.desktop().message_box_calls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].title, "Report <ready>");
        EXPECT_EQ(calls[0].text, message);
        EXPECT_EQ(calls[0].icon, MessageIcon::Info);
        EXPECT_EQ(calls[0].buttons, MessageButtons::Ok);
    }

    TEST(ShowMessage, IsShownHoweverTheBoxEnds)
    {
        TestApp app;
        // Queues one outcome for each of the three calls below: true, false and a failure. The
        // reply must not vary with them, so even a box that failed to open is reported as shown.
        app.desktop().push_message_box(true);
        app.desktop().push_message_box(false);
        app.desktop().push_message_box(fail("cannot open a window"));
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(show_message_tool(app.handle(), DEFAULT_MESSAGE_TITLE.data(), "hello")->dump(),
                R"({"status":"shown"})");
        EXPECT_EQ(app.desktop().message_box_calls().at(0).title, "Notice");
    }

    TEST(AskConfirmation, OnlyYesConfirms)
    {
        const struct {
            // A failed box counts as a no, but the tool itself still succeeds, so its result can
            // be dereferenced in all three cases.
            Result<bool> answer;
            const char* result;
        } cases[] = {
            { true, R"({"confirmed":true})" },
            { false, R"({"confirmed":false})" },
            { fail("the box could not be shown"), R"({"confirmed":false})" },
        };
        for (const auto& c : cases) {
            TestApp app;
            app.desktop().push_message_box(c.answer);
            auto answer = ask_confirmation_tool(app.handle(), "Delete?", "Remove the file?");
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->dump(), c.result);
            const auto calls = app.desktop().message_box_calls();
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].title, "Delete?");
            EXPECT_EQ(calls[0].text, "Remove the file?");
            EXPECT_EQ(calls[0].icon, MessageIcon::Warning);
            EXPECT_EQ(calls[0].buttons, MessageButtons::YesNo);
        }
        EXPECT_EQ(DEFAULT_CONFIRMATION_TITLE, "Confirmation");
    }

    TEST(MessageBoxes, TextsEndAtTheirFirstNul)
    {
        // The explicit lengths carry the bytes after the NUL into the strings: "shown\0hidden" is
        // 5 + 1 + 6 = 12 bytes, while building it from the bare literal would already stop at 5.
        TestApp app;
        (void)show_message_tool(app.handle(), std::string("Ti\0tle", 6), std::string("shown\0hidden", 12));
        (void)ask_confirmation_tool(app.handle(), std::string("\0all hidden", 11), std::string("yes?\0no", 7));
        const auto calls = app.desktop().message_box_calls();
        ASSERT_EQ(calls.size(), 2u);
        EXPECT_EQ(calls[0].title, "Ti");
        EXPECT_EQ(calls[0].text, "shown");
        EXPECT_EQ(calls[1].title, "");
        EXPECT_EQ(calls[1].text, "yes?");
    }

} // namespace
} // namespace kestrune
