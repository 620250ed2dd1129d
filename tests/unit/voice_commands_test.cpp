#include "app/voice_commands.hpp"

#include <gtest/gtest.h>

#include "support/command_harness.hpp"

namespace quill::voice_commands {
namespace {

// No voice typing on this desktop: every call fails with the one sentence, whatever it carries.
TEST(Dictate, AlwaysFailsWithItsSentence) {
    test::CommandHarness h;
    for (const char* args : {"{}", R"({"text":"Hallo","system":true})"}) {
        app::Answer a = h.call("dictate", args);
        EXPECT_EQ(a.kind, app::Answer::Kind::rejection) << args;
        EXPECT_EQ(a.text, "Spracheingabe ist auf diesem Desktop nicht verfügbar.") << args;
    }
}

}  // namespace
}  // namespace quill::voice_commands
