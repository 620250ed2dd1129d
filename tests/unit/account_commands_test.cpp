#include "app/account_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <vector>

#include "profile/account_id.hpp"
#include "profile/mail_accounts.hpp"
#include "support/command_harness.hpp"

namespace quill::account_commands {
namespace {

namespace fs = std::filesystem;
using app::Answer;
using platform::crypto::SecretString;
using test::plain_account;

std::string id_of(std::string_view email) {
    return app_store::account_id_for_email(email);
}

// Compares the whole sentence, so a change of wording in a command shows up here. If the kind is
// wrong, the value that came instead is printed.
void expect_rejected(const Answer& a, std::string_view sentence) {
    EXPECT_EQ(a.kind, Answer::Kind::rejection) << a.value.dump();
    EXPECT_EQ(a.text, sentence);
}

// A complete password account without the optional fields smtpUsername and oauth. The mail
// password differs from the app passwords used below, so a mix-up of the two would be noticed.
Json config_json(std::string email) {
    return {{"name", "Cleo"},          {"email", std::move(email)},
            {"username", "cleo"},      {"password", "imap-geheim"},
            {"imapHost", "imap.b.de"}, {"imapPort", 993},
            {"smtpHost", "smtp.b.de"}, {"smtpPort", 465}};
}

class AccountCommandsTest : public ::testing::Test {
  protected:
    // GoogleTest builds a new fixture for each test, so the commands, the refusals and the step
    // log start fresh every time.
    AccountCommandsTest() { use_checks(); }

    // The account checks stand in for the account rules and the server test: each notes what it
    // saw and passes unless told otherwise.
    void use_checks() {
        operation_router::Services services;
        // The refusal texts are read when the check runs, not when it is registered, so a test can
        // change them between two calls. The step is noted before the refusal is looked at, which
        // lets steps() show refused checks as well.
        services.validate_account = [this](const records::AccountConfig& a) -> Result<void> {
            note("validate " + a.email);
            if (!refuse_validation.empty()) return fail(refuse_validation);
            return {};
        };
        services.verify_account = [this](const records::AccountConfig& a) -> Result<void> {
            note("verify " + a.email);
            if (!refuse_server.empty()) return fail(refuse_server);
            return {};
        };
        app::CommandBodies bodies = app::default_command_bodies();
        // Both registrations get the same services and fill the same table, so a command and its
        // app_request counterpart can be compared within one test.
        operation_router::register_core_commands(bodies, services);
        register_account_commands(bodies, services);
        h_.use(std::move(bodies));
    }
    void note(std::string s) {
        // Locked because a check may run on a different thread from the test that reads the log.
        std::lock_guard<std::mutex> held(mutex_);
        steps_.push_back(std::move(s));
    }
    std::vector<std::string> steps() {
        std::lock_guard<std::mutex> held(mutex_);
        // Hands the log over and leaves it empty: each call returns just the steps since the
        // previous one.
        return std::exchange(steps_, {});
    }
    Answer connect(Json config, std::string master) {
        return h_.call("account_connect",
                       Json{{"config", std::move(config)}, {"masterPassword", std::move(master)}});
    }
    Answer status() { return h_.call("account_status", "{}"); }

