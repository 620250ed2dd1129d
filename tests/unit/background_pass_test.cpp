// The background pass without mail servers: notifications.json with its strict reader and fixed
// writer, the switches that stop a pass early, the team-mailbox steps through their hook, the
// calendar synchronisation trigger and the reminders on a fixed clock, and the display of a
// pass's value.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "background/background_pass.hpp"
#include "background/check_loop.hpp"
#include "calendar/calendar.hpp"
#include "profile/app_store.hpp"
#include "profile/mail_accounts.hpp"
#include "profile/preferences.hpp"
#include "support/background_seams.hpp"
#include "support/temp_dir.hpp"

namespace quill::background_pass {
namespace {

using namespace std::chrono_literals;
using platform::crypto::SecretString;
using std::chrono::system_clock;

// A literal that does not parse fails the test and gives the epoch, so the missing value is not
// dereferenced.
system_clock::time_point at(const char* rfc3339) {
    auto instant = calendar::parse_rfc3339(rfc3339);
    EXPECT_TRUE(instant) << rfc3339;
    return system_clock::time_point(std::chrono::seconds(instant ? instant->seconds : 0));
}

std::int64_t unix_of(system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Start and end are the same wall-clock time in Berlin, without an offset. A discarded value for
// minutes means that the member is left out, which keeps null free to be a case of its own.
Json event(const char* id, const char* start, Json minutes) {
    Json e{{"id", id},
           {"title", std::string("Termin ") + id},
           {"start", start},
           {"end", start},
           {"timezone", "Europe/Berlin"}};
    if (!minutes.is_discarded()) e["reminderMinutes"] = std::move(minutes);
    return e;
}

// Runs whole passes against a temporary directory, with clock, pass lock, refresh set and hooks
// supplied by the test. Time stands still until a test changes now_, so due times can be checked
// to the second. What one pass leaves in notifications.json is the input of the next.
class BackgroundPass : public ::testing::Test {
  protected:
    void SetUp() override {
        auto dir = test::TempDir::create("quill-background-pass");
        ASSERT_TRUE(dir.ok()) << dir.error();
        dir_.emplace(std::move(dir).value());
        state_ = app::create_app_state(dir_->path());
        // Reads now_ at each call, so assigning to the member moves the clock for the next pass.
        seams_.now = [this] { return now_; };
        // The lock and the refresh set belong to the fixture, so a lock spoilt in one test does
        // not reach another.
        seams_.pass_lock = &pass_lock_;
        seams_.refreshes = &refreshes_;
        // Stands in for the calendar server: it records each start with the fixed clock's time and
        // reports success. Tests count these records to see whether a synchronisation was due.
        hooks_.run_calendar_remote = [this](const AppState& s, std::string_view operation,
                                            Json payload) -> Result<Json> {
            std::lock_guard<std::mutex> held(mutex_);
            EXPECT_FALSE(s.account_id);
            syncs_.push_back({std::string(operation), std::move(payload), unix_of(now_)});
            return Json{{"updated", true}};
        };
        hooks_.register_mailbox = [this](const AppState&) -> Result<void> {
            ++registrations_;
            return {};
        };
    }

    // Takes raw text, not a Json value, so that broken files can be written too. The same holds
    // for state_file.
    void write_preferences(const std::string& json) {
        ASSERT_TRUE(test::write_file(dir_->path() / "preferences.json", json));
    }
    void state_file(const std::string& text) {
        ASSERT_TRUE(test::write_file(dir_->path() / "notifications.json", text));
    }
    // Keeps a missing file (no value) apart from an empty one (an empty text); the pass treats the
    // two differently.
    std::optional<std::string> state_text() {
        auto text = test::read_file(dir_->path() / "notifications.json");
        if (!text) return std::nullopt;
        return *text;
    }
    // Goes through the strict reader, so each use also checks that the saved text can be read
    // again.
    NotificationState stored() {
        auto text = state_text();
        EXPECT_TRUE(text);
        auto state = read_notification_state(text.value_or(""));
        EXPECT_TRUE(state) << *text;
        return state ? *state : NotificationState{};
    }
    void calendar(const Json& events) {
        ASSERT_TRUE(test::write_file(dir_->path() / "calendar.json", events.dump()));
    }
    Result<Json> run() { return run_background_check(state_, hooks_, seams_); }
    // Runs a complete pass and so saves the state as well. Calling it twice is not the same as
    // looking twice: a reminder shown by the first call is absent from the second.
    Json notices() {
        auto r = run();
        EXPECT_TRUE(r) << r.error();
        return r ? (*r)["notifications"] : Json();
    }
    // A fresh start: no state file.
    void forget() {
        // The backup has to go too, or the next pass would take its state from there and still
        // know the old reminders and times.
        std::filesystem::remove(dir_->path() / "notifications.json");
        std::filesystem::remove(dir_->path() / "notifications.bak");
    }

    struct Sync {
        std::string operation;
        Json payload;
        std::int64_t at;
    };
    // Gives the clock time of each recorded start in order, copied under the mutex that the hook
    // takes.
    std::vector<std::int64_t> sync_times() {
        std::lock_guard<std::mutex> held(mutex_);
        std::vector<std::int64_t> out;
        for (const Sync& s : syncs_) out.push_back(s.at);
        return out;
    }

    std::optional<test::TempDir> dir_;
    AppState state_ = app::create_app_state("/");
    // This instant is 1741075200 in Unix seconds, the number that the expected state texts below
    // contain.
    system_clock::time_point now_ = at("2025-03-04T08:00:00Z");
    PassHooks hooks_;
    PassSeams seams_;
    platform::AreaLock<> pass_lock_;
    RefreshSet refreshes_;
    std::mutex mutex_;
    std::vector<Sync> syncs_;
    std::atomic<int> registrations_{0};
};

TEST(NotificationStateFile, TheStrictReaderRefusesEveryDoubtfulText) {
    // The refusals share one text, so the second member of each pair names the failing case. Two
    // cases sit just past a limit: 9223372036854775808 is 2^63, one above the largest signed
    // 64-bit value, and 4294967296 is 2^32, one above the largest 32-bit uid.
    const char* unreadable = "Benachrichtigungsstand nicht lesbar.";
    const std::vector<std::pair<const char*, const char*>> cases{
        {"", "the empty file"},
        {"   \n", "white space only"},
        {"null", "null"},
        {"{} x", "text after the object"},
        {"{}{}", "a second object"},
        {R"({"cursors":{},"cursors":{}})", "a member given twice"},
        {R"({"calendar_sync":"5"})", "a time as text"},
        {R"({"calendar_sync":1.5})", "a fractional time"},
        {R"({"calendar_sync":null})", "a null time"},
        {R"({"calendar_sync":9223372036854775808})", "a time beyond 64 bits"},
        {R"({"cursors":[]})", "cursors as an array"},
        {R"({"cursors":{"a":{"uid":1}}})", "a cursor without validity"},
        {R"({"cursors":{"a":{"validity":1,"uid":4294967296}}})", "a uid beyond 32 bits"},
        {R"({"cursors":{"a":{"validity":-1,"uid":1}}})", "a negative validity"},
        {R"({"reminders":{"k":"x"}})", "a reminder time as text"},
        {R"({"reminders":[]})", "reminders as an array"},
    };
    for (const auto& [text, what] : cases) {
        auto read = read_notification_state(text);
        ASSERT_FALSE(read) << what;
        EXPECT_EQ(read.error(), unreadable) << what;
    }

    // White space around the object is allowed, and an object without members equals the default
    // state. The empty file above is refused all the same, so a file cut to nothing is not taken
    // for a fresh start.
    auto empty = read_notification_state(" \n{}\t");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, NotificationState{});
    // Here uid stands before validity and still lands in the right field, since members are found
    // by name. Times may be negative, unlike a validity.
    auto full =
        read_notification_state(R"({"other":[1,{"x":2}],"reminders":{"k":-3},"calendar_sync":-7,)"
                                R"("cursors":{"m":{"uid":2,"validity":1,"more":true}}})");
    ASSERT_TRUE(full) << "members in any order; unknown ones ignored";
    EXPECT_EQ(full->calendar_sync, -7);
    EXPECT_EQ(full->cursors.at("m"), (records::Cursor{1, 2}));
    EXPECT_EQ(full->reminders.at("k"), -3);
}

TEST(NotificationStateFile, TheWriterIsCompactInItsFixedOrderWithKeysInByteOrder) {
    NotificationState state;
    state.calendar_sync = 1741075200;
    state.cursors["mailbox-b"] = {7, 44};
    // Added after mailbox-b but expected before it: capital T is byte 0x54 and small m is 0x6D.
    state.cursors["Team-1"] = {1, 2};
    // The first byte is 0xC3, or 195, above the ASCII range. Compared as a signed char it would be
    // negative and come first.
    state.cursors["\xC3\xA4"] = {3, 4};  // ä sorts after every ASCII key
    // The key itself contains quotation marks, so the writer has to escape them for the file to
    // stay valid JSON.
    state.reminders[R"("e1":"2025-03-04T10:00":15)"] = 1741077900;
    const std::string text = write_notification_state(state);
    EXPECT_EQ(text, R"({"calendar_sync":1741075200,"cursors":{"Team-1":{"validity":1,"uid":2},)"
                    R"("mailbox-b":{"validity":7,"uid":44},"ä":{"validity":3,"uid":4}},)"
                    R"("reminders":{"\"e1\":\"2025-03-04T10:00\":15":1741077900}})");
    // Reading the text back must give an equal state, which ties the writer's format to what the
    // strict reader accepts.
    auto back = read_notification_state(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, state);
}

