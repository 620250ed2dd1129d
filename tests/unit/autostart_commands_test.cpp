/*
 * Tests the command that reports, enters or removes the program's entry in the user's autostart
 * folder. The command is run through the command harness for its answers, and through
 * run_autostart with a replaced place to change the program path, the folder or the file layer.
 * The text of the entry is checked both as a string and by letting GIO read and launch it. Since
 * the folder is shared by the fixture's tests, it is removed before each of them.
 */
#include "app/autostart_commands.hpp"

#include <gio/gdesktopappinfo.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/desktop.hpp"
#include "support/command_harness.hpp"
#include "support/temp_dir.hpp"
#include "support/xdg_home.hpp"

QUILL_TEST_XDG_HOME();

namespace quill::app {
namespace {

namespace fs = std::filesystem;
using test::XdgHomeEnvironment;

fs::path autostart_dir() {
    return XdgHomeEnvironment::config_dir() / "autostart";
}
fs::path entry() {
    return autostart_dir() / "Corvalis.desktop";
}

// Folds the kind and the content of an answer into one string, so a single comparison also catches
// a right text delivered as the wrong kind.
std::string text_of(const Answer& a) {
    if (a.kind == Answer::Kind::value) return a.value.dump();
    return (a.kind == Answer::Kind::rejection ? "rejected: " : "error: ") + a.text;
}

const std::string on = R"({"enabled":true,"supported":true})";
const std::string off = R"({"enabled":false,"supported":true})";

class Autostart : public ::testing::Test {
  protected:
    // Removes the folder as well as the entry, because some tests check that a command did not
    // create it.
    void SetUp() override { fs::remove_all(autostart_dir()); }
    test::CommandHarness h;
};

TEST_F(Autostart, EntersAndRemovesTheEntryInTheUsersAutostartFolder) {
    // A missing enabled and an explicit null both mean a pure query, which must not even create
    // the folder.
    EXPECT_EQ(text_of(h.call("autostart", "{}")), off);
    EXPECT_EQ(text_of(h.call("autostart", R"({"enabled":null})")), off);
    EXPECT_FALSE(fs::exists(autostart_dir()));

    // Runs twice because entering an existing entry again is a success, not an error.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(text_of(h.call("autostart", R"({"enabled":true})")), on);
    auto text = test::read_file(entry());
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, *autostart_entry(fs::read_symlink("/proc/self/exe")));
    EXPECT_NE(text->find("\nExec=\""), std::string::npos) << *text;
    // The closing quote comes directly after the path, so the flag stands outside it and is passed
    // as an argument of its own.
    EXPECT_NE(text->find("/unit_autostart_commands_test\" --background\n"), std::string::npos)
        << *text;
    EXPECT_EQ(text_of(h.call("autostart", "{}")), on);

    // The second round removes an entry that is already gone and still answers that autostart is
    // off.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(text_of(h.call("autostart", R"({"enabled":false})")), off);
    EXPECT_FALSE(fs::exists(entry()));
    // Nothing of ours stays in the user's autostart folder.
    EXPECT_TRUE(fs::is_empty(autostart_dir()));

