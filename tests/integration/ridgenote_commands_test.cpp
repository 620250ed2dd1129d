// rn_start, rn_action, rn_status, rn_summaries and rn_configure as the window calls them, as
// commands and as app_request operations, with the knowledge service's client against the fake
// service and a real profile file.
#include "app/ridgenote_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "knowledge/ridgenote_service.hpp"
#include "profile/account_id.hpp"
#include "support/command_harness.hpp"
#include "support/fake_ridgenote.hpp"
#include "support/ridgenote_fixtures.hpp"

namespace quill::ridgenote_commands {
namespace {

namespace fs = std::filesystem;
using app::Answer;
using test::FakeRidgenote;

// The sentence is compared in full, so a changed wording fails the test. If the kind is wrong, the
// answer's value is printed, since its text would say little.
void expect_rejected(const Answer& a, std::string_view sentence) {
    EXPECT_EQ(a.kind, Answer::Kind::rejection) << a.value.dump();
    EXPECT_EQ(a.text, sentence);
}

// A wrong kind is recorded as a failure but does not stop the test: the value is returned anyway,
// so follow-up failures can stem from this one. The printed text shows the sentence of an
// unexpected rejection.
Json value_of(const Answer& a) {
    EXPECT_EQ(a.kind, Answer::Kind::value) << a.text;
    return a.value;
}

// GoogleTest builds a new fixture object for each test, so jobs, requests and settings do not
// carry over from one test to the next.
class RidgenoteCommandsTest : public ::testing::Test {
  protected:
    // The fake service must run first, because both registrations take its seams. The router's
    // services need their knowledge service before register_core_commands receives them, and the
    // finished bodies are moved into the harness last. Both routes, call and app, therefore end at
    // the same fake, and a test can count their requests together.
    void SetUp() override {
        auto fake = FakeRidgenote::start();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test dereferences an
        // unset fake_.
        ASSERT_TRUE(fake.ok()) << fake.error();
        fake_ = std::move(fake).value();
        app::CommandBodies bodies = app::default_command_bodies();
        operation_router::Services services = operation_router::default_services();
        services.knowledge_service = knowledge_operations(fake_->seams());
        operation_router::register_core_commands(bodies, services);
        register_ridgenote_commands(bodies, fake_->seams());
        h_.use(std::move(bodies));
    }
    // A saved and unlocked profile with the account and the settings.
    void unlocked_profile() {
        // This changes the fixture's own settings, so later uses of settings_ in the same test see
        // the switch off too. The unlock has to follow the write, as it reads the file just
        // written.
        settings_.classify_mail = false;
        ASSERT_TRUE(h_.write_profile(test::kb_profile(email_, settings_)).ok());
        ASSERT_TRUE(h_.unlock().ok());
    }
    // The tests rely on equal numbers giving the same mail and different numbers giving different
    // ones: a second start with mail(1) must find the first job.
    Json mail(unsigned n) { return codec::write_value(test::sample_mail(n)); }
    // The switches are left out on purpose of the caller's choice: a test adds the one it needs,
    // or leaves them absent to see the defaults.
    Json config_json(std::string key) {
        return {{"apiKey", std::move(key)},
                {"categories", {{{"id", "rechnung"}, {"name", "Rechnungen"}}}},
                {"replyStyle", "formal"}};
    }