TEST(NotificationStateFile, ReminderKeysAreTheJsonTextsOfIdAndOccurrence) {
    Json occurrence{{"id", "e1"}, {"occurrence", "2025-03-04T09:00"}};
    const std::string key = reminder_key(occurrence, 15);
    EXPECT_EQ(key, R"("e1":"2025-03-04T09:00":15)");
    // Counted out: 4 for the quoted id, 1 colon, 18 for the quoted occurrence, 1 colon and 2
    // digits make 26.
    EXPECT_EQ(key.size(), 26u);
    // The id keeps its JSON quoting, so a colon or quotation mark inside it cannot pass for a
    // separator. A missing occurrence is written as null.
    EXPECT_EQ(reminder_key(Json{{"id", "a\"b:c"}}, 0), R"("a\"b:c":null:0)");
    // A numeric id appears without quotation marks and so differs from the text "5". An occurrence
    // given as null yields the same key part as a missing one.
    EXPECT_EQ(reminder_key(Json{{"id", 5}, {"occurrence", nullptr}}, 40320), "5:null:40320");
}

TEST_F(BackgroundPass, TheStateFileAsFoundOnDisk) {
    const char* unreadable = "Benachrichtigungsstand nicht lesbar.";
    // No file: the empty state, and the file made at the end.
    auto first = run();
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(*first, (Json{{"notifications", Json::array()}}));
    // With no stored time the synchronisation is due at once, and the pass saves the clock's time
    // as its start. This is the first of the starts counted below.
    EXPECT_EQ(state_text().value_or("?"),
              R"({"calendar_sync":1741075200,"cursors":{},"reminders":{}})");

    for (const char* text : {"", "null", "{} {}"}) {
        SCOPED_TRACE(text);
        // Each of these texts must survive the failed pass byte for byte. Writing a fresh state
        // over them would lose the cursors and the record of shown reminders.
        state_file(text);
        auto r = run();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), unreadable);
        EXPECT_EQ(state_text().value_or("?"), text) << "a failed pass leaves the file alone";
    }

    // The stored time equals the fixed clock, so no synchronisation is due and the count stays at
    // one.
    state_file(R"({"calendar_sync":1741075200,"extra":{"a":1}})");
    ASSERT_TRUE(run());
    EXPECT_EQ(state_text().value_or("?"),
              R"({"calendar_sync":1741075200,"cursors":{},"reminders":{}})")
        << "an unknown member is read without complaint and gone after the save";

    state_file("{}");
    ASSERT_TRUE(run());
    EXPECT_EQ(sync_times().size(), 2u) << "{} is the empty state, so the sync is due again";

    // Only the backup, as a save stopped between its two renames leaves it: its state holds (the
    // sync is not due again) and the file is there once more after the pass.
    const std::string kept = state_text().value_or("?");
    forget();
    ASSERT_TRUE(test::write_file(dir_->path() / "notifications.bak", kept));
    ASSERT_TRUE(run());
    EXPECT_EQ(sync_times().size(), 2u);
    EXPECT_EQ(state_text().value_or("?"), kept);

    // The backup is read as strictly as the file.
    forget();
    // The file is gone and the backup is damaged. Falling back to an empty state here would hide
    // the damage, so the pass fails.
    ASSERT_TRUE(test::write_file(dir_->path() / "notifications.bak", "kaputt"));
    auto damaged = run();
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error(), unreadable);

    // Neither file: the pass starts afresh.
    forget();
    ASSERT_TRUE(run());
    EXPECT_EQ(sync_times().size(), 3u);
}