    std::string refuse_validation, refuse_server;
    test::CommandHarness h_;
    std::mutex mutex_;
    std::vector<std::string> steps_;
};

// ---- account_status
// --------------------------------------------------------------------------------

TEST_F(AccountCommandsTest, StatusByWhatIsOnDiskAndInTheStore) {
    // A null email means that no active account is expected. A failed ASSERT leaves only this
    // lambda, so the test goes on to its next state.
    auto expect_status = [&](bool configured, bool locked, bool ai, const char* email) {
        Answer a = status();
        ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
        EXPECT_EQ(a.value["configured"], configured);
        EXPECT_EQ(a.value["locked"], locked);
        EXPECT_EQ(a.value["aiConfigured"], ai);
        if (email)
            EXPECT_EQ(a.value["account"]["email"], email);
        else
            EXPECT_TRUE(a.value["account"].is_null());
        // Exactly the four fields checked above; an added field would fail here and has to be
        // covered on purpose.
        EXPECT_EQ(a.value.size(), 4u);
    };
    // First start.
    expect_status(false, false, false, nullptr);

    records::Data d;
    d.account = plain_account("anna@beispiel.de");
    d.ai = records::AiConfig{};
    ASSERT_TRUE(h_.write_profile(d).ok());
    // The profile holds an account and AI settings, but while it is locked the answer shows
    // neither: aiConfigured is false and account is null. The same data gives true and the address
    // after the unlock below.
    expect_status(true, true, false, nullptr);
    ASSERT_TRUE(h_.write_profile(d).ok());  // now with a backup
    fs::rename(h_.credentials(), h_.dir() / "weg.json");
    expect_status(true, true, false, nullptr);  // the backup alone counts
    fs::rename(h_.dir() / "weg.json", h_.credentials());

    ASSERT_TRUE(h_.unlock().ok());
    expect_status(true, false, true, "anna@beispiel.de");
    // The file deleted behind the program's back: the backup keeps it configured.
    fs::remove(h_.credentials());
    expect_status(true, false, true, "anna@beispiel.de");

    // Has an entry in accounts but no active account: configured and unlocked, yet account stays
    // null. Status does not pick one from the map by itself.
    records::Data bare;
    bare.accounts.emplace(id_of("bert@beispiel.de"), plain_account("bert@beispiel.de"));
    ASSERT_TRUE(h_.write_profile(bare).ok());
    ASSERT_TRUE(h_.unlock().ok());
    expect_status(true, false, false, nullptr);

    h_.poison_store();
    expect_rejected(status(), "App-Speicher ist gesperrt.");
}

// ---- account_list and account_select
// -----------------------------------------------------------------

TEST_F(AccountCommandsTest, ListAndSelectAreTheRoutersOperations) {
    // Both commands refuse while nothing is unlocked, each with a sentence of its own.
    expect_rejected(h_.call("account_list", "{}"), "Bitte anmelden oder entsperren.");
    expect_rejected(h_.call("account_select", R"({"id":"mailbox-1"})"),
                    "Bitte anmelden oder den App-Speicher entsperren.");
    // Arguments are read before the lock state counts: a number or a missing id is an argument
    // error although the store is still locked, whereas the well-formed id above got the locked
    // sentence.
    Answer number = h_.call("account_select", R"({"id":5})");
    EXPECT_EQ(number.kind, Answer::Kind::argument_error);
    Answer missing = h_.call("account_select", "{}");
    EXPECT_EQ(missing.kind, Answer::Kind::argument_error);

    records::Data d;
    // This account is absent from the accounts map, which holds only the second one. The list must
    // still show two accounts and name this one as active.
    d.account = plain_account("alt@beispiel.de");  // the older form: only the active account
    d.accounts.emplace(id_of("bert@beispiel.de"), plain_account("bert@beispiel.de"));
    ASSERT_TRUE(h_.write_profile(d).ok());
    ASSERT_TRUE(h_.unlock().ok());

    // The command and app_request give the same value and the same sentences.
    Answer listed = h_.call("account_list", R"({"ignored":1})");
    ASSERT_EQ(listed.kind, Answer::Kind::value) << listed.text;
    EXPECT_EQ(listed.value, h_.app("account_list", Json::object()).value);
    EXPECT_EQ(listed.value["activeId"], id_of("alt@beispiel.de"));
    EXPECT_EQ(listed.value["accounts"].size(), 2u);

    // Ids must match exactly. The upper-case form of an existing id is unknown, unlike an email
    // address, where letter case does not matter when connecting.
    std::string upper = id_of("bert@beispiel.de");
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    expect_rejected(h_.call("account_select", Json{{"id", upper}}), "Unbekanntes Postfach.");
    expect_rejected(h_.app("account_select", {{"id", upper}}), "Unbekanntes Postfach.");

    // Selecting is repeated through app_request below, so choosing the account that is already
    // active has to succeed with the same value.
    Answer selected = h_.call("account_select", Json{{"id", id_of("bert@beispiel.de")}});
    ASSERT_EQ(selected.kind, Answer::Kind::value) << selected.text;
    EXPECT_EQ(selected.value["email"], "bert@beispiel.de");
    EXPECT_EQ(selected.value, h_.app("account_select", {{"id", id_of("bert@beispiel.de")}}).value);
    // Requests without an account id now mean this account.
    EXPECT_EQ(status().value["account"]["email"], "bert@beispiel.de");
    // The choice is written to disk as well, not just kept in the unlocked data.
    EXPECT_EQ(h_.read_profile()->account->email, "bert@beispiel.de");
    EXPECT_EQ(h_.call("account_list", "{}").value["activeId"], id_of("bert@beispiel.de"));
}

// ---- account_change_password
// ---------------------------------------------------------------------------

TEST_F(AccountCommandsTest, PasswordChangeEndToEnd) {
    // Takes the current password first, then the new one.
    auto change = [&](std::string current, std::string next) {
        return h_.call("account_change_password", Json{{"currentPassword", std::move(current)},
                                                       {"newPassword", std::move(next)}});
    };
    const std::string length =
        "Das neue App-Passwort braucht mindestens 8 Zeichen und höchstens 500 Bytes.";
    // The length comes before the lock and the lock state.
    expect_rejected(change("Passwort1", "1234567"), length);
    expect_rejected(change("Passwort1", std::string(501, 'a')), length);
    expect_rejected(change("Passwort1", "NeuesPasswort"), "Bitte zuerst die App entsperren.");

    ASSERT_TRUE(h_.write_profile(records::Data{}).ok());
    ASSERT_TRUE(h_.unlock().ok());
    expect_rejected(change("Falsch123", "NeuesPasswort"),
                    "Das bisherige App-Passwort stimmt nicht.");
    // A refused change leaves the password held in memory as it was; later saves depend on it.
    EXPECT_EQ(h_.held()->password.view(), "Passwort1");

    // Eight two-byte characters are enough.
    Answer a = change("Passwort1", "ääääääää");
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    // The whole object is compared, so a missing or an extra field fails too.
    EXPECT_EQ(a.value,
              (Json{{"changed", true}, {"warning", nullptr}, {"deviceUnlockReset", false}}));
    EXPECT_EQ(h_.held()->password.view(), "ääääääää");
    EXPECT_TRUE(h_.read_profile("ääääääää").ok());
    // The old password must stop working on disk, not just in memory.
    EXPECT_FALSE(h_.read_profile("Passwort1").ok());
    // The backup opens with the new password as well.
    fs::remove(h_.credentials());
    EXPECT_TRUE(h_.read_profile("ääääääää").ok());

    // The same password again is a change too.
    a = change("ääääääää", "ääääääää");
    EXPECT_EQ(a.kind, Answer::Kind::value) << a.text;

    // A locked store refuses also the right password.
    ASSERT_TRUE(h_.write_profile(records::Data{}).ok());
    {
        // Empties the store by hand while the files stay in place. The braces release the lock
        // before the next call, because the command takes the same lock.
        auto guard = h_.state().store->lock();
        **guard = nullptr;
    }
    expect_rejected(change("Passwort1", "NeuesPasswort"), "Bitte zuerst die App entsperren.");

    Answer wrong_type = h_.call("account_change_password",
                                R"({"currentPassword":"Passwort1","newPassword":12345678})");
    EXPECT_EQ(wrong_type.kind, Answer::Kind::argument_error);

    h_.poison_store();
    // With the lock unusable, the length rule still answers first. Only a new password of valid
    // length gets as far as the store, whose sentence here differs from the one account_status
    // gives.
    expect_rejected(change("Passwort1", "kurz"), length);
    expect_rejected(change("Passwort1", "NeuesPasswort"), "App-Speicher ist beschäftigt.");
}

// A credentials.json that exists but cannot be read (a folder of that name, for root too) opens
// from its backup; the saves after that work, and neither the unreadable file nor the good
// backup is lost.
TEST_F(AccountCommandsTest, AProfileOpenedFromItsBackupCanBeSavedAgain) {
    records::Data first;
    ASSERT_TRUE(mail::upsert_account(first, plain_account("alt@beispiel.de")));
    ASSERT_TRUE(h_.write_profile(first).ok());
    ASSERT_TRUE(h_.write_profile(records::Data{}).ok());
    const std::string newer = test::read_file(h_.credentials()).value();
    const std::string backup = test::read_file(h_.backup()).value();
    fs::remove(h_.credentials());
    // A folder in place of the file cannot be read as one whatever the permissions. The newer
    // bytes are put inside it so that the test can later see whether its content survived.
    fs::create_directory(h_.credentials());
    ASSERT_TRUE(test::write_file(h_.credentials() / "profil", newer).ok());

    Answer unlocked = h_.call("account_unlock", Json{{"masterPassword", "Passwort1"}});
    ASSERT_EQ(unlocked.kind, Answer::Kind::value) << unlocked.text;
    // This address exists only in the backup, so the answer proves which of the two was opened.
    EXPECT_EQ(unlocked.value["email"], "alt@beispiel.de");

    Answer added = connect(config_json("cleo@beispiel.de"), "");
    ASSERT_EQ(added.kind, Answer::Kind::value) << added.text;
    auto disk = h_.read_profile();
    ASSERT_TRUE(disk.ok()) << disk.error();
    // The account from the backup plus the one just added.
    EXPECT_EQ(disk->accounts.size(), 2u);
    // The save must not push the unreadable entry over the good backup. The backup keeps its
    // bytes, and the folder is moved aside with its content.
    EXPECT_EQ(test::read_file(h_.backup()).value(), backup);
    const fs::path aside = h_.dir() / "credentials.unreadable";
    EXPECT_EQ(test::read_file(aside / "profil").value(), newer);

    Answer changed = h_.call("account_change_password", Json{{"currentPassword", "Passwort1"},
                                                             {"newPassword", "NeuesPasswort"}});
    ASSERT_EQ(changed.kind, Answer::Kind::value) << changed.text;
    EXPECT_EQ(changed.value["warning"], nullptr);
    // The password change saves once more. Both accounts must be readable with the new password,
    // and the folder set aside must still be untouched.
    EXPECT_EQ(h_.read_profile("NeuesPasswort")->accounts.size(), 2u);
    EXPECT_EQ(test::read_file(aside / "profil").value(), newer);
}

// ---- account_connect
// -------------------------------------------------------------------------------

TEST_F(AccountCommandsTest, TheFirstAccountCreatesTheProfile) {
    // Too short a password for the new profile: refused after the server test, nothing written.
    expect_rejected(connect(config_json("cleo@beispiel.de"), "1234567"),
                    "Das App-Passwort braucht mindestens 8 Zeichen.");
    EXPECT_EQ(steps(),
              (std::vector<std::string>{"validate cleo@beispiel.de", "verify cleo@beispiel.de"}));
    // Neither a file nor an unlocked store may be left behind, or the retry below would not count
    // as a first account.
    EXPECT_FALSE(fs::exists(h_.credentials()));
    EXPECT_FALSE(h_.held());

    Answer a = connect(config_json("cleo@beispiel.de"), "Anfang123");
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(a.value["id"], id_of("cleo@beispiel.de"));
    EXPECT_EQ(a.value["authType"], "password");
    // The answer leaves the mail password out, while the profile on disk must keep it, as checked
    // below.
    EXPECT_FALSE(a.value.contains("password"));
    ASSERT_TRUE(h_.held());
    EXPECT_EQ(h_.held()->password.view(), "Anfang123");
    auto disk = h_.read_profile("Anfang123");
    ASSERT_TRUE(disk.ok()) << disk.error();
    EXPECT_EQ(disk->accounts.size(), 1u);
    EXPECT_EQ(disk->account->password.view(), "imap-geheim");

    Answer s = status();
    EXPECT_EQ(s.value["configured"], true);
    EXPECT_EQ(s.value["locked"], false);
    EXPECT_EQ(s.value["account"]["email"], "cleo@beispiel.de");

    // Once unlocked, the master password is not used: an empty one is fine and the profile keeps
    // its own password.
    a = connect(config_json("dora@beispiel.de"), "");
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(h_.read_profile("Anfang123")->accounts.size(), 2u);
    EXPECT_EQ(h_.held()->password.view(), "Anfang123");
    // The account connected last becomes the active one.
    EXPECT_EQ(h_.held()->data.account->email, "dora@beispiel.de");
}

TEST_F(AccountCommandsTest, AStoredProfileMustBeUnlockedFirst) {
    // Written twice so that a backup exists; the current file is then removed. A backup alone has
    // to count as an existing profile, otherwise connecting would start a new one beside it.
    ASSERT_TRUE(h_.write_profile(records::Data{}).ok());
    ASSERT_TRUE(h_.write_profile(records::Data{}).ok());
    fs::remove(h_.credentials());  // only the backup is left
    expect_rejected(connect(config_json("cleo@beispiel.de"), "Anfang123"),
                    "Bitte zuerst den vorhandenen App-Speicher entsperren.");
    // Only after the server test.
    EXPECT_EQ(steps().size(), 2u);
    // The refused call must not have created a new file from the master password it was given.
    EXPECT_FALSE(fs::exists(h_.credentials()));
    EXPECT_FALSE(h_.held());
}

TEST_F(AccountCommandsTest, ChecksComeFirstAndAFailureStoresNothing) {
    ASSERT_TRUE(h_.write_profile(records::Data{}).ok());
    ASSERT_TRUE(h_.unlock().ok());
    // Kept for comparison: after the refused connect the held data must still equal this.
    const auto before = h_.held();

    refuse_server = "Der SMTP-Server hat die Verbindung abgelehnt.";
    expect_rejected(connect(config_json("cleo@beispiel.de"), ""), refuse_server);
    EXPECT_EQ(steps(),
              (std::vector<std::string>{"validate cleo@beispiel.de", "verify cleo@beispiel.de"}));
    EXPECT_EQ(h_.held(), before);
    EXPECT_TRUE(h_.read_profile()->accounts.empty());

    refuse_validation = "Bitte gib eine gültige E-Mail-Adresse an.";
    expect_rejected(connect(config_json("kein-at"), ""), refuse_validation);
    // A single step: when validation refuses, the server test is not run.
    EXPECT_EQ(steps(), std::vector<std::string>{"validate kein-at"});

    // The checks run whatever the store's state is, even with its lock unusable.
    h_.poison_store();
    // The three calls clear one obstacle after another. Validation refuses first although the
    // server refusal is set too, then the server test refuses, and only with both passing does the
    // unusable store show.
    expect_rejected(connect(config_json("kein-at"), ""), refuse_validation);
    refuse_validation.clear();
    expect_rejected(connect(config_json("cleo@beispiel.de"), ""), refuse_server);
    refuse_server.clear();
    expect_rejected(connect(config_json("cleo@beispiel.de"), ""), "App-Speicher ist gesperrt.");
}

TEST_F(AccountCommandsTest, FiftyAccountsAndTheSameAddressAgain) {
    // Fills the profile exactly to the limit, so a 51st address must be refused while replacing
    // one of the fifty must still work.
    records::Data d;
    for (int i = 0; i < 50; ++i) {
        auto a = plain_account("konto" + std::to_string(i) + "@beispiel.de");
        d.accounts.emplace(id_of(a.email), a);
    }
    ASSERT_TRUE(h_.write_profile(d).ok());
    ASSERT_TRUE(h_.unlock().ok());

    expect_rejected(connect(config_json("neu@beispiel.de"), ""),
                    "Es können höchstens 50 Postfächer verbunden werden.");
    EXPECT_EQ(steps().size(), 2u);  // refused only after its server test passed
    EXPECT_EQ(h_.held()->data.accounts.size(), 50u);

    // Other letter case and surrounding blanks: the same account, replaced.
    Json again = config_json("  KONTO7@Beispiel.DE ");
    again["name"] = "Neu";
    Answer a = connect(again, "");
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(a.value["id"], id_of("konto7@beispiel.de"));
    EXPECT_EQ(h_.held()->data.accounts.size(), 50u);
    EXPECT_EQ(h_.held()->data.accounts.at(id_of("konto7@beispiel.de")).name, "Neu");
    EXPECT_EQ(h_.read_profile()->accounts.at(id_of("konto7@beispiel.de")).name, "Neu");
}

TEST_F(AccountCommandsTest, TheRecordAsTheArgumentReaderTakesIt) {
    ASSERT_TRUE(h_.write_profile(records::Data{}).ok());
    ASSERT_TRUE(h_.unlock().ok());
    // The oauth part alone turns the same record into a Microsoft account; the password field may
    // stay.
    Json microsoft = config_json("max@outlook.de");
    microsoft["oauth"] = {{"clientId", "c"},
                          {"tenant", "consumers"},
                          {"accessToken", "a"},
                          {"refreshToken", "r"},
                          {"expiresAt", 1700000000}};
    Answer a = connect(microsoft, "");
    ASSERT_EQ(a.kind, Answer::Kind::value) << a.text;
    EXPECT_EQ(a.value["authType"], "microsoft");
    EXPECT_EQ(a.value["tenant"], "consumers");

    Json plain = config_json("cleo@beispiel.de");
    // A null oauth counts as none and gives a password account. The smtpUsername left out of the
    // record becomes an empty string.
    plain["oauth"] = nullptr;
    a = connect(plain, "");
    EXPECT_EQ(a.value["authType"], "password");
    EXPECT_TRUE(a.value["clientId"].is_null());
    EXPECT_EQ(h_.held()->data.account->smtp_username, "");

    // Unlike a missing smtpUsername, a null one is refused. Ports must be whole numbers, not
    // negative, and 70000 lies above the highest port, 65535.
    for (auto [key, value] : std::vector<std::pair<std::string, Json>>{{"smtpUsername", nullptr},
                                                                       {"imapPort", 993.5},
                                                                       {"imapPort", -1},
                                                                       {"imapPort", 70000}}) {
        Json bad = config_json("cleo@beispiel.de");
        bad[key] = value;
        EXPECT_EQ(connect(bad, "").kind, Answer::Kind::argument_error) << key << value;
    }
    Json extra = microsoft;
    // An unknown field inside oauth is refused, so adding one there means extending the argument
    // reader first.
    extra["oauth"]["scope"] = "x";
    EXPECT_EQ(connect(extra, "").kind, Answer::Kind::argument_error);
    // Two steps, validate and verify, for each accepted record make 4. The five refused ones added
    // none, because argument errors come before the checks.
    EXPECT_EQ(steps().size(), 4u);  // only the two accepted records were checked
}

}  // namespace
}  // namespace quill::account_commands
