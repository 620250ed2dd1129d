/*
 * Checks loading, saving, merging and the default-calendar preference on a temporary folder, first
 * through the single functions and then through calendar_operation, which selects them by name. A
 * load reads calendar.json and turns to calendar.bak when the main file is missing or unreadable,
 * while broken text is an error. A save checks the list, writes it as compact JSON and keeps the
 * former content as the backup; a merge joins imported events to the stored ones by id and
 * sequence before writing. The preference has a file of its own but shares the profile files lock,
 * and setting it also needs the unlocked store.
 */
#include "calendar/calendar_file.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "calendar/calendar.hpp"
#include "profile/app_store.hpp"
#include "support/temp_dir.hpp"

namespace quill::calendar_file {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

// Builds an event that the calendar check accepts, so a test changes just the part it is about. It
// has no `sequence`, which the merge counts as 0.
Json event(std::string id, std::string title = "Termin") {
    return Json{{"id", std::move(id)},
                {"title", std::move(title)},
                {"start", "2025-03-01T10:00"},
                {"end", "2025-03-01T11:00"},
                {"timezone", "Europe/Berlin"}};
}

// Works on its own copy of the event, so a caller can use the plain and the numbered form side by
// side.
Json with_sequence(Json e, Json sequence) {
    e["sequence"] = std::move(sequence);
    return e;
}

// Marks the lock as failed while holding it; the guard is released on return, so later callers
// find it free but poisoned. A failed ASSERT leaves this helper, not the calling test.
void poison(platform::AreaLock<>& lock) {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    guard->fail();
}

class CalendarFileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-calendar");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
    }

    fs::path file(std::string_view name) const { return *dir_ / name; }
    // ASSERT needs a function that returns void. If the write fails, the test is marked as failed
    // but goes on after this call.
    void put(std::string_view name, std::string_view text) {
        ASSERT_TRUE(write_file(file(name), text).ok());
    }
    // A missing or unreadable file gives nullopt, which is unequal to any text, the empty one
    // included.
    std::optional<std::string> content(std::string_view name) const {
        auto text = read_file(file(name));
        if (!text.ok()) return std::nullopt;
        return std::move(text).value();
    }
    // Lists all entries of the folder, so a leftover temporary file would show up in a comparison
    // too. Directory order is unspecified, hence the sorting.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& entry : fs::directory_iterator(dir_->path()))
            out.push_back(entry.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared before state_, so the folder outlives the state that points into it.
    std::optional<test::TempDir> dir_;
    app::AppState state_ = app::create_app_state("/");
};

// ---- load_calendar ----

TEST_F(CalendarFileTest, LoadAnswersTheStoredValueOrItsSentence) {
    struct Case {
        const char* label;
        std::optional<std::string> main;
        std::optional<std::string> backup;
        std::optional<Json> value;  // none: the sentence
        const char* sentence;
    };
    // The load hands back whatever parses, even an object or an event with an empty title, as the
    // check belongs to saving. An empty file is not a missing one: it counts as broken text, and
    // the intact backup beside it is not used.
    const std::vector<Case> cases{
        {"neither file", std::nullopt, std::nullopt, Json::array(), ""},
        {"only the backup", std::nullopt, R"([{"id":"alt"}])", Json::parse(R"([{"id":"alt"}])"),
         ""},
        {"broken text beside an intact backup", "[{\"id\":", "[]", std::nullopt,
         "Kalender konnte nicht gelesen werden."},
        {"empty file", "", "[]", std::nullopt, "Kalender konnte nicht gelesen werden."},
        {"an object, unchecked", R"({"b":1,"a":[]})", std::nullopt,
         Json::parse(R"({"a":[],"b":1})"), ""},
        {"an invalid event, unchecked", R"([{"title":""}])", std::nullopt,
         Json::parse(R"([{"title":""}])"), ""},
        {"the file wins over the backup", R"([1])", R"([2])", Json::parse("[1]"), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The cases share one folder, so files of the previous case must go first. fs::remove
        // returns false for a missing path instead of throwing, which the first round relies on.
        fs::remove(file("calendar.json"));
        fs::remove(file("calendar.bak"));
        if (c.main) put("calendar.json", *c.main);
        if (c.backup) put("calendar.bak", *c.backup);
        auto loaded = load_calendar(state_);
        if (c.value) {
            ASSERT_TRUE(loaded.ok()) << loaded.error();
            EXPECT_EQ(loaded.value(), *c.value);
        } else {
            ASSERT_FALSE(loaded.ok());
            EXPECT_EQ(loaded.error(), c.sentence);
        }
    }
}

TEST_F(CalendarFileTest, LoadOfAFreshFolderCreatesNoFile) {
    auto loaded = load_calendar(state_);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value(), Json::array());
    EXPECT_TRUE(names().empty());
}

// Differs from broken text in two ways: a failed read does turn to the backup, and without one it
// answers a sentence of its own.
TEST_F(CalendarFileTest, AnUnreadableFileFallsBackToTheBackupOnly) {
    // A folder in the file's place exists but cannot be read as a file.
    fs::create_directory(file("calendar.json"));
    auto none = load_calendar(state_);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "Die gespeicherte Datei konnte nicht gelesen werden.");

    put("calendar.bak", R"([{"id":"gesichert"}])");
    auto backup = load_calendar(state_);
    ASSERT_TRUE(backup.ok()) << backup.error();
    EXPECT_EQ(backup.value(), Json::parse(R"([{"id":"gesichert"}])"));
}