TEST_F(BackgroundPass, SwitchedOffItReadsAndWritesNothing) {
    write_preferences(R"({"backgroundEnabled":false})");
    state_file("kaputt");
    auto r = run();
    ASSERT_TRUE(r) << "the broken state file is not even read";
    EXPECT_EQ(*r, (Json{{"notifications", Json::array()}}));
    EXPECT_EQ(state_text().value_or("?"), "kaputt");
    // With the files gone, a pass that still did its work would create a new one, which makes the
    // early stop visible.
    forget();
    ASSERT_TRUE(run());
    EXPECT_FALSE(state_text()) << "no file is created";
    // Registration and synchronisation are skipped too, whereas manual fetching with pollSeconds 0
    // keeps both.
    EXPECT_EQ(registrations_.load(), 0);
    EXPECT_TRUE(sync_times().empty());
}

TEST_F(BackgroundPass, ItsOwnLockAndThePreferencesCanStopIt) {
    write_preferences("{kaputt");
    auto r = run();
    ASSERT_FALSE(r);
    // Takes the expected text from the loader itself, so the test holds the pass to handing that
    // error on unchanged, whatever its wording.
    auto sentence = preferences::load_preferences(dir_->path());
    ASSERT_FALSE(sentence);
    EXPECT_EQ(r.error(), sentence.error());
    EXPECT_FALSE(state_text());

    // Valid preferences again, so that only the lock can stop the next pass.
    write_preferences("{}");
    pass_lock_.lock()->fail();
    r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Hintergrundabruf ist beschäftigt.");
    EXPECT_FALSE(state_text());
}