    // The order of these members matters. h_ is destroyed before fake_, whose seams the registered
    // bodies were built with, and account_id_ is computed from email_, which must therefore be
    // initialised first.
    std::unique_ptr<FakeRidgenote> fake_;
    test::CommandHarness h_;
    std::string email_ = "anna@beispiel.de";
    std::string account_id_ = app_store::account_id_for_email(email_);
    ridgenote::Config settings_ = test::kb_settings(test::mail_key(7));
};

TEST_F(RidgenoteCommandsTest, StartAsCommandAndOperation) {
    unlocked_profile();
    Json view =
        value_of(h_.call("rn_start", Json{{"message", mail(1)}, {"accountId", account_id_}}));
    EXPECT_EQ(view["analysis"]["status"], "queued");
    ASSERT_EQ(h_.held()->data.ridge_note_jobs.size(), 1u);
    // The key handed to the window is the fingerprint of the stored job; the same key is what
    // rn_action later takes to find the job.
    EXPECT_EQ(view["jobKey"], h_.held()->data.ridge_note_jobs[0].fingerprint);

    // The router's form of the same mail continues the job: one poll.
    fake_->clear_requests();
    Json again = value_of(h_.app("rn_start", {{"message", mail(1)}, {"accountId", account_id_}}));
    EXPECT_EQ(again["jobKey"], view["jobKey"]);
    // The requests were cleared before the second start, so this count covers that call alone. A
    // single GET shows that the mail was not submitted again.
    ASSERT_EQ(fake_->requests().size(), 1u);
    EXPECT_EQ(fake_->requests()[0].method, "GET");
    // Without an account id the active account is meant.
    value_of(h_.call("rn_start", Json{{"message", mail(2)}, {"accountId", nullptr}}));
    // Two jobs after three starts: mail(1) made one, its repetition added none, and mail(2) made
    // the second.
    EXPECT_EQ(h_.held()->data.ridge_note_jobs.size(), 2u);

    // The router reads the mail as strictly as the command.
    fake_->clear_requests();
    // The account id is valid beside the message but not inside it. Together with a missing, a
    // null and a plain text message this gives four payloads, which must be refused with the same
    // sentence.
    Json extra = mail(3);
    extra["accountId"] = account_id_;
    for (const Json& payload : {Json{{"message", extra}}, Json{{"accountId", account_id_}},
                                Json{{"message", nullptr}}, Json{{"message", "Text"}}})
        expect_rejected(h_.app("rn_start", payload), "Ungültiges Feld: message");
    EXPECT_TRUE(fake_->requests().empty());
}

TEST_F(RidgenoteCommandsTest, StartNeedsTheRequestAccount) {
    // A properly derived id, but of an address that the profile does not hold.
    const std::string other = app_store::account_id_for_email("ben@beispiel.de");
    // Locked: any account id is refused before the client runs.
    ASSERT_TRUE(h_.write_profile(test::kb_profile(email_, settings_)).ok());
    expect_rejected(h_.call("rn_start", Json{{"message", mail(4)}, {"accountId", account_id_}}),
                    "Bitte verbinde oder entsperre dein Mailkonto.");
    // After the unlock the account's own id would pass, so the refusals below come from the
    // foreign id. The sentence is the same as for a locked profile.
    ASSERT_TRUE(h_.unlock().ok());
    expect_rejected(h_.call("rn_start", Json{{"message", mail(4)}, {"accountId", other}}),
                    "Bitte verbinde oder entsperre dein Mailkonto.");
    expect_rejected(h_.app("rn_start", {{"message", mail(4)}, {"accountId", other}}),
                    "Bitte verbinde oder entsperre dein Mailkonto.");
    EXPECT_TRUE(fake_->requests().empty());
    EXPECT_TRUE(h_.held()->data.ridge_note_jobs.empty());
}

TEST_F(RidgenoteCommandsTest, ConfigureCreatesTheProfile) {
    const std::string key = test::mail_key(8);
    // Too short a password: nothing written, still locked.
    expect_rejected(
        h_.call("rn_configure", Json{{"config", config_json(key)}, {"masterPassword", "kurz"}}),
        "Das App-Passwort braucht mindestens 8 Zeichen.");
    // The password "kurz" has four characters, below the minimum of eight, and the check must come
    // before the file is created.
    EXPECT_FALSE(fs::exists(h_.credentials()));
    // The router saves with an empty password: without an unlocked profile it cannot.
    expect_rejected(h_.app("rn_configure", {{"config", config_json(key)}}),
                    "Das App-Passwort braucht mindestens 8 Zeichen.");
    EXPECT_FALSE(fs::exists(h_.credentials()));
    EXPECT_FALSE(h_.held());

    // The key is passed with two spaces before and one after it, while the comparison below
    // expects the bare key, so it must be trimmed before it is saved. Success is answered with a
    // null value.
    EXPECT_EQ(value_of(h_.call("rn_configure", Json{{"config", config_json("  " + key + " ")},
                                                    {"masterPassword", test::profile_password}})),
              Json());
    ASSERT_TRUE(h_.held());
    auto on_disk = h_.read_profile();
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    // Saving must leave the file and the unlocked profile in memory with the same content.
    EXPECT_EQ(*on_disk, h_.held()->data);
    EXPECT_FALSE(fs::exists(h_.backup()));
    // Absent switches: classifyMail and automaticSummaries on, the others off; no fallback, no
    // model.
    ridgenote::Config expected;
    // The whole config is compared, so fields not set here are checked against the defaults of
    // ridgenote::Config; changing such a default affects this test.
    expected.api_key = platform::crypto::SecretString(key);
    expected.categories = {{"rechnung", "Rechnungen", ""}};
    expected.reply_style = "formal";
    EXPECT_EQ(on_disk->ridge_note, expected);

    // Unlocked now: the router saves with the store's own password.
    Json next = config_json("");
    next["classifyMail"] = false;
    EXPECT_EQ(value_of(h_.app("rn_configure", {{"config", next}})), Json());
    on_disk = h_.read_profile();
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    EXPECT_FALSE(on_disk->ridge_note->classify_mail);
    // Saving a changed switch must not lose the key stored by the first save.
    EXPECT_EQ(on_disk->ridge_note->api_key, expected.api_key);

    // One unknown field refuses the whole config, although its other fields are valid. A missing
    // config gets the same sentence.
    Json extra = config_json(key);
    extra["knowledgeExportAllowed"] = true;
    expect_rejected(h_.app("rn_configure", {{"config", extra}}), "Ungültiges Feld: config");
    expect_rejected(h_.app("rn_configure", Json::object()), "Ungültiges Feld: config");
}

TEST_F(RidgenoteCommandsTest, ConfigureKeepsAnExistingProfile) {
    unlocked_profile();
    records::Data data = h_.held()->data;
    // The job is put straight into the file without a start; the second unlock then loads it into
    // the held profile, where configure has to find and drop it.
    data.ridge_note_jobs.push_back(records::Job{});
    data.ridge_note_jobs.back().fingerprint = "f";
    ASSERT_TRUE(h_.write_profile(data).ok());
    ASSERT_TRUE(h_.unlock().ok());

    // A new key empties the jobs; the given password is not used.
    EXPECT_EQ(value_of(h_.call("rn_configure", Json{{"config", config_json(test::mail_key(9))},
                                                    {"masterPassword", "einanderes"}})),
              Json());
    // The profile was written with mail_key(7), so mail_key(9) is a real change of key. Reading
    // the file proves that the jobs are gone there too.
    auto on_disk = h_.read_profile();
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    EXPECT_TRUE(on_disk->ridge_note_jobs.empty());

    // Locked with the file present: refused whatever the password.
    app::AppState state = h_.state();
    **state.store->lock() = nullptr;
    // The held profile was just cleared while its file stayed on disk. Configure must not take
    // this state for a first setup, or it would replace the existing profile with a new one.
    expect_rejected(h_.call("rn_configure", Json{{"config", config_json(test::mail_key(9))},
                                                 {"masterPassword", test::profile_password}}),
                    "Bitte den bestehenden App-Speicher zuerst entsperren.");
    // The refused call must not unlock the profile as a side effect.
    EXPECT_FALSE(h_.held());
}

TEST_F(RidgenoteCommandsTest, ActionAsCommandAndOperation) {
    unlocked_profile();
    Json view =
        value_of(h_.call("rn_start", Json{{"message", mail(5)}, {"accountId", account_id_}}));
    const std::string key = view["jobKey"];
    // Drops the requests made by the start, so that the poll can be counted alone.
    fake_->clear_requests();

    Json polled = value_of(h_.call(
        "rn_action", Json{{"jobKey", key}, {"operation", "poll"}, {"payload", Json::object()}}));
    EXPECT_EQ(polled["jobKey"], key);
    ASSERT_EQ(fake_->requests().size(), 1u);
    EXPECT_EQ(fake_->requests()[0].method, "GET");
    // A null payload reaches the action, which needs an object.
    expect_rejected(
        h_.call("rn_action", Json{{"jobKey", key}, {"operation", "poll"}, {"payload", nullptr}}),
        "Ungültige Aktion.");
    // Through the router a missing payload ends like a null one, in the action's own rejection.
    expect_rejected(h_.app("rn_action", {{"jobKey", key}, {"operation", "poll"}}),
                    "Ungültige Aktion.");
    // As a command, the same missing payload is an argument error instead, and so is a job key of
    // the wrong type. The router reports such fields as rejections that name the field.
    EXPECT_EQ(h_.call("rn_action", Json{{"jobKey", key}, {"operation", "poll"}}).kind,
              Answer::Kind::argument_error);
    EXPECT_EQ(h_.call("rn_action",
                      Json{{"jobKey", 5}, {"operation", "poll"}, {"payload", Json::object()}})
                  .kind,
              Answer::Kind::argument_error);
    expect_rejected(h_.app("rn_action", {{"operation", "poll"}, {"payload", Json::object()}}),
                    "Ungültiges Feld: jobKey");
    expect_rejected(h_.app("rn_action", {{"jobKey", key}, {"operation", 5}}),
                    "Ungültiges Feld: operation");
    // Operation names are matched with their case, so "Poll" is unknown although "poll" works.
    expect_rejected(
        h_.app("rn_action", {{"jobKey", key}, {"operation", "Poll"}, {"payload", Json::object()}}),
        "Unbekannte Ridgenote-Aktion.");

    EXPECT_EQ(
        value_of(h_.app("rn_action",
                        {{"jobKey", key}, {"operation", "delete"}, {"payload", Json::object()}})),
        (Json{{"deleted", true}}));
    EXPECT_TRUE(h_.held()->data.ridge_note_jobs.empty());
    auto on_disk = h_.read_profile();
    ASSERT_TRUE(on_disk.ok()) << on_disk.error();
    EXPECT_TRUE(on_disk->ridge_note_jobs.empty());
    // Deleting is not repeatable: the first call removed the job from memory and file, so the same
    // key now finds nothing.
    expect_rejected(
        h_.call("rn_action",
                Json{{"jobKey", key}, {"operation", "delete"}, {"payload", Json::object()}}),
        "Gespeicherter Auftrag nicht gefunden.");
}

TEST_F(RidgenoteCommandsTest, StatusAndSummariesAsCommandsAndOperations) {
    ASSERT_TRUE(h_.write_profile(test::kb_profile(email_, settings_)).ok());
    // Locked: an answer without an account id, the account's sentence with one.
    EXPECT_EQ(value_of(h_.call("rn_status", Json::object())),
              (Json{{"configured", false}, {"job", nullptr}}));
    expect_rejected(h_.call("rn_status", Json{{"accountId", account_id_}}),
                    "Bitte verbinde oder entsperre dein Mailkonto.");
    // While locked, the window still gets the full shape of the answer, with an empty object for
    // the messages.
    const Json empty = {
        {"configured", false}, {"automaticSummaries", false}, {"messages", Json::object()}};
    EXPECT_EQ(value_of(h_.call("rn_summaries", Json{{"folder", "INBOX"}, {"ids", Json::array()}})),
              empty);
    expect_rejected(
        h_.call("rn_summaries",
                Json{{"accountId", account_id_}, {"folder", "INBOX"}, {"ids", Json::array()}}),
        "Bitte verbinde oder entsperre dein Mailkonto.");

    unlocked_profile();
    Json message = mail(6);
    // The folder and source id are what rn_summaries searches by, while rn_status uses the stable
    // id. The checks below reach the same job by both ways.
    message["sourceFolder"] = "INBOX";
    message["sourceId"] = "4:6";
    Json view = value_of(h_.call("rn_start", Json{{"message", message}}));
    const std::string stable_id = message["stableId"];

    Json status =
        value_of(h_.call("rn_status", Json{{"messageId", stable_id}, {"accountId", account_id_}}));
    EXPECT_EQ(status["job"]["jobKey"], view["jobKey"]);
    EXPECT_EQ(status["job"]["retryAfter"], 2);
    EXPECT_EQ(value_of(h_.app("rn_status", {{"messageId", stable_id}}))["job"]["jobKey"],
              view["jobKey"]);
    // A message id that is not a text counts as none.
    EXPECT_EQ(value_of(h_.app("rn_status", {{"messageId", 5}}))["job"], nullptr);
    // The command is stricter than the router here: the same number is refused as an argument
    // error.
    EXPECT_EQ(h_.call("rn_status", Json{{"messageId", 5}}).kind, Answer::Kind::argument_error);

    Json listed = value_of(h_.call(
        "rn_summaries", Json{{"accountId", account_id_}, {"folder", "INBOX"}, {"ids", {"4:6"}}}));
    EXPECT_EQ(listed["messages"]["4:6"]["jobKey"], view["jobKey"]);
    EXPECT_EQ(listed["messages"]["4:6"]["status"], "queued");
    // Without an account id the active account is used, so the router's answer must equal the
    // command's in full.
    EXPECT_EQ(value_of(h_.app("rn_summaries", {{"folder", "INBOX"}, {"ids", {"4:6"}}})), listed);
    // One entry that is not a text refuses the whole list, even though "4:6" alone would be found.
    expect_rejected(h_.app("rn_summaries", {{"folder", "INBOX"}, {"ids", {"4:6", 7}}}),
                    "Ungültiges Feld: ids");
    expect_rejected(h_.app("rn_summaries", {{"folder", "INBOX"}}), "Ungültiges Feld: ids");
    expect_rejected(h_.app("rn_summaries", {{"ids", Json::array()}}), "Ungültiges Feld: folder");
    EXPECT_EQ(h_.call("rn_summaries", Json{{"folder", "INBOX"}, {"ids", {"4:6", 7}}}).kind,
              Answer::Kind::argument_error);
    // The limit counts entries, not distinct ids: 101 copies of the same id are already too many.
    expect_rejected(h_.call("rn_summaries", Json{{"folder", "INBOX"},
                                                 {"ids", std::vector<std::string>(101, "4:6")}}),
                    "Zu viele Nachrichten für die Zusammenfassungsansicht.");
}

}  // namespace
}  // namespace quill::ridgenote_commands
