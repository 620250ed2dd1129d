#include "profile/files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <sstream>

namespace quill::files {
namespace {
namespace fs = std::filesystem;

class TempDir {
  public:
    TempDir() {
        std::random_device seed;
        path_ = fs::temp_directory_path() /
                ("quill-files-" + std::to_string(seed()) + "-" + std::to_string(seed()));
        fs::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

std::optional<std::string> content_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void put(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

enum class Call {
    create_directories,
    open_for_writing,
    write,
    flush,
    close,
    exists,
    remove,
    rename,
    flush_directory,
    read
};

struct Record {
    Call call;
    fs::path path;
    fs::path to;  // the new name of a rename
};

// Passes every call to the real file system and logs it; a chosen call fails without effect.
// After a crash point, every call fails without effect, as if the process had stopped there.
class FaultyFiles : public FileSystem {
  public:
    std::vector<Record> log;
    std::function<bool(const Record&)> fail_when = [](const Record&) { return false; };
    std::function<void(const Record&)> before = [](const Record&) {};
    std::optional<std::size_t> crash_at;  // index into the log
    long write_result_on_failure = -1;    // -1: an error; 0: no progress
    std::size_t max_write = SIZE_MAX;     // smaller chunks, to see partial writes
    std::function<FileRead::State(const fs::path&)> read_failure;  // nullptr: reads work

    bool create_directories(const fs::path& dir) override {
        return pass({Call::create_directories, dir, {}},
                    [&] { return real().create_directories(dir); });
    }
    int open_for_writing(const fs::path& file) override {
        int fd = -1;
        if (!pass({Call::open_for_writing, file, {}},
                  [&] { return (fd = real().open_for_writing(file)) >= 0; }))
            return -1;
        opened_[fd] = file;
        return fd;
    }
    long write(int fd, const char* data, std::size_t size) override {
        long written = 0;
        if (!pass({Call::write, opened_[fd], {}}, [&] {
                written = real().write(fd, data, std::min(size, max_write));
                return written > 0;
            }))
            return write_result_on_failure;
        return written;
    }
    bool flush(int fd) override {
        return pass({Call::flush, opened_[fd], {}}, [&] { return real().flush(fd); });
    }
    void close(int fd) override {
        // The descriptor is released even after a crash point, so that the test leaks nothing.
        pass({Call::close, opened_[fd], {}}, [&] { return true; });
        real().close(fd);
    }
    bool exists(const fs::path& file) override {
        return pass({Call::exists, file, {}}, [&] { return real().exists(file); });
    }
    bool remove(const fs::path& file) override {
        return pass({Call::remove, file, {}}, [&] { return real().remove(file); });
    }
    bool rename(const fs::path& from, const fs::path& to) override {
        return pass({Call::rename, from, to}, [&] { return real().rename(from, to); });
    }
    void flush_directory(const fs::path& dir) override {
        pass({Call::flush_directory, dir, {}}, [&] {
            real().flush_directory(dir);
            return true;
        });
    }
    FileRead read(const fs::path& file) override {
        FileRead out;
        if (read_failure) {
            FileRead::State state = read_failure(file);
            if (state != FileRead::State::read) {
                log.push_back({Call::read, file, {}});
                out.state = state;
                return out;
            }
        }
        if (!pass({Call::read, file, {}}, [&] {
                out = real().read(file);
                return true;
            }))
            out.state = FileRead::State::unreadable;
        return out;
    }

    std::size_t count(Call call) const {
        std::size_t n = 0;
        for (const auto& r : log) n += r.call == call;
        return n;
    }

  private:
    static FileSystem& real() { return system_files(); }
    template <class F>
    bool pass(Record record, F&& act) {
        before(record);
        log.push_back(record);
        if (crash_at && log.size() - 1 >= *crash_at) return false;
        if (fail_when(record)) return false;
        return act();
    }
    std::map<int, fs::path> opened_;
};

std::function<bool(const Record&)> on(Call call, fs::path path = {}, fs::path to = {}) {
    return [=](const Record& r) {
        return r.call == call && (path.empty() || r.path == path) && (to.empty() || r.to == to);
    };
}

TEST(Siblings, ReplaceTheExtensionOrAppendOne) {
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"credentials.json", "credentials.tmp", "credentials.bak"},
        {"preferences.json", "preferences.tmp", "preferences.bak"},
        {"background-key.dat", "background-key.tmp", "background-key.bak"},
        {"calendar-preferences.json", "calendar-preferences.tmp", "calendar-preferences.bak"},
        {"state", "state.tmp", "state.bak"},
        {".hidden", ".hidden.tmp", ".hidden.bak"},
        {"archive.tar.gz", "archive.tar.tmp", "archive.tar.bak"},
        {"name.", "name.tmp", "name.bak"},
    };
    const fs::path folder = "/data/quill";
    for (const auto& [target, temporary, backup] : cases) {
        EXPECT_EQ(sibling(folder / target, "tmp"), folder / temporary);
        EXPECT_EQ(sibling(folder / target, "bak"), folder / backup);
    }
}

TEST(WriteFileAtomic, FirstSaveCreatesFolderChainAndNoBackupSecondKeepsFirstAsBackup) {
    TempDir dir;
    const fs::path target = dir.path() / "a" / "b" / "credentials.json";

    ASSERT_TRUE(write_file_atomic(target, "first"));
    EXPECT_EQ(content_of(target), "first");
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "credentials.bak"));
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "credentials.tmp"));
    // Only the user reads them: folders 0700, files 0600.
    const auto mode = [](const fs::path& p) {
        return fs::status(p).permissions() & fs::perms::all;
    };
    EXPECT_EQ(mode(dir.path() / "a"), fs::perms::owner_all);
    EXPECT_EQ(mode(dir.path() / "a" / "b"), fs::perms::owner_all);
    EXPECT_EQ(mode(target), fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(write_file_atomic(target, "second"));
    EXPECT_EQ(content_of(target), "second");
    EXPECT_EQ(content_of(dir.path() / "a" / "b" / "credentials.bak"), "first");
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "credentials.json.bak"));
    EXPECT_FALSE(fs::exists(dir.path() / "a" / "b" / "credentials.tmp"));

    // The third save rotates again: only the version before it is kept.
    ASSERT_TRUE(write_file_atomic(target, "third"));
    EXPECT_EQ(content_of(target), "third");
    EXPECT_EQ(content_of(dir.path() / "a" / "b" / "credentials.bak"), "second");
}

