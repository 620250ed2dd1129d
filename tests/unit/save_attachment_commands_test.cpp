/*
 * Checks the command that saves an attachment, from its JSON arguments to the file on disk. Two
 * pure helpers are tested first: the name proposed to the user and the reading of the location
 * that comes back. The fixture then sends calls through a real dispatcher and runtime, while a
 * scripted dialog supplies the location and a file layer passes each step to the real one unless
 * told to fail it. The tests compare the answer, the dialog's record and the folder's content. The
 * size limit is tested on the command body itself, without the dispatcher.
 */
#include "app/save_attachment_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "support/temp_dir.hpp"
#include "support/test_main_thread.hpp"

namespace quill::app {
namespace {

namespace fs = std::filesystem;
using test::Answers;
using test::TempDir;
using test::TestMainThread;

TEST(SaveAttachmentName, OnlyTheLastComponentIsProposed) {
    // Both kinds of slash and a drive prefix separate components, and a trailing slash or "." is
    // skipped. A name that ends in "..", is only a root, drive or share, or holds a zero byte
    // falls back to "Anhang". The last case passes its length, 4 + 1 + 4 = 9, because the string
    // would otherwise end at the zero byte.
    struct Case {
        std::string filename;
        std::string proposed;
    } cases[] = {
        {"Plan.txt", "Plan.txt"},
        {"Rechnung März.pdf", "Rechnung März.pdf"},
        {"C:\\Users\\anna\\Plan.txt", "Plan.txt"},
        {"ordner/unter/Plan.txt", "Plan.txt"},
        {"gemischt\\ordner/Plan.txt", "Plan.txt"},
        {"C:Plan.txt", "Plan.txt"},
        {"ordner/Plan.txt/", "Plan.txt"},
        {"ordner/Plan.txt/.", "Plan.txt"},
        {"\\\\server\\freigabe\\Plan.txt", "Plan.txt"},
        {"../../etc/passwd", "passwd"},
        {"", "Anhang"},
        {"..", "Anhang"},
        {"ordner/..", "Anhang"},
        {"ordner/../", "Anhang"},
        {".", "Anhang"},
        {"/", "Anhang"},
        {"C:", "Anhang"},
        {"C:\\", "Anhang"},
        {"\\\\server\\freigabe", "Anhang"},
        {std::string("Plan\0.txt", 9), "Anhang"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(proposed_attachment_name(c.filename), c.proposed) << c.filename;
}

TEST(SaveAttachmentLocation, PathsStayAndLocalFileAddressesBecomePaths) {
    auto path = [](std::string_view location) {
        auto found = location_path(location);
        return found ? found->string() : std::string("<none>");
    };
    EXPECT_EQ(path("/home/anna/Plan für März.txt"), "/home/anna/Plan für März.txt");
    // Percent escapes are decoded as UTF-8 bytes: %C3%BC becomes the two bytes of "ü" and %20 a
    // space.
    EXPECT_EQ(path("file:///home/anna/Plan%20f%C3%BCr%20M%C3%A4rz.txt"),
              "/home/anna/Plan für März.txt");
    EXPECT_EQ(path("file://localhost/tmp/a.txt"), "/tmp/a.txt");
    // Refused are an empty location, other schemes, a host other than localhost, and escapes that
    // would decode to a slash or a zero byte inside a name.
    for (std::string_view refused :
         {"", "https://example.org/a.txt", "file://server/a.txt", "file:///tmp/a%2Fb.txt",
          "file:///tmp/a%00.txt", "mailto:anna@quill.test"}) {
        EXPECT_EQ(path(refused), "<none>") << refused;
    }
}

// A file layer whose one chosen step fails; everything else is the real one.
struct FailingFiles : files::FileSystem {
    // At most one step fails at a time. Closing and removing are passed on in every mode, so
    // cleaning up after a failure works on the real files.
    enum class Step { none, open, write, flush, rename } failing = Step::none;
    files::FileSystem& real = files::system_files();
    bool create_directories(const fs::path& d) override { return real.create_directories(d); }
    int open_for_writing(const fs::path& f) override {
        return failing == Step::open ? -1 : real.open_for_writing(f);
    }
    long write(int fd, const char* data, std::size_t size) override {
        // Half of the content reaches the sibling before the device is full.
        if (failing == Step::write) return written_once++ ? -1 : real.write(fd, data, size / 2);
        return real.write(fd, data, size);
    }
    bool flush(int fd) override { return failing != Step::flush && real.flush(fd); }
    void close(int fd) override { real.close(fd); }
    bool exists(const fs::path& f) override { return real.exists(f); }
    bool remove(const fs::path& f) override { return real.remove(f); }
    bool rename(const fs::path& a, const fs::path& b) override {
        return failing != Step::rename && real.rename(a, b);
    }
    void flush_directory(const fs::path& d) override { real.flush_directory(d); }
    files::FileRead read(const fs::path& f) override { return real.read(f); }
    // Counts writes while that step is failing. It has to go back to 0 before the next such test,
    // or the very first write fails and no partial content arises.
    int written_once = 0;
};

// The save dialog of the tests: answers what the test chose and records what it was asked.
class TestDialog {
  public:
    // An empty optional stands for a cancelled dialog. Choosing does not clear a failure or a
    // throw set earlier; both stay in force and win over the answer.
    void choose(std::optional<std::string> location) {
        std::lock_guard held(mutex_);
        answer_ = std::move(location);
    }
    void fail_with(std::string sentence) {
        std::lock_guard held(mutex_);
        failure_ = std::move(sentence);
    }
    void throw_instead() {
        std::lock_guard held(mutex_);
        throws_ = true;
    }
    std::vector<std::string> asked() const {
        std::lock_guard held(mutex_);
        return asked_;
    }
    SaveFileDialog dialog() {
        // The function keeps a pointer to this object, which therefore has to outlive every
        // command that holds it. The proposed name is recorded first, so a dialog that throws or
        // fails still counts as asked.
        return [this](const std::string& proposed) -> Result<std::optional<std::string>> {
            std::lock_guard held(mutex_);
            asked_.push_back(proposed);
            if (throws_) throw std::runtime_error("the dialog went away");
            if (failure_) return fail(*failure_);
            return answer_;
        };
    }

  private:
    // The dialog may be called on a thread other than the test's, so each access to the fields
    // below takes this lock.
    mutable std::mutex mutex_;
    std::optional<std::string> answer_;
    std::optional<std::string> failure_;
    bool throws_ = false;
    std::vector<std::string> asked_;
};

// Gives the text as a JSON array of byte values. The loop variable is unsigned so that bytes above
// 127 do not turn negative: "ü" gives [195,188], and an empty text gives [].
std::string bytes_json(std::string_view text) {
    nlohmann::json array = nlohmann::json::array();
    for (unsigned char c : text) array.push_back(c);
    return array.dump();
}

class SaveAttachmentTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_.emplace(std::move(TempDir::create("quill-save")).value());
        runtime_ = std::move(platform::runtime::Runtime::start({.workers = 2})).value();
        // The dialog and the file layer are put in before the bodies are moved into the
        // dispatcher; afterwards this local object is no longer the one in use.
        CommandBodies bodies = default_command_bodies();
        register_save_attachment(bodies, dialog_.dialog(), &files_);
        dispatcher_ = std::make_unique<Dispatcher>(*runtime_, main_, states_, std::move(bodies));
    }

    // The file name goes through the JSON library, which escapes the backslashes and quotes that
    // would break the hand-built object.
    Answer save(std::string_view filename, std::string_view content) {
        return call(R"({"filename":)" + nlohmann::json(filename).dump() + R"(,"bytes":)" +
                    bytes_json(content) + "}");
    }
    // Takes the raw argument text, so a test can also send arguments that save() would never
    // build.
    Answer call(std::string arguments) {
        Answers answers(main_, runtime_.get());
        dispatcher_->invoke("save_attachment", std::move(arguments), answers.callback());
        return answers.only();
    }
    fs::path at(std::string_view name) const { return folder_->path() / name; }
    std::vector<std::string> folder_entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder_->path()))
            names.push_back(entry.path().filename().string());
        // A directory is listed in no specified order, so the names are sorted to compare with a
        // fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string content(const fs::path& file) {
        auto text = test::read_file(file);
        return text.ok() ? *text : "<unreadable>";
    }

    // Members are destroyed in reverse order: first the dispatcher, then the runtime, and only
    // after them the states, main thread, file layer and dialog they were given. The folder goes
    // last. Keep this order when adding members.
    std::optional<TempDir> folder_;
    TestDialog dialog_;
    FailingFiles files_;
    TestMainThread main_;
    StateRegistry states_;
    std::unique_ptr<platform::runtime::Runtime> runtime_;
    std::unique_ptr<Dispatcher> dispatcher_;
};

