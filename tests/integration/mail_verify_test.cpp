// The account test against scripted IMAP and SMTP servers, and the connection road that stores the
// account only after both servers let it in.
#include "mail_verify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "account_id.hpp"
#include "support/cert_factory.hpp"
#include "support/scripted_server.hpp"
#include "support/smtp_script.hpp"

namespace quill::mail {
namespace {

using nlohmann::json;
using platform::crypto::SecretString;
using test::ScriptedServer;
using test::ScriptOptions;
using test::ScriptPeer;
namespace script = test::smtp_script;

constexpr const char* smtp_login_failed =
    "SMTP-Anmeldung fehlgeschlagen. Bitte prüfe SMTP-Server und Zugangsdaten.";
constexpr const char* smtp_refused = "Der SMTP-Server hat die Verbindung abgelehnt.";
constexpr const char* imap_login_failed =
    "IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein "
    "App-Passwort benötigt.";

test::CertFactory& certs() {
    static test::CertFactory f;
    return f;
}

ScriptOptions tls() {
    static auto leaf = certs().leaf("verify");
    ScriptOptions o;
    o.cert_file = leaf.cert_file;
    o.key_file = leaf.key_file;
    return o;
}

records::AccountConfig account(std::string email = "max@example.org") {
    records::AccountConfig a;
    a.name = "Max";
    a.email = email;
    a.username = "max@example.org";
    a.password = SecretString("geheim");
    a.imap_host = "localhost";
    a.imap_port = 993;
    a.smtp_host = "localhost";
    a.smtp_port = 465;
    return a;
}

struct Peer {
    ScriptedServer server{tls()};
    std::shared_ptr<std::atomic<int>> connects = std::make_shared<std::atomic<int>>(0);
    platform::net::Resolver resolver() {
        auto endpoint = platform::net::endpoint_from_literal("127.0.0.1", server.port()).value();
        auto counter = connects;
        return [endpoint, counter](const std::string&,
                                   std::uint16_t) -> Result<std::vector<platform::net::Endpoint>> {
            ++*counter;
            return std::vector<platform::net::Endpoint>{endpoint};
        };
    }
};

MailSeams seams_for(Peer& imap, Peer& smtp) {
    MailSeams s;
    s.imap.resolver = imap.resolver();
    s.imap.tls.extra_root_file = certs().ca_file();
    s.imap.timeouts.receive = std::chrono::milliseconds(3000);
    s.smtp.resolver = smtp.resolver();
    s.smtp.tls.extra_root_file = certs().ca_file();
    s.smtp.timeout = std::chrono::milliseconds(3000);
    return s;
}

void imap_accepts(ScriptPeer& p) {
    p.send("* OK ready\r\n");
    p.reply(p.expect("LOGIN \"max@example.org\" \"geheim\""), "OK Logged in");
    p.reply(p.expect("LOGOUT"), "OK bye");
}

void smtp_logs_in(ScriptPeer& p) {
    script::greet(p);
    script::ehlo(p, {"AUTH PLAIN LOGIN"});
    script::step(p, script::plain_auth_line("max@example.org", "geheim"), "235 ok");
}

std::string outcome(const Result<void>& r) {
    return r ? "ok" : r.error();
}

TEST(MailVerify, BothServersAreTriedAndNoMessageIsSent) {
    Peer imap, smtp;
    imap.server.serve({imap_accepts});
    smtp.server.serve({[](ScriptPeer& p) {
        smtp_logs_in(p);
        script::step(p, "NOOP", "250 2.0.0 Ok");
        script::step(p, "QUIT", "221 bye");
    }});
    EXPECT_EQ(outcome(verify_account(account(), seams_for(imap, smtp))), "ok");
    imap.server.join();
    smtp.server.join();
    for (const auto& line : smtp.server.received()) EXPECT_NE(line.rfind("MAIL", 0), 0u) << line;
}

TEST(MailVerify, FailuresAndTheirSentences) {
    struct Case {
        const char* what;
        ScriptedServer::Script imap_side;
        ScriptedServer::Script smtp_side;  // null: the SMTP server must not be reached
        std::string expected;
    };
    std::vector<Case> cases = {
        {"IMAP login refused",
         [](ScriptPeer& p) {
             p.send("* OK ready\r\n");
             p.reply(p.expect("LOGIN \"max@example.org\" \"geheim\""), "NO [AUTHENTICATIONFAILED]");
         },
         nullptr, imap_login_failed},
        {"SMTP login refused", imap_accepts,
         [](ScriptPeer& p) {
             script::greet(p);
             script::ehlo(p, {"AUTH PLAIN LOGIN"});
             script::step(p, script::plain_auth_line("max@example.org", "geheim"), "535 5.7.8 no");
         },
         smtp_login_failed},
        {"SMTP greeting refused", imap_accepts, [](ScriptPeer& p) { p.send("554 no service\r\n"); },
         smtp_login_failed},
        {"SMTP server gone", imap_accepts, [](ScriptPeer&) {}, smtp_login_failed},
        {"NOOP refused", imap_accepts,
         [](ScriptPeer& p) {
             smtp_logs_in(p);
             script::step(p, "NOOP", "421 4.4.2 timeout");
         },
         smtp_refused},
        {"dropped before NOOP is answered", imap_accepts,
         [](ScriptPeer& p) {
             smtp_logs_in(p);
             EXPECT_EQ(p.read_line(), "NOOP");
         },
         smtp_refused},
    };
    for (auto& c : cases) {
        Peer imap, smtp;
        imap.server.serve({c.imap_side});
        if (c.smtp_side) smtp.server.serve({c.smtp_side});
        EXPECT_EQ(outcome(verify_account(account(), seams_for(imap, smtp))), c.expected) << c.what;
        imap.server.join();
        smtp.server.join();
        EXPECT_EQ(*smtp.connects, c.smtp_side ? 1 : 0) << c.what;
    }
}

TEST(MailVerify, UnusableAccountsFailBeforeAnyNetwork) {
    Peer imap, smtp;
    records::AccountConfig bad = account();
    bad.smtp_port = 25;
    EXPECT_EQ(outcome(verify_account(bad, seams_for(imap, smtp))),
              "Bitte prüfe Benutzername, Passwort und Ports.");
    EXPECT_EQ(*imap.connects, 0);

    // A host the rules let through that is no server name: found after the IMAP test.
    imap.server.serve({imap_accepts});
    records::AccountConfig odd = account();
    odd.smtp_host = "smtp.example.org:465";
    EXPECT_EQ(outcome(verify_account(odd, seams_for(imap, smtp))), "Ungültiger SMTP-Server.");
    imap.server.join();
    EXPECT_EQ(*smtp.connects, 0);
}

// A profile kept in memory, changed copy-on-write as the store does it.
struct Profile {
    records::Data data;
    int updates = 0;
    ProfileUpdate update() {
        return [this](const ProfileChange& change) -> Result<void> {
            ++updates;
            records::Data copy = data;
            QUILL_TRY(change(copy));
            data = std::move(copy);
            return {};
        };
    }
};

TEST(MailVerify, ConnectStoresOnlyAfterTheTestAndAtMostFifty) {
    Profile profile;
    for (int i = 0; i < 50; ++i) {
        records::AccountConfig a = account("user" + std::to_string(i) + "@example.org");
        profile.data.accounts[app_store::account_id_for_email(a.email)] = a;
    }
    {  // A 51st address is refused after the test, and nothing changes.
        Peer imap, smtp;
        imap.server.serve({imap_accepts});
        smtp.server.serve({[](ScriptPeer& p) {
            smtp_logs_in(p);
            script::step(p, "NOOP", "250 ok");
            script::step(p, "QUIT", "221 bye");
        }});
        auto r = connect_account(account(), profile.update(), seams_for(imap, smtp));
        imap.server.join();
        smtp.server.join();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), "Es können höchstens 50 Postfächer verbunden werden.");
        EXPECT_EQ(profile.data.accounts.size(), 50u);
    }
    {  // One of the fifty again, with other settings: replaced under its id.
        records::AccountConfig changed = account(" User7@Example.org ");
        changed.name = "Neu";
        Peer unused_imap, unused_smtp;
        auto r = connect_account(changed, profile.update(), seams_for(unused_imap, unused_smtp));
        EXPECT_EQ(r ? "ok" : r.error(), "Bitte gib eine gültige E-Mail-Adresse an.");
        EXPECT_EQ(*unused_imap.connects, 0);
        changed.email = "User7@Example.org";
        Peer imap2, smtp2;
        imap2.server.serve({imap_accepts});
        smtp2.server.serve({[](ScriptPeer& p) {
            smtp_logs_in(p);
            script::step(p, "NOOP", "250 ok");
            script::step(p, "QUIT", "221 bye");
        }});
        auto stored = connect_account(changed, profile.update(), seams_for(imap2, smtp2));
        imap2.server.join();
        smtp2.server.join();
        ASSERT_TRUE(stored) << stored.error();
        std::string id = app_store::account_id_for_email("user7@example.org");
        EXPECT_EQ(profile.data.accounts.size(), 50u);
        EXPECT_EQ(profile.data.accounts.at(id).name, "Neu");
        ASSERT_TRUE(profile.data.account);
        EXPECT_EQ(profile.data.account->name, "Neu");
        EXPECT_EQ(stored->at("id"), id);
        EXPECT_EQ(stored->at("authType"), "password");
        EXPECT_FALSE(stored->contains("password"));
    }
    {  // A failed SMTP test never reaches the profile.
        Peer imap, smtp;
        imap.server.serve({imap_accepts});
        smtp.server.serve({[](ScriptPeer& p) {
            script::greet(p);
            script::ehlo(p, {"AUTH PLAIN"});
            script::step(p, script::plain_auth_line("max@example.org", "geheim"), "535 no");
        }});
        int before = profile.updates;
        auto r =
            connect_account(account("user3@example.org"), profile.update(), seams_for(imap, smtp));
        imap.server.join();
        smtp.server.join();
        EXPECT_EQ(r ? "ok" : r.error(), smtp_login_failed);
        EXPECT_EQ(profile.updates, before);
    }
}

}  // namespace
}  // namespace quill::mail