TEST(WriteFileAtomic, NameWithoutExtensionAndOpaqueBytes) {
    TempDir dir;
    const fs::path target = dir.path() / "state";
    const std::uint8_t bytes[] = {1, 0, '\r', '\n', 0xFF, 'x'};
    ASSERT_TRUE(write_file_atomic(target, std::span<const std::uint8_t>(bytes)));
    ASSERT_TRUE(write_file_atomic(target, std::span<const std::uint8_t>(bytes, 3)));
    EXPECT_EQ(content_of(target), std::string("\x01\x00\r", 3));
    EXPECT_EQ(content_of(dir.path() / "state.bak"), std::string("\x01\x00\r\n\xFFx", 6));
    EXPECT_FALSE(fs::exists(dir.path() / "state.tmp"));

    auto read = read_file_or_backup(target);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, std::string("\x01\x00\r", 3));
}

TEST(WriteFileAtomic, SaveWithoutTargetLeavesAnOlderBackupAlone) {
    TempDir dir;
    const fs::path target = dir.path() / "preferences.json";
    put(dir.path() / "preferences.bak", "older");
    ASSERT_TRUE(write_file_atomic(target, "new"));
    EXPECT_EQ(content_of(target), "new");
    EXPECT_EQ(content_of(dir.path() / "preferences.bak"), "older");
}

TEST(WriteFileAtomic, RelativeBareNameIsSavedInTheWorkingFolder) {
    TempDir dir;
    const fs::path before = fs::current_path();
    fs::current_path(dir.path());
    auto saved = write_file_atomic("state", "x");
    fs::current_path(before);
    ASSERT_TRUE(saved);
    EXPECT_EQ(content_of(dir.path() / "state"), "x");
}

TEST(WriteFileAtomic, PathWithoutFolderPartTouchesNothing) {
    FaultyFiles files;
    for (const char* path : {"", "/", "/data/.."}) {
        auto saved = write_file_atomic(path, "x", files);
        ASSERT_FALSE(saved) << path;
        EXPECT_EQ(saved.error(), "Ungültiger Speicherort.");
    }
    EXPECT_TRUE(files.log.empty());
}