TEST_F(SaveAttachmentTest, WritesTheChosenFileAndAnswersNull) {
    dialog_.choose(at("Plan.txt").string());
    Answer answer = save("C:\\Users\\anna\\Plan.txt", "Plan für März\n");
    ASSERT_EQ(answer.kind, Answer::Kind::value) << answer.text;
    EXPECT_TRUE(answer.value.is_null());
    EXPECT_EQ(dialog_.asked(), std::vector<std::string>{"Plan.txt"});
    EXPECT_EQ(content(at("Plan.txt")), "Plan für März\n");
    // No sibling is left behind.
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"Plan.txt"});
}

TEST_F(SaveAttachmentTest, AnExistingFileIsReplacedWhole) {
    // The old content is longer than the new, so writing over it without truncating would leave a
    // visible tail.
    ASSERT_TRUE(test::write_file(at("Plan.txt"), "alter, viel längerer Inhalt der Datei").ok());
    dialog_.choose("file://" + at("Plan.txt").string());
    ASSERT_EQ(save("Plan.txt", "neu").kind, Answer::Kind::value);
    EXPECT_EQ(content(at("Plan.txt")), "neu");

    // An empty attachment makes an empty file.
    dialog_.choose(at("leer.bin").string());
    ASSERT_EQ(save("leer.bin", "").kind, Answer::Kind::value);
    EXPECT_TRUE(fs::exists(at("leer.bin")));
    EXPECT_EQ(fs::file_size(at("leer.bin")), 0u);
}