// ---- save_calendar ----

TEST_F(CalendarFileTest, AnEmptySaveWritesTwoBrackets) {
    ASSERT_TRUE(save_calendar(state_, Json::array()).ok());
    EXPECT_EQ(content("calendar.json"), "[]");
    EXPECT_EQ(load_calendar(state_).value(), Json::array());
}

// Byte order puts "Zeta" before "end", because capital Z (0x5A) is below small e (0x65), and
// "Ärger" last, because its first UTF-8 byte (0xC3) is above all ASCII letters. Nested objects are
// sorted too, while arrays keep their order.
TEST_F(CalendarFileTest, SavedTextIsCompactWithKeysInByteOrderAndUnknownMembersKept) {
    // Keys given out of order, an unknown nested member and keys beyond ASCII.
    Json events = Json::parse(R"([{"zzz":{"b":[1,{"y":null,"x":true}],"a":"ä"},"title":"Ü Termin",
        "timezone":"Europe/Berlin","start":"2025-03-01T10:00","end":"2025-03-01T11:00",
        "Ärger":1,"Zeta":2,"id":"e1","sequence":0}])");
    ASSERT_TRUE(save_calendar(state_, events).ok());
    EXPECT_EQ(content("calendar.json"),
              R"([{"Zeta":2,"end":"2025-03-01T11:00","id":"e1","sequence":0,)"
              R"("start":"2025-03-01T10:00","timezone":"Europe/Berlin","title":"Ü Termin",)"
              R"("zzz":{"a":"ä","b":[1,{"x":true,"y":null}]},"Ärger":1}])");
    // Parsed objects compare without regard to key order, so the reloaded list equals the unsorted
    // input.
    EXPECT_EQ(load_calendar(state_).value(), events);
}

TEST_F(CalendarFileTest, ASaveReplacesTheListAndKeepsThePreviousAsBackup) {
    ASSERT_TRUE(save_calendar(state_, Json::array({event("a")})).ok());
    ASSERT_TRUE(save_calendar(state_, Json::array({event("b"), event("c")})).ok());
    EXPECT_EQ(load_calendar(state_).value(), Json::array({event("b"), event("c")}));
    EXPECT_EQ(Json::parse(*content("calendar.bak")), Json::array({event("a")}));
    // The exact list proves that no temporary file stays behind. The extra parentheses keep the
    // macro from splitting its arguments at the comma inside the braces.
    EXPECT_EQ(names(), (std::vector<std::string>{"calendar.bak", "calendar.json"}));
}

TEST_F(CalendarFileTest, ARefusedSaveTouchesNoFile) {
    Json all_day = event("x");
    all_day["allDay"] = true;
    // Equal start and end make the event empty, which the check refuses once `allDay` is set.
    all_day["end"] = all_day["start"];
    struct Case {
        const char* label;
        Json events;
        const char* sentence;
    };
    // The byte 0xFF cannot occur in UTF-8. Its case answers the sentence for a failed save, not
    // the one for a bad title, so the title check lets it through and the failure comes later. The
    // valid event ahead of the blank title shows that one bad entry refuses the whole list.
    const std::vector<Case> cases{
        {"null", nullptr, "Ungültiger Kalender."},
        {"a number", 5, "Ungültiger Kalender."},
        {"an object", Json::object({{"events", Json::array()}}), "Ungültiger Kalender."},
        {"one invalid event after a valid one", Json::array({event("a"), event("b", "   ")}),
         "Ungültiger Termintitel."},
        {"an empty all-day event", Json::array({all_day}), "Ungültige Termindauer."},
        {"text that is not UTF-8", Json::array({event("a", "Termin \xff")}),
         "Speichern fehlgeschlagen."},
    };
    put("calendar.json", "[\"vorher\"]");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto saved = save_calendar(state_, c.events);
        ASSERT_FALSE(saved.ok());
        EXPECT_EQ(saved.error(), c.sentence);
        EXPECT_EQ(content("calendar.json"), "[\"vorher\"]");
        // Neither a backup nor a half-written file may remain after a refusal.
        EXPECT_EQ(names(), std::vector<std::string>{"calendar.json"});
    }
}

TEST_F(CalendarFileTest, TheWritersSentenceComesBackUnchanged) {
    // The data folder's place is taken by a plain file: the folder cannot be made.
    fs::path blocked = file("kein-ordner");
    put("kein-ordner", "x");
    app::AppState state = app::create_app_state(blocked);
    auto saved = save_calendar(state, Json::array());
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Der App-Speicher konnte nicht angelegt werden.");
    // Here the folder would lie below the plain file, so it cannot be made either. The answer is
    // the writer's sentence, which means the merge got past its reading step and failed while
    // writing.
    auto merged = merge_calendar_save(app::create_app_state(blocked / "unten"), Json::array());
    ASSERT_FALSE(merged.ok());
    EXPECT_EQ(merged.error(), "Der App-Speicher konnte nicht angelegt werden.");
}

// ---- merge_calendar_save ----

