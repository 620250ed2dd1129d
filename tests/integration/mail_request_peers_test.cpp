// One account's mail through the commands as the window calls them, against Dovecot and the
// aiosmtpd sink: folders, list, read, flag, move, draft and send, then the same list answered
// from the local mail store with the server gone. The sink listens on its pinned ports, so this
// executable runs in a network namespace of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/account_commands.hpp"
#include "app/operation_router.hpp"
#include "mail/mail_prefetch.hpp"
#include "mail/mail_request.hpp"
#include "mail/mail_verify.hpp"
#include "profile/app_store.hpp"
#include "store/mail_store.hpp"
#include "support/command_harness.hpp"
#include "support/dovecot_peer.hpp"
#include "support/net.hpp"
#include "support/smtp_sink.hpp"
#include "support/test_ca.hpp"

QUILL_TEST_PRIVATE_NETWORK();

namespace quill::mail {
namespace {

using app::Answer;
using nlohmann::json;

platform::net::Resolver to_loopback() {
    return
        [](const std::string&, std::uint16_t port) -> Result<std::vector<platform::net::Endpoint>> {
            return std::vector<platform::net::Endpoint>{
                platform::net::endpoint_from_literal("127.0.0.1", port).value()};
        };
}

// The program's own services; only the way to the local peers and their test CA differ.
MailSeams peer_seams() {
    // IMAP and SMTP have separate seams, so each needs both settings. If one kept its default
    // resolver or lacked the extra root, that protocol alone would miss the local peer or refuse
    // its certificate.
    MailSeams seams;
    const std::string ca = test::TestCa::shared().value()->ca_file().string();
    seams.imap.resolver = to_loopback();
    seams.imap.tls.extra_root_file = ca;
    seams.smtp.resolver = to_loopback();
    seams.smtp.tls.extra_root_file = ca;
    return seams;
}

// The body repeats the subject, so a test that finds "Hallo aus Eins" knows it opened the message
// "Eins" and no other. HTML is the only part, which is why the tests look into `bodyHtml`. `id` is
// given without its angle brackets, and every message carries the same date.
std::string message(const std::string& subject, const std::string& id) {
    return "From: Bernd <bernd@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
           "\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\nMessage-ID: <" + id +
           ">\r\nMIME-Version: 1.0\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
           "<p>Hallo aus " +
           subject + ".</p>\r\n";
}

// Each test gets fresh peers and a fresh harness with the account already connected through
// `account_connect`. Members are destroyed in reverse order, so the harness goes first and the two
// peers it talks to go after it.
class MailRequestPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        // Both peers get the same user, because the account signs in to IMAP and SMTP with the one
        // password given in SetUp.
        const std::vector<test::PeerUser> users{{"alice@example.test", "alice-secret"}};
        auto sink = test::SmtpSink::start({.users = users});
        // A fatal failure in SetUp keeps gtest from running the test body, so the tests may use
        // `dovecot_` without a null check.
        ASSERT_TRUE(sink.ok()) << sink.error();
        sink_ = std::move(sink).value();
        auto dovecot = test::DovecotPeer::start({.users = users});
        ASSERT_TRUE(dovecot.ok()) << dovecot.error();
        dovecot_ = std::move(dovecot).value();

        operation_router::Services services = operation_router::default_services();
        // Connecting verifies the account against real servers, so this call needs the loopback
        // seams as much as the mail requests do.
        services.verify_account = [](const records::AccountConfig& account) {
            return verify_account(account, peer_seams());
        };
        // Only the mail seams are replaced here. The account and prefetch seams stay empty, so the
        // background fetch runs with its own defaults.
        services.handle_mail_request = [](const app::AppState& state, std::string_view operation,
                                          json payload) {
            return handle_mail_request(
                state, operation, std::move(payload),
                RequestSeams{.account = {}, .mail = peer_seams(), .prefetch = {}});
        };
        // The same `services` go to both registrations, so the replacements have to be in place
        // before these calls. Otherwise the commands would be built on the default services.
        app::CommandBodies bodies = app::default_command_bodies();
        operation_router::register_core_commands(bodies, services);
        account_commands::register_account_commands(bodies, services);
        h_.use(std::move(bodies));

        // The account is set up by the command itself and not written into the store by hand, so
        // the later requests find it the way they would in the program. The IMAP port is asked
        // from the peer, while 465 is one of the sink's pinned ports.
        Answer connected = h_.call("account_connect", json{{"config",
                                                            {{"name", "Alice"},
                                                             {"email", "alice@example.test"},
                                                             {"username", "alice@example.test"},
                                                             {"password", "alice-secret"},
                                                             {"imapHost", "localhost"},
                                                             {"imapPort", dovecot_->imaps_port()},
                                                             {"smtpHost", "localhost"},
                                                             {"smtpPort", 465}}},
                                                           {"masterPassword", "Passwort1"}});
        ASSERT_EQ(connected.kind, Answer::Kind::value) << connected.text;
    }