TEST_F(BackgroundPass, ManualFetchingChecksNoMailboxButKeepsTheCalendarWork) {
    std::atomic<int> lookups{0};
    // Counts name lookups and then fails, which shows whether an account was visited without
    // opening any connection.
    seams_.imap.resolver = [&](const std::string&,
                               std::uint16_t) -> Result<std::vector<platform::net::Endpoint>> {
        ++lookups;
        return fail("Server nicht gefunden.");
    };
    std::atomic<int> team_requests{0};
    // The empty list answers the request for team mailboxes, so a count of one means that they
    // were asked for and nothing followed.
    hooks_.cloud_team_request = [&](const AppState&, const Json&) -> Result<Json> {
        ++team_requests;
        return Json::array();
    };
    records::AccountConfig account;
    account.name = "Alice";
    account.email = account.username = "alice@example.test";
    account.password = SecretString("geheim");
    account.imap_host = "imap.example.test";
    account.imap_port = 993;
    account.smtp_host = "smtp.example.test";
    account.smtp_port = 465;
    records::Data data;
    // The account goes into an unlocked store, because a locked one would leave no account to
    // visit and the zero below would prove nothing.
    ASSERT_TRUE(mail::upsert_account(data, account));
    *state_.store->lock().value() = std::make_shared<const app_store::UnlockedStore>(
        app_store::UnlockedStore{data, SecretString("app")});

    // Zero seconds means manual fetching. Neither the account nor the team mailboxes are asked,
    // while the calendar work and the saving of the state go on.
    write_preferences(R"({"pollSeconds":0})");
    ASSERT_TRUE(run());
    EXPECT_EQ(lookups.load(), 0);
    EXPECT_EQ(team_requests.load(), 0);
    EXPECT_EQ(registrations_.load(), 1) << "the registration does not look at pollSeconds";
    EXPECT_EQ(sync_times().size(), 1u);
    EXPECT_TRUE(state_text());

    write_preferences(R"({"pollSeconds":60})");
    // The failed lookup neither fails the pass nor leaves a cursor behind.
    ASSERT_TRUE(run());
    EXPECT_EQ(lookups.load(), 1) << "the account is visited; its failure is dropped";
    EXPECT_EQ(team_requests.load(), 1);
    EXPECT_TRUE(stored().cursors.empty());
}