// The order of the calls is the crash-safety argument: the content is on the device before any
// rename, the target only ever changes its name, and the folder is flushed after the renames.
TEST(WriteFileAtomic, StepsRunInOrder) {
    TempDir dir;
    const fs::path target = dir.path() / "credentials.json";
    const fs::path temporary = dir.path() / "credentials.tmp";
    const fs::path backup = dir.path() / "credentials.bak";
    put(target, "old");
    put(backup, "older");

    FaultyFiles files;
    ASSERT_TRUE(write_file_atomic(target, "new", files));
    std::vector<std::pair<Call, fs::path>> calls;
    for (const auto& r : files.log) calls.emplace_back(r.call, r.path);
    const std::vector<std::pair<Call, fs::path>> expected = {
        {Call::create_directories, dir.path()},
        {Call::open_for_writing, temporary},
        {Call::write, temporary},
        {Call::flush, temporary},
        {Call::close, temporary},
        {Call::exists, target},
        {Call::exists, backup},
        {Call::remove, backup},
        {Call::rename, target},
        {Call::rename, temporary},
        {Call::flush_directory, dir.path()},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_EQ(files.log[8].to, backup);
    EXPECT_EQ(files.log[9].to, target);
}

TEST(WriteFileAtomic, ShortWritesAreContinuedUntilComplete) {
    TempDir dir;
    const fs::path target = dir.path() / "notifications.json";
    FaultyFiles files;
    files.max_write = 3;
    ASSERT_TRUE(write_file_atomic(target, "0123456789", files));
    EXPECT_EQ(content_of(target), "0123456789");
    EXPECT_EQ(files.count(Call::write), 4u);
}

// Every failing step with its sentence and what it leaves on disk; in every row the previous
// version is still what a read returns.
TEST(WriteFileAtomic, EachFailingStepHasItsSentenceAndLosesNothing) {
    struct Row {
        const char* name;
        std::function<void(FaultyFiles&, const fs::path& dir)> arrange;
        const char* sentence;
        std::optional<std::string> target, backup, temporary;  // nullopt: absent
    };
    const auto T = [](const fs::path& d) { return d / "calendar.json"; };
    const auto B = [](const fs::path& d) { return d / "calendar.bak"; };
    const auto P = [](const fs::path& d) { return d / "calendar.tmp"; };
    const std::string payload = "new content";
    const std::vector<Row> rows = {
        {"folder",
         [](FaultyFiles& f, const fs::path&) { f.fail_when = on(Call::create_directories); },
         "Der App-Speicher konnte nicht angelegt werden.", "old", "older", std::nullopt},
        {"open", [](FaultyFiles& f, const fs::path&) { f.fail_when = on(Call::open_for_writing); },
         "Die Datei konnte nicht geschrieben werden.", "old", "older", std::nullopt},
        {"write error after a partial write",
         [](FaultyFiles& f, const fs::path&) {
             f.max_write = 3;
             f.fail_when = [n = 0](const Record& r) mutable {
                 return r.call == Call::write && ++n == 2;
             };
         },
         "Speichern fehlgeschlagen.", "old", "older", "new"},
        {"write without progress",
         [](FaultyFiles& f, const fs::path&) {
             f.write_result_on_failure = 0;
             f.fail_when = on(Call::write);
         },
         "Speichern fehlgeschlagen.", "old", "older", ""},
        {"flush", [](FaultyFiles& f, const fs::path&) { f.fail_when = on(Call::flush); },
         "Speichern fehlgeschlagen.", "old", "older", "new content"},
        {"old backup not deleted",
         [&](FaultyFiles& f, const fs::path& d) { f.fail_when = on(Call::remove, B(d)); },
         "Sicherung konnte nicht erneuert werden.", "old", "older", "new content"},
        {"target not moved to the backup",
         [&](FaultyFiles& f, const fs::path& d) { f.fail_when = on(Call::rename, T(d), B(d)); },
         "Datei konnte nicht gesichert werden.", "old", std::nullopt, "new content"},
        {"final rename, backup moved back",
         [&](FaultyFiles& f, const fs::path& d) { f.fail_when = on(Call::rename, P(d), T(d)); },
         "Datei konnte nicht gespeichert werden.", "old", std::nullopt, "new content"},
        {"final rename and the move back",
         [&](FaultyFiles& f, const fs::path& d) {
             f.fail_when = [=](const Record& r) { return r.call == Call::rename && r.to == T(d); };
         },
         "Datei konnte nicht gespeichert werden.", std::nullopt, "old", "new content"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        put(T(dir.path()), "old");
        put(B(dir.path()), "older");
        FaultyFiles files;
        row.arrange(files, dir.path());

        auto saved = write_file_atomic(T(dir.path()), payload, files);
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), row.sentence);
        EXPECT_EQ(content_of(T(dir.path())), row.target);
        EXPECT_EQ(content_of(B(dir.path())), row.backup);
        EXPECT_EQ(content_of(P(dir.path())), row.temporary);

        auto read = read_file_or_backup(T(dir.path()));
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, "old");

        // A left temporary file is harmless: the next save truncates it.
        ASSERT_TRUE(write_file_atomic(T(dir.path()), "next"));
        EXPECT_EQ(content_of(T(dir.path())), "next");
        EXPECT_FALSE(fs::exists(P(dir.path())));
    }
}