    // Returns the raw answer, for the requests that are expected to fail or whose text matters.
    Answer mail(const std::string& operation, json payload) {
        return h_.app("mail_request", {{"operation", operation}, {"payload", std::move(payload)}});
    }
    // The check is not fatal: after a failure the value is still returned, and a following `at()`
    // on it then throws and ends the test. The operation and the answer's text are already in the
    // log by then.
    json ok(const std::string& operation, json payload) {
        Answer a = mail(operation, std::move(payload));
        EXPECT_EQ(a.kind, Answer::Kind::value) << operation << ": " << a.text;
        return a.value;
    }

    // A pointer, so that a test can take the server away with `reset()` while the account and its
    // local store live on.
    std::unique_ptr<test::SmtpSink> sink_;
    std::unique_ptr<test::DovecotPeer> dovecot_;
    test::CommandHarness h_;
};

// Keeps the order of the listing, so comparing the result with a vector checks the order as well
// as the content.
std::vector<std::string> subjects(const json& list) {
    std::vector<std::string> out;
    for (const auto& m : list.at("messages")) out.push_back(m.at("subject").get<std::string>());
    return out;
}

TEST_F(MailRequestPeers, RoundTripThenTheCacheAnswersWithTheServerGone) {
    const std::string user = dovecot_->user().name;
    ASSERT_TRUE(dovecot_->add_message(user, "INBOX", message("Eins", "eins@example.test")));
    ASSERT_TRUE(dovecot_->add_message(user, "INBOX", message("Zwei", "zwei@example.test")));

    json folders = ok("folders", json::object());
    ASSERT_TRUE(folders.is_array()) << folders.dump();
    EXPECT_EQ(folders.at(0).at("path"), "INBOX");

    // The window must not see `_sync`, whatever the outcome. A `warning` would mean that the
    // listing came from the server but its store step failed, which the last test provokes.
    json list = ok("list", {{"folder", "INBOX"}});
    EXPECT_FALSE(list.contains("_sync"));
    EXPECT_FALSE(list.contains("warning")) << list.dump();
    ASSERT_EQ(list.at("messages").size(), 2u);
    // Both messages carry the same date, so the ids are assigned by subject and not by position in
    // the listing.
    std::string first_id, second_id;
    for (const auto& m : list.at("messages"))
        (m.at("subject") == "Eins" ? first_id : second_id) = m.at("id").get<std::string>();

    // A missing `bodyHtml` becomes a JSON null whose dump is the text "null", so the search simply
    // finds nothing and the whole answer is printed. The same id is opened again at the end
    // without the server.
    json opened = ok("get", {{"folder", "INBOX"}, {"id", first_id}});
    EXPECT_NE(opened.value("bodyHtml", json()).dump().find("Hallo aus Eins"), std::string::npos)
        << opened.dump();

    // The inner braces around a single id make a JSON array, so `ids` is a list of one. The star
    // set here is looked for in the cached listing below.
    EXPECT_EQ(ok("flags", {{"folder", "INBOX"}, {"ids", {first_id}}, {"starred", true}}),
              (json{{"ok", true}}));
    EXPECT_EQ(ok("move", {{"folder", "INBOX"}, {"ids", {second_id}}, {"target", "Archive"}}),
              (json{{"ok", true}}));
    // The folder is read from Dovecot directly, so the check does not rest on the program's own
    // answer to the move.
    auto archived = dovecot_->messages(user, "Archive");
    ASSERT_TRUE(archived) << archived.error();
    EXPECT_EQ(archived->size(), 1u);

    // A draft may have an empty recipient; it has to reach the Drafts folder all the same.
    ok("draft", {{"to", ""}, {"subject", "Entwurf"}, {"body", "Noch nicht fertig"}});
    auto drafts = dovecot_->messages(user, "Drafts");
    ASSERT_TRUE(drafts) << drafts.error();
    EXPECT_EQ(drafts->size(), 1u);

    ok("send", {{"to", "bob@example.test"},
                {"subject", "Antwort"},
                {"body", "Schöne Grüße"},
                {"idempotencyKey", "6a0c2f0e-8c1b-4d5e-9f00-112233445566"}});
    // The mail is checked at the receiving end first; the copy in the Sent folder is a separate
    // IMAP step and is checked after it.
    auto delivered = sink_->wait_for_messages(1);
    ASSERT_TRUE(delivered) << delivered.error();
    EXPECT_NE(delivered->front().data.find("Subject: Antwort"), std::string::npos);
    auto sent = dovecot_->messages(user, "Sent");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->size(), 1u);  // the stored preference asks for the copy

    // The list once more, so the store knows the move; then the server goes away.
    ASSERT_EQ(subjects(ok("list", {{"folder", "INBOX"}})), std::vector<std::string>{"Eins"});
    // From here on `dovecot_` is null, so everything that asks the server directly has to stand
    // above this line.
    dovecot_.reset();

    // The stored listing comes wrapped in `value`. The key is asserted first, because `at()` would
    // otherwise throw without showing the answer.
    json cached = ok("cached", {{"kind", "list"}, {"folder", "INBOX"}});
    ASSERT_TRUE(cached.contains("value")) << cached.dump();
    ASSERT_EQ(subjects(cached.at("value")), std::vector<std::string>{"Eins"}) << cached.dump();
    EXPECT_EQ(cached.at("value").at("messages").at(0).at("starred"), true);

    // The stored body with its HTML answers without a connection.
    json offline = ok("get", {{"folder", "INBOX"}, {"id", first_id}});
    EXPECT_NE(offline.value("bodyHtml", json()).dump().find("Hallo aus Eins"), std::string::npos);
    // What was never stored answers the connection's failure.
    Answer unknown = mail("get", {{"folder", "INBOX"}, {"id", second_id}});
    // The message was moved out of INBOX and the server is gone, so this id can only fail. It has
    // to be a rejection and not an empty message.
    EXPECT_EQ(unknown.kind, Answer::Kind::rejection);
}

