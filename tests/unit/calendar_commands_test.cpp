/*
 * Drives the calendar commands through a real dispatcher on a temporary data folder and checks
 * both the answer and the files it leaves. The fixture builds folder, state, registry, runtime and
 * dispatcher in that order, and the tests then send JSON text through call() and read the stored
 * files back. Answers come in three kinds: a value, a rejection with a German sentence, and an
 * argument error when the payload lacks the key. GoogleTest builds a new fixture for each test, so
 * files and a poisoned lock do not carry over.
 */
#include "app/calendar_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/temp_dir.hpp"
#include "support/test_main_thread.hpp"

namespace quill::calendar_commands {
namespace {

namespace fs = std::filesystem;
using app::Answer;
using nlohmann::json;
using platform::runtime::Runtime;
using test::Answers;
using test::TestMainThread;
using test::ThreadKind;

// The registered state on a real data folder, driven through the dispatcher's one entry.
class CalendarCommandsTest : public ::testing::Test {
  protected:
    // The order matters: the state needs the folder's path, and the dispatcher takes the runtime
    // and the registry, so it comes last. A failed ASSERT returns at once, so dir_ is not filled
    // from a failed result.
    void SetUp() override {
        auto dir = test::TempDir::create("quill-calendar-commands");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        ASSERT_TRUE(states_.register_state(state_));
        platform::runtime::RuntimeOptions options;
        options.workers = 1;
        runtime_ = std::move(Runtime::start(std::move(options))).value();
        dispatcher_ = std::make_unique<app::Dispatcher>(*runtime_, main_, states_,
                                                        app::default_command_bodies());
    }

    struct Reply {
        Answer answer;
        ThreadKind thread;
    };
    // Uses a new Answers object per command, so replies of earlier commands cannot mix in and the
    // first thread entry belongs to this answer.
    Reply call(std::string_view name, std::string arguments) {
        Answers answers(main_, runtime_.get());
        dispatcher_->invoke(name, std::move(arguments), answers.callback());
        Answer answer = answers.only();
        return {std::move(answer), answers.threads().at(0)};
    }
    // Turns a read error into nullopt, so a comparison with text fails cleanly on a missing file.
    // Code that dereferences the result needs the file to exist.
    std::optional<std::string> file(std::string_view name) const {
        auto text = test::read_file(*dir_ / name);
        if (!text.ok()) return std::nullopt;
        return std::move(text).value();
    }