TEST(CalendarMerge, SequenceDecidesWhetherTheImportReplacesTheStoredEvent) {
    struct Case {
        const char* label;
        Json stored_sequence;  // null: absent
        Json imported_sequence;
        bool replaced;
    };
    // The import wins when its sequence is equal or higher, and whatever is not a whole number
    // from 0 up counts as 0. So stored 2.5 against 0 is 0 against 0 and replaced, while stored 1
    // against "9" is 1 against 0 and kept. The large pair differs by one but rounds to the same
    // double, so a comparison in floating point would see them as equal and replace the stored
    // event.
    const std::vector<Case> cases{
        {"older import", 3, 2, false},
        {"same sequence", 3, 3, true},
        {"newer import", 3, 4, true},
        {"neither has one", nullptr, nullptr, true},
        {"import without one against 0", 0, nullptr, true},
        {"import without one against 1", 1, nullptr, false},
        {"stored text counts as 0", "5", 0, true},
        {"stored negative counts as 0", -1, 0, true},
        {"stored fraction counts as 0", 2.5, 0, true},
        {"imported text counts as 0", 1, "9", false},
        {"imported negative counts as 0", 1, -4, false},
        {"large numbers", 18446744073709551615u, 18446744073709551614u, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Json stored = event("a", "gespeichert");
        // A null in the table leaves the member out altogether; it is not stored as null.
        if (!c.stored_sequence.is_null()) stored["sequence"] = c.stored_sequence;
        Json imported = event("a", "importiert");
        if (!c.imported_sequence.is_null()) imported["sequence"] = c.imported_sequence;
        // The unrelated event in front shows that a replacement happens in place and leaves its
        // neighbour alone.
        Json merged =
            merge_imported_events(Json::array({event("vorne"), stored}), Json::array({imported}));
        ASSERT_EQ(merged.size(), 2u);
        EXPECT_EQ(merged[0], event("vorne"));
        EXPECT_EQ(merged[1], c.replaced ? imported : stored);
    }
}

// Traced: "b" is replaced at index 1, "neu-2" is appended at index 3 and "neu-1" at index 4. The
// second "neu-2" has sequence 0 against none, so 0 against 0, and replaces the first at index 3
// instead of adding a sixth entry.
TEST(CalendarMerge, PositionsStayAndNewEventsFollowInImportOrder) {
    Json stored = Json::array({event("a"), event("b"), event("c")});
    Json imported = Json::array({event("neu-2"), event("b", "B neu"), event("neu-1"),
                                 with_sequence(event("neu-2", "zweimal"), 0)});
    Json merged = merge_imported_events(stored, imported);
    EXPECT_EQ(merged, Json::array({event("a"), event("b", "B neu"), event("c"),
                                   with_sequence(event("neu-2", "zweimal"), 0), event("neu-1")}));
}

// An event added by the import takes part in later comparisons of the same import: 4 after 5 is
// dropped, and a second 5 replaces the first, so the later of two equals wins.
TEST(CalendarMerge, TwoImportsOfOneIdAreComparedWithEachOther) {
    Json first = with_sequence(event("a", "erste"), 5);
    Json lower = with_sequence(event("a", "niedriger"), 4);
    Json equal = with_sequence(event("a", "gleich"), 5);
    EXPECT_EQ(merge_imported_events(Json::array(), Json::array({first, lower})),
              Json::array({first}));
    EXPECT_EQ(merge_imported_events(Json::array(), Json::array({first, equal})),
              Json::array({equal}));
}

// A missing id matches an id of null, and 1 matches 1.0, because JSON numbers compare by value
// across integer and float. The text "1" stays apart from the number 1. All three imports
// therefore replace a stored entry and none is appended.
TEST(CalendarMerge, IdsAreComparedAsJsonValues) {
    Json no_id = Json{{"title", "ohne"}};
    Json numbered = Json{{"id", 1}, {"title", "eins"}};
    Json text_one = Json{{"id", "1"}, {"title", "text"}};
    Json merged = merge_imported_events(
        Json::array({no_id, numbered, text_one}),
        Json::array({Json{{"id", nullptr}, {"title", "null"}}, Json{{"id", 1.0}, {"title", "1.0"}},
                     Json{{"id", "1"}, {"title", "text neu"}}}));
    EXPECT_EQ(merged, (Json::array({Json{{"id", nullptr}, {"title", "null"}},
                                    Json{{"id", 1.0}, {"title", "1.0"}},
                                    Json{{"id", "1"}, {"title", "text neu"}}})));
}

TEST_F(CalendarFileTest, MergeWritesAndAnswersTheWholeMergedList) {
    ASSERT_TRUE(
        save_calendar(state_, Json::array({with_sequence(event("a"), 3), event("b")})).ok());
    Json imported =
        Json::array({with_sequence(event("a", "alt"), 2), event("b", "B neu"), event("c")});
    // For "a" the import has 2 against 3 and loses, "b" has no sequence on either side and is
    // replaced, and "c" is new. The answer is the whole list, not just the changed events.
    auto merged = merge_calendar_save(state_, imported);
    ASSERT_TRUE(merged.ok()) << merged.error();
    Json expected = Json::array({with_sequence(event("a"), 3), event("b", "B neu"), event("c")});
    EXPECT_EQ(merged.value(), expected);
    EXPECT_EQ(content("calendar.json"), expected.dump());
    // The same file again replaces its events by themselves.
    EXPECT_EQ(merge_calendar_save(state_, imported).value(), expected);
}

TEST_F(CalendarFileTest, MergeIntoAFreshFolderAndFromTheBackup) {
    auto fresh = merge_calendar_save(state_, Json::array({event("a")}));
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    EXPECT_EQ(Json::parse(*content("calendar.json")), Json::array({event("a")}));

    // With the main file gone the merge must start from the backup; starting from an empty list
    // would lose the event kept there.
    fs::remove(file("calendar.json"));
    put("calendar.bak", Json::array({event("gesichert")}).dump());
    auto from_backup = merge_calendar_save(state_, Json::array({event("b")}));
    ASSERT_TRUE(from_backup.ok()) << from_backup.error();
    EXPECT_EQ(from_backup.value(), Json::array({event("gesichert"), event("b")}));
}

TEST_F(CalendarFileTest, ARefusedMergeTouchesNoFile) {
    struct Case {
        const char* label;
        std::string stored;
        Json imported;
        const char* sentence;
    };
    // A stored object loads without complaint, but a merge needs a list and refuses it as
    // unreadable. The stored event with the start "gestern" shows that the merge checks the old
    // events too, so one bad stored event stops a valid import.
    const std::vector<Case> cases{
        {"stored object", R"({"id":"a"})", Json::array({event("b")}),
         "Kalender konnte nicht gelesen werden."},
        {"stored broken text", "[", Json::array({event("b")}),
         "Kalender konnte nicht gelesen werden."},
        {"a stored event no longer valid",
         Json::array({Json{{"id", "alt"}, {"title", "x"}, {"start", "gestern"}}}).dump(),
         Json::array({event("b")}), "Ungültige Terminzeit."},
        {"an invalid imported event", "[]", Json::array({event("b", "")}),
         "Ungültiger Termintitel."},
        {"import that is no list", "[]", Json::object(), "Ungültiger Kalender."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        put("calendar.json", c.stored);
        auto merged = merge_calendar_save(state_, c.imported);
        ASSERT_FALSE(merged.ok());
        EXPECT_EQ(merged.error(), c.sentence);
        // The stored text stays byte for byte, even where it is broken, so nothing is lost by the
        // attempt.
        EXPECT_EQ(content("calendar.json"), c.stored);
        EXPECT_EQ(names(), std::vector<std::string>{"calendar.json"});
    }
}

// An iCalendar file imported twice: the stored copy changes only for a sequence that is not lower.
TEST_F(CalendarFileTest, ImportedFilesMergeIntoTheStoredCalendarBySequence) {
    // The UID is fixed and becomes the id that the merge compares, so these files all describe the
    // same event and differ just in sequence and summary.
    auto ics = [](int sequence, const char* summary) {
        return std::string(
                   "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\n"
                   "BEGIN:VEVENT\r\nUID:besprechung@beispiel.de\r\nSEQUENCE:") +
               std::to_string(sequence) + "\r\nSUMMARY:" + summary +
               "\r\nDTSTART;TZID=Europe/Berlin:20250303T090000\r\n"
               "DTEND;TZID=Europe/Berlin:20250303T100000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    };
    ASSERT_TRUE(save_calendar(state_, Json::array({event("eigener")})).ok());
    // Runs a full import: text to events, then events into the stored file. Each call builds on
    // what the previous one left, so the order 2, 1, 3 below matters. "UTC" has no effect on these
    // times, since they name their own zone.
    auto import = [&](int sequence, const char* summary) -> Result<Json> {
        auto events = QUILL_TRY(calendar::import_ics(ics(sequence, summary), "UTC"));
        return merge_calendar_save(state_, events);
    };
    auto first = import(2, "Besprechung");
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(first.value().size(), 2u);
    EXPECT_EQ(first.value()[0], event("eigener"));
    EXPECT_EQ(first.value()[1]["title"], "Besprechung");
    EXPECT_EQ(first.value()[1]["start"], "2025-03-03T09:00");

    auto older = import(1, "Veraltet");
    ASSERT_TRUE(older.ok()) << older.error();
    // Sequence 1 is below the stored 2, so the import succeeds but changes nothing.
    EXPECT_EQ(older.value(), first.value());

    auto newer = import(3, "Verschoben");
    ASSERT_TRUE(newer.ok()) << newer.error();
    // Sequence 3 replaces the stored 2 in place, so there are still two events.
    ASSERT_EQ(newer.value().size(), 2u);
    EXPECT_EQ(newer.value()[1]["title"], "Verschoben");
    EXPECT_EQ(load_calendar(state_).value(), newer.value());
}

TEST_F(CalendarFileTest, MergesFromManyThreadsLoseNoEvent) {
    // Each merge reads, merges and writes under one hold of the lock, so none overwrites another.
    constexpr int kThreads = 6;
    // Six threads with eight events each give 48 different ids such as "0-0" and "5-7". An update
    // lost between two threads would leave fewer than 48 at the end.
    constexpr int kEach = 8;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // t is captured by value, because the loop goes on changing it while the thread runs.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                auto merged = merge_calendar_save(
                    state_, Json::array({event(std::to_string(t) + "-" + std::to_string(i))}));
                EXPECT_TRUE(merged.ok()) << merged.error();
            }
        });
    }
    // The threads must be joined before the count is read, and destroying a thread that is still
    // joinable would end the program.
    for (auto& thread : threads) thread.join();
    auto loaded = load_calendar(state_);
    ASSERT_TRUE(loaded.ok());
    EXPECT_EQ(loaded.value().size(), static_cast<std::size_t>(kThreads * kEach));
}

