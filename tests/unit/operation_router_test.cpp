/*
 * Sends operations by name through a command harness and checks which subsystem each one reaches,
 * what it is handed and which sentence a refusal carries. RecordingServices fills the subsystem
 * seams with functions that log their visits, so an empty log proves that a request was refused
 * earlier; some tests put the default command bodies in their place to run the real subsystems.
 * Many cases pin the order of checks, because it decides which sentence a request with two faults
 * gets. Tests of saving compare the store in memory with the profile on disk, also after a failed
 * save.
 */
#include "app/operation_router.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "app/account_commands.hpp"
#include "profile/account_id.hpp"
#include "support/command_harness.hpp"

namespace quill::operation_router {
namespace {

namespace fs = std::filesystem;
using app::Answer;
using test::plain_account;

// Answers a name that is not in the operation table; not_yet answers a name that is in the table
// but has no subsystem behind it. Tests compare these sentences word for word.
constexpr std::string_view unknown = "Diese Aktion ist in der WebApp nicht verfügbar.";
constexpr std::string_view not_yet = "Diese Funktion ist noch nicht verfügbar.";
// The frame's answer when a request names an account that cannot be found, be it that the store is
// locked or that the id is unknown.
constexpr std::string_view connect_or_unlock = "Bitte verbinde oder entsperre dein Mailkonto.";

// Account ids are derived from the mail address, so tests compute them instead of writing them
// out.
std::string id_of(std::string_view email) {
    return app_store::account_id_for_email(email);
}

// What one seam was given.
struct Visit {
    // Name of the Services member that was called, also returned as the answer's "seam".
    std::string seam;
    std::string operation;  // the name the seam was given, if any
    // Taken from the state the seam received. It is empty when the request named no account, and
    // for the seams that receive no state at all.
    std::optional<std::string> account_id;
    Json payload;
};

// Every seam filled: each notes its visit and answers {"seam": its name}.
class RecordingServices {
  public:
    // The functions stored here capture this, so the object must stay where it is and outlive the
    // bodies made from it. Its mutex already rules out copying and moving.
    RecordingServices() {
        // Shared by the seams below: logs one visit and builds the answer. The lock is needed
        // because a request may run on a second thread while the test thread sends another.
        auto note = [this](std::string seam, const AppState& s, std::string op, Json payload) {
            std::lock_guard<std::mutex> held(mutex_);
            visits_.push_back({seam, std::move(op), s.account_id, std::move(payload)});
            return Json{{"seam", seam}};
        };
        // This seam and the next get only the account record. An empty AppState fills the gap, so
        // their visits never carry an account id, and the mail address serves as payload.
        services.validate_account = [note](const records::AccountConfig& a) -> Result<void> {
            note("validate_account", app::AppState{}, "", a.email);
            return {};
        };
        services.verify_account = [note](const records::AccountConfig& a) -> Result<void> {
            note("verify_account", app::AppState{}, "", a.email);
            return {};
        };
        // The visit is logged before the failure is decided, so a refused send still shows that
        // the preferences were read. Both flags are read at call time, which lets a test change
        // them without registering the bodies again.
        services.load_preferences = [this, note](const AppState& s) -> Result<Json> {
            note("load_preferences", s, "", nullptr);
            if (preferences_fail) return fail("Abrufeinstellungen konnten nicht gelesen werden.");
            return Json{{"seam", "load_preferences"}, {"sentCopy", sent_copy.load()}};
        };
        services.save_preferences = [note](const AppState& s, const Json& v) -> Result<Json> {
            return note("save_preferences", s, "", v);
        };
        services.validate_shared_preferences =
            [note](const std::map<std::string, Json>& m) -> Result<void> {
            // The keys come out of a std::map and are therefore logged in sorted order, whatever
            // order the patch had.
            Json keys = Json::array();
            for (const auto& [k, v] : m) keys.push_back(k);
            note("validate_shared_preferences", app::AppState{}, "", keys);
            // The one key this seam refuses; tests put "verboten" into a patch to get the refusal.
            if (m.contains("verboten")) return fail("Ungültige gemeinsame Einstellung.");
            return {};
        };
        services.mail_store_query = [note](const AppState& s, const Json& p) -> Result<Json> {
            return note("mail_store_query", s, "", p);
        };
        services.handle_mail_request = [this, note](const AppState& s, std::string_view op,
                                                    Json p) -> Result<Json> {
            // Runs before the visit is logged and outside mutex_. A hook that blocks here
            // therefore does not stop another request from logging its own visit.
            if (inside_mail) inside_mail();
            return note("handle_mail_request", s, std::string(op), std::move(p));
        };
        services.parse_saved_view = [note](const AppState& s, const Json& p) -> Result<Json> {
            return note("parse_saved_view", s, "", p);
        };
        services.addressbook_operation = [note](const AppState& s, std::string_view op,
                                                const Json& p) -> Result<Json> {
            return note("addressbook_operation", s, std::string(op), p);
        };
        // Logs just the two login members that the cases compare, tenant and personal.
        services.begin_outlook_login = [note](const AppState& s,
                                              records::Login login) -> Result<Json> {
            return note("begin_outlook_login", s, "",
                        Json{{"tenant", login.tenant}, {"personal", login.personal}});
        };
        // The login id goes into the operation field here and in the cancel seam. The password is
        // logged as plain text so that a case can show it is empty.
        services.poll_outlook_login = [note](const AppState& s, std::string_view id,
                                             const SecretString& password) -> Result<Json> {
            return note("poll_outlook_login", s, std::string(id), password.view());
        };
        services.cancel_outlook_login = [note](const AppState& s,
                                               std::string_view id) -> Result<Json> {
            return note("cancel_outlook_login", s, std::string(id), nullptr);
        };
        // Builds a seam for the subsystems that share one signature; they differ only in the name
        // they log. Each function keeps its own copy of note and of that name.
        auto operations = [note](std::string seam) {
            return [note, seam](const AppState& s, std::string_view op, Json p) -> Result<Json> {
                return note(seam, s, std::string(op), std::move(p));
            };
        };
        services.calendar = operations("calendar");
        services.invitations = operations("invitations");
        services.assistant = operations("assistant");
        services.semantic_search = operations("semantic_search");
        services.knowledge_service = operations("knowledge_service");
    }

