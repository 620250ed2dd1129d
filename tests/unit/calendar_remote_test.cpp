// The calendar sources without a server: the events of a source in the calendar file, the common
// steps and the checks of every operation that answer before any request, the resource path of a
// new event and the comparison of an event read back.
#include "calendar/calendar_remote.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "calendar/calendar_file.hpp"
#include "platform/crypto/sha256.hpp"
#include "profile/app_store.hpp"
#include "support/caldav_seams.hpp"
#include "support/temp_dir.hpp"

namespace quill::calendar_remote {
namespace {

namespace fs = std::filesystem;

// Drives the remote calendar operations against a temporary profile directory. A fixture test
// seeds the unlocked store and calendar.json, calls an operation or one of the file functions, and
// compares the returned value or sentence, then what the store and the file hold. The network is a
// resolver that counts and fails, so a count of zero shows that the answer came before any
// request. The file is compared as text where it must stay untouched and as parsed JSON where only
// content and order matter. Tests without the fixture pass all their input as arguments.
Json event(std::string id, std::string title = "Termin") {
    return Json{{"id", std::move(id)},
                {"title", std::move(title)},
                {"start", "2025-03-01T10:00"},
                {"end", "2025-03-01T11:00"},
                {"timezone", "Europe/Berlin"}};
}

// Takes the id as Json, not as a string, so that a test can also store a number or null under
// sourceId and show that only text counts as a match.
Json of_source(Json e, Json source_id) {
    e["sourceId"] = std::move(source_id);
    return e;
}

// Marks the lock as failed through its guard. The guard is gone when the helper returns, so a
// later refusal comes from the mark and not from a lock still held. The mark stays, so a test does
// this last or on a state of its own.
template <class T>
void poison(platform::AreaLock<T>& lock) {
    auto guard = lock.lock();
    ASSERT_TRUE(guard);
    guard->fail();
}

// Each test gets its own directory, state and look-up counter. The store starts locked: a test
// that needs sources must call unlock() before run(), and one that needs stored events must write
// the file itself.
class CalendarRemoteTest : public ::testing::Test {
  protected:
    // The directory has to exist before the state is built on its path. A failed ASSERT here keeps
    // the test body from running, so no test works on the placeholder state.
    void SetUp() override {
        auto dir = test::TempDir::create("quill-calendar-remote");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        // Every request would start with a look-up: counting them counts the requests.
        offline_.resolver = [this](const std::string&,
                                   std::uint16_t) -> Result<std::vector<platform::net::Endpoint>> {
            // Failing after the count ends a request at its first step, which the operations
            // report as "Kalenderserver wurde nicht gefunden.".
            ++lookups_;
            return fail("kein Netz");
        };
    }

    // Puts a new store into the slot, so a second call in one test replaces the earlier sources
    // instead of adding to them.
    void unlock(std::vector<Source> sources) {
        auto slot = state_.store->lock();
        ASSERT_TRUE(slot);
        auto store = std::make_shared<app_store::UnlockedStore>();
        store->data.calendars = std::move(sources);
        store->password = app_store::SecretString("Passwort1");
        **slot = std::move(store);
    }
    // Returns a copy, so the lock is free again before the caller compares. A refused lock and a
    // locked profile also give an empty vector; a test that expects emptiness must have unlocked
    // the store first.
    std::vector<Source> stored_sources() {
        auto slot = state_.store->lock();
        return slot && **slot ? (**slot)->data.calendars : std::vector<Source>{};
    }

    fs::path calendar_file() const { return *dir_ / "calendar.json"; }
    // Writes the text as given, which lets a test store JSON that is no list. put_calendar() goes
    // through here with a compact dump.
    void put_text(const std::string& text) {
        ASSERT_TRUE(test::write_file(calendar_file(), text).ok());
    }
    void put_calendar(const Json& events) { put_text(events.dump()); }
    // A file that cannot be read gives nullopt, which differs from an empty text. Comparing this
    // value before and after a call shows whether a refused operation rewrote the file.
    std::optional<std::string> calendar_text() const {
        auto text = test::read_file(calendar_file());
        if (!text.ok()) return std::nullopt;
        return std::move(text).value();
    }
    // A missing file parses as JSON null, which equals no list, so a comparison with an expected
    // calendar fails instead of throwing.
    Json calendar() const { return Json::parse(calendar_text().value_or("null")); }