// ---- the lock ----

TEST_F(CalendarFileTest, APoisonedLockAnswersTheCalendarsSentence) {
    put("calendar.json", "[]");
    poison(*state_.profile_files_lock);
    EXPECT_EQ(load_calendar(state_).error(), "Kalender ist beschäftigt.");
    EXPECT_EQ(save_calendar(state_, Json::array()).error(), "Kalender ist beschäftigt.");
    EXPECT_EQ(merge_calendar_save(state_, Json::array()).error(), "Kalender ist beschäftigt.");
    // The check runs before the lock is taken.
    EXPECT_EQ(save_calendar(state_, nullptr).error(), "Ungültiger Kalender.");
    // Preferences take the same lock but answer with their own sentence. The store is not unlocked
    // here either, yet the second call reports the busy lock, so the lock comes before the
    // question to the store.
    EXPECT_EQ(update_calendar_preferences(state_, Json::object()).error(),
              "Kalendereinstellungen sind beschäftigt.");
    EXPECT_EQ(update_calendar_preferences(state_, Json{{"id", "local"}}).error(),
              "Kalendereinstellungen sind beschäftigt.");
    EXPECT_EQ(content("calendar.json"), "[]");
}

// ---- calendar preferences ----

records::Source source(std::string id, std::string kind) {
    // Derives name and address from the id; in these tests the id and the kind decide whether a
    // source may become the default.
    records::Source s;
    s.id = std::move(id);
    s.name = "Kalender " + s.id;
    s.url = "https://dav.beispiel.de/" + s.id + "/";
    s.kind = std::move(kind);
    return s;
}