TEST_F(SaveAttachmentTest, AFailedWriteLeavesTheOldFileAsItWas) {
    const std::string old = "die Fassung von gestern";
    // These three steps come after the sibling file has been opened. In each case the old content
    // has to stay at the target and the sibling has to be gone.
    for (auto step :
         {FailingFiles::Step::write, FailingFiles::Step::flush, FailingFiles::Step::rename}) {
        SCOPED_TRACE(static_cast<int>(step));
        ASSERT_TRUE(test::write_file(at("Plan.txt"), old).ok());
        files_.failing = step;
        files_.written_once = 0;
        dialog_.choose(at("Plan.txt").string());
        Answer answer = save("Plan.txt", "die neue, längere Fassung von heute");
        EXPECT_EQ(answer.kind, Answer::Kind::rejection);
        EXPECT_EQ(answer.text, "Der Anhang konnte nicht gespeichert werden.");
        EXPECT_EQ(content(at("Plan.txt")), old);
        EXPECT_EQ(folder_entries(), std::vector<std::string>{"Plan.txt"});
    }
    // Nothing stands at the target when the sibling cannot even be made.
    files_.failing = FailingFiles::Step::open;
    dialog_.choose(at("neu.txt").string());
    Answer answer = save("neu.txt", "x");
    EXPECT_EQ(answer.text, "Der Speicherort konnte nicht geöffnet werden.");
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"Plan.txt"});
}

