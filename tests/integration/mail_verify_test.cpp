// The account test against scripted IMAP and SMTP servers, and the connection road that stores the
// account only after both servers let it in.
#include "mail/mail_verify.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "profile/account_id.hpp"
#include "profile/app_store.hpp"
#include "profile/envelope.hpp"
#include "support/scripted_server.hpp"
#include "support/smtp_script.hpp"
#include "support/test_ca.hpp"

namespace quill::mail {
namespace {

using nlohmann::json;
using platform::crypto::SecretString;
using test::ScriptedServer;
using test::ScriptOptions;
using test::ScriptPeer;
namespace script = test::smtp_script;

// Failures from the greeting up to the answer to AUTH all end in this sentence, also when the
// server refuses the greeting or drops the line at once.
constexpr const char* smtp_login_failed =
    "SMTP-Anmeldung fehlgeschlagen. Bitte prüfe SMTP-Server und Zugangsdaten.";
// Only a failure after a successful login, at the NOOP, gives this sentence.
constexpr const char* smtp_refused = "Der SMTP-Server hat die Verbindung abgelehnt.";
constexpr const char* imap_login_failed =
    "IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein "
    "App-Passwort benötigt.";

// Built once, on the first call, and shared by the scripted servers and the client seams, so that
// the certificate a server shows chains to the root the client is told to accept.
const test::TestCa& certs() {
    static const test::TestCa* ca = test::TestCa::shared().value();
    return *ca;
}

// The server side of the TLS setup. Its counterpart is extra_root_file in seams_for, without which
// the handshake would meet an unknown root.
ScriptOptions tls() {
    ScriptOptions o;
    o.cert_file = certs().server().cert.string();
    o.key_file = certs().server().key.string();
    return o;
}

// Only the address varies. The login name and password stay fixed, so the same LOGIN and AUTH
// scripts fit whichever address a test passes in.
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
    // Counts how often the name was resolved, which is the step before a connection. Shared
    // ownership lets the resolver's closure keep the counter alive on its own.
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

// Each protocol gets its own resolver, so a test can tell which of the two servers was approached.
// The timeouts of three seconds bound the wait when a script stays silent.
MailSeams seams_for(Peer& imap, Peer& smtp) {
    MailSeams s;
    s.imap.resolver = imap.resolver();
    s.imap.tls.extra_root_file = certs().ca_file().string();
    s.imap.timeouts.receive = std::chrono::milliseconds(3000);
    s.smtp.resolver = smtp.resolver();
    s.smtp.tls.extra_root_file = certs().ca_file().string();
    s.smtp.timeout = std::chrono::milliseconds(3000);
    return s;
}

// The whole IMAP side of a passing test: login, then an orderly LOGOUT, with no folder opened in
// between. The credentials are those that account() sets.
void imap_accepts(ScriptPeer& p) {
    p.send("* OK ready\r\n");
    p.reply(p.expect("LOGIN \"max@example.org\" \"geheim\""), "OK Logged in");
    p.reply(p.expect("LOGOUT"), "OK bye");
}

// Stops right after the accepted login, so that each caller can decide how the NOOP that follows
// is answered.
void smtp_logs_in(ScriptPeer& p) {
    script::greet(p);
    script::ehlo(p, {"AUTH PLAIN LOGIN"});
    script::step(p, script::plain_auth_line("max@example.org", "geheim"), "235 ok");
}

// Folds success and failure into one string, so that a single comparison checks both and a
// mismatch prints the sentence.
std::string outcome(const Result<void>& r) {
    return r ? "ok" : r.error();
}

TEST(MailVerify, BothServersAreTriedAndNoMessageIsSent) {
    Peer imap, smtp;
    imap.server.serve({imap_accepts});
    // NOOP after the login shows that the session is usable without starting a mail; QUIT then
    // ends it.
    smtp.server.serve({[](ScriptPeer& p) {
        smtp_logs_in(p);
        script::step(p, "NOOP", "250 2.0.0 Ok");
        script::step(p, "QUIT", "221 bye");
    }});
    EXPECT_EQ(outcome(verify_account(account(), seams_for(imap, smtp))), "ok");
    // Both scripts have to run to their end before the received lines are read below.
    imap.server.join();
    smtp.server.join();
    // rfind with position 0 can match only at the start of the line, so it gives 0 for "MAIL
    // FROM:..." and npos for a line that starts otherwise.
    for (const auto& line : smtp.server.received()) EXPECT_NE(line.rfind("MAIL", 0), 0u) << line;
}

TEST(MailVerify, FailuresAndTheirSentences) {
    struct Case {
        const char* what;
        ScriptedServer::Script imap_side;
        ScriptedServer::Script smtp_side;  // null: the SMTP server must not be reached
        std::string expected;
    };
    // The cases follow the order of the account test: IMAP login, SMTP greeting and login, then
    // NOOP. Each script stops at the step that fails, and the expected sentence shows which stage
    // was blamed.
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
             // The login succeeds here, so the 421 that follows has to give the refusal sentence
             // and not the one about credentials.
             smtp_logs_in(p);
             script::step(p, "NOOP", "421 4.4.2 timeout");
         },
         smtp_refused},
        {"dropped before NOOP is answered", imap_accepts,
         [](ScriptPeer& p) {
             smtp_logs_in(p);
             // Reads the command and returns without an answer, so the client loses the connection
             // while it waits for the reply.
             EXPECT_EQ(p.read_line(), "NOOP");
         },
         smtp_refused},
    };
    for (auto& c : cases) {
        // New peers for every case, so the counters start at 0 and no script is left over from the
        // case before.
        Peer imap, smtp;
        imap.server.serve({c.imap_side});
        if (c.smtp_side) smtp.server.serve({c.smtp_side});
        EXPECT_EQ(outcome(verify_account(account(), seams_for(imap, smtp))), c.expected) << c.what;
        imap.server.join();
        smtp.server.join();
        // With a refused IMAP login the SMTP host must not even be resolved; in every other case
        // it is resolved exactly once, so a failure is not retried.
        EXPECT_EQ(*smtp.connects, c.smtp_side ? 1 : 0) << c.what;
    }
}