class CalendarPreferencesTest : public CalendarFileTest {
  protected:
    // Puts a filled store into the state's slot, which is how the tests stand in for a login.
    // Without this call the slot stays as create_app_state made it, and setting a default is
    // refused. The pointer is moved in last, when calendars and password are already set.
    void unlock(std::vector<records::Source> sources) {
        auto slot = state_.store->lock();
        ASSERT_TRUE(slot);
        auto store = std::make_shared<app_store::UnlockedStore>();
        store->data.calendars = std::move(sources);
        store->password = app_store::SecretString("Passwort1");
        **slot = std::move(store);
    }
};

TEST_F(CalendarPreferencesTest, ReadingAnswersTheStoredValueWithoutAnUnlockedStore) {
    // A payload without the member `id` is a request to read, whatever its type. The text "id" is
    // no object, and "ID" does not count because keys are case-sensitive. With no file stored the
    // answer is an id of null.
    for (Json payload :
         {Json::object(), Json(nullptr), Json::array(), Json("id"), Json{{"ID", "local"}}}) {
        SCOPED_TRACE(payload.dump());
        auto none = update_calendar_preferences(state_, payload);
        ASSERT_TRUE(none.ok()) << none.error();
        EXPECT_EQ(none.value(), Json::parse(R"({"id":null})"));
    }
    EXPECT_TRUE(names().empty());

    struct Case {
        const char* label;
        std::optional<std::string> main;
        std::optional<std::string> backup;
        std::optional<Json> value;
        const char* sentence;
    };
    // The rules match those for the calendar: stored JSON comes back unchecked, a missing file
    // turns to the backup, and broken text is an error although a good backup lies beside it.
    const std::vector<Case> cases{
        {"stored object", R"({"id":"local","extra":1})", std::nullopt,
         Json::parse(R"({"extra":1,"id":"local"})"), ""},
        {"stored array, unchanged", "[1,2]", std::nullopt, Json::parse("[1,2]"), ""},
        {"only the backup", std::nullopt, R"({"id":"abc"})", Json::parse(R"({"id":"abc"})"), ""},
        {"broken text", "{", R"({"id":"local"})", std::nullopt,
         "Standardkalender konnte nicht geladen werden."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove(file("calendar-preferences.json"));
        fs::remove(file("calendar-preferences.bak"));
        if (c.main) put("calendar-preferences.json", *c.main);
        if (c.backup) put("calendar-preferences.bak", *c.backup);
        auto read = update_calendar_preferences(state_, Json::object());
        if (c.value) {
            ASSERT_TRUE(read.ok()) << read.error();
            EXPECT_EQ(read.value(), *c.value);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error(), c.sentence);
        }
    }
}

TEST_F(CalendarPreferencesTest, SettingTheDefaultWritesItAndReadsItBack) {
    unlock({source("abo", "ical"), source("dav", "caldav")});
    // "local" is accepted without being among the sources, and "dav" because its source has the
    // kind caldav.
    for (const char* id : {"local", "dav"}) {
        SCOPED_TRACE(id);
        // The extra member is dropped: the answer and the stored text hold nothing but the id.
        auto set = update_calendar_preferences(state_, Json{{"id", id}, {"other", true}});
        ASSERT_TRUE(set.ok()) << set.error();
        const Json expected = Json{{"id", id}};
        EXPECT_EQ(set.value(), expected);
        EXPECT_EQ(content("calendar-preferences.json"), expected.dump());
        EXPECT_EQ(update_calendar_preferences(state_, Json::object()).value(), expected);
    }
}

