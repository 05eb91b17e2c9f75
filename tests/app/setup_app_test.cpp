/*
 * Checks that setup_app registers one ChatControlState, with no active runs, in the shared
 * registry, that a second call keeps that object, and that an app without a data folder ends the
 * process.
 */
#include "app/chat_control.hpp"
#include "app/run.hpp"
#include "knowledge/rag_manager.hpp"
#include "platform/shell.hpp"

#include <gtest/gtest.h>

namespace kestrune {
namespace {

    AppHandle handle_with(AppFolders folders, std::shared_ptr<StateRegistry> registry)
    {
        // The event sink and the desktop are null here, so only the folders and the registry
        // matter.
        return AppHandle(std::move(folders), std::move(registry), nullptr, nullptr);
    }

    TEST(SetupApp, RegistersOneChatControlStateAndKeepsTheFirst)
    {
        auto registry = std::make_shared<StateRegistry>();
        registry->manage(std::make_shared<RagManager>());
        AppFolders folders;
        folders.data_dir = ::testing::TempDir() + "kestrune-setup-data";
        folders.cache_dir = ::testing::TempDir() + "kestrune-setup-cache";
        auto app = handle_with(folders, registry);

        ASSERT_TRUE(setup_app(app));
        auto first = registry->get<ChatControlState>();
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(first->active_runs(), 0U);
        EXPECT_FALSE(first->pending_approval()->holds_sender());

        ASSERT_TRUE(setup_app(app));
        // Compares pointers, so a new state with equal contents would fail too.
        EXPECT_EQ(registry->get<ChatControlState>(), first);
    }

    TEST(SetupAppDeathTest, AnUnknownDataFolderEndsStartUpWithStatus101AndTheFailuresText)
    {
        // The "threadsafe" style runs the test program anew for the child, which does not depend
        // on threads being forked.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        auto registry = std::make_shared<StateRegistry>();
        registry->manage(std::make_shared<RagManager>());
        auto app = handle_with(AppFolders {}, registry);
        // Runs in a child process; the anchors leave no room for further text on stderr.
        EXPECT_EXIT(setup_app(app), ::testing::ExitedWithCode(START_UP_FAILURE_STATUS), "^unknown path\n$");
    }

} // namespace
} // namespace kestrune
