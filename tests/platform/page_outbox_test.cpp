/*
 * Checks the queue that holds events until the page polls for them, and holds replies back so that
 * none overtakes an event emitted before it. Events go in through add_event and leave through
 * take_events; replies go in through hold_reply and come back from replies_due or clear, and the
 * caller then runs them. The tests pass the time in as an argument, so waits are checked without
 * sleeping. Page logs events and replies in one list, which shows their order against each other.
 */
#include "platform/page_outbox.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrune {
namespace {

    using namespace std::chrono_literals;
    using Clock = PageOutbox::Clock;

    // The page's side: the events its poll took and the replies it got, in the order they arrived.
    struct Page {
        std::vector<std::string> arrived;

        // The closure owns the name, since it runs only later, and writes into this Page, which
        // must still exist then.
        PageOutbox::Send reply(std::string name)
        {
            return [this, name = std::move(name)] { arrived.push_back("reply " + name); };
        }
        void take(PageOutbox& outbox)
        {
            for (auto& event : outbox.take_events())
                arrived.push_back(event.name + " " + event.payload_json);
        }
        // The outbox only hands over the replies that are due; nothing reaches the page until they
        // are run here.
        void send(std::vector<PageOutbox::Send> replies)
        {
            for (auto& reply : replies)
                reply();
        }
    };

    // Uses the same "name payload" form as Page::take, so expected lists read alike in all tests.
    std::vector<std::string> names_of(std::vector<PageEvent> events)
    {
        std::vector<std::string> names;
        for (auto& event : events)
            names.push_back(event.name + " " + event.payload_json);
        return names;
    }

    TEST(PageOutbox, AReplyFollowsTheEventsEmittedBeforeItAndRepliesKeepTheirOrder)
    {
        PageOutbox outbox;
        Page page;
        const auto now = Clock::now();

        // Nothing waits: a reply goes at once.
        outbox.hold_reply(page.reply("first"), now);
        page.send(outbox.replies_due(now));
        EXPECT_EQ(page.arrived, (std::vector<std::string> { "reply first" }));

        // "run" has steps 1 and 2 ahead of it, and "config" has step 3 as well, so neither may go
        // while the events wait.
        outbox.add_event("step", "1");
        outbox.add_event("step", "2");
        outbox.hold_reply(page.reply("run"), now);
        outbox.add_event("step", "3");
        outbox.hold_reply(page.reply("config"), now);
        page.send(outbox.replies_due(now + 999ms));
        EXPECT_EQ(page.arrived.size(), 1U) << "a reply went before the events emitted ahead of it";

        page.take(outbox);
        // The time is the same as in the check before, so it is the poll that frees both replies,
        // not the wait running out.
        page.send(outbox.replies_due(now + 999ms));
        EXPECT_EQ(page.arrived,
            (std::vector<std::string> { "reply first", "step 1", "step 2", "step 3", "reply run", "reply config" }));
        // With no reply held there is nothing to wake up for.
        EXPECT_FALSE(outbox.next_deadline());
    }

    TEST(PageOutbox, APageThatTakesNoEventsGetsEachReplyAfterTheWait)
    {
        PageOutbox outbox;
        Page page;
        const auto start = Clock::now();
        outbox.add_event("step", "1");
        outbox.hold_reply(page.reply("run"), start);
        outbox.add_event("step", "2");
        outbox.hold_reply(page.reply("config"), start + 500ms);

        // The deadline is that of the reply held longest; "config", held 500 ms later, takes over
        // once "run" has gone.
        EXPECT_EQ(outbox.next_deadline(), start + HELD_REPLY_LIMIT);
        // The limit is inclusive: 1 ms earlier nothing is due, and at the exact moment the reply
        // is.
        page.send(outbox.replies_due(start + HELD_REPLY_LIMIT - 1ms));
        EXPECT_TRUE(page.arrived.empty());
        page.send(outbox.replies_due(start + HELD_REPLY_LIMIT));
        EXPECT_EQ(page.arrived, (std::vector<std::string> { "reply run" }));
        EXPECT_EQ(outbox.next_deadline(), start + 500ms + HELD_REPLY_LIMIT);
        page.send(outbox.replies_due(start + 500ms + HELD_REPLY_LIMIT));
        EXPECT_EQ(page.arrived, (std::vector<std::string> { "reply run", "reply config" }));

        // The events stay, in order, for a page that polls again.
        page.take(outbox);
        EXPECT_EQ(page.arrived, (std::vector<std::string> { "reply run", "reply config", "step 1", "step 2" }));
    }