TEST_F(MailRequestPeers, ListedBodiesAreFetchedInTheBackgroundAndOpenOffline) {
    const std::string user = dovecot_->user().name;
    for (int i = 0; i < 25; ++i)  // two batches: 20, then 5
        ASSERT_TRUE(dovecot_->add_message(
            user, "INBOX", message("Nr " + std::to_string(i), std::to_string(i) + "@x.test")));
    // Listing the folder is what starts the background fetch; the test never opens a message while
    // the server is up.
    json list = ok("list", {{"folder", "INBOX"}});
    ASSERT_EQ(list.at("messages").size(), 25u);
    // `prefetch_running` is asked per store, so the id is derived from the harness's own unlocked
    // store.
    const std::string store =
        mail_store::mail_cache_id(app_store::require_unlocked_store(h_.state()).value());
    // At most 600 waits of 100 ms, so one minute. The loop relies on the fetch being marked as
    // running by the time `list` has answered: were it marked later, the wait would end at once.
    for (int waited = 0; prefetch_running(store) && waited < 600; ++waited)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The loop also ends when the time is up; this tells a fetch that finished from one that did
    // not.
    ASSERT_FALSE(prefetch_running(store));
    // Read with PEEK: nothing became read on the server.
    auto stored = dovecot_->messages(user, "INBOX");
    ASSERT_TRUE(stored) << stored.error();
    // Fetching a body without PEEK would set \Seen on the server, and mail nobody opened would
    // show as read.
    for (const auto& m : *stored)
        EXPECT_EQ(std::count(m.flags.begin(), m.flags.end(), "\\Seen"), 0) << m.uid;

    // With the server gone, every body below has to come from the store. All 25 are opened, so the
    // second batch of five is covered too.
    dovecot_.reset();
    for (const auto& m : list.at("messages")) {
        json offline = ok("get", {{"folder", "INBOX"}, {"id", m.at("id")}});
        EXPECT_NE(offline.value("bodyHtml", json()).dump().find("Hallo aus Nr"), std::string::npos)
            << m.at("id");
    }
}

