// Connecting accounts through the commands as the window calls them, against Dovecot and the
// aiosmtpd sink: the first account creates the encrypted profile, a later one joins it, and a
// refused login stores nothing. The sink listens on its pinned ports, so this executable runs in a
// network namespace of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/account_commands.hpp"
#include "app/operation_router.hpp"
#include "mail/mail_verify.hpp"
#include "profile/account_id.hpp"
#include "support/command_harness.hpp"
#include "support/dovecot_peer.hpp"
#include "support/net.hpp"
#include "support/smtp_sink.hpp"
#include "support/test_ca.hpp"

QUILL_TEST_PRIVATE_NETWORK();

namespace quill::account_commands {
namespace {

namespace fs = std::filesystem;
using app::Answer;
using nlohmann::json;

constexpr const char* imap_login_failed =
    "IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein "
    "App-Passwort benötigt.";
constexpr const char* smtp_login_failed =
    "SMTP-Anmeldung fehlgeschlagen. Bitte prüfe SMTP-Server und Zugangsdaten.";

platform::net::Resolver to_loopback() {
    return
        [](const std::string&, std::uint16_t port) -> Result<std::vector<platform::net::Endpoint>> {
            return std::vector<platform::net::Endpoint>{
                platform::net::endpoint_from_literal("127.0.0.1", port).value()};
        };
}

class AccountConnectPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::vector<test::PeerUser> users{{"alice@example.test", "alice-secret"},
                                                {"bob@example.test", "bob-secret"}};
        auto sink = test::SmtpSink::start({.users = users});
        ASSERT_TRUE(sink.ok()) << sink.error();
        sink_ = std::move(sink).value();
        auto dovecot = test::DovecotPeer::start({.users = users});
        ASSERT_TRUE(dovecot.ok()) << dovecot.error();
        dovecot_ = std::move(dovecot).value();

        // The program's own account rules and server test; only the way to the local peers and
        // their test CA differ from a real start.
        operation_router::Services services = operation_router::default_services();
        services.verify_account = [](const records::AccountConfig& account) {
            mail::MailSeams seams;
            const std::string ca = test::TestCa::shared().value()->ca_file().string();
            seams.imap.resolver = to_loopback();
            seams.imap.tls.extra_root_file = ca;
            seams.smtp.resolver = to_loopback();
            seams.smtp.tls.extra_root_file = ca;
            seams.smtp.timeout = std::chrono::milliseconds(10000);
            return mail::verify_account(account, seams);
        };
        app::CommandBodies bodies = app::default_command_bodies();
        operation_router::register_core_commands(bodies, services);
        register_account_commands(bodies, services);
        h_.use(std::move(bodies));
    }

    json config(std::string user, std::string password, std::string smtp_password = "") const {
        return {{"name", "Konto " + user},
                {"email", user},
                {"username", user},
                {"password", std::move(password)},
                {"imapHost", "localhost"},
                {"imapPort", dovecot_->imaps_port()},
                {"smtpHost", "localhost"},
                {"smtpPort", 465},
                {"smtpPassword", std::move(smtp_password)}};
    }
    Answer connect(json config, std::string master) {
        return h_.call("account_connect",
                       json{{"config", std::move(config)}, {"masterPassword", std::move(master)}});
    }
    static void expect_rejected(const Answer& a, std::string_view sentence) {
        EXPECT_EQ(a.kind, Answer::Kind::rejection) << a.value.dump();
        EXPECT_EQ(a.text, sentence);
    }

    std::unique_ptr<test::SmtpSink> sink_;
    std::unique_ptr<test::DovecotPeer> dovecot_;
    test::CommandHarness h_;
};

TEST_F(AccountConnectPeers, TheFirstAccountCreatesTheProfileOnlyAfterBothLogins) {
    // Refused logins: nothing is written and the store stays locked.
    expect_rejected(connect(config("alice@example.test", "falsch"), "Passwort1"),
                    imap_login_failed);
    expect_rejected(connect(config("alice@example.test", "alice-secret", "falsch"), "Passwort1"),
                    smtp_login_failed);
    // A short app password is refused by the save, after the servers said yes.
    expect_rejected(connect(config("alice@example.test", "alice-secret"), "kurz123"),
                    "Das App-Passwort braucht mindestens 8 Zeichen.");
    EXPECT_FALSE(fs::exists(h_.credentials()));
    EXPECT_EQ(h_.held(), nullptr);

    Answer first = connect(config("alice@example.test", "alice-secret"), "Passwort1");
    ASSERT_EQ(first.kind, Answer::Kind::value) << first.text;
    EXPECT_EQ(first.value["id"], app_store::account_id_for_email("alice@example.test"));
    EXPECT_EQ(first.value["authType"], "password");
    EXPECT_FALSE(first.value.contains("password"));
    auto disk = h_.read_profile("Passwort1");
    ASSERT_TRUE(disk.ok()) << disk.error();
    ASSERT_TRUE(disk->account);
    EXPECT_EQ(disk->account->password.view(), "alice-secret");
    Answer status = h_.call("account_status", "{}");
    EXPECT_EQ(status.value["configured"], true);
    EXPECT_EQ(status.value["locked"], false);
    EXPECT_EQ(status.value["account"]["email"], "alice@example.test");

    // A second account through the router's form joins the unlocked profile under its password.
    Answer second =
        h_.app("account_connect", {{"config", config("bob@example.test", "bob-secret")}});
    ASSERT_EQ(second.kind, Answer::Kind::value) << second.text;
    Answer listed = h_.call("account_list", "{}");
    ASSERT_EQ(listed.kind, Answer::Kind::value) << listed.text;
    EXPECT_EQ(listed.value["accounts"].size(), 2u);
    EXPECT_EQ(listed.value["activeId"], app_store::account_id_for_email("bob@example.test"));
    EXPECT_EQ(h_.read_profile("Passwort1")->accounts.size(), 2u);

    // A refused login changes nothing in the stored profile.
    expect_rejected(
        h_.app("account_connect", {{"config", config("carl@example.test", "carl-secret")}}),
        imap_login_failed);
    EXPECT_EQ(h_.read_profile("Passwort1")->accounts.size(), 2u);
    // The server test sends no mail.
    auto delivered = sink_->messages();
    ASSERT_TRUE(delivered.ok()) << delivered.error();
    EXPECT_TRUE(delivered->empty());
}

}  // namespace
}  // namespace quill::account_commands