    // Passes the counting resolver along. Tests that call run_calendar_remote() without it use
    // cases that are answered before a request.
    Result<Json> run(std::string_view operation, const Json& payload) {
        return run_calendar_remote(state_, operation, payload, offline_);
    }

    // Declared before state_ and therefore destroyed after it: the directory outlives the state
    // that works in it. It is optional because create() can fail and is only called in SetUp().
    std::optional<test::TempDir> dir_;
    // The root path is only a placeholder until SetUp() assigns the state of the temporary
    // directory.
    app::AppState state_ = app::create_app_state("/");
    CaldavSeams offline_;
    int lookups_ = 0;
};

// ---- Events of a source in the calendar file ----

TEST_F(CalendarRemoteTest, WithoutAFileTheSourcesEventsBecomeTheFile) {
    // The ids are in ascending order and the expectation is the plain dump of the list, so this
    // also fixes the compact form of the written file.
    const Json events = {of_source(event("s:1"), "s"), of_source(event("s:2"), "s"),
                         of_source(event("s:3"), "s")};
    ASSERT_TRUE(replace_source_events(state_, "s", events).ok());
    EXPECT_EQ(calendar_text(), events.dump());
}

// The match is by type and value: for the source "7" an event with the number 7, null, an empty
// text or no sourceId at all is somebody else's and has to survive in its place.
TEST_F(CalendarRemoteTest, ReplacingTouchesOnlyEventsWhoseSourceIdIsThatText) {
    const Json kept = {
        event("lokal"),
        of_source(event("8:a"), "8"),
        of_source(event("leer"), ""),
        of_source(event("zahl"), 7),  // the same digits, but no text
        of_source(event("null"), nullptr),
    };
    Json stored = kept;
    // One old event goes to index 1 and one to the end, giving lokal, 7:alt-1, 8:a, leer, zahl,
    // null, 7:alt-2. Removal thus has to work between kept events as well as at the edge.
    stored.insert(stored.begin() + 1, of_source(event("7:alt-1"), "7"));
    stored.push_back(of_source(event("7:alt-2"), "7"));
    put_calendar(stored);

    // The ids are in descending order on purpose: the result must be the five kept events followed
    // by neu-2 and neu-1, so new events are appended as given and not sorted.
    const Json fresh = {of_source(event("7:neu-2"), "7"), of_source(event("7:neu-1"), "7")};
    ASSERT_TRUE(replace_source_events(state_, "7", fresh).ok());
    Json expected = kept;
    for (const Json& e : fresh) expected.push_back(e);
    EXPECT_EQ(calendar(), expected);
    // Overwriting an existing calendar leaves a backup beside it.
    EXPECT_TRUE(fs::exists(*dir_ / "calendar.bak"));

    // An empty list is a valid replacement and simply removes the source's events, which brings
    // the file back to the kept ones.
    ASSERT_TRUE(replace_source_events(state_, "7", Json::array()).ok());
    EXPECT_EQ(calendar(), kept);
}

// One write does three things: it drops the old events of the source, drops the local event and
// appends the new ones. Were these separate writes, a failure between them could leave the event
// twice or not at all.
TEST_F(CalendarRemoteTest, AMovedLocalEventLeavesInTheWriteThatAddsTheServersCopy) {
    const Json local = event("lokal-1", "Umzug");
    const Json twin = event("lokal-1", "Doppelt");
    // Of the four events only "andere" stays. s:alt goes because its source is replaced; local and
    // twin both go because they share the id lokal-1, although their titles differ.
    put_calendar(Json{event("andere"), local, of_source(event("s:alt"), "s"), twin});
    const Json fresh = {of_source(event("s:neu", "Umzug"), "s")};
    ASSERT_TRUE(store_remote_events(state_, "s", fresh, local).ok());
    EXPECT_EQ(calendar(), (Json{event("andere"), fresh[0]}));
}

// The local event passed in is the copy the transfer started from. It must still equal the first
// stored event of its id, otherwise nothing is written, neither the removal nor the server's copy.
TEST_F(CalendarRemoteTest, ALocalEventChangedOrGoneMeanwhileKeepsTheFileAsItWas) {
    const Json local = event("lokal-1", "Umzug");
    const std::string sentence =
        "Der lokale Termin wurde während der Übertragung geändert. Beide Fassungen bleiben "
        "erhalten; bitte den Kalender aktualisieren.";
    struct Case {
        const char* label;
        Json stored;
    };
    // Same id, but one more field: equality covers the whole event and not just its id.
    Json edited = local;
    edited["location"] = "Raum 2";
    const std::vector<Case> cases{
        {"edited", Json{event("andere"), edited}},
        {"deleted", Json{event("andere")}},
        // The first event of that id decides, even when a later one is the copy.
        {"shadowed", Json{event("lokal-1", "Neu"), local}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Rewritten for each case, so that the text kept in before belongs to this case alone.
        put_calendar(c.stored);
        const auto before = calendar_text();
        auto stored = store_remote_events(state_, "s", Json{of_source(event("s:neu"), "s")}, local);
        ASSERT_FALSE(stored.ok());
        EXPECT_EQ(stored.error(), sentence);
        EXPECT_EQ(calendar_text(), before);
    }
}

TEST_F(CalendarRemoteTest, AFileThatIsNoListOrAListThatFailsItsCheckIsNotOverwritten) {
    // Valid JSON, yet an object instead of a list. Treating it as an empty calendar would lose its
    // content, so the write is refused and the text stays.
    put_text(R"({"events":[]})");
    auto refused = replace_source_events(state_, "s", Json{of_source(event("s:1"), "s")});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Kalender konnte nicht gelesen werden.");
    EXPECT_EQ(calendar_text(), R"({"events":[]})");

    put_calendar(Json{event("lokal")});
    const auto before = calendar_text();
    // Only the end is wrong, an hour before the start. The merged list is checked before it is
    // written, so one bad event holds back the whole replacement.
    Json broken = of_source(event("s:1"), "s");
    broken["end"] = "2025-03-01T09:00";
    auto invalid = replace_source_events(state_, "s", Json{broken});
    ASSERT_FALSE(invalid.ok());
    EXPECT_EQ(invalid.error(), "Ungültige Termindauer.");
    // The 10,000 new events would fit alone. Together with the stored local event they make
    // 10,001, so the limit applies to the merged list.
    Json too_many = Json::array();
    for (int i = 0; i < 10'000; ++i)
        too_many.push_back(of_source(event("s:" + std::to_string(i)), "s"));
    EXPECT_EQ(replace_source_events(state_, "s", too_many).error(), "Kalender ist zu groß.");
    EXPECT_EQ(calendar_text(), before);

    // Comes last because the mark remains: any later file access through this state would give the
    // same answer.
    poison(*state_.profile_files_lock);
    EXPECT_EQ(replace_source_events(state_, "s", Json::array()).error(),
              "Kalender ist beschäftigt.");
}

// ---- Common steps and the choice of the operation ----

TEST_F(CalendarRemoteTest, TheSyncLockComesFirstThenTheUnlockedProfile) {
    // Nothing has been unlocked yet, so even the operations that need no source id are refused.
    EXPECT_EQ(run("list", Json::object()).error(), "Bitte zuerst anmelden oder entsperren.");
    EXPECT_EQ(run("sync_all", Json::object()).error(), "Bitte zuerst anmelden oder entsperren.");

    unlock({});
    // A second state on the same directory has locks and a store of its own, which allows
    // poisoning them without spoiling state_.
    auto other = app::create_app_state(dir_->path());
    poison(*other.store);
    EXPECT_EQ(run_calendar_remote(other, "list", Json::object()).error(),
              "Kalender ist beschäftigt.");
    // The store of this state is still poisoned. That the answer now names the sync lock shows
    // that sync_all tries this lock before it looks at the store.
    poison(*other.sync_lock);
    EXPECT_EQ(run_calendar_remote(other, "sync_all", Json::object()).error(),
              "Kalenderabgleich ist beschäftigt.");
    // The poisoned lock of that state leaves this one alone.
    EXPECT_EQ(run("list", Json::object()).value(), Json::array());
}

// An unknown operation is reported only once the id has been found. "foo" therefore gives three
// different sentences, depending on whether the id is stored, missing or unknown.
TEST_F(CalendarRemoteTest, EveryOtherNameNeedsTheIdOfAStoredSourceFirst) {
    const Source work = test::calendar_source("/dav/work/");
    unlock({work});
    struct Case {
        const char* operation;
        Json payload;
        const char* sentence;
    };
    // Names and ids are compared exactly: "Sync" is not "sync", and an id with a trailing space is
    // not found. "connect" is the exception to the id rule and judges its payload itself, as the
    // source is not stored yet.
    const std::vector<Case> cases{
        {"foo", Json{{"id", work.id}}, "Unbekannte Kalenderaktion."},
        {"foo", Json::object(), "Kalenderkennung fehlt."},
        {"foo", Json{{"id", "unbekannt"}}, "Kalender nicht gefunden."},
        {"Sync", Json{{"id", work.id}}, "Unbekannte Kalenderaktion."},
        {"", Json{{"id", work.id}}, "Unbekannte Kalenderaktion."},
        {"sync", Json{{"id", 5}}, "Kalenderkennung fehlt."},
        {"sync", Json{{"id", work.id + " "}}, "Kalender nicht gefunden."},
        {"connect", Json(5), "Ungültige Kalenderverbindung."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.payload.dump());
        EXPECT_EQ(run(c.operation, c.payload).error(), c.sentence);
    }
    // A payload that is no object has no id.
    for (const Json& payload : {Json(nullptr), Json::array({work.id}), Json(work.id)})
        for (const char* operation : {"sync", "rename", "disconnect", "save", "delete", "foo"}) {
            SCOPED_TRACE(std::string(operation) + " " + payload.dump());
            EXPECT_EQ(run(operation, payload).error(), "Kalenderkennung fehlt.");
        }
    // Also covers the valid id with an unknown operation: finding the source alone sends nothing.
    EXPECT_EQ(lookups_, 0);
    EXPECT_EQ(stored_sources(), std::vector<Source>{work});
}

// Only the type is looked at. An empty text is passed on as it is, while a number, null, a missing
// key or a payload that is no object gives Berlin. A bare text payload is not taken for the zone.
TEST(CalendarRemoteZone, TheRequestsZoneIsAnyTextOrBerlin) {
    EXPECT_EQ(request_zone(Json{{"timezone", "America/Santiago"}}), "America/Santiago");
    EXPECT_EQ(request_zone(Json{{"timezone", ""}}), "");
    for (const Json& payload : {Json{{"timezone", 1}}, Json{{"timezone", nullptr}}, Json::object(),
                                Json("Asia/Tokyo"), Json::array()})
        EXPECT_EQ(request_zone(payload), "Europe/Berlin") << payload.dump();
}

TEST_F(CalendarRemoteTest, TheListNamesEverySourceInOrderWithoutItsPassword) {
    unlock({});
    EXPECT_EQ(run("list", Json::object()).value(), Json::array());
    const Source work = test::calendar_source("/dav/work/");
    const Source feed = test::calendar_source("/feed.ics?x=1", "ical", "", "");
    unlock({work, feed});
    // The payload is text instead of an object; list does not look at it.
    auto listed = run("list", Json("ignored"));
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(*listed, (Json{{{"id", work.id},
                              {"name", "Arbeit"},
                              {"url", work.url},
                              {"kind", "caldav"},
                              {"username", "alice@example.test"}},
                             {{"id", feed.id},
                              {"name", "Arbeit"},
                              {"url", feed.url},
                              {"kind", "ical"},
                              {"username", ""}}}));
    // The comparison above already excludes a password field. Searching the whole dump also
    // catches the password inside another value.
    EXPECT_EQ(listed->dump().find("alice-secret"), std::string::npos);
}

TEST_F(CalendarRemoteTest, ConnectRefusesAnUnreadableOrFaultySourceAndAddsNothing) {
    unlock({});
    // Has neither username nor password and still gets as far as the look-up below, so both may be
    // absent.
    Json good = {{"id", test::calendar_source("/").id},
                 {"name", "Arbeit"},
                 {"url", "https://kalender.test/dav/work/"},
                 {"kind", "caldav"}};
    struct Case {
        const char* label;
        Json payload;
        const char* sentence;
    };
    // Both helpers copy the good source and alter one key, so a refusal can only come from that
    // key.
    auto without = [&](const char* key) {
        Json s = good;
        s.erase(key);
        return Json{{"source", s}};
    };
    auto with = [&](const char* key, Json value) {
        Json s = good;
        s[key] = std::move(value);
        return Json{{"source", s}};
    };
    // A missing field or a wrong type gives the short sentence; readable fields with unusable
    // values give the longer ones. A password of null is a wrong type, although leaving the key
    // out is accepted.
    const std::vector<Case> cases{
        {"no source", Json::object(), "Ungültige Kalenderverbindung."},
        {"source no object", Json{{"source", "https://kalender.test/"}},
         "Ungültige Kalenderverbindung."},
        {"no id", without("id"), "Ungültige Kalenderverbindung."},
        {"no url", without("url"), "Ungültige Kalenderverbindung."},
        {"no kind", without("kind"), "Ungültige Kalenderverbindung."},
        {"name a number", with("name", 3), "Ungültige Kalenderverbindung."},
        {"password null", with("password", nullptr), "Ungültige Kalenderverbindung."},
        {"id no uuid", with("id", "arbeit"),
         "Bitte eine gültige HTTPS-Kalenderadresse und einen Namen verwenden."},
        {"plain http", with("url", "http://kalender.test/dav/work/"),
         "Bitte eine gültige HTTPS-Kalenderadresse und einen Namen verwenden."},
        {"unknown kind", with("kind", "webcal"),
         "Bitte eine gültige HTTPS-Kalenderadresse und einen Namen verwenden."},
        {"caldav without /", with("url", "https://kalender.test/dav/work"),
         "Bitte die CalDAV-Kalenderadresse mit abschließendem / und ohne Parameter verwenden."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(run("connect", c.payload).error(), c.sentence);
    }
    EXPECT_EQ(lookups_, 0) << "nothing was sent";

    // A sound source whose events cannot be read is not added either.
    EXPECT_EQ(run("connect", Json{{"source", good}}).error(),
              "Kalenderserver wurde nicht gefunden.");
    // Exactly one look-up: the failed read is not tried again. The source is stored only after its
    // events have been read, so neither the store nor the file has changed.
    EXPECT_EQ(lookups_, 1);
    EXPECT_TRUE(stored_sources().empty());
    EXPECT_FALSE(fs::exists(calendar_file()));
}

// The limit is 200 bytes of UTF-8, counted after trimming, although the sentence speaks of
// characters.
TEST_F(CalendarRemoteTest, RenameTrimsAndChecksTheNameInBytes) {
    const Source work = test::calendar_source("/dav/work/");
    unlock({work});
    Json read_before = of_source(event(work.id + ":1"), work.id);
    read_before["sourceName"] = "Arbeit";
    put_calendar(Json{read_before});
    std::string name_150;  // 150 characters, 60 of them umlauts: 210 bytes
    for (int i = 0; i < 60; ++i) name_150 += "ä";
    name_150 += std::string(90, 'a');
    const std::string sentence = "Bitte einen Anzeigenamen mit höchstens 200 Zeichen eingeben.";
    // An inner tab, U+0085 and U+007F are refused as control characters, since trimming reaches
    // only the ends. 201 letters miss the limit by one byte, and name_150 has 60 * 2 + 90 = 210
    // bytes.
    for (const Json& name :
         {Json("   "), Json(""), Json(std::string(201, 'a')), Json("Ar\tbeit"), Json(name_150),
          Json("Ar\u0085beit"), Json("Ar\u007fbeit"), Json(5), Json(nullptr)}) {
        SCOPED_TRACE(name.dump());
        EXPECT_EQ(run("rename", Json{{"id", work.id}, {"name", name}}).error(), sentence);
    }
    EXPECT_EQ(stored_sources().front().name, "Arbeit");

    // 100 * 2 bytes are exactly 200 and pass. With the space, the three bytes of U+3000 and the
    // newline the input has 205, so it is accepted only because trimming comes first.
    std::string name_200;  // 100 umlauts
    for (int i = 0; i < 100; ++i) name_200 += "ö";
    ASSERT_EQ(run("rename", Json{{"id", work.id}, {"name", " \u3000" + name_200 + "\n"}}).value(),
              (Json{{"updated", true}}));
    EXPECT_EQ(stored_sources().front().name, name_200);
    ASSERT_TRUE(run("rename", Json{{"id", work.id}, {"name", "  Büro  "}}).ok());
    EXPECT_EQ(stored_sources().front().name, "Büro");
    // A rename must change the name alone; losing the password here would break the next sync.
    EXPECT_EQ(stored_sources().front().password, work.password);
    // The stored events keep their source name until the source is read again.
    EXPECT_EQ(calendar(), Json{read_before});
    EXPECT_EQ(lookups_, 0);
}

TEST_F(CalendarRemoteTest, DisconnectRemovesTheSourceAndOnlyItsEvents) {
    const Source work = test::calendar_source("/dav/work/");
    const Source home = test::calendar_source("/dav/home/");
    unlock({work, home});
    // An event without a source and one of another source stand before the removed one, so both
    // kinds of foreign events are covered.
    const Json others = {event("lokal"), of_source(event(home.id + ":1"), home.id)};
    Json stored = others;
    stored.push_back(of_source(event(work.id + ":1"), work.id));
    put_calendar(stored);

    ASSERT_EQ(run("disconnect", Json{{"id", work.id}}).value(), (Json{{"updated", true}}));
    EXPECT_EQ(stored_sources(), std::vector<Source>{home});
    EXPECT_EQ(calendar(), others);
    // Repeating the call is an error, not a silent success, because the id is looked up again and
    // no longer stored.
    EXPECT_EQ(run("disconnect", Json{{"id", work.id}}).error(), "Kalender nicht gefunden.");
    EXPECT_EQ(lookups_, 0);
}

// The source is taken out of the store before the file is rewritten, and a failing file step does
// not bring it back. The caller gets the error although the source is already gone.
TEST_F(CalendarRemoteTest, ADisconnectWhoseFileStepFailsLeavesTheSourceRemoved) {
    const Source work = test::calendar_source("/dav/work/");
    unlock({work});
    put_text(R"({"kein":"Array"})");
    EXPECT_EQ(run("disconnect", Json{{"id", work.id}}).error(),
              "Kalender konnte nicht gelesen werden.");
    EXPECT_TRUE(stored_sources().empty());
}

TEST_F(CalendarRemoteTest, SyncAllReportsEverySourceThatFailedAndStillSucceeds) {
    unlock({});
    // Without sources the answer is still a success with an empty failures list, and the payload
    // of 7 is not looked at.
    EXPECT_EQ(run("sync_all", Json(7)).value(),
              (Json{{"updated", true}, {"failures", Json::array()}}));
    Source work = test::calendar_source("/dav/work/");
    Source feed = test::calendar_source("/feed.ics", "ical");
    feed.name = "Feiertage";
    unlock({work, feed});
    // A failing source becomes an entry with its name and error, in the order of the store,
    // instead of turning the whole result into an error.
    EXPECT_EQ(
        run("sync_all", Json::object()).value(),
        (Json{{"updated", true},
              {"failures",
               {{{"name", "Arbeit"}, {"error", "Kalenderserver wurde nicht gefunden."}},
                {{"name", "Feiertage"}, {"error", "Kalenderserver wurde nicht gefunden."}}}}}));
    // One look-up per source: the second is tried although the first has failed.
    EXPECT_EQ(lookups_, 2);
}

// ---- Event writes: what is answered before any request ----

TEST_F(CalendarRemoteTest, WritesRefuseBeforeAnyRequest) {
    const Source work = test::calendar_source("/dav/work/");
    const Source feed = test::calendar_source("/feed.ics", "ical");
    unlock({work, feed});
    const Json local = event("lokal-1");
    // quelle-1 does exist in the file but belongs to a source. A localId naming it has to be
    // refused like one that matches nothing.
    put_calendar(Json{of_source(event("quelle-1"), work.id), local});

    // The remoteHref marks an event that is already on the server; such an event also needs a
    // non-empty etag before it may be saved or deleted.
    Json changed = event("e1");
    changed["uid"] = "u1";
    changed["remoteHref"] = "/dav/work/u1.ics";
    Json no_etag = changed;
    Json empty_etag = changed;
    empty_etag["etag"] = "";
    Json no_key = event("x");
    no_key.erase("id");
    // Both keys are present but are numbers, which counts as having no key, just like the event
    // with neither.
    Json numbers = event("x");
    numbers["id"] = 1;
    numbers["uid"] = 2;
    Json backwards = event("x");
    backwards["end"] = "2025-03-01T09:00";
    // Has an id but no remoteHref, so it is a new event: it can be saved, while a delete has
    // nothing on the server to act on.
    Json moved = event("neu");
    // The complete form with href and etag. In the cases that use it the refusal must come from
    // the localId or the read-only source, not from a missing version.
    Json stored_remotely = changed;
    stored_remotely["etag"] = "\"1\"";

    struct Case {
        const char* label;
        const char* operation;
        Json payload;
        const char* sentence;
    };
    // The first case has no event at all and still gets the read-only sentence, so the kind of
    // source is judged before the event. A localId is allowed only with save and only for an event
    // without remoteHref.
    const std::vector<Case> cases{
        {"subscription, before the event is checked", "save", Json{{"id", feed.id}},
         "Dieser abonnierte Kalender ist schreibgeschützt."},
        {"subscription delete", "delete", Json{{"id", feed.id}, {"event", stored_remotely}},
         "Dieser abonnierte Kalender ist schreibgeschützt."},
        {"no event", "save", Json{{"id", work.id}}, "Ungültige Terminzeit."},
        {"invalid event", "save", Json{{"id", work.id}, {"event", backwards}},
         "Ungültige Termindauer."},
        {"localId with delete", "delete",
         Json{{"id", work.id}, {"event", stored_remotely}, {"localId", "lokal-1"}},
         "Ungültige Übertragung eines Quillmarch-Termins."},
        {"localId with remoteHref", "save",
         Json{{"id", work.id}, {"event", stored_remotely}, {"localId", "lokal-1"}},
         "Ungültige Übertragung eines Quillmarch-Termins."},
        {"localId of a source's event", "save",
         Json{{"id", work.id}, {"event", moved}, {"localId", "quelle-1"}},
         "Der ursprüngliche Termin fehlt. Bitte den Kalender neu öffnen."},
        {"localId of nothing", "save",
         Json{{"id", work.id}, {"event", moved}, {"localId", "fehlt"}},
         "Der ursprüngliche Termin fehlt. Bitte den Kalender neu öffnen."},
        {"no key", "save", Json{{"id", work.id}, {"event", no_key}}, "Termin-ID fehlt."},
        {"keys no text", "save", Json{{"id", work.id}, {"event", numbers}}, "Termin-ID fehlt."},
        {"no etag", "save", Json{{"id", work.id}, {"event", no_etag}},
         "Die Serverversion fehlt. Bitte zuerst synchronisieren."},
        {"empty etag", "delete", Json{{"id", work.id}, {"event", empty_etag}},
         "Die Serverversion fehlt. Bitte zuerst synchronisieren."},
        {"delete of a new event", "delete", Json{{"id", work.id}, {"event", moved}},
         "Termin ist nicht auf dem Server gespeichert."},
    };
    const auto before = calendar_text();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(run(c.operation, c.payload).error(), c.sentence);
    }
    EXPECT_EQ(lookups_, 0);
    EXPECT_EQ(calendar_text(), before);

    // A local calendar that is no list cannot name the local event.
    put_text(R"({"kein":"Array"})");
    EXPECT_EQ(run("save", Json{{"id", work.id}, {"event", moved}, {"localId", "lokal-1"}}).error(),
              "Kalender konnte nicht gelesen werden.");
    EXPECT_EQ(lookups_, 0);
}

// The name is the lower-case hex SHA-256 of the key plus ".ics"; the digest shown is the
// well-known one for "abc". The escaped %40 of the collection path is kept and not decoded.
TEST(CalendarRemotePath, ANewEventIsNamedByTheHashOfItsKeyInsideTheCollection) {
    Source source = test::calendar_source("/alice%40example.test/work/");
    EXPECT_EQ(event_resource_path(source, "abc").value(),
              "/alice%40example.test/work/"
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.ics");
    // Only the path of the url is used; host and port fall away. The key is hashed as its UTF-8
    // bytes, so umlauts and the euro sign need no escaping in the name.
    source.url = "https://kalender.test:8443/cal/work/";
    EXPECT_EQ(event_resource_path(source, "Über €").value(),
              "/cal/work/" + platform::crypto::sha256_hex("Über €") + ".ics");
    source.url = "kein url";
    EXPECT_FALSE(event_resource_path(source, "abc").ok());
}

// ---- Reading a written event back ----

std::string ics(const std::vector<std::string>& lines) {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//DE\r\n";
    for (const auto& line : lines) out += line + "\r\n";
    return out + "END:VCALENDAR\r\n";
}

// Puts the extra properties behind the fixed ones. Called with an empty list it gives the smallest
// event that the comparison is tried with here.
std::vector<std::string> vevent(std::vector<std::string> middle) {
    std::vector<std::string> out{"BEGIN:VEVENT",
                                 "UID:u-1",
                                 "DTSTAMP:20250101T000000Z",
                                 "DTSTART;TZID=Europe/Berlin:20250303T090000",
                                 "DTEND;TZID=Europe/Berlin:20250303T100000",
                                 "SUMMARY:Planung"};
    out.insert(out.end(), middle.begin(), middle.end());
    out.push_back("END:VEVENT");
    return out;
}

TEST(CalendarRemoteSame, OnlyTheStampsTheSequenceAndThePropertyOrderMayDiffer) {
    const std::string sent =
        ics(vevent({"SEQUENCE:1", "CATEGORIES:Arbeit", "X-RAUM:4", "CREATED:20250101T000000Z"}));
    struct Case {
        const char* label;
        // Holds a Result because a failed read is a case of its own: it has to compare as
        // different, not as an error.
        Result<std::string> received;
        bool same;
    };
    std::vector<Case> cases;
    cases.push_back({"as sent", sent, true});
    // Differs in everything that is allowed at once: bare LF line ends, another PRODID, the
    // property order, SEQUENCE 5 instead of 1, another DTSTAMP, an added LAST-MODIFIED and no
    // CREATED.
    cases.push_back({"re-serialised with other stamps and order",
                     std::string("BEGIN:VCALENDAR\nPRODID:-//Server//EN\nVERSION:2.0\n") +
                         "BEGIN:VEVENT\nX-RAUM:4\nUID:u-1\nSEQUENCE:5\n"
                         "DTSTART;TZID=Europe/Berlin:20250303T090000\n"
                         "DTEND;TZID=Europe/Berlin:20250303T100000\nSUMMARY:Planung\n"
                         "DTSTAMP:20250909T000000Z\nLAST-MODIFIED:20250909T000000Z\n"
                         "CATEGORIES:Arbeit\nEND:VEVENT\nEND:VCALENDAR\n",
                     true});
    cases.push_back({"without the sequence and the stamps",
                     ics(vevent({"X-RAUM:4", "CATEGORIES:Arbeit"})), true});
    cases.push_back({"a kept property changed",
                     ics(vevent({"SEQUENCE:1", "CATEGORIES:Arbeit", "X-RAUM:5"})), false});
    cases.push_back(
        {"a kept property gone", ics(vevent({"SEQUENCE:1", "CATEGORIES:Arbeit"})), false});
    Result<std::string> other_title = sent;
    // "Planung" and "Review!" both have seven letters, so the texts differ in the title but not in
    // length.
    other_title.value().replace(other_title.value().find("Planung"), 7, "Review!");
    cases.push_back({"the title changed", other_title, false});
    // The first event still matches the sent one and only the second, u-2, is extra. Finding a
    // match is not enough; the number of events has to agree too.
    std::vector<std::string> two = vevent({"CATEGORIES:Arbeit", "X-RAUM:4"});
    for (auto line : vevent({})) two.push_back(line == "UID:u-1" ? "UID:u-2" : line);
    cases.push_back({"a second event", ics(two), false});
    cases.push_back({"the read failed",
                     Result<std::string>(fail("Kalenderanfrage fehlgeschlagen "
                                              "(HTTP 404).")),
                     false});
    cases.push_back({"unreadable", std::string("kein Kalender"), false});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(same_remote_event(c.received, sent, Json::object()), c.same);
    }
    // The sent text must be readable too.
    EXPECT_FALSE(same_remote_event(std::string("x"), "x", Json::object()));
}

TEST(CalendarRemoteSame, BothTextsAreReadInThePayloadsZone) {
    // A floating time is read in the request's zone: it matches a time of that zone only.
    const std::string floating = ics({"BEGIN:VEVENT", "UID:u-1", "DTSTART:20250303T090000",
                                      "DTEND:20250303T100000", "END:VEVENT"});
    // Turns the floating text into one with a TZID by replacing the 8 characters of "DTSTART:" and
    // the 6 of "DTEND:"; the digits of the times stay the same.
    auto zoned = [&](const std::string& zone) {
        std::string text = floating;
        text.replace(text.find("DTSTART:"), 8, "DTSTART;TZID=" + zone + ":");
        text.replace(text.find("DTEND:"), 6, "DTEND;TZID=" + zone + ":");
        return text;
    };
    EXPECT_TRUE(same_remote_event(zoned("Asia/Tokyo"), floating, Json{{"timezone", "Asia/Tokyo"}}));
    // 09:00 in Berlin on that day is 08:00 UTC and thus 17:00 in Tokyo, while the floating text is
    // read as 09:00 in Tokyo. Equal digits do not make equal times.
    EXPECT_FALSE(
        same_remote_event(zoned("Europe/Berlin"), floating, Json{{"timezone", "Asia/Tokyo"}}));
    // A zone that is no text falls back to Berlin, as in request_zone(), so the floating time now
    // matches the Berlin one.
    EXPECT_TRUE(same_remote_event(zoned("Europe/Berlin"), floating, Json{{"timezone", 9}}));
}

}  // namespace
}  // namespace quill::calendar_remote