TEST(MailVerify, UnusableAccountsFailBeforeAnyNetwork) {
    Peer imap, smtp;
    records::AccountConfig bad = account();
    // The account rules refuse port 25 with the same sentence as a bad user name or password,
    // before the IMAP host is resolved.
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
    // The name is rejected before the resolver is asked, although the IMAP test before it went
    // through.
    EXPECT_EQ(*smtp.connects, 0);
}

// A real app store in a temporary data folder, unlocked with a profile of fifty accounts.
struct Store {
    std::filesystem::path dir;
    app::AppState state;
    // The order matters: the folder first, then the encrypted profile in it, then the unlock that
    // reads that profile with the same password.
    Store() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "quill-verify-XXXXXX").string();
        // mkdtemp replaces the X characters in place, which is why the pattern is a mutable string
        // and not a temporary's c_str().
        dir = mkdtemp(pattern.data());
        state = app::create_app_state(dir);
        records::Data data;
        // user0 to user49 fill the profile exactly to the limit: one more address must fail, while
        // a change to one of them must still pass.
        for (int i = 0; i < 50; ++i) {
            records::AccountConfig a = account("user" + std::to_string(i) + "@example.org");
            data.accounts[app_store::account_id_for_email(a.email)] = a;
        }
        EXPECT_TRUE(envelope::store_encrypt(dir / "credentials.json", data, password));
        EXPECT_TRUE(app_store::unlock_app_store(state, password));
    }
    ~Store() { std::filesystem::remove_all(dir); }
    // Decrypts the file anew instead of looking at the state in memory, so the tests see what was
    // really saved.
    records::Data on_disk() const {
        auto d = envelope::decrypt_store(dir / "credentials.json", password);
        EXPECT_TRUE(d);
        return d ? std::move(d).value() : records::Data{};
    }
    // Declared last but ready in the constructor body, since default member initializers run
    // before it.
    SecretString password{"app-passwort"};
};

void smtp_tested(ScriptPeer& p) {
    smtp_logs_in(p);
    script::step(p, "NOOP", "250 ok");
    script::step(p, "QUIT", "221 bye");
}

// The blocks share one store and build on each other. The profile holds fifty accounts throughout,
// and user3 is still untouched when the last block needs it.
TEST(MailVerify, ConnectStoresOnlyAfterTheTestAndAtMostFifty) {
    Store store;
    {  // A 51st address is refused after the test, and nothing changes.
        Peer imap, smtp;
        imap.server.serve({imap_accepts});
        smtp.server.serve({smtp_tested});
        auto r = connect_account(store.state, account(), seams_for(imap, smtp));
        imap.server.join();
        smtp.server.join();
        EXPECT_EQ(r ? "ok" : r.error(), "Es können höchstens 50 Postfächer verbunden werden.");
        EXPECT_EQ(store.on_disk().accounts.size(), 50u);
    }
    {  // The rules come first: nothing reaches a server.
        Peer imap, smtp;
        // The leading space makes the address invalid. No script is served, since the rules fail
        // before the first connection.
        auto r = connect_account(store.state, account(" user7@example.org"), seams_for(imap, smtp));
        EXPECT_EQ(r ? "ok" : r.error(), "Bitte gib eine gültige E-Mail-Adresse an.");
        EXPECT_EQ(*imap.connects, 0);
    }
    {  // One of the fifty again, with other settings and its address in capitals: replaced.
        Peer imap, smtp;
        imap.server.serve({imap_accepts});
        smtp.server.serve({smtp_tested});
        records::AccountConfig changed = account("User7@Example.org");
        changed.name = "Neu";
        auto stored = connect_account(store.state, changed, seams_for(imap, smtp));
        imap.server.join();
        smtp.server.join();
        ASSERT_TRUE(stored) << stored.error();
        std::string id = app_store::account_id_for_email("user7@example.org");
        records::Data saved = store.on_disk();
        EXPECT_EQ(saved.accounts.size(), 50u);
        EXPECT_EQ(saved.accounts.at(id).name, "Neu");
        // Connecting also makes the account the profile's current one, which the constructor had
        // left unset.
        ASSERT_TRUE(saved.account);
        EXPECT_EQ(saved.account->email, "User7@Example.org");
        EXPECT_EQ(stored->at("id"), id);
        EXPECT_EQ(stored->at("authType"), "password");
        // The answer describes the stored account to the caller and must not carry the password
        // back.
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
        // An address that already exists, so the limit of fifty cannot be what stops it. A wrong
        // save would show as a changed name in its entry.
        records::AccountConfig other = account("user3@example.org");
        other.name = "Nie gespeichert";
        auto r = connect_account(store.state, other, seams_for(imap, smtp));
        imap.server.join();
        smtp.server.join();
        EXPECT_EQ(r ? "ok" : r.error(), smtp_login_failed);
        EXPECT_EQ(
            store.on_disk().accounts.at(app_store::account_id_for_email("user3@example.org")).name,
            "Max");
    }
}

}  // namespace
}  // namespace quill::mail