    // Only the entry's presence counts, not the program it names.
    ASSERT_TRUE(test::write_file(entry(), "[Desktop Entry]\nExec=/old/place --background\n").ok());
    EXPECT_EQ(text_of(h.call("autostart", "{}")), on);
}

TEST_F(Autostart, AnEnabledThatIsNoBooleanIsTheArgumentErrorBeforeAnyFileIsTouched) {
    // Values that other languages would take for true or false are refused rather than converted:
    // a string, a number and an empty list.
    for (const char* args : {R"({"enabled":"true"})", R"({"enabled":1})", R"({"enabled":[]})"}) {
        Answer a = h.call("autostart", args);
        EXPECT_EQ(a.kind, Answer::Kind::argument_error) << args;
        EXPECT_NE(a.text.find("`enabled`"), std::string::npos) << a.text;
    }
    EXPECT_FALSE(fs::exists(autostart_dir()));
}

// The entry is read the way the desktop reads it (GIO's desktop entries, as the session's
// autostart does) and started: the program at an awkward path gets exactly "--background".
TEST_F(Autostart, TheEntryStartsTheProgramWithBackgroundWhateverItsPath) {
    auto root = test::TempDir::create("quill-autostart");
    ASSERT_TRUE(root.ok()) << root.error();
    // Lies outside the awkward folders, so the script can write to it without any quoting of its
    // own path.
    const fs::path record = root->path() / "record";
    // Characters with a meaning in a shell, in the entry format or in file patterns. Any one of
    // them left unescaped would change the path or split it into several arguments.
    const std::vector<std::string> folders{
        "with blanks",  "double\"quote",  "dollar$HOME", "back\\slash", "tick`id`",
        "single'quote", "semi;colon&amp", "tab\there",   "new\nline",   "star*?[x]"};
    int n = 0;
    for (const std::string& folder : folders) {
        // The numbered folder keeps the programs apart, and the blank in the file name adds a
        // second awkward part to each path.
        const fs::path program = root->path() / std::to_string(n++) / folder / "quill mark";
        fs::create_directories(program.parent_path());
        // The script records its own path and its arguments, each ended by a zero byte, because a
        // path here may itself contain a line break. It writes to a temporary name and renames it,
        // so the record is complete as soon as it exists.
        ASSERT_TRUE(test::write_file(program, "#!/bin/sh\nprintf '%s\\0' \"$0\" \"$@\" > '" +
                                                  record.string() + ".tmp'\nmv '" +
                                                  record.string() + ".tmp' '" + record.string() +
                                                  "'\n")
                        .ok());
        fs::permissions(program, fs::perms::owner_all);
        // Without this the wait below would find the record of the previous program and stop too
        // early.
        fs::remove(record);

        AutostartPlace place = desktop_autostart_place();
        // Replaces just the program path; the entry is still written to the autostart folder used
        // by the other tests.
        place.program_path = [program] { return std::optional<fs::path>(program); };
        auto entered = run_autostart(AutostartArgs{true}, place);
        ASSERT_TRUE(entered.ok()) << folder << ": " << entered.error();
        EXPECT_EQ(entered->dump(), on) << folder;

        GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry().c_str());
        ASSERT_NE(info, nullptr) << folder << ": GIO does not read the entry";
        GError* error = nullptr;
        bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        // Copied before the error is freed, because the message belongs to it.
        std::string why = error ? error->message : "";
        g_clear_error(&error);
        // Released before the assertion, which leaves the function when it fails.
        g_object_unref(info);
        ASSERT_TRUE(launched) << folder << ": " << why;

        // The launch does not wait for the program, so its record is polled for up to 400 times 50
        // ms, which is 20 seconds.
        for (int i = 0; i < 400 && !fs::exists(record); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto got = test::read_file(record);
        ASSERT_TRUE(got.ok()) << folder << ": the program did not start";
        // Exactly two fields are expected, so an extra or a split argument would show. The zero
        // bytes are added as single characters; inside a string literal they would end the text.
        EXPECT_EQ(*got, program.string() + '\0' + "--background" + '\0') << folder;
    }
}

// A literal "%" is doubled, so the entry expands no field code from the path. (GIO itself looks
// the program up before it undoes "%%", so an entry for such a path cannot be started there.)
TEST(AutostartEntry, QuotesThePathByTheDesktopEntryRules) {
    // The expected lines show two layers of escaping. Quoting puts a backslash before a double
    // quote, dollar, backtick or backslash, and the entry format then doubles each backslash. One
    // backslash in a path thus becomes two and then four, while a dollar ends up with two in front
    // of it. A line break is escaped once, by the second layer.
    struct Case {
        const char* path;
        const char* exec;
    } cases[] = {
        {"/usr/bin/quillmarch", R"(Exec="/usr/bin/quillmarch" --background)"},
        {"/opt/Quill Mark/q", R"(Exec="/opt/Quill Mark/q" --background)"},
        {"/a\"b/q", R"(Exec="/a\\"b/q" --background)"},
        {"/a$b`c`/q", R"(Exec="/a\\$b\\`c\\`/q" --background)"},
        {"/a\\b/q", R"(Exec="/a\\\\b/q" --background)"},
        {"/50%u/%f%%/q", R"(Exec="/50%%u/%%f%%%%/q" --background)"},
        {"/a\nb/q", R"(Exec="/a\nb/q" --background)"},
    };
    for (const auto& c : cases) {
        auto text = autostart_entry(c.path);
        ASSERT_TRUE(text) << c.path;
        // The line breaks on both sides make this a match of the whole line, not of a part of it.
        EXPECT_NE(text->find(std::string("\n") + c.exec + "\n"), std::string::npos)
            << c.path << "\n"
            << *text;
        // Searching backwards from position 0 can match at the very start only, so this tests for
        // a prefix.
        EXPECT_EQ(text->rfind("[Desktop Entry]\n", 0), 0u);
    }
    // The byte 0xff does not occur in valid UTF-8. Such a path gets no entry at all instead of one
    // that names a different file.
    EXPECT_FALSE(autostart_entry("/opt/\xff/q"));
}

// A file layer whose chosen step fails; the rest is the real one.
struct FailingFiles : files::FileSystem {
    // Selects one step to fail at a time; with none, everything is passed on to the real files.
    enum class Step { none, create_directories, open, remove } failing = Step::none;
    files::FileSystem& real = files::system_files();
    bool create_directories(const fs::path& d) override {
        // The comparison comes first, so the chosen step fails without touching the disk.
        return failing != Step::create_directories && real.create_directories(d);
    }
    int open_for_writing(const fs::path& f) override {
        // A negative descriptor is how this layer reports a file that could not be opened.
        return failing == Step::open ? -1 : real.open_for_writing(f);
    }
    long write(int fd, const char* data, std::size_t size) override {
        return real.write(fd, data, size);
    }
    bool flush(int fd) override { return real.flush(fd); }
    void close(int fd) override { real.close(fd); }
    bool exists(const fs::path& f) override { return real.exists(f); }
    bool remove(const fs::path& f) override { return failing != Step::remove && real.remove(f); }
    bool rename(const fs::path& a, const fs::path& b) override { return real.rename(a, b); }
    void flush_directory(const fs::path& d) override { real.flush_directory(d); }
    files::FileRead read(const fs::path& f) override { return real.read(f); }
};

TEST_F(Autostart, EachFailureHasItsSentenceAndTheReportStaysTrue) {
    const std::string no_path = "rejected: Programmpfad nicht verfügbar.";
    const std::string not_entered = "rejected: Autostart konnte nicht eingerichtet werden.";
    const std::string not_changed = "rejected: Autostart konnte nicht geändert werden.";
    using Step = FailingFiles::Step;
    // Describes one run: which parts of the place are known, which file step fails, what is asked
    // for, and whether the entry exists before and after.
    struct Case {
        const char* what;
        bool program_known;
        bool folder_known;
        Step failing;
        std::optional<bool> enabled;
        bool entry_before;
        std::string answer;
        bool entry_after;
    };
    // The order of the checks shows in the second case: with neither path nor folder known, the
    // missing program path is reported. A query without a folder answers off instead of failing. A
    // failed write keeps the old entry, and a remove that reports false is no failure when there
    // was nothing to remove.
    const std::vector<Case> cases{
        {"no program path", false, true, Step::none, true, false, no_path, false},
        {"no program path, nor folder", false, false, Step::none, true, false, no_path, false},
        {"no folder to enter", true, false, Step::none, true, false, not_changed, false},
        {"no folder to remove from", true, false, Step::none, false, false, not_changed, false},
        {"no folder to report", true, false, Step::none, std::nullopt, false, off, false},
        {"folder cannot be made", true, true, Step::create_directories, true, false, not_changed,
         false},
        {"entry cannot be written", true, true, Step::open, true, false, not_entered, false},
        {"entry cannot be replaced", true, true, Step::open, true, true, not_entered, true},
        {"entry cannot be removed", true, true, Step::remove, false, true, not_changed, true},
        {"nothing to remove", true, true, Step::remove, false, false, off, false},
    };
    for (const Case& c : cases) {
        // The cases share one folder, so what an earlier one left behind has to go first.
        fs::remove_all(autostart_dir());
        if (c.entry_before) {
            fs::create_directories(autostart_dir());
            ASSERT_TRUE(test::write_file(entry(), "[Desktop Entry]\n").ok());
        }
        FailingFiles files;
        files.failing = c.failing;
        AutostartPlace place = desktop_autostart_place();
        if (!c.program_known) place.program_path = [] { return std::optional<fs::path>(); };
        if (!c.folder_known) place.autostart_dir = [] { return std::optional<fs::path>(); };
        place.fs = &files;
        auto outcome = run_autostart(AutostartArgs{c.enabled}, place);
        // Wraps the direct result in an answer, so that it can be compared in the same form as the
        // replies of the command.
        EXPECT_EQ(
            text_of(outcome.ok() ? Answer::of_value(*outcome) : Answer::rejection(outcome.error())),
            c.answer)
            << c.what;
        // Checks the disk as well as the answer, since a failed change must leave the entry as it
        // was.
        EXPECT_EQ(fs::exists(entry()), c.entry_after) << c.what;
    }
}

TEST(ProgramPath, IsTheRunningProgramFile) {
    auto path = platform::os::program_path();
    ASSERT_TRUE(path);
    EXPECT_TRUE(path->is_absolute());
    // This is the name of the built test program, so renaming that program means changing it here
    // and in the Exec check above.
    EXPECT_EQ(path->filename(), "unit_autostart_commands_test");
    EXPECT_TRUE(fs::is_regular_file(*path));
}

}  // namespace
}  // namespace quill::app