TEST_F(BackgroundPass, TeamMailboxesThroughTheAccountServer) {
    write_preferences(R"({"badgeDays":7})");
    // Only t1 has a position from an earlier pass; the other mailboxes are asked without one.
    state_file(R"({"cursors":{"t1":{"validity":1,"uid":10}}})");
    std::vector<Json> asked;
    // The first three elements have no string id: a plain text, a numeric id and a name alone.
    // They must be passed over without ending the walk through the list.
    Json list = Json::array({"x", Json{{"id", 5}}, Json{{"name", "ohne"}}, Json{{"id", "t1"}},
                             Json{{"id", "t2"}}, Json{{"id", "t3"}}, Json{{"id", "t4"}},
                             Json{{"id", "t5"}}});
    hooks_.cloud_team_request = [&](const AppState& s, const Json& payload) -> Result<Json> {
        EXPECT_FALSE(s.account_id);
        asked.push_back(payload);
        // Count and cursor are judged apart. t1 gives a notice but no cursor, so its old one
        // stays; t2 has an unusable count, yet its complete cursor is stored. t3 fails and t4 has
        // a fractional count and half a cursor, so neither leaves a trace. t5 gives both, with the
        // largest uid that 32 bits hold.
        if (payload["operation"] == "list") return list;
        const std::string id = payload["id"];
        if (id == "t1") return Json{{"count", 3}};
        if (id == "t2") return Json{{"count", -1}, {"cursor", {{"validity", 7}, {"uid", 9}}}};
        if (id == "t3") return fail("Teampostfach nicht erreichbar.");
        if (id == "t4") return Json{{"count", 2.5}, {"cursor", {{"validity", 1}}}};
        return Json{{"count", 1}, {"cursor", {{"validity", 2}, {"uid", 4294967295u}}}};
    };
    // The app store is locked: no account is visited, the team mailboxes still are.
    Json got = notices();
    EXPECT_EQ(got, Json::array({{{"title", "Neue E-Mails im gemeinsamen Postfach"},
                                 {"body", "3 neue Nachricht(en)."}},
                                {{"title", "Neue E-Mails im gemeinsamen Postfach"},
                                 {"body", "1 neue Nachricht(en)."}}}));
    // One request for the list and one for each of t1 to t5. The failure of t3 does not keep t4
    // and t5 from being asked.
    ASSERT_EQ(asked.size(), 6u) << "elements without a string id are skipped";
    EXPECT_EQ(asked[0], (Json{{"operation", "list"}}));
    // The request carries the stored cursor and the badgeDays value from the preferences.
    EXPECT_EQ(asked[1], (Json{{"operation", "notifications"},
                              {"id", "t1"},
                              {"cursor", {{"validity", 1}, {"uid", 10}}},
                              {"badgeDays", 7}}));
    // t2 has no stored cursor, and the request says so with an explicit null.
    EXPECT_EQ(asked[2]["cursor"], Json(nullptr));
    const auto cursors = stored().cursors;
    EXPECT_EQ(cursors,
              (records::CursorMap{{"t1", {1, 10}}, {"t2", {7, 9}}, {"t5", {2, 4294967295u}}}))
        << "a cursor stays without a complete new one";

    // A refused list and an answer that is not an array both count as no mailboxes. The pass still
    // succeeds, so being signed out does not block the reminders.
    for (Result<Json> answer :
         {Result<Json>(fail("Nicht angemeldet.")), Result<Json>(Json{{"teams", Json::array()}})}) {
        asked.clear();
        // The hook refers to the loop's own answer, so it is set anew in each round.
        hooks_.cloud_team_request = [&](const AppState&, const Json& payload) -> Result<Json> {
            asked.push_back(payload);
            return answer;
        };
        EXPECT_EQ(notices(), Json::array());
        EXPECT_EQ(asked.size(), 1u) << "no list, no mailbox";
    }
}

