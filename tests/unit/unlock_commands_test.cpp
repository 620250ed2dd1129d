/*
 * Runs the device unlock commands through the command harness and compares their answers as text.
 * On the desktop the status is fixed, unlocking is refused, and setting a method checks its name
 * before it looks at the store. One harness passes through three phases in a row, so the phases
 * build on each other.
 */
#include "app/unlock_commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/command_harness.hpp"

namespace quill::unlock_commands {
namespace {

using app::Answer;

// Makes the three kinds of answer comparable as one string. The prefix keeps a rejection apart
// from an error with the same text.
std::string text_of(const Answer& a) {
    if (a.kind == Answer::Kind::value) return a.value.dump();
    return (a.kind == Answer::Kind::rejection ? "rejected: " : "error: ") + a.text;
}

const std::string unknown = "rejected: Unbekannte Entsperrmethode.";
const std::string android = "rejected: Diese Entsperrmethode ist auf Android verfügbar.";

// The same calls with a locked, an unlocked and a poisoned store: the method is checked before
// the lock, the lock before the store's state, and nothing ever succeeds or changes.
TEST(DeviceUnlock, TheDesktopAnswersInTheirOrderWhateverTheStore) {
    test::CommandHarness h;
    ASSERT_TRUE(h.write_profile(records::Data{}).ok());
    struct Phase {
        const char* name;
        std::string known_method;  // what "password", "device" and "auto" give
    };
    // The order matters: the store is unlocked from the locked state and poisoned only afterwards.
    const std::vector<Phase> phases{
        {"locked", "rejected: Bitte zuerst die App entsperren."},
        {"unlocked", android},
        {"poisoned", "rejected: App-Speicher beschäftigt."},
    };
    for (const Phase& phase : phases) {
        if (std::string(phase.name) == "unlocked") {
            ASSERT_TRUE(h.unlock().ok());
        }
        if (std::string(phase.name) == "poisoned") h.poison_store();
        // Taken after the phase change, so the comparison at the end of the loop sees only what
        // the commands did.
        auto held = h.held();

        for (const char* args : {"{}", R"({"mode":"device","x":[1]})"})
            EXPECT_EQ(text_of(h.call("device_unlock_status", args)),
                      R"({"mode":"password","supported":false})")
                << phase.name;
        for (const char* mode : {"password", "device", "auto"})
            EXPECT_EQ(text_of(h.call("device_unlock_set", nlohmann::json{{"mode", mode}})),
                      phase.known_method)
                << phase.name << " " << mode;
        // Names must match exactly: other case, a trailing blank or an empty text is unknown. The
        // same answer in the poisoned phase shows that the store is not consulted first.
        for (const char* mode : {"Password", "", "DEVICE", "auto ", "pin"})
            EXPECT_EQ(text_of(h.call("device_unlock_set", nlohmann::json{{"mode", mode}})), unknown)
                << phase.name << " " << mode;
        // Needs no mode and gives the same refusal even while the store is locked or poisoned.
        for (const char* args : {"{}", R"({"mode":"password"})"})
            EXPECT_EQ(text_of(h.call("device_unlock", args)), android) << phase.name;

        EXPECT_EQ(h.held(), held) << phase.name;
    }
}

TEST(DeviceUnlock, TheMethodMustBeAText) {
    test::CommandHarness h;
    for (const char* args : {"{}", R"({"mode":5})", R"({"mode":null})", R"({"mode":["auto"]})"}) {
        Answer a = h.call("device_unlock_set", args);
        // A missing or non-text mode is an argument error, not a rejection, and its text must name
        // the member.
        EXPECT_EQ(a.kind, Answer::Kind::argument_error) << args;
        EXPECT_NE(a.text.find("`mode`"), std::string::npos) << a.text;
    }
}

}  // namespace
}  // namespace quill::unlock_commands