// The same steps failing in the real calls, arranged without permissions (tests run as root).
TEST(WriteFileAtomic, RealFailuresKeepTheOldVersion) {
    struct Row {
        const char* name;
        std::function<void(const fs::path& dir)> arrange;
        const char* sentence;
        bool target_in_subfolder = false;
    };
    const std::vector<Row> rows = {
        {"a file where the folder should be", [](const fs::path& d) { put(d / "sub", "a file"); },
         "Der App-Speicher konnte nicht angelegt werden.", true},
        {"a folder where the temporary file should be",
         [](const fs::path& d) { fs::create_directory(d / "calendar.tmp"); },
         "Die Datei konnte nicht geschrieben werden."},
        {"a full device under the temporary file",
         [](const fs::path& d) { fs::create_symlink("/dev/full", d / "calendar.tmp"); },
         "Speichern fehlgeschlagen."},
        {"a folder where the backup should be",
         [](const fs::path& d) {
             fs::create_directory(d / "calendar.bak");
             put(d / "calendar.bak" / "inside", "x");
         },
         "Sicherung konnte nicht erneuert werden."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (std::string(row.name).find("full") != std::string::npos && !fs::exists("/dev/full"))
            continue;
        TempDir dir;
        const fs::path target = row.target_in_subfolder ? dir.path() / "sub" / "calendar.json"
                                                        : dir.path() / "calendar.json";
        if (!row.target_in_subfolder) put(target, "old");
        row.arrange(dir.path());
        auto saved = write_file_atomic(target, "new");
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error(), row.sentence);
        if (!row.target_in_subfolder) {
            EXPECT_EQ(content_of(target), "old");
            EXPECT_EQ(*read_file_or_backup(target), "old");
        }
    }
}

TEST(WriteFileAtomic, FailedFinalRenameWithoutTargetMakesTheOlderBackupTheTarget) {
    TempDir dir;
    const fs::path target = dir.path() / "updates.json";
    put(dir.path() / "updates.bak", "older");
    FaultyFiles files;
    files.fail_when = on(Call::rename, dir.path() / "updates.tmp", target);
    auto saved = write_file_atomic(target, "new", files);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Datei konnte nicht gespeichert werden.");
    EXPECT_EQ(content_of(target), "older");
    EXPECT_FALSE(fs::exists(dir.path() / "updates.bak"));
}

// The process may stop at any call of a save. Whatever it had done by then, a read returns one
// complete version, the old one or the new one, and the next save works.
TEST(WriteFileAtomic, StoppingAtAnyStepLeavesOneCompleteVersion) {
    std::size_t calls = 0;
    {
        TempDir dir;
        put(dir.path() / "search-index.json", "old");
        put(dir.path() / "search-index.bak", "older");
        FaultyFiles files;
        ASSERT_TRUE(write_file_atomic(dir.path() / "search-index.json", "new", files));
        calls = files.log.size();
    }
    for (std::size_t stop = 0; stop <= calls; ++stop) {
        SCOPED_TRACE("stopped at call " + std::to_string(stop));
        TempDir dir;
        const fs::path target = dir.path() / "search-index.json";
        put(target, "old");
        put(dir.path() / "search-index.bak", "older");
        FaultyFiles files;
        files.crash_at = stop;
        (void)write_file_atomic(target, "new", files);

        bool renamed_into_place = false;
        for (std::size_t i = 0; i < std::min(stop, files.log.size()); ++i)
            renamed_into_place |= files.log[i].call == Call::rename && files.log[i].to == target;
        auto read = read_file_or_backup(target);
        ASSERT_TRUE(read);
        EXPECT_EQ(*read, renamed_into_place ? "new" : "old");

        ASSERT_TRUE(write_file_atomic(target, "after"));
        EXPECT_EQ(*read_file_or_backup(target), "after");
    }
}