TEST_F(BackgroundPass, TheSynchronisationStartsAtMostEvery900Seconds) {
    const std::int64_t start = unix_of(now_);
    // Seven passes at 0, 300, 600 and so on up to 1800 seconds. Those at 0, 900 and 1800 start a
    // synchronisation, so a gap of exactly 900 seconds is enough.
    for (int i = 0; i < 7; ++i) {
        ASSERT_TRUE(run());
        now_ += 300s;
    }
    EXPECT_EQ(sync_times(), (std::vector<std::int64_t>{start, start + 900, start + 1800}));
    {
        // A scheduled start covers the whole calendar and needs no arguments, hence the empty
        // object.
        std::lock_guard<std::mutex> held(mutex_);
        EXPECT_EQ(syncs_[0].operation, "sync_all");
        EXPECT_EQ(syncs_[0].payload, Json::object());
    }

    // A clock set back: nothing until it has passed the stored start by 900 seconds again.
    const std::int64_t ahead = unix_of(now_) + 3600;
    state_file(R"({"calendar_sync":)" + std::to_string(ahead) + "}");
    syncs_.clear();
    // Now 899 seconds past the stored time, one second short of being due; the next step supplies
    // that second.
    now_ += 3600s + 899s;
    ASSERT_TRUE(run());
    EXPECT_TRUE(sync_times().empty());
    now_ += 1s;
    ASSERT_TRUE(run());
    EXPECT_EQ(sync_times().size(), 1u);

    // A failing synchronisation, and none in this build: the pass goes on, the time advances.
    hooks_.run_calendar_remote = [](const AppState&, std::string_view, Json) -> Result<Json> {
        return fail("Kalender nicht erreichbar.");
    };
    // The time of the attempt is stored, not of a success. An unreachable server is therefore
    // tried again after 900 seconds and not in each pass.
    now_ += 900s;
    ASSERT_TRUE(run());
    EXPECT_EQ(stored().calendar_sync, unix_of(now_));
    // An empty hook must be tested before it is called, since calling an empty std::function
    // throws.
    hooks_.run_calendar_remote = nullptr;
    now_ += 900s;
    ASSERT_TRUE(run());
    EXPECT_EQ(stored().calendar_sync, unix_of(now_));
}

TEST_F(BackgroundPass, AReminderComesOnceWhenItFallsDue) {
    calendar(Json::array({event("e1", "2025-03-04T10:00", 15)}));
    const Json reminder{{"title", "Terminerinnerung"}, {"body", "Termin e1"}};
    now_ = at("2025-03-04T08:44:59Z");  // 09:44:59 in Berlin
    EXPECT_EQ(notices(), Json::array());
    // 10:00 in Berlin is 09:00 UTC in March, and 15 minutes earlier is 08:45 UTC. The second
    // before gave nothing, so the due time itself counts as due.
    now_ = at("2025-03-04T08:45:00Z");
    EXPECT_EQ(notices(), Json::array({reminder}));
    // The value is the time at which the reminder was shown. The key keeps it from coming again in
    // the pass at 08:50.
    EXPECT_EQ(stored().reminders,
              (std::map<std::string, std::int64_t>{
                  {R"("e1":"2025-03-04T10:00":15)", unix_of(at("2025-03-04T08:45:00Z"))}}));
    now_ = at("2025-03-04T08:50:00Z");
    EXPECT_EQ(notices(), Json::array());

    // No pass after 09:45 until the next morning: still due a second before the day is over.
    forget();
    // 86,399 seconds after the due time, so the reminder is still shown. One second later the day
    // is full and it is dropped for good. The state is cleared before each try, or the stored key
    // would hide the answer.
    now_ = at("2025-03-05T08:44:59Z");
    EXPECT_EQ(notices(), Json::array({reminder}));
    forget();
    now_ = at("2025-03-05T08:45:00Z");
    EXPECT_EQ(notices(), Json::array());

    // Another reminder time is another key: one more notice once that one is due.
    forget();
    now_ = at("2025-03-04T08:45:00Z");
    EXPECT_EQ(notices(), Json::array({reminder}));
    // The same event now reminds at 08:55 UTC. Nothing is due at 08:45, and the key stored for 15
    // minutes does not hold back the new one.
    calendar(Json::array({event("e1", "2025-03-04T10:00", 5)}));
    EXPECT_EQ(notices(), Json::array());
    now_ = at("2025-03-04T08:55:00Z");
    EXPECT_EQ(notices(), Json::array({reminder}));
    // The entry for the old reminder time is kept beside the new one.
    EXPECT_EQ(stored().reminders.size(), 2u);
}