TEST_F(CalendarPreferencesTest, ARefusedDefaultLeavesTheFileAsItWas) {
    const char* const not_connected =
        "Bitte einen verbundenen CalDAV-Kalender oder den Quillmarch-Kalender wählen.";
    put("calendar-preferences.json", R"({"id":"local"})");
    unlock({source("abo", "ical"), source("dav", "caldav")});
    struct Case {
        Json id;
        const char* sentence;
    };
    // Values that are not text get a sentence of their own. The texts fail for different reasons:
    // "abo" exists but is of the kind ical, "DAV" differs in case from the stored id, and the last
    // two match no source.
    const std::vector<Case> cases{
        {nullptr, "Ungültiger Standardkalender."},
        {5, "Ungültiger Standardkalender."},
        {Json::object(), "Ungültiger Standardkalender."},
        {"abo", not_connected},
        {"DAV", not_connected},
        {"", not_connected},
        {"unbekannt", not_connected},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.dump());
        // The member `id` is present even when its value is null, so this is an attempt to set the
        // default and not a read.
        auto set = update_calendar_preferences(state_, Json{{"id", c.id}});
        ASSERT_FALSE(set.ok());
        EXPECT_EQ(set.error(), c.sentence);
        EXPECT_EQ(content("calendar-preferences.json"), R"({"id":"local"})");
    }
}

// Shows the order of the checks: first the type of the id, then the store. Even "local", which
// needs no connected source, is refused while the store is locked.
TEST_F(CalendarPreferencesTest, SettingNeedsTheUnlockedStoreEvenForTheLocalCalendar) {
    auto locked = update_calendar_preferences(state_, Json{{"id", "local"}});
    ASSERT_FALSE(locked.ok());
    EXPECT_EQ(locked.error(), "Bitte zuerst anmelden oder entsperren.");
    // A value that is no text is refused before the store is asked.
    EXPECT_EQ(update_calendar_preferences(state_, Json{{"id", nullptr}}).error(),
              "Ungültiger Standardkalender.");
    EXPECT_TRUE(names().empty());

    {
        // The block lets go of the slot before the next call, which takes the same lock. A
        // poisoned store has its own sentence, distinct from the one for a store that is merely
        // locked.
        auto slot = state_.store->lock();
        slot->fail();
    }
    EXPECT_EQ(update_calendar_preferences(state_, Json{{"id", "local"}}).error(),
              "App-Speicher ist gesperrt.");
    // Reading needs no store.
    EXPECT_EQ(update_calendar_preferences(state_, Json::object()).value(),
              Json::parse(R"({"id":null})"));
}

// ---- the core operations ----

// A file as another calendar program writes it: a weekly series with one date excluded in UTC
// and one instance moved and written in another zone, and a floating time of the default zone.
constexpr const char* kJourFixe =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Beispiel//Kalender 3.1//DE\r\n"
    "BEGIN:VEVENT\r\nUID:jour-fixe@beispiel.de\r\nSEQUENCE:1\r\nSUMMARY:Jour fixe\r\n"
    "DTSTART;TZID=Europe/Berlin:20250303T100000\r\nDTEND;TZID=Europe/Berlin:20250303T110000\r\n"
    "RRULE:FREQ=WEEKLY;COUNT=4\r\nEXDATE:20250310T090000Z\r\nEND:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:jour-fixe@beispiel.de\r\nSUMMARY:Jour fixe (London)\r\n"
    "RECURRENCE-ID;TZID=Europe/Berlin:20250317T100000\r\n"
    "DTSTART;TZID=Europe/London:20250317T130000\r\nDTEND;TZID=Europe/London:20250317T140000\r\n"
    "END:VEVENT\r\n"
    "BEGIN:VEVENT\r\nUID:anruf@beispiel.de\r\nSUMMARY:Anruf\r\nDTSTART:20250305T080000\r\n"
    "DTEND:20250305T083000\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";

