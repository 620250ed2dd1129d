// The mail access of an account against the real Dovecot: the checked connection, the folder list
// with roles, order, unread counts and badge (special-use and German names), the inbox state, the
// copy into the Sent folder, hidden capabilities and certificates that do not fit.
#include <gtest/gtest.h>

#if __has_include("support/dovecot_peer.hpp")

#include <cctz/civil_time.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "mail/mail.hpp"
#include "mail/mail_account_rules.hpp"
#include "support/dovecot_peer.hpp"
#include "support/fake_https.hpp"

namespace quill::mail {
namespace {

using platform::crypto::SecretString;
using test::DovecotOptions;
using test::DovecotPeer;
using test::ImapFolder;

// Checks the account-level mail functions against a real Dovecot, started anew in each test or
// loop pass. A test seeds mailboxes through the peer, connects with the peer's account and seams,
// and compares the returned JSON, state or error sentence with literals. by_path and paths are two
// views of one folder listing, by key and by order. Some expected values are UIDs, so the order of
// the add calls matters: the first message in a fresh folder has UID 1. start returns null after
// recording a failure, so its result needs an ASSERT before use.
std::unique_ptr<DovecotPeer> start(DovecotOptions options = {}) {
    auto peer = DovecotPeer::start(std::move(options));
    EXPECT_TRUE(peer) << (peer ? "" : peer.error());
    return peer ? std::move(peer).value() : nullptr;
}

// The server log is printed with the error, because the sentence from connect_imap is meant for
// users and says little about the cause. Callers declare the peer before the session, so the
// session is destroyed first, while the server still runs.
imap::Session open(const DovecotPeer& d) {
    auto s = connect_imap(account_of(d), seams_for(d));
    EXPECT_TRUE(s) << (s ? "" : s.error()) << d.log();
    return std::move(s).value();
}

// The Date header is the same for every message. Tests about days must therefore set the date
// argument of add, which is the server's own date for the message. The subject also becomes the
// Message-ID, so it should hold no spaces and be used once per mailbox.
std::string message(const std::string& subject) {
    return "From: Bernd <bernd@example.test>\r\nTo: alice@example.test\r\nSubject: " + subject +
           "\r\nDate: Mon, 3 Mar 2025 10:00:00 +0100\r\nMessage-ID: <" + subject +
           "@example.test>\r\n\r\nHallo.\r\n";
}

// IMAP's date-time at noon, so that the day is the same in every nearby zone.
std::string noon_days_ago(int days) {
    // IMAP wants English month names, whatever the locale of the process is.
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    LocalDate t = local_today();
    // Day arithmetic on civil_day crosses month borders: 3 March 2025 less 6 days is 25 February
    // 2025.
    cctz::civil_day day = cctz::civil_day(t.year, t.month, t.day) - days;
    char text[40];
    // The result looks like "25-Feb-2025 12:00:00 +0000", 26 characters, which fits the buffer
    // with its terminator. Months count from 1, the table from 0.
    std::snprintf(text, sizeof text, "%02d-%s-%04d 12:00:00 +0000", day.day(),
                  months[day.month() - 1], static_cast<int>(day.year()));
    return text;
}

// ASSERT_TRUE needs a void function and leaves only this helper. After a failed add the calling
// test goes on and fails later at its counts.
void add(DovecotPeer& d, const std::string& mailbox, const std::string& subject,
         std::vector<std::string> flags = {}, const std::string& date = {}) {
    auto uid = d.add_message(d.user().name, mailbox, message(subject), flags, date);
    ASSERT_TRUE(uid) << uid.error();
}

// Entries are copied, so the map may outlive the listing, as it does where by_path works on a
// temporary lookup. Two entries with one path would collapse into the last, which only a check on
// paths can show.
std::map<std::string, nlohmann::json> by_path(const nlohmann::json& list) {
    std::map<std::string, nlohmann::json> out;
    for (const auto& e : list) out[e["path"].get<std::string>()] = e;
    return out;
}

// Keeps the order of the listing, which by_path loses by sorting.
std::vector<std::string> paths(const nlohmann::json& list) {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e["path"].get<std::string>());
    return out;
}

TEST(MailDovecot, ConnectsWithTheAccountAndRefusesWhatBreaksItsRules) {
    auto d = start();
    ASSERT_TRUE(d);
    auto session = connect_imap(account_of(*d), seams_for(*d));
    ASSERT_TRUE(session) << session.error() << d->log();
    EXPECT_TRUE(session->noop());
    EXPECT_TRUE(session->logout());

    // The rules accept this account, so it is the server that turns the password down.
    auto wrong = account_of(*d);
    wrong.password = SecretString("falsch");
    EXPECT_EQ(connect_imap(wrong, seams_for(*d)).error(), imap::sentence::login);

    // No SMTP is spoken here, yet the SMTP port refuses the connection: the account is checked as
    // a whole, not just its IMAP half.
    auto bad = account_of(*d);
    bad.smtp_port = 25;
    EXPECT_EQ(connect_imap(bad, seams_for(*d)).error(),
              "Bitte prüfe Benutzername, Passwort und Ports.");
    // Starts again from the good account, so that the host name is the only broken field and the
    // port sentence cannot hide this one.
    bad = account_of(*d);
    bad.imap_host = "imaps://localhost";
    EXPECT_EQ(connect_imap(bad, seams_for(*d)).error(),
              "Bitte gib gültige Servernamen ohne Protokoll oder Pfad an.");
}

// Dovecot checks the bearer token with an introspection request to a fake token service, as a
// Microsoft account's server would check it; the account needs Microsoft's host name and port.
TEST(MailDovecot, MicrosoftAccountsSignInWithTheirAccessTokenOverXoauth2) {
    // The handler captures the token by value, so it does not depend on the lifetime of this
    // local.
    const std::string good_token = "zugang-123";
    test::FakeHttpsServer::Routes routes;
    routes.post("/introspect", [good_token](const httplib::Request& req, httplib::Response& res) {
        bool active = req.has_param("token") && req.get_param_value("token") == good_token;
        res.set_content(
            active ? R"({"active":true,"username":"max@outlook.com"})" : R"({"active":false})",
            "application/json");
    });
    auto fake = test::FakeHttpsServer::start(std::move(routes));
    ASSERT_TRUE(fake) << fake.error();
    auto ca = test::TestCa::shared();
    ASSERT_TRUE(ca);
    // The client checks the certificate against the account's host name, so the peer needs one for
    // Microsoft's name although it runs locally.
    auto cert = (**ca).issue({.file_stem = "outlook-dovecot",
                              .common_name = std::string(microsoft_imap_host),
                              .dns_names = {std::string(microsoft_imap_host)},
                              .ip_addresses = {}});
    ASSERT_TRUE(cert) << cert.error();

    DovecotOptions o;
    o.users = {{"max@outlook.com", "nur-fuer-die-ablage"}};
    o.certificate = *cert;
    // Plain and login stay on offer, so the account has to choose xoauth2 because of its tokens.
    // The account's password differs from the one in o.users, so a fallback to it would not log in
    // either.
    o.auth_mechanisms = "plain login xoauth2";
    // With introspection_mode = post Dovecot sends the token in the form body, where the handler
    // reads it as a parameter. The names under username_attribute and active_attribute must match
    // the members of the handler's JSON answer.
    o.extra_files = {{"oauth2.conf.ext",
                      "introspection_mode = post\n"
                      "introspection_url = " +
                          (*fake)->base_url() +
                          "/introspect\n"
                          "username_attribute = username\n"
                          "active_attribute = active\n"
                          "active_value = true\n"
                          "tls_ca_cert_file = @STATE@/token-ca.pem\n"}};
    // The auth process reads the CA as Dovecot's own user, so it gets a copy it may open.
    auto ca_pem = (**ca).ca_pem();
    ASSERT_TRUE(ca_pem) << ca_pem.error();
    o.extra_files.push_back({"token-ca.pem", *ca_pem});
    // Adds a password database that reads the file written above. Without it the server would have
    // no way to check a bearer token.
    o.extra_config = "passdb {\n  driver = oauth2\n  args = @STATE@/oauth2.conf.ext\n}\n";
    auto d = start(o);
    ASSERT_TRUE(d);

    records::AccountConfig a;
    a.name = "Max";
    a.email = a.username = "max@outlook.com";
    a.password = SecretString("ein-altes-passwort");  // stored, never sent
    a.imap_host = std::string(microsoft_imap_host);
    a.imap_port = microsoft_imap_port;
    a.smtp_host = std::string(microsoft_smtp_host_personal);
    a.smtp_port = microsoft_smtp_port;
    records::Tokens t;
    t.client_id = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
    t.tenant = "consumers";
    t.access_token = SecretString(good_token);
    t.refresh_token = SecretString("erneuerung");
    a.oauth = t;

    auto session = connect_imap(a, seams_for(*d));
    ASSERT_TRUE(session) << session.error() << d->log();
    // A listing works only after authentication, so this shows that the session is usable and not
    // merely connected.
    auto list = list_folders(*session, 0);
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ((*list)[0]["path"], "INBOX");
    EXPECT_TRUE(session->logout());
    // Shows that Dovecot really asked the token service, and with this very token.
    auto checked = (*fake)->requests();
    ASSERT_FALSE(checked.empty());
    EXPECT_NE(checked[0].body.find("token=zugang-123"), std::string::npos) << checked[0].body;

    // Only the token changes. The service answers active false for it, and the error is the
    // xoauth2 sentence, not the one for a wrong password.
    a.oauth->access_token = SecretString("abgelaufen");
    EXPECT_EQ(connect_imap(a, seams_for(*d)).error(), imap::sentence::xoauth2);
}

TEST(MailDovecot, SpecialUseFoldersInRankOrderWithUnreadCountsAndBadge) {
    auto d = start();
    ASSERT_TRUE(d);
    ASSERT_TRUE(d->create_folder(d->user().name, "Rechnungen"));
    ASSERT_TRUE(d->create_folder(d->user().name, "Ebene/Unter"));
    add(*d, "INBOX", "eins");
    add(*d, "INBOX", "zwei", {"\\Seen"});
    add(*d, "INBOX", "drei");
    add(*d, "Sent", "gesendet");
    add(*d, "Ebene/Unter", "tief");

    imap::Session s = open(*d);
    auto list = list_folders(s, 0);
    ASSERT_TRUE(list) << list.error();
    ASSERT_TRUE(list->is_array());
    auto order = paths(*list);
    // INBOX and the five standard folders make six, Rechnungen and Ebene/Unter make eight.
    ASSERT_EQ(order.size(), 8u) << list->dump();  // "Ebene" itself is \Noselect
    // Only the first four and the last two places are fixed. The two plain folders lie between
    // them, and their order is left open.
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 4),
              (std::vector<std::string>{"INBOX", "Sent", "Drafts", "Archive"}));
    EXPECT_EQ(std::vector<std::string>(order.end() - 2, order.end()),
              (std::vector<std::string>{"Trash", "Junk"}));

    auto f = by_path(*list);
    EXPECT_EQ(f.count("Ebene"), 0u);
    // The unread numbers follow from the add calls: INBOX has three messages with one seen, so 2,
    // while Sent and Ebene/Unter hold one unseen message each. The name is the last part of the
    // path, as in Unter.
    struct Want {
        const char* path;
        const char* name;
        const char* type;
        unsigned unread;
    } want[] = {
        {"INBOX", "INBOX", "inbox", 2},
        {"Sent", "Sent", "sent", 1},
        {"Drafts", "Drafts", "drafts", 0},
        {"Archive", "Archive", "archive", 0},
        {"Rechnungen", "Rechnungen", "folder", 0},
        {"Ebene/Unter", "Unter", "folder", 1},
        {"Trash", "Trash", "trash", 0},
        {"Junk", "Junk", "junk", 0},
    };
    for (const auto& w : want) {
        ASSERT_EQ(f.count(w.path), 1u) << w.path;
        const auto& e = f[w.path];
        EXPECT_EQ(e["name"], w.name) << w.path;
        EXPECT_EQ(e["type"], w.type) << w.path;
        EXPECT_EQ(e["unread"], w.unread) << w.path;
        EXPECT_EQ(e["unreadKnown"], true) << w.path;
        // The badge members belong to INBOX alone; on other folders they must be absent, not null
        // or zero.
        EXPECT_EQ(e.contains("badgeUnread"), std::string(w.path) == "INBOX") << w.path;
    }
    // With a period of 0 days the badge is simply the unread count.
    EXPECT_EQ(f["INBOX"]["badgeUnread"], 2);
    EXPECT_EQ(f["INBOX"]["badgeKnown"], true);
    // The members come in byte order of their names.
    EXPECT_EQ(f["INBOX"].dump(),
              R"({"badgeKnown":true,"badgeUnread":2,"name":"INBOX","path":"INBOX",)"
              R"("type":"inbox","unread":2,"unreadKnown":true})");
    EXPECT_TRUE(s.logout());
}