TEST_F(BackgroundPass, ReminderMinutesAndTheirEdges) {
    struct Case {
        const char* what;
        Json minutes;
        const char* start;  // Berlin
        const char* now;    // UTC
        bool shown;
    };
    // A marker for the event helper and not a JSON value: it makes the helper leave
    // reminderMinutes out.
    const Json none = Json(Json::value_t::discarded);
    // The limits run from the due time up to, but not including, one day later. The four-week case
    // crosses the change to summer time: 10:00 on 1 April is 08:00 UTC, and 40320 minutes, or 28
    // days, before that is 4 March at 08:00 UTC. Values that are not whole numbers from zero up
    // give no reminder and no error.
    const std::vector<Case> cases{
        {"0 minutes at the start", 0, "2025-03-04T10:00", "2025-03-04T09:00:00Z", true},
        {"0 minutes a second before", 0, "2025-03-04T10:00", "2025-03-04T08:59:59Z", false},
        {"0 minutes a day on, less a second", 0, "2025-03-04T10:00", "2025-03-05T08:59:59Z", true},
        {"0 minutes a day on", 0, "2025-03-04T10:00", "2025-03-05T09:00:00Z", false},
        {"four weeks ahead", 40320, "2025-04-01T10:00", "2025-03-04T08:00:00Z", true},
        {"no reminderMinutes", none, "2025-03-04T10:00", "2025-03-04T09:00:00Z", false},
        {"null", nullptr, "2025-03-04T10:00", "2025-03-04T09:00:00Z", false},
        {"negative", -5, "2025-03-04T10:00", "2025-03-04T09:00:00Z", false},
        {"fractional", 1.5, "2025-03-04T10:00", "2025-03-04T09:00:00Z", false},
        {"as text", "15", "2025-03-04T10:00", "2025-03-04T09:00:00Z", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one event id and often one start, so a key left by a shown case could
        // silence a later one.
        forget();
        calendar(Json::array({event("e1", c.start, c.minutes)}));
        now_ = at(c.now);
        EXPECT_EQ(notices().size(), c.shown ? 1u : 0u);
    }

    // More than four weeks cannot be expanded: every pass fails until the event is mended.
    forget();
    // One minute over 28 days. Unlike the unusable values above, this fails the whole pass, and no
    // state file is written.
    calendar(Json::array({event("e1", "2025-03-04T10:00", 40321)}));
    auto r = run();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Erinnerungen dürfen höchstens vier Wochen vorher liegen.");
    EXPECT_FALSE(state_text());
}

TEST_F(BackgroundPass, RecurringUntitledAndForgottenReminders) {
    Json daily = event("serie", "2025-03-04T10:00", 15);
    // Three daily occurrences, at 10:00 in Berlin on 4, 5 and 6 March.
    daily["rrule"] = "FREQ=DAILY;COUNT=3";
    Json untitled = event("ohne", "2025-03-04T10:00", 15);
    untitled.erase("title");
    calendar(Json::array({daily, untitled}));
    // The first due moment; the second pass runs exactly 86,400 seconds later. The two old entries
    // are timed against that second pass: 2,678,400 seconds are 31 days, and the other is one
    // second younger.
    const std::int64_t day1 = unix_of(at("2025-03-04T08:45:00Z"));
    const std::string stale_key = "alt:1", fresh_key = "frisch:1";
    const std::int64_t day2 = day1 + 86'400;
    // Shown 31 days before the second pass, and a second later.
    state_file(R"({"reminders":{")" + stale_key + R"(":)" + std::to_string(day2 - 2'678'400) +
               R"(,")" + fresh_key + R"(":)" + std::to_string(day2 - 2'678'399) + "}}");

    now_ = at("2025-03-04T08:45:00Z");
    Json first = notices();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[0], (Json{{"title", "Terminerinnerung"}, {"body", "Termin serie"}}));
    EXPECT_EQ(first[1], (Json{{"title", "Terminerinnerung"}, {"body", nullptr}}))
        << "an occurrence without a title gives a null body";
    // At the first pass this entry is exactly 30 days old, so it is still kept.
    EXPECT_TRUE(stored().reminders.contains(stale_key)) << "not 31 days old yet";

    now_ = at("2025-03-05T08:45:00Z");
    // Only the series has a new occurrence due. The untitled event was shown the day before, and
    // its day ends at this very second.
    EXPECT_EQ(notices(), Json::array({{{"title", "Terminerinnerung"}, {"body", "Termin serie"}}}))
        << "each occurrence of a series has its own key";
    const auto reminders = stored().reminders;
    // An entry is dropped once it is 31 days old; the one a second younger stays. This keeps the
    // state file from growing without end, and by then the day in which a reminder may appear is
    // long over.
    EXPECT_FALSE(reminders.contains(stale_key));
    EXPECT_TRUE(reminders.contains(fresh_key));
    EXPECT_TRUE(reminders.contains(R"("serie":"2025-03-05T10:00":15)"));
}