TEST_F(CalendarFileTest, ImportedSeriesShowsItsOccurrencesAndLoadsAsStored) {
    // The inner braces make a list with one event, so `events` is an array as the save requires.
    auto saved = calendar_operation(state_, "calendar_save", Json{{"events", {event("eigener")}}});
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved.value(), nullptr);

    auto imported = calendar_operation(state_, "calendar_import",
                                       Json{{"text", kJourFixe}, {"timezone", "Asia/Beirut"}});
    ASSERT_TRUE(imported.ok()) << imported.error();
    const Json& merged = imported.value();
    // The file holds three VEVENT blocks but adds two entries: the moved instance shares the UID
    // of its series and is kept with it.
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_EQ(merged[0], event("eigener"));
    EXPECT_EQ(merged[1]["title"], "Jour fixe");
    // The excluded date was 09:00 UTC; Berlin is one hour ahead in early March, so it is stored as
    // 10:00 in the zone of the series.
    EXPECT_EQ(merged[1]["exdates"], Json::array({"2025-03-10T10:00"}));
    EXPECT_EQ(merged[2]["title"], "Anruf");
    // This start names no zone in the file, so it takes the one passed with the import.
    EXPECT_EQ(merged[2]["timezone"], "Asia/Beirut");
    EXPECT_EQ(content("calendar.json"), merged.dump());
    EXPECT_EQ(calendar_operation(state_, "calendar_load", Json::object()).value(), merged);

    // The interface asks in UTC with milliseconds.
    auto listed = calendar_operation(
        state_, "calendar_occurrences",
        Json{{"from", "2025-03-01T00:00:00.000Z"}, {"to", "2025-04-01T00:00:00.000Z"}});
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed.value()["limited"], false);
    struct Seen {
        std::string title, start, end, occurrence;
    };
    std::vector<Seen> seen;
    for (const Json& o : listed.value()["events"])
        seen.push_back({o["title"], o["start"], o["end"], o["occurrence"]});
    // The rule gives 3, 10, 17 and 24 March. The 10th is excluded and the 17th is replaced by the
    // moved instance, which leaves three; with the two single events that makes five. "Anruf"
    // keeps the offset of its own zone, +02:00, while the others are given in Berlin time.
    const std::vector<Seen> expected{
        {"Termin", "2025-03-01T10:00:00+01:00", "2025-03-01T11:00:00+01:00", "2025-03-01T10:00"},
        {"Jour fixe", "2025-03-03T10:00:00+01:00", "2025-03-03T11:00:00+01:00", "2025-03-03T10:00"},
        {"Anruf", "2025-03-05T08:00:00+02:00", "2025-03-05T08:30:00+02:00", "2025-03-05T08:00"},
        // 13:00 in London is 14:00 in Berlin; the instance keeps the key of its place in the rule.
        {"Jour fixe (London)", "2025-03-17T14:00:00+01:00", "2025-03-17T15:00:00+01:00",
         "2025-03-17T10:00"},
        {"Jour fixe", "2025-03-24T10:00:00+01:00", "2025-03-24T11:00:00+01:00", "2025-03-24T10:00"},
    };
    // Must stop the test on a mismatch, because the loop below uses the same index for both lists.
    ASSERT_EQ(seen.size(), expected.size()) << listed.value().dump();
    for (std::size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(seen[i].title, expected[i].title);
        EXPECT_EQ(seen[i].start, expected[i].start);
        EXPECT_EQ(seen[i].end, expected[i].end);
        EXPECT_EQ(seen[i].occurrence, expected[i].occurrence);
    }

    // The same file again replaces the events by themselves instead of adding copies.
    auto again = calendar_operation(state_, "calendar_import",
                                    Json{{"text", kJourFixe}, {"timezone", "Asia/Beirut"}});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again.value(), merged);
}