// Mail as careless programs write it, arriving after the folder was listed once: the listing,
// the search, the opened message and its attachments all work, and the store's cached listing
// agrees with the server's.
TEST_F(MailRequestPeers, CarelessMailIsListedOpenedSearchedAndCachedLikeAnyOther) {
    const std::string user = dovecot_->user().name;
    // 98 messages fit on one page of 100. The seven cases below make 105, so five are left for a
    // second page.
    for (int i = 0; i < 98; ++i)  // with the careless ones, more than one page
        ASSERT_TRUE(dovecot_->add_message(
            user, "INBOX", message("Nr " + std::to_string(i), std::to_string(i) + "@x.test")));
    // This first listing fills the store, so the cases added afterwards reach it as an update of a
    // folder it already knows.
    ASSERT_EQ(ok("list", {{"folder", "INBOX"}}).at("messages").size(), 98u);

    // `from` is compared as a whole object. `uid` is filled in once the server has taken the
    // message, and the id is then built from it.
    struct Case {
        const char* name;
        std::string rfc822;
        std::string subject;
        json from;
        std::string text;  // found in the body
        std::vector<std::string> attachments;
        std::string date = {};  // checked when given
        std::uint32_t uid = 0;
    };
    // A missing sender still gives an object with both keys, holding empty strings. Where no blank
    // line ends the header, the first line that is no field starts the body. The returned message
    // is an attachment named after its own subject, "Original.eml". A named inline text part
    // counts twice: as the body, and as the attachment msg.txt.
    std::vector<Case> cases = {
        {"no header field at all",
         "Nur Text ohne Kopfzeilen\nmit dem Suchwort Quittenbrot\n",
         "",
         {{"name", ""}, {"address", ""}},
         "Quittenbrot",
         {}},
        {"no blank line after the header",
         "From: bernd@example.test\nSubject: Ohne Leerzeile\nDer Text beginnt hier.\n",
         "Ohne Leerzeile",
         {{"name", ""}, {"address", "bernd@example.test"}},
         "Der Text beginnt hier.",
         {}},
        {"text without subtype",
         "From: bernd@example.test\nSubject: Nur text\nContent-Type: text\n\nTyp ohne Untertyp\n",
         "Nur text",
         {{"name", ""}, {"address", "bernd@example.test"}},
         "Typ ohne Untertyp",
         {}},
        {"multipart without boundary",
         "From: bernd@example.test\nSubject: Ohne Grenze\nContent-Type: multipart/mixed\n\n"
         "Text ohne Grenze\n",
         "Ohne Grenze",
         {{"name", ""}, {"address", "bernd@example.test"}},
         "Text ohne Grenze",
         {}},
        {"a bounce from an empty address with the returned message",
         "From: MAILER DAEMON <>\nSubject: Unzustellbar\nContent-Type: multipart/report; "
         "boundary=r\n\n--r\nContent-Type: text/plain\n\nZurück an den Absender.\n--r\n"
         "Content-Type: message/rfc822\n\nFrom: alice@example.test\nSubject: Original\n\nHallo\n"
         "--r--\n",
         "Unzustellbar",
         {{"name", "MAILER DAEMON"}, {"address", ""}},
         "Zurück an den Absender.",
         {"Original.eml"}},
        {"saved from an mbox archive with its separator line",
         "From bernd@example.test Fri Nov 26 21:40:36 2004\nFrom: Bernd <bernd@example.test>\n"
         "Subject: Aus dem Archiv\nDate: Fri, 26 Nov 2004 21:40:36 +0100\n\nArchivierter Text\n",
         "Aus dem Archiv",
         {{"name", "Bernd"}, {"address", "bernd@example.test"}},
         "Archivierter Text",
         {},
         "2004-11-26T21:40:36+01:00"},
        {"the only text in a named inline part",
         "From: bernd@example.test\nSubject: Nur Beilage\nContent-Type: text/plain\n"
         "Content-Disposition: inline; filename=msg.txt\n\nText der Beilage\n",
         "Nur Beilage",
         {{"name", ""}, {"address", "bernd@example.test"}},
         "Text der Beilage",
         {"msg.txt"}},
    };
    // The loop takes a reference that is not const, because the uid is written back into the case.
    for (Case& c : cases) {
        auto uid = dovecot_->add_message(user, "INBOX", c.rfc822);
        ASSERT_TRUE(uid) << c.name << ": " << uid.error();
        c.uid = *uid;
    }

    json list = ok("list", {{"folder", "INBOX"}});
    EXPECT_FALSE(list.contains("warning")) << list.value("warning", "");
    const std::uint32_t validity = list.at("validity");
    // 98 + 7 = 105 messages in the folder, of which the page shows 100. `total` therefore counts
    // the folder and not the page, and `next` has to be a cursor string.
    const std::size_t total = 98 + cases.size();
    EXPECT_EQ(list.at("total"), total);
    ASSERT_EQ(list.at("messages").size(), 100u);
    ASSERT_TRUE(list.at("next").is_string());
    // The cases were added last and are all expected on the first page, so the five messages left
    // over belong to the 98 plain ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A message id is the folder's UIDVALIDITY and the UID joined by a colon: validity 77 and
        // UID 99 would give "77:99".
        const std::string id = std::to_string(validity) + ":" + std::to_string(c.uid);
        auto listed = std::find_if(list.at("messages").begin(), list.at("messages").end(),
                                   [&](const json& m) { return m.at("id") == id; });
        ASSERT_NE(listed, list.at("messages").end());
        EXPECT_EQ(listed->at("subject"), c.subject);
        EXPECT_EQ(listed->at("from"), c.from);
        EXPECT_NE(listed->at("body").get<std::string>().find(c.text), std::string::npos)
            << listed->dump();
        // Only the mbox case names a date, and it must keep the sender's offset of +01:00. The
        // other six have no Date field, so nothing is expected of theirs.
        if (!c.date.empty()) {
            EXPECT_EQ(listed->at("date"), c.date);
        }

        json opened = ok("get", {{"folder", "INBOX"}, {"id", id}});
        EXPECT_NE(opened.value("body", "").find(c.text), std::string::npos) << opened.dump();
        std::vector<std::string> names;
        for (const auto& a : opened.at("attachments")) names.push_back(a.at("filename"));
        EXPECT_EQ(names, c.attachments);
        // An attachment is asked for by its position in the opened message's list, so `i` has to
        // follow the order of `names`.
        for (std::size_t i = 0; i < names.size(); ++i) {
            json attachment = ok("attachment", {{"folder", "INBOX"}, {"id", id}, {"index", i}});
            EXPECT_EQ(attachment.value("contentType", ""),
                      names[i] == "msg.txt" ? "text/plain" : "message/rfc822");
        }
    }

    // A search that hits the message without any header field still answers.
    json found = ok("list", {{"folder", "INBOX"}, {"query", "Quittenbrot"}});
    ASSERT_EQ(found.at("messages").size(), 1u) << found.dump();
    // `cases.front()` is the message without a header, the only one that contains the word, so
    // that case has to stay first in the list.
    EXPECT_EQ(found.at("messages").at(0).at("id"),
              std::to_string(validity) + ":" + std::to_string(cases.front().uid));

    // The cached listing is the server's: the same page, total and continuation.
    json cached = ok("cached", {{"kind", "list"}, {"folder", "INBOX"}}).at("value");
    EXPECT_EQ(cached.at("total"), list.at("total"));
    EXPECT_EQ(cached.at("next"), list.at("next"));
    ASSERT_EQ(cached.at("messages").size(), list.at("messages").size());
    // Compared position by position, so a cache with the right messages in another order fails as
    // well.
    for (std::size_t i = 0; i < cached.at("messages").size(); ++i)
        EXPECT_EQ(cached["messages"][i].at("id"), list["messages"][i].at("id")) << i;
    // The cursor from the server's listing is given to both, so a cursor from one has to work for
    // the other. The second page holds 105 - 100 = 5 messages.
    json rest = ok("list", {{"folder", "INBOX"}, {"cursor", list.at("next")}});
    json cached_rest =
        ok("cached", {{"kind", "list"}, {"folder", "INBOX"}, {"cursor", list.at("next")}})
            .at("value");
    EXPECT_EQ(rest.at("messages").size(), total - 100);
    EXPECT_EQ(cached_rest.at("messages").size(), rest.at("messages").size());
    EXPECT_EQ(cached_rest.at("next"), rest.at("next"));
}