    // Empties the log while reading it, so each call returns just the visits since the previous
    // one.
    std::vector<Visit> take() {
        std::lock_guard<std::mutex> held(mutex_);
        return std::exchange(visits_, {});
    }
    // Built on take(), so it empties the log too: after this call the payloads of those visits are
    // gone.
    std::vector<std::string> seams() {
        std::vector<std::string> out;
        for (auto& v : take()) out.push_back(v.seam);
        return out;
    }

    // Registers the commands with the services as they are now. After replacing a member of
    // services, call this again and hand the result to the harness.
    app::CommandBodies bodies() const {
        app::CommandBodies b;
        register_core_commands(b, services);
        account_commands::register_account_commands(b, services);
        return b;
    }

    Services services;
    // What load_preferences reports as "sentCopy". Atomic, like the flag below, because seams may
    // run on another thread.
    std::atomic<bool> sent_copy{true};
    std::atomic<bool> preferences_fail{false};
    // Optional hook for the mail handler. It is not guarded, so set or clear it only while no
    // request is running.
    std::function<void()> inside_mail;

  private:
    std::mutex mutex_;
    std::vector<Visit> visits_;
};

// Starts with the recording bodies and a store that is not unlocked; tests that need accounts call
// unlock_two_accounts() themselves.
class CoreApiTest : public ::testing::Test {
  protected:
    CoreApiTest() : h_(recording_.bodies()) {}

    // A profile with two accounts, the first active, unlocked.
    void unlock_two_accounts() {
        // Anna's record is stored twice, in the accounts map and as the active account. The
        // profile is written first because unlocking reads it back.
        records::Data d;
        auto anna = plain_account("anna@beispiel.de");
        auto bert = plain_account("bert@beispiel.de");
        d.accounts.emplace(id_of(anna.email), anna);
        d.accounts.emplace(id_of(bert.email), bert);
        d.account = anna;
        ASSERT_TRUE(h_.write_profile(d).ok());
        ASSERT_TRUE(h_.unlock().ok());
    }
    // Checks kind and text separately, so a failure shows whether the request was accepted or
    // merely refused with another sentence.
    static void expect_rejected(const Answer& a, std::string_view sentence) {
        EXPECT_EQ(a.kind, Answer::Kind::rejection) << a.value.dump();
        EXPECT_EQ(a.text, sentence);
    }