TEST(MailDovecot, BadgeOverAPeriodCountsUnseenUndeletedMailSinceItsFirstDay) {
    auto d = start();
    ASSERT_TRUE(d);
    // A period counts today as its first day. 1 day takes only heute, 7 days reach back to six
    // days ago and take two, and 30 days also take vor-sieben-tagen, which makes three. The seen
    // message and the deleted one stay out of each period.
    add(*d, "INBOX", "heute", {}, noon_days_ago(0));
    add(*d, "INBOX", "vor-sechs-tagen", {}, noon_days_ago(6));
    add(*d, "INBOX", "vor-sieben-tagen", {}, noon_days_ago(7));
    add(*d, "INBOX", "gelesen", {"\\Seen"}, noon_days_ago(1));
    add(*d, "INBOX", "geloescht", {"\\Deleted"}, noon_days_ago(1));

    imap::Session s = open(*d);
    struct Case {
        std::uint64_t days;
        nlohmann::json badge;
    } cases[] = {
        {0, 4},  // STATUS counts every unseen message, the deleted one too
        {1, 1},  {7, 2},
        {30, 3}, {5, nullptr},  // not a badge period: unknown, the list still answers
    };
    for (const auto& c : cases) {
        auto list = list_folders(s, c.days);
        ASSERT_TRUE(list) << list.error();
        auto inbox = by_path(*list)["INBOX"];
        // The plain unread count does not depend on the period: heute, both older ones and the
        // deleted message are unseen, so 4 in each case.
        EXPECT_EQ(inbox["unread"], 4) << c.days;
        EXPECT_EQ(inbox["badgeUnread"], c.badge) << c.days;
        EXPECT_EQ(inbox["badgeKnown"], !c.badge.is_null()) << c.days;
    }
}