TEST_F(BackgroundPass, ACalendarThatCannotBeReadDropsTheWholePass) {
    // Each pass finds one team mailbox with two new messages, so there is a notice to lose when
    // the calendar fails.
    hooks_.cloud_team_request = [](const AppState&, const Json& payload) -> Result<Json> {
        if (payload["operation"] == "list") return Json::array({{{"id", "t1"}}});
        return Json{{"count", 2}, {"cursor", {{"validity", 1}, {"uid", 2}}}};
    };
    calendar(Json::array({event("e1", "2025-03-04T10:00", 15)}));
    now_ = at("2025-03-04T08:45:00Z");
    Json both = notices();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0]["title"], "Neue E-Mails im gemeinsamen Postfach") << "mail before reminders";
    EXPECT_EQ(both[1]["title"], "Terminerinnerung");
    const std::string saved = state_text().value_or("?");

    // The calendar is read after the mailboxes, so this pass fails when the mail notice already
    // exists.
    ASSERT_TRUE(test::write_file(dir_->path() / "calendar.json", "[kaputt"));
    now_ += 60s;
    auto r = run();
    ASSERT_FALSE(r) << "the team notice of this pass is lost with it";
    EXPECT_EQ(r.error(), "Kalender konnte nicht gelesen werden.");
    // Nothing is saved from a failed pass. A cursor stored here would mark messages as announced
    // although their notice was never returned.
    EXPECT_EQ(state_text().value_or("?"), saved);
}

TEST(ShowNotifications, EachElementBecomesOneNotice) {
    using Notice = test::RecordingHandle::Notice;
    // A title that is missing or not a text is replaced by the fallback title, while an empty
    // title is kept as it is. A body that is not a text becomes empty, and an element that is no
    // object still gives a notice. The values after the first hold no array under notifications,
    // or an empty one, and show nothing.
    const std::vector<std::pair<Json, std::vector<Notice>>> cases{
        {Json{{"notifications",
               {{{"title", "Neue E-Mails"}, {"body", "2 neue Nachricht(en)."}},
                {{"title", ""}, {"body", "ohne Titel"}},
                {{"body", 5}},
                {{"title", 7}, {"body", nullptr}},
                "kein Objekt",
                Json::object()}}},
         {{"Neue E-Mails", "2 neue Nachricht(en)."},
          {"", "ohne Titel"},
          {"Quillmarch", ""},
          {"Quillmarch", ""},
          {"Quillmarch", ""},
          {"Quillmarch", ""}}},
        {Json{{"notifications", Json::array()}}, {}},
        {Json{{"notifications", Json::object()}}, {}},
        {Json::object(), {}},
        {Json::array({{{"title", "x"}}}), {}},
        {Json("notifications"), {}},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value.dump());
        // A new handle for each value, so notices from an earlier case are not counted again.
        test::RecordingHandle handle;
        check_loop::show_notifications(handle, value);
        EXPECT_EQ(handle.notices(), expected);
    }
}

}  // namespace
}  // namespace quill::background_pass