// A file that is itself a backup is replaced whole: stopped at any call, it holds the old or the
// new content, and no backup of it is made.
TEST(ReplaceFileAtomic, StoppingAtAnyStepLeavesTheOldOrTheNewContent) {
    for (std::size_t stop = 0; stop <= 8; ++stop) {
        SCOPED_TRACE("stopped at call " + std::to_string(stop));
        TempDir dir;
        const fs::path target = dir.path() / "credentials.bak";
        put(target, "old content");
        FaultyFiles files;
        files.crash_at = stop;
        files.max_write = 3;
        bool replaced = replace_file_atomic(target, "new content", files).ok();
        std::string now = content_of(target).value_or("<none>");
        EXPECT_TRUE(now == "old content" || now == "new content") << now;
        EXPECT_EQ(replaced, now == "new content");
        // Nothing beside it but, after a stop, perhaps the temporary file.
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_TRUE(entry.path() == target ||
                        (!replaced && entry.path() == dir.path() / "credentials.tmp"))
                << entry.path();
    }
}

// A reader running between any two calls of a save sees the old or the new version, never
// nothing; between the two renames it finds no target and takes the backup.
TEST(ReadFileOrBackup, ReadDuringASaveSeesOldOrNew) {
    TempDir dir;
    const fs::path target = dir.path() / "calendar-preferences.json";
    put(target, "old");
    FaultyFiles files;
    std::vector<std::string> seen;
    files.before = [&](const Record&) {
        auto read = read_file_or_backup(target);
        seen.push_back(read ? *read : "<" + read.error() + ">");
    };
    ASSERT_TRUE(write_file_atomic(target, "new", files));
    seen.push_back(*read_file_or_backup(target));
    for (const auto& s : seen) EXPECT_TRUE(s == "old" || s == "new") << s;
    EXPECT_EQ(seen.back(), "new");

    // Those reads found the target missing at most, never unreadable: the next save is free.
    ASSERT_TRUE(write_file_atomic(target, "newer"));
}

TEST(ReadFileOrBackup, FallsBackOnlyWhenTheTargetCannotBeRead) {
    TempDir dir;
    const fs::path target = dir.path() / "preferences.json";
    const fs::path backup = dir.path() / "preferences.bak";

    // Neither file.
    auto none = read_file_or_backup(target);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "Die gespeicherte Datei konnte nicht gelesen werden.");

    // Only the backup (the target deleted by hand).
    put(backup, "previous");
    EXPECT_EQ(*read_file_or_backup(target), "previous");

    // An empty or damaged target is returned as it is; the backup is not consulted.
    put(target, "");
    EXPECT_EQ(*read_file_or_backup(target), "");
    put(target, "{not json");
    EXPECT_EQ(*read_file_or_backup(target), "{not json");

    // A target that exists but cannot be read: a folder of that name fails the read for root too.
    fs::remove(target);
    fs::create_directory(target);
    EXPECT_EQ(*read_file_or_backup(target), "previous");

    // Neither readable.
    fs::remove(backup);
    auto neither = read_file_or_backup(target);
    ASSERT_FALSE(neither);
    EXPECT_EQ(neither.error(), "Die gespeicherte Datei konnte nicht gelesen werden.");
}

TEST(FileOrBackupExists, EitherFileCounts) {
    TempDir dir;
    const fs::path target = dir.path() / "updates.json";
    const fs::path backup = dir.path() / "updates.bak";
    struct Case {
        bool target, backup, expected;
    };
    for (const Case& c : {Case{false, false, false}, Case{true, false, true},
                          Case{false, true, true}, Case{true, true, true}}) {
        fs::remove(target);
        fs::remove(backup);
        if (c.target) put(target, "t");
        if (c.backup) put(backup, "b");
        EXPECT_EQ(target_or_backup_exists(target), c.expected) << c.target << c.backup;
    }
    // The sibling of a name without extension.
    fs::remove(target);
    fs::remove(backup);
    put(dir.path() / "ridgenote-mailboxes-id.bak", "b");
    EXPECT_TRUE(target_or_backup_exists(dir.path() / "ridgenote-mailboxes-id"));
}