TEST(MailDovecot, GermanFolderNamesKeepTheirRawBytesAndRoles) {
    // The second pass removes the special-use attributes, so the roles can come only from the
    // German names. Both passes expect the same order and types.
    for (bool special_use : {true, false}) {
        DovecotOptions o;
        o.folders = test::german_folders();
        if (!special_use)
            for (auto& folder : o.folders) folder.special_use.clear();
        auto d = start(o);
        ASSERT_TRUE(d);
        // The peer takes the readable name, while IMAP lists it in modified UTF-7, where ü
        // (U+00FC) becomes &APw-. The listing must hand on that raw form as path and as name.
        add(*d, "Entwürfe", "entwurf");
        imap::Session s = open(*d);
        auto list = list_folders(s, 0);
        ASSERT_TRUE(list) << list.error();
        EXPECT_EQ(paths(*list), (std::vector<std::string>{"INBOX", "Gesendet", "Entw&APw-rfe",
                                                          "Archiv", "Papierkorb", "Spam"}))
            << "special use " << special_use << ": " << list->dump();
        auto f = by_path(*list);
        EXPECT_EQ(f["Entw&APw-rfe"]["type"], "drafts");
        EXPECT_EQ(f["Entw&APw-rfe"]["name"], "Entw&APw-rfe");
        EXPECT_EQ(f["Entw&APw-rfe"]["unread"], 1);
        EXPECT_EQ(f["Gesendet"]["type"], "sent");
        EXPECT_EQ(f["Papierkorb"]["type"], "trash");
        EXPECT_EQ(f["Spam"]["type"], "junk");

        // The listed path goes back unchanged.
        EXPECT_EQ(status_unseen(s, f["Entw&APw-rfe"]["path"].get<std::string>()).value_or(99), 1u);
        auto state = read_inbox_state(s, "Entw&APw-rfe", std::nullopt, no_limit, false, 0);
        ASSERT_TRUE(state) << state.error();
        EXPECT_EQ(state->last_uid, 1u);
    }
}

