#include "app/app_run.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace quill::app {
namespace {

// The installer start asks for the end after the event loop has gone: no one is left to take the
// request, so the process ends at once, with status 0.
TEST(LibDeathTest, TheInstallerStartEndsAProgramWhoseEventLoopHasGone) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const updater_commands::EndProgram end = window_ending(std::make_shared<AppLink>());
    EXPECT_EXIT(end(0), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace quill::app