TEST(ReadFileOrBackup, ReadErrorOfAnyKindTakesTheBackup) {
    TempDir dir;
    const fs::path target = dir.path() / "send-receipts.json";
    put(target, "current");
    put(dir.path() / "send-receipts.bak", "previous");
    FaultyFiles files;
    files.read_failure = [&](const fs::path& p) {
        return p == target ? FileRead::State::unreadable : FileRead::State::read;
    };
    EXPECT_EQ(*read_file_or_backup(target, files), "previous");
}

// A target missing at the moment of the read (as between the two renames of another save) holds
// nothing newer: the backup's content may be saved over what is there by then.
TEST(ReadFileOrBackup, MissingTargetDoesNotHoldBackLaterSaves) {
    TempDir dir;
    const fs::path target = dir.path() / "notifications.json";
    put(target, "new");
    put(dir.path() / "notifications.bak", "old");
    FaultyFiles files;
    files.read_failure = [&](const fs::path& p) {
        return p == target ? FileRead::State::missing : FileRead::State::read;
    };
    ASSERT_EQ(*read_file_or_backup(target, files), "old");
    ASSERT_TRUE(write_file_atomic(target, "newest"));
    EXPECT_EQ(content_of(target), "newest");
}

// Content read from the backup while the target stood unread may be older than the target.
// Saving it must neither rotate the unread target into the backup (the next save would delete
// it) nor replace the good backup: the target moves to a name of its own, once, and the save
// goes on. Later saves rotate as usual, and a second such read gets a name of its own again.
TEST(ReadFileOrBackup, AnUnreadTargetMovesAsideAndTheSaveGoesOn) {
    TempDir dir;
    const fs::path target = dir.path() / "credentials.json";
    const fs::path backup = dir.path() / "credentials.bak";
    const fs::path aside = dir.path() / "credentials.unreadable";
    put(target, "newer");
    put(backup, "older");

    FaultyFiles files;
    bool target_unreadable = true;
    files.read_failure = [&](const fs::path& p) {
        return p == target && target_unreadable ? FileRead::State::unreadable
                                                : FileRead::State::read;
    };
    ASSERT_EQ(*read_file_or_backup(target, files), "older");
    ASSERT_TRUE(write_file_atomic(target, "older, changed", files));
    EXPECT_EQ(content_of(target), "older, changed");
    EXPECT_EQ(content_of(backup), "older");
    EXPECT_EQ(content_of(aside), "newer");

    ASSERT_TRUE(write_file_atomic(target, "changed again", files));
    EXPECT_EQ(content_of(backup), "older, changed");
    EXPECT_EQ(content_of(aside), "newer");

    // The new target cannot be read either: its bytes get the next free name.
    ASSERT_EQ(*read_file_or_backup(target, files), "older, changed");
    ASSERT_TRUE(write_file_atomic(target, "third", files));
    EXPECT_EQ(content_of(aside), "newer");
    EXPECT_EQ(content_of(dir.path() / "credentials.unreadable-2"), "changed again");
    EXPECT_EQ(content_of(backup), "older, changed");

    // Readable again: saves rotate as before.
    target_unreadable = false;
    ASSERT_EQ(*read_file_or_backup(target, files), "third");
    ASSERT_TRUE(write_file_atomic(target, "fourth", files));
    EXPECT_EQ(content_of(backup), "third");
}

TEST(ReadFileOrBackup, AnUnreadTargetThatCannotMoveRefusesTheSave) {
    TempDir dir;
    const fs::path target = dir.path() / "calendar.json";
    fs::create_directory(target);  // unreadable for the real calls
    put(target / "inhalt", "unlesbar");
    put(dir.path() / "calendar.bak", "older");
    ASSERT_EQ(*read_file_or_backup(target), "older");

    FaultyFiles files;
    files.fail_when = [&](const Record& r) { return r.call == Call::rename && r.path == target; };
    auto refused = write_file_atomic(target, "older, changed", files);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Datei konnte nicht gesichert werden.");
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(content_of(dir.path() / "calendar.bak"), "older");

    // With the real calls the folder moves aside whole, its content with it.
    ASSERT_TRUE(write_file_atomic(target, "older, changed"));
    EXPECT_EQ(content_of(target), "older, changed");
    EXPECT_EQ(content_of(dir.path() / "calendar.bak"), "older");
    EXPECT_EQ(content_of(dir.path() / "calendar.unreadable" / "inhalt"), "unlesbar");
}

}  // namespace
}  // namespace quill::files