TEST(MailDovecot, InboxStateFollowsTheCursor) {
    auto d = start();
    ASSERT_TRUE(d);
    // The messages get UIDs 1 to 4 in this order, and the flags below go to 3 and 4.
    for (const char* subject : {"a", "b", "c", "d"}) add(*d, "INBOX", subject);
    ASSERT_TRUE(d->set_flags(d->user().name, "INBOX", 3, {"\\Seen"}));
    ASSERT_TRUE(d->set_flags(d->user().name, "INBOX", 4, {"\\Deleted"}));
    imap::Session s = open(*d);

    // Without a cursor there is nothing to compare with, so the state reports a reset and no new
    // ids. last_uid still gives the point from which a later call can go on.
    auto fresh = read_inbox_state(s, "INBOX", std::nullopt, no_limit, false, 0);
    ASSERT_TRUE(fresh) << fresh.error();
    EXPECT_TRUE(fresh->reset);
    EXPECT_TRUE(fresh->ids.empty());
    EXPECT_FALSE(fresh->count_known);
    EXPECT_EQ(fresh->last_uid, 4u);
    std::uint32_t validity = fresh->validity;
    EXPECT_NE(validity, 0u);

    records::Cursor at1{validity, 1};
    auto all = read_inbox_state(s, "INBOX", at1, no_limit, false, 0);
    ASSERT_TRUE(all) << all.error();
    EXPECT_FALSE(all->reset);
    EXPECT_EQ(all->ids, (std::vector<std::uint32_t>{2, 3}));  // the deleted one is left out

    // The flag asks for unseen mail and the count, so the seen 3 drops out of the ids. The count
    // covers the whole mailbox, including 1, which lies before the cursor.
    auto unseen = read_inbox_state(s, "INBOX", at1, no_limit, true, 0);
    ASSERT_TRUE(unseen) << unseen.error();
    EXPECT_EQ(unseen->ids, (std::vector<std::uint32_t>{2}));
    EXPECT_TRUE(unseen->count_known);
    EXPECT_EQ(unseen->unread, 3u);  // 1, 2 and the deleted 4

    // A limit keeps the lowest new UID, 2 and not 3, so a cursor moved to it skips nothing.
    auto limited = read_inbox_state(s, "INBOX", at1, 1, false, 0);
    ASSERT_TRUE(limited);
    EXPECT_EQ(limited->ids, (std::vector<std::uint32_t>{2}));

    auto current = read_inbox_state(s, "INBOX", records::Cursor{validity, 4}, no_limit, true, 7);
    ASSERT_TRUE(current);
    EXPECT_TRUE(current->ids.empty());
    EXPECT_EQ(current->unread, 2u);  // today's unseen, undeleted: 1 and 2

    // UIDs mean nothing under another validity, so such a cursor acts like none at all. The count
    // does not depend on the cursor and is still given.
    auto other = read_inbox_state(s, "INBOX", records::Cursor{validity + 1, 1}, no_limit, true, 0);
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->reset);
    EXPECT_TRUE(other->ids.empty());
    EXPECT_TRUE(other->count_known);

    EXPECT_EQ(read_inbox_state(s, "Gibt-es-nicht", at1, no_limit, false, 0).error(),
              "Posteingang konnte nicht geprüft werden.");

    // The helpers open and close a session of their own, with a limit of two.
    auto helper =
        read_inbox_unread_status(account_of(*d), records::Cursor{validity, 0}, seams_for(*d));
    ASSERT_TRUE(helper) << helper.error();
    EXPECT_EQ(helper->ids, (std::vector<std::uint32_t>{1, 2}));
    EXPECT_FALSE(helper->count_known);
    // The function also takes other folders. An empty one has a last_uid of 0, so any later
    // message lies above it.
    auto sent = open_inbox_state(account_of(*d), "Sent", std::nullopt, seams_for(*d));
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_TRUE(sent->reset);
    EXPECT_EQ(sent->last_uid, 0u);
}