    // Must stay declared before h_: h_ is built from its bodies and holds functions that point
    // into it, so it also has to be destroyed first.
    RecordingServices recording_;
    test::CommandHarness h_;
};

// ---- The frame
// -------------------------------------------------------------------------------------

TEST(CoreApiTable, ThirtyFourDistinctSnakeCaseNamesInByteOrder) {
    // The strict comparison with the previous name proves byte order and distinctness in one step,
    // since two equal names would fail it.
    const auto& names = operation_names();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) {
            EXPECT_LT(names[i - 1], names[i]);
        }
        // The bounds are tight: "rn_start" has 8 characters and "calendar_occurrences" has 20. A
        // shorter or longer new name needs them changed.
        EXPECT_GE(names[i].size(), 8u) << names[i];
        EXPECT_LE(names[i].size(), 20u) << names[i];
        EXPECT_EQ(names[i].find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
    }
}

TEST_F(CoreApiTest, EveryOperationReachesItsSubsystemAndOtherNamesAreUnknown) {
    unlock_two_accounts();
    // A payload every operation reads without a member error.
    const Json payload = {
        {"id", id_of("bert@beispiel.de")},
        {"operation", "list"},
        {"payload", Json::object()},
        {"preferences", Json::object()},
        {"loginId", "login-1"},
        {"config", {{"clientId", "c"}, {"tenant", "common"}, {"email", "a@b.de"}, {"name", "A"}}}};
    // Names mapped to the one seam they must visit. "mail_request" leads to the handler only
    // because the payload's operation is "list"; with "cached" it would go to mail_store_query.
    const std::map<std::string_view, std::string> seam_of{
        {"addressbook", "addressbook_operation"},
        {"ai_add_example", "assistant"},
        {"ai_configure", "assistant"},
        {"ai_managed_set", "assistant"},
        {"ai_preferences", "assistant"},
        {"ai_request", "assistant"},
        {"ai_set_enabled", "assistant"},
        {"ai_status", "assistant"},
        {"calendar_import", "calendar"},
        {"calendar_load", "calendar"},
        {"calendar_occurrences", "calendar"},
        {"calendar_preferences", "calendar"},
        {"calendar_remote", "calendar"},
        {"calendar_save", "calendar"},
        {"invitation_action", "invitations"},
        {"mail_request", "handle_mail_request"},
        {"mail_view", "parse_saved_view"},
        {"outlook_begin", "begin_outlook_login"},
        {"outlook_cancel", "cancel_outlook_login"},
        {"outlook_poll", "poll_outlook_login"},
        {"preferences_load", "load_preferences"},
        {"preferences_save", "save_preferences"},
        {"rn_action", "knowledge_service"},
        {"rn_configure", "knowledge_service"},
        {"rn_start", "knowledge_service"},
        {"rn_status", "knowledge_service"},
        {"rn_summaries", "knowledge_service"},
        {"semantic_request", "semantic_search"},
    };
    // Counts the names found in the map, so that a row whose name is no longer in the operation
    // table is noticed at the end.
    std::size_t routed = 0;
    for (std::string_view name : operation_names()) {
        SCOPED_TRACE(std::string(name));
        Answer a = h_.app(name, payload);
        // Emptied in every round; otherwise the visits of one operation would be counted for the
        // next.
        auto seams = recording_.seams();
        if (auto it = seam_of.find(name); it != seam_of.end()) {
            ++routed;
            ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
            EXPECT_EQ(a.value["seam"], it->second);
            // Comparing the whole list also rules out a second visit, not just a wrong one.
            EXPECT_EQ(seams, std::vector<std::string>{it->second});
        } else {
            // The account operations and profile_preferences work on the profile themselves
            // (account_connect refuses this config: it is no AccountConfig).
            EXPECT_NE(a.text, unknown);
            EXPECT_NE(a.text, not_yet);
            EXPECT_TRUE(seams.empty());
        }
    }
    // Fails when seam_of has a row that no operation name matched.
    EXPECT_EQ(routed, seam_of.size());

    // Near misses of real names: other case, a space before or after, a missing letter, a trailing
    // newline, the empty name. The match is exact, with no trimming and no folding of case.
    for (std::string name : {"Account_list", "account_list ", " account_list", "account_lis",
                             "accountlist", "app_request", "mail_request\n", ""}) {
        expect_rejected(h_.app(name, payload), unknown);
    }
    EXPECT_TRUE(recording_.seams().empty());
}

TEST_F(CoreApiTest, WithoutTheirSubsystemsOperationsAnswerThatTheyAreNotAvailableYet) {
    // From here on the real subsystems answer, so the recorder sees nothing in this test.
    h_.use(app::default_command_bodies());
    unlock_two_accounts();
    // Deliberately thin: it has no config, message, jobKey or folder, so operations that need
    // these stop at that member. "gerät" is not a valid device id, so mail_view answers with a
    // sentence of its own, which is enough to show that it is there.
    const Json payload = {{"operation", "list"}, {"loginId", "x"}, {"deviceId", "gerät"}};
    // Their subsystems are in this build: they answer with their own value or sentence.
    const std::set<std::string_view> wired{
        "account_list",         "account_select",      "account_status",
        "account_unlock",       "addressbook",         "ai_add_example",
        "ai_configure",         "ai_managed_set",      "ai_preferences",
        "ai_request",           "ai_set_enabled",      "ai_status",
        "calendar_import",      "calendar_load",       "calendar_occurrences",
        "calendar_preferences", "calendar_remote",     "calendar_save",
        "invitation_action",    "mail_request",        "mail_view",
        "outlook_cancel",       "outlook_poll",        "preferences_load",
        "preferences_save",     "profile_preferences", "rn_status",
        "semantic_request"};
    for (std::string_view name : operation_names()) {
        Answer a = h_.app(name, payload);
        if (wired.contains(name)) {
            // Any answer but not_yet will do, a value or a refusal; what these operations really
            // do is checked elsewhere.
            EXPECT_NE(a.text, not_yet) << name;
        } else if (name == "account_connect" || name == "outlook_begin" || name == "rn_configure") {
            // Their record is read first.
            EXPECT_EQ(a.text, "Ungültiges Feld: config") << name;
        } else if (name == "rn_start") {
            EXPECT_EQ(a.text, "Ungültiges Feld: message");
        } else if (name == "rn_action") {
            EXPECT_EQ(a.text, "Ungültiges Feld: jobKey");
        } else if (name == "rn_summaries") {
            EXPECT_EQ(a.text, "Ungültiges Feld: folder");
        } else {
            // Reached by a name that belongs to none of the groups above. An operation added to
            // the table has to be placed in one of them unless it answers not_yet.
            expect_rejected(a, not_yet);
        }
    }
    // The local store answers "cached" without the mail-access lock.
    Answer cached =
        h_.app("mail_request", {{"operation", "cached"}, {"payload", {{"kind", "folders"}}}});
    EXPECT_EQ(cached.kind, Answer::Kind::value) << cached.text;
    // After the whole round the mail lock must still be usable, because once it has failed,
    // requests to the mail server are refused as busy.
    EXPECT_FALSE(h_.state().mail_lock->unusable());
}

// The subsystems of this build behind the router, with their own files and sentences.
TEST_F(CoreApiTest, InvitationActionGetsTheInnerPayloadForTheRequestAccount) {
    h_.use(app::default_command_bodies());
    unlock_two_accounts();
    // "targets" needs no mail server; the account is Bert's, named by "accountId".
    Answer a =
        h_.app("invitation_action", {{"accountId", id_of("bert@beispiel.de")},
                                     {"payload", {{"operation", "targets"}, {"uid", "u-1"}}}});
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    // Anna is the active account, so Bert's address proves that the request's "accountId" decided
    // and not the active account.
    EXPECT_EQ(a.value["accountEmail"], "bert@beispiel.de");
    EXPECT_EQ(a.value["selectedId"], "local");
    // The operation beside the inner payload is not the action's.
    Answer outer = h_.app("invitation_action", {{"operation", "targets"}, {"payload", nullptr}});
    // "targets" stands beside a null inner payload here, and the request is refused although that
    // same operation has just worked from inside.
    EXPECT_EQ(outer.kind, Answer::Kind::rejection);
    EXPECT_FALSE(h_.state().mail_lock->unusable());
}

TEST_F(CoreApiTest, PreferencesAddressBookAndMailViewOfThisBuild) {
    // The store is still locked for the first part: loading and saving the preferences needs no
    // unlocked profile.
    h_.use(app::default_command_bodies());
    const Json defaults = {{"pollSeconds", 30},       {"backgroundEnabled", true},
                           {"backgroundMinutes", 15}, {"androidPush", false},
                           {"badgeDays", 0},          {"sentCopy", true}};
    Answer loaded = h_.app("preferences_load", nullptr);
    ASSERT_EQ(loaded.kind, Answer::Kind::value) << loaded.text;
    EXPECT_EQ(loaded.value, defaults);
    // Loading the defaults writes nothing.
    EXPECT_FALSE(fs::exists(h_.dir() / "preferences.json"));

    // Changes one number and one flag and keeps the rest, so the comparisons below show that the
    // full set is saved and answered.
    Json changed = defaults;
    changed["pollSeconds"] = 300;
    changed["sentCopy"] = false;
    Answer saved = h_.app("preferences_save", {{"preferences", changed}});
    ASSERT_EQ(saved.kind, Answer::Kind::value) << saved.text;
    EXPECT_EQ(saved.value, changed);
    // Read back through a second request, this time with an empty object as payload, which loads
    // just as null did.
    EXPECT_EQ(h_.app("preferences_load", Json::object()).value, changed);
    // No preferences member: the save's own refusal, and the file stays as it was.
    Answer refused = h_.app("preferences_save", Json::object());
    // The missing member reaches the save as null and is refused there; the load that follows
    // shows the earlier values survived.
    EXPECT_EQ(refused.kind, Answer::Kind::rejection);
    EXPECT_EQ(h_.app("preferences_load", Json::object()).value, changed);

    // The shared interface preferences are checked key by key by their own module.
    unlock_two_accounts();
    Answer patched = h_.app("profile_preferences", {{"patch", {{"compact", true}}}});
    ASSERT_EQ(patched.kind, Answer::Kind::value) << patched.text;
    EXPECT_EQ(patched.value, (Json{{"compact", true}}));
    // A known key with a value of the wrong type and an unknown key get the same sentence. Neither
    // may reach the profile, which the read from disk then confirms.
    expect_rejected(h_.app("profile_preferences", {{"patch", {{"compact", "ja"}}}}),
                    "Ungültige gemeinsame Einstellung.");
    expect_rejected(h_.app("profile_preferences", {{"patch", {{"unbekannt", 1}}}}),
                    "Ungültige gemeinsame Einstellung.");
    EXPECT_EQ(h_.read_profile()->ui_preferences, (std::map<std::string, Json>{{"compact", true}}));

    // The address book lives in the profile.
    const Json contact = {{"id", "1b4e28ba-2fa1-41d2-883f-0016d3cca427"},
                          {"name", "Cleo"},
                          {"email", "cleo@beispiel.de"}};
    Answer listed = h_.app("addressbook", {{"operation", "list"}});
    ASSERT_EQ(listed.kind, Answer::Kind::value) << listed.text;
    EXPECT_TRUE(listed.value.empty());
    Answer stored =
        h_.app("addressbook", {{"operation", "save"}, {"payload", {{"contact", contact}}}});
    ASSERT_EQ(stored.kind, Answer::Kind::value) << stored.text;
    // Saving answers with a list of contacts, not with the single contact that was sent.
    ASSERT_EQ(stored.value.size(), 1u);
    EXPECT_EQ(stored.value[0]["email"], "cleo@beispiel.de");
    EXPECT_EQ(h_.read_profile()->address_book.size(), 1u);
    expect_rejected(h_.app("addressbook", {{"operation", "merge"}}),
                    "Unbekannte Adressbuchaktion.");

    // The saved mail view, per device, under the request's account.
    const std::string bert = id_of("bert@beispiel.de");
    Answer none = h_.app("mail_view", {{"accountId", bert}, {"deviceId", "laptop-1"}});
    ASSERT_EQ(none.kind, Answer::Kind::value) << none.text;
    // Null tells that this device has no saved view yet. The extra "accountId" member does not
    // disturb the view module.
    EXPECT_TRUE(none.value.is_null());
    Answer kept = h_.app("mail_view",
                         {{"deviceId", "laptop-1"}, {"view", {{"folder", "INBOX"}, {"page", 2}}}});
    ASSERT_EQ(kept.kind, Answer::Kind::value) << kept.text;
    EXPECT_EQ(kept.value["folder"], "INBOX");
    // Loading returns the full normalised view that the save answered, although only folder and
    // page were sent.
    EXPECT_EQ(h_.app("mail_view", {{"deviceId", "laptop-1"}}).value, kept.value);
    expect_rejected(h_.app("mail_view", Json::object()), "Gerätekennung fehlt.");

    // A send reads the preferences file first: a damaged file stops it before the mail handler,
    // while the local store still answers.
    std::ofstream(h_.dir() / "preferences.json") << "kein JSON";
    // The refusal names the preferences, although the request lacks a message too.
    expect_rejected(h_.app("mail_request", {{"operation", "send"}}),
                    "Abrufeinstellungen konnten nicht gelesen werden.");
    EXPECT_EQ(
        h_.app("mail_request", {{"operation", "cached"}, {"payload", {{"kind", "folders"}}}}).kind,
        Answer::Kind::value);
    // Neither the refused send nor the cached read may leave the mail lock in its failed state.
    EXPECT_FALSE(h_.state().mail_lock->unusable());
}

TEST_F(CoreApiTest, TheRequestAccountIsCheckedBeforeTheName) {
    // Locked store: any account id is refused, whatever the name.
    expect_rejected(h_.app("kein_name", {{"accountId", "mailbox-1"}}), connect_or_unlock);
    // Loading preferences works on a locked store when no account is named, so this refusal is
    // caused by the account id alone.
    expect_rejected(h_.app("preferences_load", {{"accountId", "mailbox-1"}}), connect_or_unlock);
    // An id that is not a text is no id: nothing is checked.
    for (Json id : {Json(5), Json(nullptr), Json::array({"mailbox-1"})}) {
        // A number, null or an array counts as no id at all, so the request goes on to its seam
        // even though the store is locked.
        Answer a = h_.app("preferences_load", {{"accountId", id}});
        EXPECT_EQ(a.kind, Answer::Kind::value) << a.text;
    }
    expect_rejected(h_.app("kein_name", {{"accountId", 5}}), unknown);

    unlock_two_accounts();
    expect_rejected(h_.app("kein_name", {{"accountId", id_of("fremd@beispiel.de")}}),
                    connect_or_unlock);
    // Letter case matters in the id.
    std::string upper = id_of("bert@beispiel.de");
    // The cast to unsigned char is needed because std::toupper is undefined for negative values,
    // which a plain char may hold.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    expect_rejected(h_.app("mail_view", {{"accountId", upper}}), connect_or_unlock);
    // Counterpart to the refusals above: with a known account the check passes, and only then does
    // the wrong name show.
    expect_rejected(h_.app("kein_name", {{"accountId", id_of("bert@beispiel.de")}}), unknown);
    // Drops the three load_preferences visits of the loop above, so that exactly one visit is
    // expected next.
    recording_.take();

    // The seam sees the request account on its copy; the registered state never carries one.
    Answer a = h_.app("mail_view", {{"accountId", id_of("bert@beispiel.de")}, {"deviceId", "d"}});
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    auto visits = recording_.take();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_EQ(visits[0].account_id, id_of("bert@beispiel.de"));
    // mail_view gets the whole payload, accountId included.
    EXPECT_EQ(visits[0].payload,
              (Json{{"accountId", id_of("bert@beispiel.de")}, {"deviceId", "d"}}));
    // The account id was set on the request's copy of the state. Left on the shared state, it
    // would leak into the next request, which the following call without an id also checks.
    EXPECT_FALSE(h_.state().account_id);
    h_.app("mail_view", {{"deviceId", "d"}});
    visits = recording_.take();
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_FALSE(visits[0].account_id);

    // Makes the store lock unusable. Looking up an account needs that lock, so a request with an
    // account id now fails there, even before its unknown name is noticed.
    h_.poison_store();
    expect_rejected(h_.app("kein_name", {{"accountId", id_of("bert@beispiel.de")}}),
                    "App-Speicher ist gesperrt.");
    // Without an account id the store lock is not taken by the frame.
    EXPECT_EQ(h_.app("preferences_load", Json::object()).kind, Answer::Kind::value);
}

TEST_F(CoreApiTest, MembersAreReadByTheirFormsAndHandedOn) {
    struct Case {
        std::string_view operation;
        Json payload;
        std::string outcome;  // "seam:<operation given>:<payload given>" or the sentence
    };
    // Seams without an operation of their own leave the middle part empty, hence the double colon.
    // A config may come as an object or as an array in the order clientId, tenant, email, name,
    // personal. Only personal may be left out and then counts as false, but null is not accepted
    // for it, and an extra member such as "server" is refused. Dumped objects list their keys
    // alphabetically, so "personal" stands before "tenant" in the expected text.
    const std::vector<Case> cases{
        // A payload that is not an object has no members.
        {"preferences_load", nullptr, "load_preferences::null"},
        {"preferences_load", Json::array(), "load_preferences::null"},
        {"preferences_save", "text", "save_preferences::null"},
        {"preferences_save",
         {{"preferences", {{"pollSeconds", 60}}}},
         R"(save_preferences::{"pollSeconds":60})"},
        {"preferences_save", Json::object(), "save_preferences::null"},
        {"addressbook", {{"payload", {{"id", "k"}}}}, "Ungültiges Feld: operation"},
        {"addressbook", {{"operation", 1}}, "Ungültiges Feld: operation"},
        {"addressbook",
         {{"operation", "delete"}, {"payload", {{"id", "k"}}}},
         R"(addressbook_operation:delete:{"id":"k"})"},
        {"addressbook", {{"operation", "list"}}, "addressbook_operation:list:null"},
        {"mail_request", {{"payload", Json::object()}}, "Ungültiges Feld: operation"},
        {"mail_request",
         {{"operation", "list"}, {"payload", {{"folder", "INBOX"}}}},
         R"(handle_mail_request:list:{"folder":"INBOX"})"},
        {"mail_request",
         {{"operation", "cached"}, {"payload", {{"kind", "list"}}}},
         R"(mail_store_query::{"kind":"list"})"},
        {"mail_request", {{"operation", "cached"}}, "mail_store_query::null"},
        // Only "cached" is the cache; any other spelling goes to the handler.
        {"mail_request", {{"operation", "Cached"}}, "handle_mail_request:Cached:null"},
        {"outlook_begin",
         {{"config", {{"clientId", "c"}, {"tenant", "t"}, {"email", "e"}, {"name", "n"}}}},
         R"(begin_outlook_login::{"personal":false,"tenant":"t"})"},
        {"outlook_begin",
         {{"config", Json::array({"c", "consumers", "e", "n", true})}},
         R"(begin_outlook_login::{"personal":true,"tenant":"consumers"})"},
        {"outlook_begin",
         {{"config",
           {{"clientId", "c"},
            {"tenant", "t"},
            {"email", "e"},
            {"name", "n"},
            {"personal", nullptr}}}},
         "Ungültiges Feld: config"},
        {"outlook_begin",
         {{"config", {{"clientId", "c"}, {"tenant", "t"}, {"email", "e"}}}},
         "Ungültiges Feld: config"},
        {"outlook_begin",
         {{"config",
           {{"clientId", "c"}, {"tenant", "t"}, {"email", "e"}, {"name", "n"}, {"server", "x"}}}},
         "Ungültiges Feld: config"},
        {"outlook_begin", Json::object(), "Ungültiges Feld: config"},
        {"outlook_poll", {{"loginId", 12}}, "Ungültiges Feld: loginId"},
        // The router's poll carries no app password.
        {"outlook_poll",
         {{"loginId", "l-1"}, {"masterPassword", "geheim12"}},
         R"(poll_outlook_login:l-1:"")"},
        {"outlook_cancel", {{"loginId", "l-2"}}, "cancel_outlook_login:l-2:null"},
        {"outlook_cancel", nullptr, "Ungültiges Feld: loginId"},
        // Later subsystems get their operation's name and the payload as it came.
        {"calendar_import",
         {{"text", "BEGIN:VCALENDAR"}},
         R"(calendar:calendar_import:{"text":"BEGIN:VCALENDAR"})"},
        {"rn_action", nullptr, "knowledge_service:rn_action:null"},
        {"ai_set_enabled", {{"enabled", true}}, R"(assistant:ai_set_enabled:{"enabled":true})"},
        {"invitation_action", {{"payload", 1}}, R"(invitations:invitation_action:{"payload":1})"},
        {"semantic_request",
         {{"operation", "status"}},
         R"(semantic_search:semantic_request:{"operation":"status"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.operation) + " " + c.payload.dump());
        Answer a = h_.app(c.operation, c.payload);
        auto visits = recording_.take();
        // Tells the two kinds of outcome apart. A seam outcome has colons, but so does "Ungültiges
        // Feld: ...", so looking for a colon alone would take that sentence for a visit.
        if (c.outcome.find(':') == std::string::npos || c.outcome.starts_with("Ungültiges Feld")) {
            expect_rejected(a, c.outcome);
            // A member of the wrong form is refused before any subsystem is called.
            EXPECT_TRUE(visits.empty());
            continue;
        }
        ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
        ASSERT_EQ(visits.size(), 1u);
        // Rebuilds the outcome text from the logged visit, so seam, operation and payload are
        // compared at once.
        EXPECT_EQ(visits[0].seam + ":" + visits[0].operation + ":" + visits[0].payload.dump(),
                  c.outcome);
    }
}

// ---- Mail requests
// ---------------------------------------------------------------------------------

TEST_F(CoreApiTest, SendCarriesTheSentCopyPreferenceAndNothingElseDoes) {
    struct Case {
        Json payload;
        bool preference;
        std::string handed_on;  // the inner payload the handler got
    };
    // The saved preference overrides what the client sent: storeSentCopy true becomes false in the
    // first case. A missing or null message becomes an object with just that member. A draft is
    // handed on unchanged.
    const std::vector<Case> cases{
        {{{"operation", "send"}, {"payload", {{"to", "x"}, {"storeSentCopy", true}}}},
         false,
         R"({"storeSentCopy":false,"to":"x"})"},
        {{{"operation", "send"}}, true, R"({"storeSentCopy":true})"},
        {{{"operation", "send"}, {"payload", nullptr}}, false, R"({"storeSentCopy":false})"},
        {{{"operation", "draft"}, {"payload", {{"to", "x"}}}}, false, R"({"to":"x"})"},
    };
    for (const auto& c : cases) {
        // Takes effect at once, because the seam reads the flag on every call.
        recording_.sent_copy = c.preference;
        Answer a = h_.app("mail_request", c.payload);
        ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
        auto visits = recording_.take();
        ASSERT_FALSE(visits.empty());
        // The handler is the last visit; for a send the preferences are read before it.
        EXPECT_EQ(visits.back().seam, "handle_mail_request");
        EXPECT_EQ(visits.back().payload.dump(), c.handed_on) << c.payload.dump();
        // The preference is read for a send only.
        EXPECT_EQ(visits.size(), c.payload["operation"] == "send" ? 2u : 1u);
    }

    // Unreadable preferences stop a send before the handler; other operations go on.
    recording_.preferences_fail = true;
    expect_rejected(h_.app("mail_request", {{"operation", "send"}}),
                    "Abrufeinstellungen konnten nicht gelesen werden.");
    // One visit only: the preferences were asked, the mail handler was not.
    EXPECT_EQ(recording_.seams(), std::vector<std::string>{"load_preferences"});
    EXPECT_EQ(h_.app("mail_request", {{"operation", "list"}}).kind, Answer::Kind::value);
    // Reset first, so that the refusal below can only come from the message and not from the
    // preferences.
    recording_.preferences_fail = false;

    // A send whose message is no object is refused, and the mail lock stays usable.
    expect_rejected(h_.app("mail_request", {{"operation", "send"}, {"payload", Json::array()}}),
                    "Ungültige Nachricht.");
    EXPECT_FALSE(h_.state().mail_lock->unusable());
    // A further request that needs the mail lock shows that the refusal released it.
    EXPECT_EQ(h_.app("mail_request", {{"operation", "list"}}).kind, Answer::Kind::value);
}

TEST_F(CoreApiTest, CachedRequestsPassWhileAServerRequestHoldsTheMailLock) {
    // inside reports that the handler has been entered, release keeps it there. With these the
    // test needs no sleeping and no guess about timing.
    std::latch inside(1), release(1);
    recording_.inside_mail = [&] {
        inside.count_down();
        release.wait();
    };
    // Registers the bodies again now that the hook is set.
    h_.use(recording_.bodies());
    std::thread slow([&] {
        EXPECT_EQ(h_.app("mail_request", {{"operation", "list"}}).kind, Answer::Kind::value);
    });
    // Without this wait the checks below could run before the slow request has taken the lock.
    inside.wait();
    // The server request holds the mail lock now.
    EXPECT_FALSE(h_.state().mail_lock->try_lock().second.has_value());
    Answer cached =
        h_.app("mail_request", {{"operation", "cached"}, {"payload", {{"kind", "get"}}}});
    // Not a fatal assertion: returning here would skip the release and the join, and destroying a
    // thread that was not joined ends the program.
    EXPECT_EQ(cached.kind, Answer::Kind::value) << cached.text;
    release.count_down();
    slow.join();
    // Released after the handler.
    EXPECT_TRUE(h_.state().mail_lock->try_lock().second.has_value());

    // The hook refers to the local latches, and inside is already at zero; counting it down once
    // more is not allowed. It is cleared while no request is running.
    recording_.inside_mail = nullptr;
    // Puts the mail lock into its failed state. The server request is then refused, while "cached"
    // still answers because it does not take this lock.
    if (auto g = h_.state().mail_lock->lock()) g->fail();
    expect_rejected(h_.app("mail_request", {{"operation", "list"}}),
                    "Mailzugriff ist beschäftigt.");
    EXPECT_EQ(h_.app("mail_request", {{"operation", "cached"}}).kind, Answer::Kind::value);
}

// ---- Accounts
// --------------------------------------------------------------------------------------

TEST_F(CoreApiTest, AccountListComesFromTheProfileWithTheLegacyAccountOnce) {
    // The locked store has its own sentence here, different from the one account_select gives.
    expect_rejected(h_.app("account_list", Json::object()), "Bitte anmelden oder entsperren.");

    records::Data d;
    // Puts Anna's counterpart in the active member alone, with no entry in the accounts map, so
    // the list has to be joined from both places.
    d.account = plain_account("alt@beispiel.de");  // only in the older member
    d.accounts.emplace(id_of("bert@beispiel.de"), plain_account("bert@beispiel.de"));
    ASSERT_TRUE(h_.write_profile(d).ok());
    ASSERT_TRUE(h_.unlock().ok());
    // Remembered to show that listing is a pure read: the joined legacy account is not written
    // back to the file.
    const auto written = fs::last_write_time(h_.credentials());
    Answer a = h_.app("account_list", Json::object());
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(a.value["activeId"], id_of("alt@beispiel.de"));
    std::vector<std::string> ids;
    for (const auto& s : a.value["accounts"]) {
        ids.push_back(s["id"]);
        EXPECT_FALSE(s.contains("password"));
        // Pins the size of a summary, so that a new member, which might expose account data, has
        // to be noticed here.
        EXPECT_EQ(s.size(), 12u);
    }
    // The list is ordered by account id. The ids are derived values, so the expected order is
    // computed and not written out.
    std::vector<std::string> expected{id_of("alt@beispiel.de"), id_of("bert@beispiel.de")};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ids, expected);
    EXPECT_EQ(fs::last_write_time(h_.credentials()), written);

    // A profile without an active account: activeId is null and does not fall back to the one
    // account present.
    records::Data none;
    none.accounts.emplace(id_of("bert@beispiel.de"), plain_account("bert@beispiel.de"));
    ASSERT_TRUE(h_.write_profile(none).ok());
    ASSERT_TRUE(h_.unlock().ok());
    a = h_.app("account_list", Json::object());
    EXPECT_TRUE(a.value["activeId"].is_null());
    EXPECT_EQ(a.value["accounts"].size(), 1u);

    // The failed lock is reported as such and not as a locked store.
    h_.poison_store();
    expect_rejected(h_.app("account_list", Json::object()), "App-Speicher ist gesperrt.");
}

TEST_F(CoreApiTest, AccountSelectChecksTheStoreFirstAndSavesBeforeTheChangeCounts) {
    // The lock state comes before the member.
    expect_rejected(h_.app("account_select", Json::object()),
                    "Bitte anmelden oder den App-Speicher entsperren.");
    unlock_two_accounts();
    // Once the store is unlocked, a missing id and an id that is a number get the same member
    // error.
    expect_rejected(h_.app("account_select", Json::object()), "Ungültiges Feld: id");
    expect_rejected(h_.app("account_select", {{"id", 3}}), "Ungültiges Feld: id");
    std::string upper = id_of("bert@beispiel.de");
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Ids are compared with their letter case, here as in the frame's account check.
    expect_rejected(h_.app("account_select", {{"id", upper}}), "Unbekanntes Postfach.");

    Answer a = h_.app("account_select", {{"id", id_of("bert@beispiel.de")}});
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(a.value["email"], "bert@beispiel.de");
    // Memory first, then the file: both must name Bert, or the selection would be lost or reversed
    // at the next unlock.
    EXPECT_EQ(h_.held()->data.account->email, "bert@beispiel.de");
    auto disk = h_.read_profile();
    ASSERT_TRUE(disk.ok()) << disk.error();
    EXPECT_EQ(disk->account->email, "bert@beispiel.de");

    // Selecting the active account saves again: the previous file becomes the backup.
    fs::remove(h_.backup());
    a = h_.app("account_select", {{"id", id_of("bert@beispiel.de")}});
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    // The answer is the same whether or not the file was written, so the return of the backup
    // deleted above is the proof of a second save.
    EXPECT_TRUE(fs::exists(h_.backup()));

    // A failed save changes nothing in memory.
    auto before = h_.held();
    fs::remove_all(h_.backup());
    // A directory with something in it takes the backup's place. It cannot simply be replaced by a
    // file, which makes the save fail at the backup step.
    fs::create_directories(h_.backup() / "voll");
    expect_rejected(h_.app("account_select", {{"id", id_of("anna@beispiel.de")}}),
                    "Sicherung konnte nicht erneuert werden.");
    // The very same store object is still held, so no changed copy was put in place before the
    // save had succeeded.
    EXPECT_EQ(h_.held(), before);
    EXPECT_EQ(h_.held()->data.account->email, "bert@beispiel.de");
}

TEST_F(CoreApiTest, AccountSelectFindsALegacyAccountAndSavesTheMigration) {
    records::Data d;
    // Only the older member is filled and the accounts map stays empty, so a search of the map
    // alone would not find this id.
    d.account = plain_account("alt@beispiel.de");
    ASSERT_TRUE(h_.write_profile(d).ok());
    ASSERT_TRUE(h_.unlock().ok());
    Answer a = h_.app("account_select", {{"id", id_of("alt@beispiel.de")}});
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    // Selecting moved the account into the map, and the next check finds it in the file too, so
    // the step is not repeated from memory alone.
    EXPECT_TRUE(h_.held()->data.accounts.contains(id_of("alt@beispiel.de")));
    EXPECT_TRUE(h_.read_profile()->accounts.contains(id_of("alt@beispiel.de")));
}

TEST_F(CoreApiTest, AccountStatusAndUnlockOfTheRouter) {
    // No profile exists yet, so "locked" is false as well: there is nothing that could be
    // unlocked.
    const Json locked{{"configured", false}, {"locked", false}, {"account", nullptr}};
    EXPECT_EQ(h_.app("account_status", Json::object()).value, locked);
    expect_rejected(h_.app("account_unlock", Json::object()), connect_or_unlock);

    unlock_two_accounts();
    Answer status = h_.app("account_status", Json::object());
    EXPECT_EQ(status.value["configured"], true);
    EXPECT_EQ(status.value["locked"], false);
    EXPECT_EQ(status.value["account"]["email"], "anna@beispiel.de");

    // Without an account id the answer is the active account; with one it is the account named,
    // here Bert while Anna stays the stored active one.
    Answer active = h_.app("account_unlock", Json::object());
    EXPECT_EQ(active.value["email"], "anna@beispiel.de");
    Answer other = h_.app("account_unlock", {{"accountId", id_of("bert@beispiel.de")}});
    EXPECT_EQ(other.value["email"], "bert@beispiel.de");

    // Both operations read the store, so both report the failed lock and not that an account is
    // missing.
    h_.poison_store();
    expect_rejected(h_.app("account_status", Json::object()), "App-Speicher ist gesperrt.");
    expect_rejected(h_.app("account_unlock", Json::object()), "App-Speicher ist gesperrt.");
}

TEST_F(CoreApiTest, AccountConnectTestsTheAccountBeforeItIsStored) {
    // A complete record with the eight members given here; the cases below use it whole or cut
    // down to the name.
    const Json config = {{"name", "Cleo"},          {"email", "cleo@beispiel.de"},
                         {"username", "cleo"},      {"password", "p"},
                         {"imapHost", "imap.b.de"}, {"imapPort", 993},
                         {"smtpHost", "smtp.b.de"}, {"smtpPort", 465}};
    expect_rejected(h_.app("account_connect", Json::object()), "Ungültiges Feld: config");
    expect_rejected(h_.app("account_connect", {{"config", {{"name", "Cleo"}}}}),
                    "Ungültiges Feld: config");
    // The record is read before the account is tested, so an incomplete one never causes a
    // connection attempt.
    EXPECT_TRUE(recording_.seams().empty());

    // The router's form creates no profile: the store's sentence, after both checks.
    expect_rejected(h_.app("account_connect", {{"config", config}}),
                    "Bitte anmelden oder den App-Speicher entsperren.");
    // Both tests ran, in this order, before the store was found locked: the local check comes
    // first and the server is asked second.
    EXPECT_EQ(recording_.seams(), (std::vector<std::string>{"validate_account", "verify_account"}));
    EXPECT_FALSE(fs::exists(h_.credentials()));

    unlock_two_accounts();
    Answer a = h_.app("account_connect", {{"config", config}});
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(a.value["id"], id_of("cleo@beispiel.de"));
    // The new account also becomes the active one, in place of Anna. The profile on disk then
    // holds Anna, Bert and Cleo.
    EXPECT_EQ(h_.held()->data.account->email, "cleo@beispiel.de");
    EXPECT_EQ(h_.read_profile()->accounts.size(), 3u);

    // A failed server test stores nothing.
    recording_.services.verify_account = [](const records::AccountConfig&) -> Result<void> {
        return fail("IMAP-Anmeldung fehlgeschlagen.");
    };
    // The bodies are registered again so that the replaced server test is used.
    h_.use(recording_.bodies());
    Json other = config;
    // A new address is needed for the counts to mean something: storing Cleo once more would leave
    // three accounts, while storing Dora would make four.
    other["email"] = "dora@beispiel.de";
    expect_rejected(h_.app("account_connect", {{"config", other}}),
                    "IMAP-Anmeldung fehlgeschlagen.");
    EXPECT_EQ(h_.held()->data.accounts.size(), 3u);
    EXPECT_EQ(h_.read_profile()->accounts.size(), 3u);
}

// ---- Shared interface preferences
// ------------------------------------------------------------------

TEST_F(CoreApiTest, ProfilePreferencesChecksThePatchBeforeTheLock) {
    // With the store lock unusable, the patch's own failures still come first.
    h_.poison_store();
    // Null counts as a patch that was sent and is refused for its form, whereas a request without
    // "patch" is a plain read.
    for (Json patch : {Json(nullptr), Json::array(), Json("x"), Json(1)})
        expect_rejected(h_.app("profile_preferences", {{"patch", patch}}),
                        "Ungültige gemeinsame Einstellungen.");
    expect_rejected(h_.app("profile_preferences", {{"patch", {{"verboten", 1}}}}),
                    "Ungültige gemeinsame Einstellung.");
    // This patch passes the checks and therefore gets as far as the lock, which shows that the
    // refusals above came earlier.
    expect_rejected(h_.app("profile_preferences", {{"patch", {{"theme", "dark"}}}}),
                    "App-Speicher ist gesperrt.");
    expect_rejected(h_.app("profile_preferences", Json::object()), "App-Speicher ist gesperrt.");
}

TEST_F(CoreApiTest, ProfilePreferencesPatchesWholeOrNotAtAll) {
    // The locked store's sentence depends on whether a patch came.
    expect_rejected(h_.app("profile_preferences", Json::object()),
                    "Bitte den App-Speicher entsperren.");
    expect_rejected(h_.app("profile_preferences", {{"patch", {{"theme", "dark"}}}}),
                    "Bitte anmelden oder den App-Speicher entsperren.");

    // Two keys from the start, so that a patch of one can show that the other stays.
    records::Data d;
    d.ui_preferences = {{"density", "compact"}, {"theme", "light"}};
    ASSERT_TRUE(h_.write_profile(d).ok());
    ASSERT_TRUE(h_.unlock().ok());
    EXPECT_EQ(h_.app("profile_preferences", Json::object()).value,
              (Json{{"density", "compact"}, {"theme", "light"}}));

    // An empty patch still saves the profile.
    fs::remove(h_.backup());
    EXPECT_EQ(h_.app("profile_preferences", {{"patch", Json::object()}}).value,
              (Json{{"density", "compact"}, {"theme", "light"}}));
    // The answer does not tell whether anything was written; the backup, deleted just before,
    // does.
    EXPECT_TRUE(fs::exists(h_.backup()));

    Answer a = h_.app("profile_preferences", {{"patch", {{"theme", "dark"}, {"zoom", 110}}}});
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    // The patch is merged key by key: theme is replaced, zoom is added, and density, which it does
    // not name, stays.
    const Json after{{"density", "compact"}, {"theme", "dark"}, {"zoom", 110}};
    EXPECT_EQ(a.value, after);
    EXPECT_EQ(h_.read_profile()->ui_preferences.at("theme"), "dark");

    // A refused key leaves every key as it was.
    expect_rejected(
        h_.app("profile_preferences", {{"patch", {{"theme", "blue"}, {"verboten", 1}}}}),
        "Ungültige gemeinsame Einstellung.");
    // The theme in that patch was fine on its own. It must still read "dark", because the patch is
    // checked whole before any key is applied.
    EXPECT_EQ(h_.app("profile_preferences", Json::object()).value, after);

    // A failed save too.
    auto before = h_.held();
    fs::remove_all(h_.backup());
    // Blocks the backup with a filled directory, so the save fails after the patch has passed its
    // checks.
    fs::create_directories(h_.backup() / "voll");
    expect_rejected(h_.app("profile_preferences", {{"patch", {{"theme", "light"}}}}),
                    "Sicherung konnte nicht erneuert werden.");
    // The held store is the same object as before, so the merged values were not published ahead
    // of the failed save.
    EXPECT_EQ(h_.held(), before);
    EXPECT_EQ(h_.app("profile_preferences", Json::object()).value, after);
}

}  // namespace
}  // namespace quill::operation_router