// Titles as other programs write them become titles the calendar's check accepts, so the file
// is imported instead of refused as a whole.
TEST_F(CalendarFileTest, ImportedTitlesPassTheCalendarsCheck) {
    const std::string long_ascii(1001, 'a');
    const std::string straddling = std::string(999, 'b') + "\u00e4z";  // "ä" at bytes 999-1000
    // Cutting to 1000 bytes drops the "x" and leaves blanks only, so the test for a blank title
    // has to see the shortened text. The result is the default title.
    const std::string cut_blank = std::string(1000, ' ') + "x";
    struct Case {
        std::string summary;  // as written in the file, already escaped
        std::string title;
    };
    // Titles are cut to 1000 bytes without splitting a character: the two bytes of "ä" would
    // straddle the limit, so that title ends after 999. Blank ones become "Termin". Blanks around
    // real text stay, as " Team " shows.
    const Case cases[] = {
        {"   ", "Termin"},
        {"\\n\\n", "Termin"},        // escaped line feeds only
        {"\u3000\u00a0", "Termin"},  // Unicode white space
        {long_ascii, std::string(1000, 'a')},
        {straddling, std::string(999, 'b')},
        {cut_blank, "Termin"},
        {" Team ", " Team "},
    };
    std::string text = "BEGIN:VCALENDAR\r\n";
    // The UIDs t0 to t6 keep the events apart; with one shared id they would replace each other
    // and the positions would no longer match the table.
    for (std::size_t i = 0; i < std::size(cases); ++i)
        text += "BEGIN:VEVENT\r\nUID:t" + std::to_string(i) + "\r\nSUMMARY:" + cases[i].summary +
                "\r\nDTSTART:20250305T080000\r\nEND:VEVENT\r\n";
    text += "END:VCALENDAR\r\n";
    auto imported = calendar_operation(state_, "calendar_import", Json{{"text", text}});
    ASSERT_TRUE(imported.ok()) << imported.error();
    ASSERT_EQ(imported->size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ((*imported)[i]["title"], cases[i].title) << i;
    EXPECT_EQ(content("calendar.json"), imported->dump());
}

TEST_F(CalendarFileTest, ImportReadsFloatingTimesInTheGivenZoneOrInBerlin) {
    const std::string text =
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nSUMMARY:S\r\nDTSTART:20250305T080000\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n";
    struct Case {
        Json zone;
        const char* expected;
    };
    // A zone that is missing or is not text falls back to Berlin without an error. Text that names
    // an unknown zone is refused instead, which the next test covers.
    const std::vector<Case> cases{
        {"America/Santiago", "America/Santiago"},
        {nullptr, "Europe/Berlin"},
        {7, "Europe/Berlin"},
        {Json::array({"Asia/Beirut"}), "Europe/Berlin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone.dump());
        Json payload{{"text", text}};
        if (!c.zone.is_null()) payload["timezone"] = c.zone;
        // The UID is the same in each round and no sequence is given, so the import replaces the
        // one stored event and the list stays at size 1 with the new zone.
        auto imported = calendar_operation(state_, "calendar_import", payload);
        ASSERT_TRUE(imported.ok()) << imported.error();
        ASSERT_EQ(imported.value().size(), 1u);
        EXPECT_EQ(imported.value()[0]["timezone"], c.expected);
    }
}

TEST_F(CalendarFileTest, OperationsAnswerTheirSentencesAndLeaveTheFileAlone) {
    put("calendar.json", Json::array({event("eigener")}).dump());
    const std::string stored = *content("calendar.json");
    const Json range{{"from", "2025-03-01T00:00:00Z"}, {"to", "2025-03-08T00:00:00Z"}};
    struct Case {
        const char* operation;
        Json payload;
        const char* sentence;
    };
    // `from` is checked before `to`, so a payload with both wrong names `from`. From 1 March to 29
    // June are 31 + 30 + 31 + 28 = 120 days, and one second more is too long. A save without
    // `events` is an invalid calendar here, while the command of that name reports an argument
    // error.
    const std::vector<Case> cases{
        {"calendar_import", Json::object(), "Ungültiges Feld: text"},
        {"calendar_import", nullptr, "Ungültiges Feld: text"},
        {"calendar_import", Json{{"text", 5}}, "Ungültiges Feld: text"},
        {"calendar_import", Json{{"text", "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"}},
         "Die Datei enthält keine Termine."},
        {"calendar_import",
         Json{{"text",
               "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u\r\nDTSTART:20250305T080000\r\n"
               "END:VEVENT\r\nEND:VCALENDAR\r\n"},
              {"timezone", "Mars/Olympus"}},
         calendar::kUnknownZoneSentence},
        {"calendar_import", Json{{"text", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\n"}},
         "Die Kalenderdatei ist beschädigt."},
        {"calendar_occurrences", Json::object(), "Ungültiges Feld: from"},
        {"calendar_occurrences", Json{{"from", 1}, {"to", "x"}}, "Ungültiges Feld: from"},
        {"calendar_occurrences", Json{{"from", "2025-03-01T00:00:00Z"}}, "Ungültiges Feld: to"},
        {"calendar_occurrences",
         Json{{"from", "2025-03-01T00:00:00Z"}, {"to", "2025-06-29T00:00:01Z"}},
         "Bitte einen Kalenderzeitraum bis zu 120 Tagen wählen."},
        {"calendar_occurrences", Json{{"from", "2025-03-01"}, {"to", "2025-03-02T00:00:00Z"}},
         "Ungültiger Kalenderzeitraum."},
        {"calendar_save", Json::object(), "Ungültiger Kalender."},
        {"calendar_save", Json{{"events", {Json{{"title", "ohne Zeit"}}}}},
         "Ungültige Terminzeit."},
        {"calendar_remote", Json::object(), "Ungültiges Feld: operation"},
        {"calendar_remote", Json{{"operation", nullptr}}, "Ungültiges Feld: operation"},
        {"calendar_remote", Json{{"operation", "list"}}, "Bitte zuerst anmelden oder entsperren."},
        {"calendar_frobnicate", Json::object(), "Diese Funktion ist noch nicht verfügbar."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.payload.dump());
        auto answer = calendar_operation(state_, c.operation, c.payload);
        ASSERT_FALSE(answer.ok()) << answer.value().dump();
        EXPECT_EQ(answer.error(), c.sentence);
        EXPECT_EQ(content("calendar.json"), stored);
        // The setup writes calendar.json alone, so a backup here would mean that a refused
        // operation had started to write.
        EXPECT_FALSE(fs::exists(file("calendar.bak")));
    }
    // Exactly 120 days pass.
    auto longest =
        calendar_operation(state_, "calendar_occurrences",
                           Json{{"from", "2025-03-01T00:00:00Z"}, {"to", "2025-06-29T00:00:00Z"}});
    ASSERT_TRUE(longest.ok()) << longest.error();
    EXPECT_EQ(longest.value()["events"].size(), 1u);

    // A file that cannot be read wins over a faulty range, and an import writes nothing.
    put("calendar.json", "[{");
    EXPECT_EQ(calendar_operation(state_, "calendar_occurrences", Json::object()).error(),
              "Kalender konnte nicht gelesen werden.");
    // The import text itself is valid; the stored file stops the merge, and the broken text is
    // kept as it was.
    EXPECT_EQ(calendar_operation(state_, "calendar_import", Json{{"text", kJourFixe}}).error(),
              "Kalender konnte nicht gelesen werden.");
    EXPECT_EQ(content("calendar.json"), "[{");
    // With a valid range the answer is the same, so the sentence comes from the file and not from
    // the arguments.
    EXPECT_EQ(calendar_operation(state_, "calendar_occurrences", range).error(),
              "Kalender konnte nicht gelesen werden.");
}

TEST_F(CalendarPreferencesTest, ThePreferencesOperationReadsAndSetsTheDefault) {
    // Reading works before the store is unlocked; the change below needs the unlocked store with a
    // caldav source of that id.
    EXPECT_EQ(calendar_operation(state_, "calendar_preferences", Json::object()).value(),
              Json::parse(R"({"id":null})"));
    unlock({source("dav", "caldav")});
    auto set = calendar_operation(state_, "calendar_preferences", Json{{"id", "dav"}});
    ASSERT_TRUE(set.ok()) << set.error();
    const Json expected = Json::parse(R"({"id":"dav"})");
    EXPECT_EQ(set.value(), expected);
    // A second read goes back to the stored file and shows that the new default was kept, not just
    // echoed.
    EXPECT_EQ(calendar_operation(state_, "calendar_preferences", Json::object()).value(), expected);
}

}  // namespace
}  // namespace quill::calendar_file