TEST(MailDovecot, SentCopyGoesToTheSentFolderWithoutTheCapabilitiesItDoesNotNeed) {
    // Without SPECIAL-USE the folder must be found by its name, and without LITERAL+ the client
    // has to wait for the server before it sends the message text.
    struct Case {
        const char* what;
        std::vector<ImapFolder> folders;
        std::vector<std::string> hidden;
        const char* sent;
    } cases[] = {
        {"special use", test::standard_folders(), {}, "Sent"},
        {"German", test::german_folders(), {}, "Gesendet"},
        {"no UIDPLUS, SPECIAL-USE or LIST-STATUS",
         test::standard_folders(),
         {"UIDPLUS", "SPECIAL-USE", "LIST-STATUS", "LITERAL+"},
         "Sent"},
    };
    const std::string copy = message("kopie");
    for (const auto& c : cases) {
        DovecotOptions o;
        o.folders = c.folders;
        o.hidden_capabilities = c.hidden;
        auto d = start(o);
        ASSERT_TRUE(d);
        auto stored = store_sent_copy({{"storeSentCopy", true}, {"badgeDays", 7}}, account_of(*d),
                                      copy, seams_for(*d));
        ASSERT_TRUE(stored) << c.what << ": " << stored.error() << d->log();
        auto in_sent = d->messages(d->user().name, c.sent);
        ASSERT_TRUE(in_sent) << in_sent.error();
        ASSERT_EQ(in_sent->size(), 1u) << c.what;
        // The copy is stored as read, so a user's own mail does not raise the unread count.
        EXPECT_EQ((*in_sent)[0].flags, std::vector<std::string>{"\\Seen"}) << c.what;
        EXPECT_NE((*in_sent)[0].text.find("Subject: kopie"), std::string::npos);
        auto inbox = d->messages(d->user().name, "INBOX");
        ASSERT_TRUE(inbox);
        EXPECT_TRUE(inbox->empty());
    }

    DovecotOptions none;
    // Neither folder has the sent role by attribute or by name. The call must then fail with its
    // sentence instead of picking another folder.
    none.folders = {{"Drafts", "\\Drafts"}, {"Ablage", ""}};
    auto d = start(none);
    ASSERT_TRUE(d);
    EXPECT_EQ(
        store_sent_copy(nlohmann::json::object(), account_of(*d), copy, seams_for(*d)).error(),
        "Kein Gesendet-Ordner.");
}