TEST_F(MailRequestPeers, AListingWhoseStoreStepFailsStillAnswersWithAWarning) {
    ASSERT_TRUE(dovecot_->add_message(dovecot_->user().name, "INBOX", message("Eins", "e@x.test")));
    try {
        // The exception leaves the block while `held` still exists, so the guard is destroyed
        // during unwinding. Nothing holds the lock after the catch, yet the store step below
        // fails: the exit by exception is what causes it, not a lock still held.
        auto held = h_.state().mail_store_lock->lock();
        throw std::runtime_error("abgebrochen");
    } catch (const std::runtime_error&) {
    }
    json list = ok("list", {{"folder", "INBOX"}});
    EXPECT_EQ(subjects(list), std::vector<std::string>{"Eins"});
    // The messages come from the server and are complete. The warning only says that they were not
    // stored for offline use.
    EXPECT_EQ(list.value("warning", ""),
              "Mailablage beschäftigt. Neue Nachrichten sind noch nicht offline gespeichert.");
    EXPECT_FALSE(list.contains("_sync"));
    // Flags answer unchanged when their store step fails.
    EXPECT_EQ(
        ok("flags", {{"folder", "INBOX"}, {"ids", {list["messages"][0]["id"]}}, {"read", true}}),
        (json{{"ok", true}}));
    // A number where the query text belongs gets the same sentence as a missing field, and it gets
    // it even though the store still fails.
    Answer contacts = mail("contacts", {{"query", 7}});
    EXPECT_EQ(contacts.text, "Das Feld query fehlt.");
}

}  // namespace
}  // namespace quill::mail