TEST_F(SaveAttachmentTest, UnusableLocationsAreRefusedWithoutAFile) {
    fs::create_directory(at("Ordner"));
    // In turn: a folder that does not exist and must not be created, a directory as the target, an
    // address of another scheme, and a file address on another host.
    for (std::string location :
         {at("fehlt/Plan.txt").string(), at("Ordner").string(),
          std::string("https://example.org/Plan.txt"), std::string("file://server/Plan.txt")}) {
        SCOPED_TRACE(location);
        dialog_.choose(location);
        Answer answer = save("Plan.txt", "Inhalt");
        EXPECT_EQ(answer.kind, Answer::Kind::rejection);
        EXPECT_EQ(answer.text, "Der Speicherort konnte nicht geöffnet werden.");
    }
    EXPECT_EQ(folder_entries(), std::vector<std::string>{"Ordner"});
    EXPECT_TRUE(fs::is_empty(at("Ordner")));
}

TEST_F(SaveAttachmentTest, CancellingAndDialogFailures) {
    dialog_.choose(std::nullopt);
    Answer cancelled = save("Plan.txt", "Inhalt");
    EXPECT_EQ(cancelled.kind, Answer::Kind::rejection);
    EXPECT_EQ(cancelled.text, "Speichern abgebrochen.");
    EXPECT_TRUE(folder_entries().empty());

    // The dialog's own sentence reaches the caller unchanged. The failure stays set, but the throw
    // chosen further down is checked before it.
    dialog_.fail_with("Der Speicherdialog wurde geschlossen.");
    EXPECT_EQ(save("Plan.txt", "Inhalt").text, "Der Speicherdialog wurde geschlossen.");

    // A job that ends abnormally answers the command's interruption sentence.
    dialog_.throw_instead();
    Answer broken = save("Plan.txt", "Inhalt");
    EXPECT_EQ(broken.kind, Answer::Kind::rejection);
    EXPECT_EQ(broken.text, "Speichern fehlgeschlagen.");
    EXPECT_TRUE(folder_entries().empty());
}

TEST_F(SaveAttachmentTest, BytesOtherThanAnArrayOfByteValuesShowNoDialog) {
    // In turn: a string in place of an array, a value above 255, a negative one, a fraction, an
    // array with one element of the wrong type, and null.
    for (std::string bytes : {R"("UGxhbg==")", "[256]", "[-1]", "[1.5]", R"([1,"2"])", "null"}) {
        Answer answer = call(R"({"filename":"Plan.txt","bytes":)" + bytes + "}");
        EXPECT_EQ(answer.kind, Answer::Kind::argument_error) << bytes;
    }
    EXPECT_TRUE(dialog_.asked().empty());
}

TEST_F(SaveAttachmentTest, TheSizeLimitIsCheckedBeforeTheDialog) {
    // Calls the body directly, which shows its two stages: it first checks the arguments and
    // returns either an error or a job, and only running that job opens the dialog and writes.
    CommandBodies bodies;
    register_save_attachment(bodies, dialog_.dialog(), &files_);
    auto over = bodies.save_attachment(
        SaveAttachmentArgs{"gross.bin", std::vector<std::uint8_t>(max_attachment_bytes + 1)});
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error(), "Der Anhang ist zu groß.");
    EXPECT_TRUE(dialog_.asked().empty());

    dialog_.choose(at("gross.bin").string());
    // Exactly the limit is still accepted; one byte more was refused above.
    auto exact = bodies.save_attachment(
        SaveAttachmentArgs{"gross.bin", std::vector<std::uint8_t>(max_attachment_bytes, 7)});
    ASSERT_TRUE(exact.ok());
    // Runs the job on the test's own thread.
    auto written = (*exact)();
    ASSERT_TRUE(written.ok()) << written.error();
    // A single entry, from this job alone: the refused call never reached the dialog.
    EXPECT_EQ(dialog_.asked(), std::vector<std::string>{"gross.bin"});
    EXPECT_EQ(fs::file_size(at("gross.bin")), max_attachment_bytes);
}

}  // namespace
}  // namespace quill::app