    TEST(PageOutbox, PastItsCapsTheQueueDropsTheOldestEventsAndKeepsTheNewestOfEachState)
    {
        struct Case {
            const char* what;
            PageOutbox::Limits limits;
            std::vector<std::pair<std::string, std::string>> added;
            std::vector<std::string> left;
        };
        const std::string ten(10, 'x');
        // The rows give the byte cap first and the event cap second. In "bytes", an event has 4 +
        // 11 = 15 bytes: two make exactly 30 and fit, and the third pushes out the first. In the
        // last row "step 1" and then "step 2" go, because "rag" is a state and is passed over
        // although it is older.
        const std::vector<Case> cases = {
            { "count", { 1000, 3, 1s }, { { "step", "1" }, { "step", "2" }, { "step", "3" }, { "step", "4" } },
                { "step 2", "step 3", "step 4" } },
            // Each event here holds 4 + 10 bytes.
            { "bytes", { 30, 1000, 1s }, { { "step", ten + "1" }, { "step", ten + "2" }, { "step", ten + "3" } },
                { "step " + ten + "2", "step " + ten + "3" } },
            { "the newest stays, however large", { 30, 1000, 1s },
                { { "step", "1" }, { "step", std::string(100, 'y') } }, { "step " + std::string(100, 'y') } },
            { "a newer state replaces the one waiting, where it was emitted", { 1000, 1000, 1s },
                { { "rag", "indexing 1" }, { "step", "1" }, { "rag", "indexing 2" }, { "step", "2" } },
                { "step 1", "rag indexing 2", "step 2" } },
            { "a state is never dropped for room", { 1000, 2, 1s },
                { { "rag", "idle" }, { "step", "1" }, { "step", "2" }, { "step", "3" } }, { "rag idle", "step 3" } },
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            // Naming "rag" here makes it a state: only its newest event is kept. "step" is not
            // named, so its events pile up.
            PageOutbox outbox({ "rag" }, c.limits);
            for (const auto& [name, payload] : c.added)
                outbox.add_event(name, payload);
            std::size_t bytes = 0;
            // For example "step 2" is 6 characters long and counts as 5 bytes, 4 for the name and
            // 1 for the payload.
            for (const auto& left : c.left)
                bytes += left.size() - 1; // name and payload without the space between
            EXPECT_EQ(outbox.queued_bytes(), bytes);
            EXPECT_EQ(names_of(outbox.take_events()), c.left);
            EXPECT_EQ(outbox.queued_bytes(), 0U);
        }
    }

    TEST(PageOutbox, AFloodForAPageThatStoppedPollingStaysWithinTheCaps)
    {
        PageOutbox outbox({ "rag-status" });
        const std::string step(100 * 1024, 's');
        for (int i = 0; i < 2000; ++i) { // 200 MiB of trace steps
            outbox.add_event("trace-step", std::to_string(i) + step);
            // Added early, so everything queued before it and thousands of events after it are
            // dropped while it has to survive.
            if (i == 10)
                outbox.add_event("rag-status", "idle");
            // Checked after each event, because the cap must hold at all times and not just once
            // the flood is over.
            EXPECT_LE(outbox.queued_bytes(), PAGE_EVENT_QUEUE_MAX_BYTES);
        }
        // These events are tiny, so now the cap on their number decides what stays, and the large
        // ones are pushed out.
        for (int i = 0; i < 5000; ++i)
            outbox.add_event("trace-step", std::to_string(i));
        auto left = outbox.take_events();
        EXPECT_EQ(left.size(), PAGE_EVENT_QUEUE_MAX_EVENTS);
        // The state comes first because it is older than all the steps that are left.
        EXPECT_EQ(left.front().name + " " + left.front().payload_json, "rag-status idle");
        EXPECT_EQ(left.back().payload_json, "4999");
    }

    TEST(PageOutbox, AReplyWaitsOnlyForEventsEmittedBeforeIt)
    {
        // Dropping the events before a reply frees it, though later ones still wait.
        PageOutbox outbox({}, { 1000, 2, 1s });
        Page page;
        const auto now = Clock::now();
        outbox.add_event("step", "1");
        outbox.hold_reply(page.reply("run"), now);
        outbox.add_event("step", "2");
        outbox.hold_reply(page.reply("config"), now);
        page.send(outbox.replies_due(now));
        // "run" waits for step 1, and "config" for steps 1 and 2.
        EXPECT_TRUE(page.arrived.empty());

        outbox.add_event("step", "3"); // "step 1" goes for room
        // The time has not moved, so "run" is due only because no event from before it is left.
        // "config" stays held, as step 2 still waits.
        page.send(outbox.replies_due(now));
        EXPECT_EQ(page.arrived, (std::vector<std::string> { "reply run" }));
        EXPECT_EQ(names_of(outbox.take_events()), (std::vector<std::string> { "step 2", "step 3" }));
    }

    TEST(PageOutbox, AReplacedPageLosesItsEventsAndGetsEveryHeldReply)
    {
        PageOutbox outbox({ "rag" });
        Page page;
        const auto now = Clock::now();
        outbox.add_event("step", "1");
        outbox.add_event("rag", "idle");
        outbox.hold_reply(page.reply("run"), now);
        outbox.hold_reply(page.reply("config"), now);
        // Clearing gives back all held replies at once, in order and without their wait, so no
        // call stays unanswered. The events go, including the state that the caps would have
        // spared.
        page.send(outbox.clear());
        EXPECT_EQ(page.arrived, (std::vector<std::string> { "reply run", "reply config" }));
        EXPECT_FALSE(outbox.has_events());
        EXPECT_EQ(outbox.queued_bytes(), 0U);
        EXPECT_FALSE(outbox.next_deadline());
    }

} // namespace
} // namespace kestrune