TEST(MailDovecot, CertificatesThatDoNotFitEndEveryRoadAtTheGreetingStep) {
    auto ca = test::TestCa::shared();
    ASSERT_TRUE(ca);
    // The results are kept unopened, so that the loop can report the error of a certificate that
    // could not be made.
    std::vector<Result<test::CertFiles>> certificates;
    certificates.push_back((**ca).expired());
    certificates.push_back((**ca).self_signed());
    certificates.push_back((**ca).other_host("imap.example.test"));
    for (auto& cert : certificates) {
        ASSERT_TRUE(cert) << cert.error();
        DovecotOptions o;
        o.certificate = *cert;
        auto d = start(o);
        ASSERT_TRUE(d);
        // The helpers that open their own session must pass on the same sentence as connect_imap,
        // not replace it with one about folders or the inbox.
        EXPECT_EQ(connect_imap(account_of(*d), seams_for(*d)).error(), imap::sentence::secure);
        EXPECT_EQ(read_inbox_unread_status(account_of(*d), std::nullopt, seams_for(*d)).error(),
                  imap::sentence::secure);
        EXPECT_EQ(
            store_sent_copy({}, account_of(*d), "Subject: x\r\n\r\nx\r\n", seams_for(*d)).error(),
            imap::sentence::secure);
    }
}

}  // namespace
}  // namespace quill::mail

#endif