    // Members are destroyed in reverse order: the dispatcher goes before the runtime it was built
    // from, and the folder goes last.
    std::optional<test::TempDir> dir_;
    // The root path is just a starting value; SetUp assigns the state of the temporary folder
    // before a test body runs.
    app::AppState state_ = app::create_app_state("/");
    TestMainThread main_;
    app::StateRegistry states_;
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<app::Dispatcher> dispatcher_;
};

// The keys are out of byte order, also inside the unknown member, so the saved text shows both the
// sorting and that unknown members survive.
constexpr const char* kEvent =
    R"({"id":"e1","title":"Zahnarzt","start":"2025-03-01T10:00","end":"2025-03-01T11:00",)"
    R"("timezone":"Europe/Berlin","color":"blue","eigenes":{"z":1,"a":2}})";

TEST_F(CalendarCommandsTest, SaveThenLoadOnTheMainThreadWithTheFileAsWritten) {
    auto fresh = call("calendar_load", "{}");
    EXPECT_EQ(fresh.thread, ThreadKind::main_thread);
    ASSERT_EQ(fresh.answer.kind, Answer::Kind::value) << fresh.answer.text;
    EXPECT_EQ(fresh.answer.value, json::array());
    // A load of an absent calendar answers an empty list without creating the file.
    EXPECT_FALSE(fs::exists(*dir_ / "calendar.json"));

    auto saved = call("calendar_save", std::string(R"({"events":[)") + kEvent + "]}");
    EXPECT_EQ(saved.thread, ThreadKind::main_thread);
    ASSERT_EQ(saved.answer.kind, Answer::Kind::value) << saved.answer.text;
    EXPECT_EQ(saved.answer.value, nullptr);
    // Compares raw text, since parsed objects are equal whatever their key order and spacing.
    EXPECT_EQ(file("calendar.json"),
              R"([{"color":"blue","eigenes":{"a":2,"z":1},"end":"2025-03-01T11:00","id":"e1",)"
              R"("start":"2025-03-01T10:00","timezone":"Europe/Berlin","title":"Zahnarzt"}])");

    // Members of the argument object besides the list are ignored by the load.
    auto loaded = call("calendar_load", R"({"egal":1})");
    ASSERT_EQ(loaded.answer.kind, Answer::Kind::value);
    EXPECT_EQ(loaded.answer.value, json::array({json::parse(kEvent)}));

    // An empty list is a valid save; it replaces the file and moves the former event to the
    // backup.
    auto emptied = call("calendar_save", R"({"events":[]})");
    ASSERT_EQ(emptied.answer.kind, Answer::Kind::value) << emptied.answer.text;
    EXPECT_EQ(file("calendar.json"), "[]");
    EXPECT_EQ(json::parse(*file("calendar.bak")), json::array({json::parse(kEvent)}));
}

// The three steps build on each other. calendar.bak still holds a good list in the last step, so
// the rejection shows that broken text in calendar.json does not fall back to the backup.
TEST_F(CalendarCommandsTest, LoadAnswersTheBackupOrAnObjectAsStored) {
    ASSERT_TRUE(test::write_file(*dir_ / "calendar.bak", R"([{"id":"b"}])").ok());
    auto backup = call("calendar_load", "{}");
    ASSERT_EQ(backup.answer.kind, Answer::Kind::value);
    EXPECT_EQ(backup.answer.value, json::parse(R"([{"id":"b"}])"));

    ASSERT_TRUE(test::write_file(*dir_ / "calendar.json", R"({"kein":"Feld"})").ok());
    auto object = call("calendar_load", "{}");
    ASSERT_EQ(object.answer.kind, Answer::Kind::value);
    EXPECT_EQ(object.answer.value, json::parse(R"({"kein":"Feld"})"));

    ASSERT_TRUE(test::write_file(*dir_ / "calendar.json", "[{").ok());
    auto broken = call("calendar_load", "{}");
    EXPECT_EQ(broken.answer.kind, Answer::Kind::rejection);
    EXPECT_EQ(broken.answer.text, "Kalender konnte nicht gelesen werden.");
}

TEST_F(CalendarCommandsTest, RefusedSavesLeaveTheFileAlone) {
    ASSERT_TRUE(test::write_file(*dir_ / "calendar.json", "[]").ok());
    std::string many = R"({"events":[)";
    // The comma is left out before the first event, when i is 0, so the long text stays valid JSON
    // and is refused for its size alone.
    for (int i = 0; i < 10001; ++i) many += std::string(i ? "," : "") + kEvent;
    many += "]}";
    // The closing brace is left off so that a case can append `allDay` before it. Start and end
    // are equal: refused for an all-day event, accepted below for a timed one.
    const std::string timed =
        R"({"id":"t","title":"T","start":"2025-03-01T10:00","end":"2025-03-01T10:00")";
    struct Case {
        const char* label;
        std::string arguments;
        const char* sentence;
    };
    // The last case names no zone, yet 02:30 on 30 March 2025 is refused: clocks in Berlin jump
    // from 02:00 to 03:00 that night.
    const std::vector<Case> cases{
        {"null", R"({"events":null})", "Ungültiger Kalender."},
        {"a number", R"({"events":3})", "Ungültiger Kalender."},
        {"an object", R"({"events":{}})", "Ungültiger Kalender."},
        {"10,001 events", many, "Kalender ist zu groß."},
        {"a blank title",
         R"({"events":[{"title":"   ","start":"2025-03-01T10:00","end":"2025-03-01T11:00"}]})",
         "Ungültiger Termintitel."},
        {"an empty all-day event", R"({"events":[)" + timed + R"(,"allDay":true}]})",
         "Ungültige Termindauer."},
        {"an end before the start",
         R"({"events":[{"title":"x","start":"2025-03-01T10:00","end":"2025-03-01T09:59"}]})",
         "Ungültige Termindauer."},
        {"a time in the spring gap",
         R"({"events":[{"title":"x","start":"2025-03-30T02:30","end":"2025-03-30T04:00"}]})",
         "Diese Uhrzeit existiert wegen der Zeitumstellung nicht."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto reply = call("calendar_save", c.arguments);
        EXPECT_EQ(reply.answer.kind, Answer::Kind::rejection);
        EXPECT_EQ(reply.answer.text, c.sentence);
        EXPECT_EQ(file("calendar.json"), "[]");
        // The old content must not have been moved to the backup either.
        EXPECT_FALSE(fs::exists(*dir_ / "calendar.bak"));
    }
    // An empty timed event is accepted.
    auto accepted = call("calendar_save", R"({"events":[)" + timed + "}]}");
    EXPECT_EQ(accepted.answer.kind, Answer::Kind::value) << accepted.answer.text;
}

// A missing key is an argument error that names key and command, whereas `events` set to null is a
// rejection with the calendar's own sentence.
TEST_F(CalendarCommandsTest, AMissingListIsTheArgumentError) {
    auto reply = call("calendar_save", R"({"eventList":[]})");
    EXPECT_EQ(reply.answer.kind, Answer::Kind::argument_error);
    EXPECT_EQ(reply.answer.text,
              "invalid argument `events` of command `calendar_save`: the key is missing");
    EXPECT_FALSE(fs::exists(*dir_ / "calendar.json"));
}

TEST_F(CalendarCommandsTest, APoisonedProfileFilesLockAnswersItsSentence) {
    {
        // The inner block releases the guard before the commands run, so they meet a free but
        // poisoned lock and not one still held by the test.
        auto guard = state_.profile_files_lock->lock();
        ASSERT_TRUE(guard);
        guard->fail();
    }
    // std::pair deduces const char* for both halves, which gives the two entries the one type that
    // the braced list needs.
    for (auto [name, arguments] :
         {std::pair{"calendar_load", "{}"}, std::pair{"calendar_save", R"({"events":[]})"}}) {
        SCOPED_TRACE(name);
        auto reply = call(name, arguments);
        EXPECT_EQ(reply.answer.kind, Answer::Kind::rejection);
        EXPECT_EQ(reply.answer.text, "Kalender ist beschäftigt.");
    }
    EXPECT_FALSE(fs::exists(*dir_ / "calendar.json"));
}

}  // namespace
}  // namespace quill::calendar_commands
