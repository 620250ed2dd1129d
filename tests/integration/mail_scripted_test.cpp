// The mail access of an account against a scripted IMAP server, for what Dovecot never answers:
// UTF-8 folder names without special use, STATUS replies for other names or without UNSEEN,
// refused commands at every step, odd SEARCH results, Microsoft accounts on XOAUTH2.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mail/mail.hpp"
#include "mail/mail_account_rules.hpp"
#include "support/imap_seams.hpp"
#include "support/scripted_server.hpp"
#include "support/test_ca.hpp"

namespace quill::mail {
namespace {

using platform::crypto::SecretString;
using test::ScriptedServer;
using test::ScriptOptions;
using test::ScriptPeer;

// The greeting already names the capabilities, so the client does not ask for them and LOGIN is
// its first command. The scripts that spell out a tag count on this: LOGIN is A1.
constexpr const char* greeting = "* OK [CAPABILITY IMAP4rev1] Ready.\r\n";
// The fixed "today" of these tests. A period of N days includes this day, so the search starts N -
// 1 days earlier: 7 days begin on 4 March.
const LocalDate march_10{2025, 3, 10};

// Created on first use and shared by all tests here. Without the CA there is no object to refer
// to, so the failure is recorded first and the program then aborts.
const test::TestCa& ca() {
    static const test::TestCa* shared = [] {
        auto c = test::TestCa::shared();
        if (!c) {
            ADD_FAILURE() << c.error();
            std::abort();
        }
        return *c;
    }();
    return *shared;
}

ScriptOptions tls_with(const test::CertFiles& files) {
    ScriptOptions o;
    o.cert_file = files.cert.string();
    o.key_file = files.key.string();
    return o;
}

// Every host resolves to the scripted server; `calls` counts the look-ups.
// `calls` counts the connection attempts.
imap::ConnectSeams seams_to(std::uint16_t port, std::atomic<int>* calls = nullptr) {
    imap::ConnectSeams s = test::imap_seams_to(port, ca().ca_file());
    // The capture copies the original resolver before `s.resolver` is overwritten, so the wrapper
    // calls that one and not itself. `calls` is kept as a pointer and has to outlive the seams.
    if (calls) {
        s.resolver = [calls, resolve = s.resolver](const std::string& host, std::uint16_t p) {
            ++*calls;
            return resolve(host, p);
        };
    }
    // If a script and the client both wait for the other side, the client gives up after five
    // seconds and the test does not hang.
    s.timeouts.receive = std::chrono::milliseconds(5000);
    return s;
}

// Valid by the account rules, so a test breaks exactly the one field it is about. The ports only
// have to pass those rules, since the seams lead the connection to the scripted server.
records::AccountConfig account() {
    records::AccountConfig a;
    a.name = "Max";
    a.email = "max@example.org";
    a.username = "max@example.org";
    a.password = SecretString("geheim");
    a.imap_host = "localhost";
    a.imap_port = 993;
    a.smtp_host = "localhost";
    a.smtp_port = 465;
    return a;
}

// `expect` returns the tag of the command it read, and the reply has to repeat that tag for the
// client to match the two.
void logs_in(ScriptPeer& p) {
    p.send(greeting);
    p.reply(p.expect("LOGIN \"max@example.org\" \"geheim\""), "OK Logged in");
}

// A logged-in session on a scripted server that runs `rest` after the login.
struct Scripted {
    // The server is declared first because the constructor needs its port to connect the session.
    ScriptedServer server{tls_with(ca().server())};
    std::optional<imap::Session> session;
    explicit Scripted(std::function<void(ScriptPeer&)> rest) {
        // `rest` is copied into the script, which runs on the server's side while the test goes
        // on. What the test's lambda captured by reference still has to live until the destructor
        // has joined.
        server.serve({[rest](ScriptPeer& p) {
            logs_in(p);
            rest(p);
        }});
        auto s = connect_imap(account(), seams_to(server.port()));
        EXPECT_TRUE(s) << (s ? "" : s.error());
        // A failed login leaves `session` empty, so every test asserts it before using it.
        if (s) session.emplace(std::move(s).value());
    }
    // The session is closed before the join. A script still waiting for a command would otherwise
    // never see the connection end, and `join` would wait for it.
    ~Scripted() {
        session.reset();
        server.join();
    }
};

// `quoted_name` includes the quotes. The untagged line goes out before the tagged OK, and an empty
// `answer` leaves only the OK.
void status(ScriptPeer& p, const std::string& quoted_name, const std::string& answer) {
    std::string tag = p.expect("STATUS " + quoted_name + " (UNSEEN)");
    if (!answer.empty()) p.send(answer + "\r\n");
    p.reply(tag, "OK Status completed.");
}

TEST(MailConnect, TheAccountRulesComeBeforeAnyNetwork) {
    std::atomic<int> lookups{0};
    // Nothing has to listen on port 1: the calls must fail before any look-up, and the counter
    // shows whether they did.
    auto seams = seams_to(1, &lookups);
    auto bad = account();
    bad.imap_host.clear();
    const char* host_sentence = "Bitte gib gültige Servernamen ohne Protokoll oder Pfad an.";
    // The four entry points each have to apply the rules themselves and give the same sentence for
    // the empty host.
    EXPECT_EQ(connect_imap(bad, seams).error(), host_sentence);
    EXPECT_EQ(read_inbox_unread_status(bad, std::nullopt, seams).error(), host_sentence);
    EXPECT_EQ(open_inbox_state(bad, "INBOX", std::nullopt, seams).error(), host_sentence);
    EXPECT_EQ(store_sent_copy({}, bad, "x", seams).error(), host_sentence);
    bad = account();
    bad.email = "max";
    EXPECT_EQ(connect_imap(bad, seams).error(), "Bitte gib eine gültige E-Mail-Adresse an.");
    // Without a copy to store nothing is looked up at all, whatever the account.
    EXPECT_TRUE(store_sent_copy({{"storeSentCopy", false}}, bad, "x", seams));
    EXPECT_EQ(lookups.load(), 0);
}

TEST(MailConnect, MicrosoftAccountsSignInWithXoauth2AndNeverSendLogin) {
    // The connection goes to the scripted server, but the certificate is still checked against the
    // account's host, so it has to be issued for the Microsoft name.
    auto cert = ca().issue({.file_stem = "outlook",
                            .common_name = std::string(microsoft_imap_host),
                            .dns_names = {std::string(microsoft_imap_host)},
                            .ip_addresses = {}});
    ASSERT_TRUE(cert) << cert.error();
    records::AccountConfig a = account();
    a.email = a.username = "max@outlook.com";
    // The old password stays in the account on purpose: with tokens present it must not be used,
    // neither at first nor after a refusal.
    a.password = SecretString("ein-altes-passwort");
    a.imap_host = std::string(microsoft_imap_host);
    a.smtp_host = std::string(microsoft_smtp_host_work);
    a.smtp_port = 587;
    records::Tokens t;
    t.client_id = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
    t.tenant = "organizations";
    t.access_token = SecretString("zugang-123");
    t.refresh_token = SecretString("erneuerung");
    a.oauth = t;

    ScriptedServer server(tls_with(*cert));
    std::string sni, sasl;
    // One script per connection, in order: the first accepts the token and keeps what it was sent,
    // the second refuses it.
    server.serve({[&](ScriptPeer& p) {
                      sni = p.sni();
                      p.send(greeting);
                      std::string tag = p.expect("AUTHENTICATE XOAUTH2");
                      // The empty continuation asks for the client's response, which follows as
                      // one base64 line.
                      p.send("+ \r\n");
                      std::string line = p.read_line();
                      // Decoded data is never longer than its base64 text, so the length of the
                      // line is enough room. The string is cut to the real length afterwards.
                      sasl.resize(line.size());
                      size_t len = 0;
                      sodium_base642bin(reinterpret_cast<unsigned char*>(sasl.data()), sasl.size(),
                                        line.c_str(), line.size(), nullptr, &len, nullptr,
                                        sodium_base64_VARIANT_ORIGINAL);
                      sasl.resize(len);
                      p.reply(tag, "OK Logged in");
                      p.reply(p.expect("LOGOUT"), "OK bye");
                  },
                  [](ScriptPeer& p) {
                      p.send(greeting);
                      p.reply(p.expect("AUTHENTICATE XOAUTH2"), "NO AUTHENTICATE failed.");
                  }});
    auto seams = seams_to(server.port());
    auto session = connect_imap(a, seams);
    ASSERT_TRUE(session) << session.error();
    EXPECT_TRUE(session->logout());
    // A refused token has its own sentence, and the client does not try LOGIN after it; the second
    // script has no step for that.
    EXPECT_EQ(connect_imap(a, seams).error(), imap::sentence::xoauth2);
    // `sni` and `sasl` are written by the server's script, so they may only be read after the
    // join.
    server.join();
    EXPECT_EQ(sni, microsoft_imap_host);
    // The literal is split because a hex escape takes every hex digit that follows: "\x01auth"
    // would begin with the byte 0x1a and not with 0x01 and an "a".
    EXPECT_EQ(sasl, std::string("user=max@outlook.com\x01"
                                "auth=Bearer zugang-123\x01\x01"));
    for (const auto& line : server.received()) EXPECT_EQ(line.find("LOGIN"), std::string::npos);
}

TEST(MailFolders, NamesWithoutSpecialUseStatusRepliesAndThePeriodBadge) {
    // Eight letters but nine bytes in UTF-8, since "ü" takes two. That is why the literals below
    // are announced as {9}.
    const std::string entwuerfe = "Entw\xc3\xbcrfe";
    Scripted s([&](ScriptPeer& p) {
        std::string tag = p.expect("LIST \"\" *");
        // The listing mixes an atom, quoted names, a literal and a missing delimiter. "Ordner" is
        // \NoSelect, so no STATUS is asked for it and it does not appear in the result.
        p.send(
            "* LIST (\\HasChildren) \".\" INBOX\r\n"
            "* LIST (\\HasNoChildren) \".\" \"INBOX.Sent\"\r\n"
            "* LIST (\\HasNoChildren) \".\" Trash\r\n"
            "* LIST (\\HasNoChildren) \".\" {9}\r\n" +
            entwuerfe +
            "\r\n"
            "* LIST (\\HasNoChildren) \".\" \"Gesendet\"\r\n"
            "* LIST (\\HasNoChildren) \".\" \"Archiv\"\r\n"
            "* LIST (\\NoSelect \\HasChildren) \".\" \"Ordner\"\r\n"
            "* LIST (\\HasNoChildren) NIL \"Kunden/A\"\r\n"
            "* LIST (\\HasNoChildren \\Junk) \".\" \"Werbung\"\r\n");
        p.reply(tag, "OK List completed.");
        // INBOX matches in any case, so "inbox" counts as its answer. The next two folders get no
        // usable number, one because UNSEEN is missing and one because STATUS is refused, and the
        // listing goes on.
        status(p, "\"INBOX\"", "* STATUS inbox (MESSAGES 9 UNSEEN 3)");
        status(p, "\"INBOX.Sent\"", "* STATUS \"INBOX.Sent\" (MESSAGES 4)");
        p.reply(p.expect("STATUS \"Trash\" (UNSEEN)"), "NO Mailbox is busy.");
        // An 8-bit name goes as a literal and comes back as one.
        EXPECT_EQ(p.read_line(), "A6 STATUS {9}");
        // The client has to wait for this line before it sends the nine bytes of the name.
        p.send("+ go ahead\r\n");
        EXPECT_EQ(p.read_bytes(9), entwuerfe);
        EXPECT_EQ(p.read_line(), " (UNSEEN)");
        p.send("* STATUS {9}\r\n" + entwuerfe + " (UNSEEN 1)\r\n");
        p.reply("A6", "OK Status completed.");
        // Apart from INBOX, names are compared exactly, so "gesendet" is no answer for "Gesendet"
        // and its 9 is not used.
        status(p, "\"Gesendet\"", "* STATUS \"gesendet\" (UNSEEN 9)");  // another name
        status(p, "\"Archiv\"", "* STATUS \"Archiv\" (UNSEEN 0)");
        // The first folder without a role by its names asks for the personal namespace, once.
        std::string asked = p.expect("NAMESPACE");
        p.send("* NAMESPACE ((\"\" \".\")) NIL NIL\r\n");
        p.reply(asked, "OK Namespace completed.");
        status(p, "\"Kunden/A\"", "* STATUS \"Kunden/A\" (UNSEEN 5)");
        // The EXISTS line belongs to no STATUS and has to be skipped.
        status(p, "\"Werbung\"", "* 3 EXISTS\r\n* STATUS \"Werbung\" (UNSEEN 2)");
        p.reply(p.expect("EXAMINE \"INBOX\""), "OK [READ-ONLY] Examine completed.");
        // Seven days including 10 March begin on 4 March. The three UIDs in the answer become the
        // badge count of 3.
        tag = p.expect("UID SEARCH UNSEEN UNDELETED SINCE 04-Mar-2025");
        p.send("* SEARCH 4 7 9\r\n");
        p.reply(tag, "OK Search completed.");
    });
    ASSERT_TRUE(s.session);
    auto list = list_folders(*s.session, 7, march_10);
    ASSERT_TRUE(list) << list.error();
    // The result is ordered by type: inbox, sent, drafts, archive, folder, trash, junk. Both Sent
    // folders keep the server's order. `known` separates a real zero, as for Archiv, from a count
    // that could not be had, as for Trash.
    struct Want {
        std::string path, name, type;
        unsigned unread;
        bool known;
    } want[] = {
        {"INBOX", "INBOX", "inbox", 3, true},       {"INBOX.Sent", "Sent", "sent", 0, false},
        {"Gesendet", "Gesendet", "sent", 0, false}, {entwuerfe, entwuerfe, "drafts", 1, true},
        {"Archiv", "Archiv", "archive", 0, true},   {"Kunden/A", "A", "folder", 5, true},
        {"Trash", "Trash", "trash", 0, false},      {"Werbung", "Werbung", "junk", 2, true},
    };
    ASSERT_EQ(list->size(), std::size(want)) << list->dump();
    for (std::size_t i = 0; i < std::size(want); ++i) {
        const auto& e = (*list)[i];
        EXPECT_EQ(e["path"], want[i].path) << i;
        EXPECT_EQ(e["name"], want[i].name) << i;
        EXPECT_EQ(e["type"], want[i].type) << i;
        EXPECT_EQ(e["unread"], want[i].unread) << want[i].path;
        EXPECT_EQ(e["unreadKnown"], want[i].known) << want[i].path;
        // Only the first entry, INBOX, carries the badge fields.
        EXPECT_EQ(e.contains("badgeKnown"), i == 0) << want[i].path;
    }
    EXPECT_EQ((*list)[0]["badgeUnread"], 3);
    EXPECT_EQ((*list)[0]["badgeKnown"], true);
}

// Folders kept below the personal namespace's prefix by a server that gives no delimiter; a
// server that refuses NAMESPACE still gets its list, and it is asked only once.
TEST(MailFolders, PersonalNamespacePrefix) {
    // Both cases get the same LIST reply; only the answer to NAMESPACE differs.
    struct Case {
        const char* what;
        std::string namespace_answer;  // untagged line
        std::string status;
        const char* trash_type;
    } cases[] = {
        {"prefix", "* NAMESPACE ((\"INBOX.\" NIL)) NIL ((\"#shared.\" \".\"))\r\n", "OK done",
         "trash"},
        {"refused", "", "BAD Unknown command.", "folder"},
    };
    for (const auto& c : cases) {
        Scripted s([&](ScriptPeer& p) {
            std::string tag = p.expect("LIST \"\" *");
            // Without a delimiter the client cannot split "INBOX.Papierkorb" by itself. The
            // personal prefix "INBOX." leaves "Papierkorb", which is known as trash; when
            // NAMESPACE is refused, the whole path stays and the type is a plain folder.
            p.send(
                "* LIST () NIL INBOX\r\n"
                "* LIST () NIL \"INBOX.Projekte\"\r\n"
                "* LIST () NIL \"INBOX.Papierkorb\"\r\n");
            p.reply(tag, "OK List completed.");
            status(p, "\"INBOX\"", "* STATUS \"INBOX\" (UNSEEN 1)");
            // Projekte is the first folder without a role by name, so the question comes here. For
            // Papierkorb the script expects STATUS at once, so a second NAMESPACE would fail the
            // test.
            std::string asked = p.expect("NAMESPACE");
            p.send(c.namespace_answer);
            p.reply(asked, c.status);
            status(p, "\"INBOX.Projekte\"", "* STATUS \"INBOX.Projekte\" (UNSEEN 2)");
            status(p, "\"INBOX.Papierkorb\"", "* STATUS \"INBOX.Papierkorb\" (UNSEEN 3)");
        });
        ASSERT_TRUE(s.session) << c.what;
        // With a period of 0 the listing does no search for the badge, so the script has neither
        // EXAMINE nor SEARCH.
        auto list = list_folders(*s.session, 0, march_10);
        ASSERT_TRUE(list) << c.what << ": " << list.error();
        std::vector<std::string> types;
        for (const auto& e : *list)
            types.push_back(e["path"].get<std::string>() + " " + e["type"].get<std::string>());
        std::vector<std::string> want = {"INBOX inbox", "INBOX.Projekte folder",
                                         std::string("INBOX.Papierkorb ") + c.trash_type};
        EXPECT_EQ(types, want) << c.what;
    }
}

TEST(MailFolders, BadgeUnknownOrAbsentAndAFailingList) {
    {
        Scripted s([](ScriptPeer& p) {
            std::string tag = p.expect("LIST \"\" *");
            p.send("* LIST () \"/\" INBOX\r\n");
            p.reply(tag, "OK List completed.");
            // With a period of 0 the badge depends on this STATUS, so the refusal leaves both
            // numbers unknown.
            p.reply(p.expect("STATUS \"INBOX\" (UNSEEN)"), "NO Not now.");
        });
        ASSERT_TRUE(s.session);
        auto list = list_folders(*s.session, 0, march_10);
        ASSERT_TRUE(list) << list.error();
        // The whole text is compared, with its keys in alphabetical order as nlohmann::json writes
        // them. An unknown badge is null, while an unknown `unread` stays 0 with `unreadKnown`
        // false.
        EXPECT_EQ(list->dump(),
                  R"([{"badgeKnown":false,"badgeUnread":null,"name":"INBOX","path":"INBOX",)"
                  R"("type":"inbox","unread":0,"unreadKnown":false}])");
    }
    {
        Scripted s([](ScriptPeer& p) {
            std::string tag = p.expect("LIST \"\" *");
            p.send("* LIST () \"/\" INBOX\r\n");
            p.reply(tag, "OK List completed.");
            status(p, "\"INBOX\"", "* STATUS \"INBOX\" (UNSEEN 4)");
            // The refused EXAMINE costs only the badge; the 4 from STATUS stays in the entry.
            p.reply(p.expect("EXAMINE \"INBOX\""), "NO Examine failed.");
        });
        ASSERT_TRUE(s.session);
        auto list = list_folders(*s.session, 3, march_10);
        ASSERT_TRUE(list) << list.error();
        EXPECT_TRUE((*list)[0]["badgeUnread"].is_null());
        EXPECT_EQ((*list)[0]["unread"], 4);
    }
    {
        // Without an INBOX no entry carries the badge, and nothing is examined.
        Scripted s([](ScriptPeer& p) {
            std::string tag = p.expect("LIST \"\" *");
            p.send("* LIST () \"/\" Archiv\r\n");
            p.reply(tag, "OK List completed.");
            status(p, "\"Archiv\"", "* STATUS \"Archiv\" (UNSEEN 1)");
            // The NOOP has to be the next command after the STATUS, which shows that no EXAMINE
            // was sent in between.
            p.reply(p.expect("NOOP"), "OK");
            // The second listing on the same session is refused. Unlike a refused STATUS, this
            // fails the whole call.
            p.reply(p.expect("LIST \"\" *"), "NO List failed.");
        });
        ASSERT_TRUE(s.session);
        auto list = list_folders(*s.session, 7, march_10);
        ASSERT_TRUE(list) << list.error();
        ASSERT_EQ(list->size(), 1u);
        EXPECT_FALSE((*list)[0].contains("badgeUnread"));
        EXPECT_FALSE((*list)[0].contains("badgeKnown"));
        EXPECT_TRUE(s.session->noop());
        EXPECT_EQ(list_folders(*s.session, 0, march_10).error(),
                  "Ordner konnten nicht geladen werden.");
    }
}

TEST(MailUnread, StatusAndSearchCountsAndTheirSentences) {
    Scripted s([](ScriptPeer& p) {
        p.reply(p.expect("STATUS \"Ablage\" (UNSEEN)"), "NO No such mailbox.");
        status(p, "\"Ablage\"", "* STATUS \"Ablage\" (MESSAGES 2)");
        status(p, "\"Ablage\"", "* STATUS \"Ablage/Alt\" (UNSEEN 2)");
        // One more than 32 bits can hold. The test expects the largest 32-bit value, 4294967295,
        // and not a count that wrapped round to 0.
        status(p, "\"Ablage\"", "* STATUS \"Ablage\" (UNSEEN 4294967296)");
        // The refused name never reaches the server; the next line is the search.
        std::string tag = p.expect("UID SEARCH UNSEEN UNDELETED SINCE 01-Mar-2025");
        // Counts the UIDs in the reply, here two. The period is 14 days up to 14 March, so it
        // starts on 1 March.
        p.send("* SEARCH 1 2\r\n");
        p.reply(tag, "OK Search completed.");
        p.reply(p.expect("UID SEARCH UNSEEN UNDELETED SINCE 10-Mar-2025"), "NO Search failed.");
        // With a period of 0 the count comes from STATUS on INBOX and not from a search.
        status(p, "\"INBOX\"", "* STATUS \"Inbox\" (UNSEEN 6)");
        p.reply(p.expect("NOOP"), "OK");
    });
    ASSERT_TRUE(s.session);
    auto& session = *s.session;
    const char* unseen = "Ungelesene Mails konnten nicht gezählt werden.";
    const char* no_unseen = "Der Server hat keinen Ungelesen-Stand geliefert.";
    EXPECT_EQ(status_unseen(session, "Ablage").error(), unseen);
    EXPECT_EQ(status_unseen(session, "Ablage").error(), no_unseen);
    EXPECT_EQ(status_unseen(session, "Ablage").error(), no_unseen);
    EXPECT_EQ(status_unseen(session, "Ablage").value_or(0), 4294967295u);
    // A line break inside the name would end the STATUS command and start a second one, so such a
    // name is refused before anything is sent.
    EXPECT_EQ(status_unseen(session, "Ablage\r\nA9 DELETE INBOX").error(), unseen);
    EXPECT_EQ(count_unseen_since(session, 14, {2025, 3, 14}).value_or(0), 2u);
    EXPECT_EQ(count_unseen_since(session, 1, march_10).error(),
              "Ungelesene Mails im gewählten Zeitraum konnten nicht gezählt werden.");
    // 2 and 31 are not among the allowed periods. 4294967303 is 2^32 + 7 and would look like the
    // allowed 7 if it were cut to 32 bits before the check. None of the three sends a command.
    for (std::uint64_t days : {2ull, 31ull, 4294967303ull})
        EXPECT_EQ(count_unseen_since(session, days, march_10).error(),
                  "Ungültiger Zeitraum für die Android-Anzeige.")
            << days;
    EXPECT_EQ(count_unseen_since(session, 0, march_10).value_or(0), 6u);
    // Answered only if the calls above sent exactly the scripted commands; one too many would have
    // taken the place of this NOOP.
    EXPECT_TRUE(session.noop());
}

// `codes` holds complete untagged lines. Leaving one out of them is how the tests get a folder
// without UIDVALIDITY or UIDNEXT.
void examine(ScriptPeer& p, const std::string& codes, const char* folder = "INBOX") {
    std::string tag = p.expect(std::string("EXAMINE \"") + folder + "\"");
    p.send("* 4 EXISTS\r\n" + codes);
    p.reply(tag, "OK [READ-ONLY] Examine completed.");
}

TEST(MailInboxState, CursorRangesLimitsAndRefusals) {
    // UIDNEXT 105 means that the highest UID given so far is 104.
    const std::string ok_codes = "* OK [UIDVALIDITY 77] UIDs valid\r\n* OK [UIDNEXT 105] next\r\n";
    Scripted s([&](ScriptPeer& p) {
        // Three refusals, in the order of the first three calls below: the folder cannot be
        // opened, UIDVALIDITY is missing, UIDNEXT is missing. After each of them the session stays
        // usable.
        p.reply(p.expect("EXAMINE \"INBOX\""), "NO Mailbox does not exist.");
        examine(p, "* OK [UIDNEXT 105] next\r\n");
        examine(p, "* OK [UIDVALIDITY 77] UIDs valid\r\n");
        // Limit 2 of the new UIDs, in ascending order whatever the server's order.
        examine(p, ok_codes);
        std::string tag = p.expect("UID SEARCH UID 101:* UNDELETED");
        p.send("* SEARCH 104 101 103 102\r\n");
        p.reply(tag, "OK Search completed.");
        // "101:*" also gives the highest UID when it lies below 101.
        examine(p, ok_codes);
        tag = p.expect("UID SEARCH UID 101:* UNDELETED");
        p.send("* SEARCH 99\r\n");
        p.reply(tag, "OK Search completed.");
        // Counting first, then only the unseen new UIDs.
        examine(p, ok_codes, "Ablage");
        // Three days up to 10 March begin on 8 March. The count covers the whole period, so UID 3
        // below the cursor counts too, while the next search looks only above the cursor.
        tag = p.expect("UID SEARCH UNSEEN UNDELETED SINCE 08-Mar-2025");
        p.send("* SEARCH 3 101\r\n");
        p.reply(tag, "OK Search completed.");
        tag = p.expect("UID SEARCH UID 101:* UNDELETED UNSEEN");
        p.send("* SEARCH 101\r\n");
        p.reply(tag, "OK Search completed.");
        // Nothing new: no search at all.
        examine(p, "* OK [UIDVALIDITY 77] x\r\n* OK [UIDNEXT 101] x\r\n");
        // UIDNEXT 0 means no message yet.
        examine(p, "* OK [UIDVALIDITY 77] x\r\n* OK [UIDNEXT 0] x\r\n");
        examine(p, ok_codes);
        p.reply(p.expect("UID SEARCH UID 101:* UNDELETED"), "NO Search failed.");
        examine(p, ok_codes);
        p.reply(p.expect("UID SEARCH UNSEEN UNDELETED SINCE 10-Mar-2025"), "NO Search failed.");
        p.reply(p.expect("NOOP"), "OK");
    });
    ASSERT_TRUE(s.session);
    auto& session = *s.session;
    // The cursor says that UIDs up to 100 were seen under validity 77, so new mail starts at 101.
    const records::Cursor at100{77, 100};
    auto run = [&](std::string_view folder, std::optional<records::Cursor> cursor,
                   std::size_t limit, bool count, std::uint64_t days) {
        return read_inbox_state(session, folder, cursor, limit, count, days, march_10);
    };
    EXPECT_EQ(run("INBOX", at100, 2, false, 0).error(), "Posteingang konnte nicht geprüft werden.");
    EXPECT_EQ(run("INBOX", at100, 2, false, 0).error(),
              "Posteingang hat keine gültige UIDVALIDITY.");
    EXPECT_EQ(run("INBOX", at100, 2, false, 0).error(), "Posteingang hat keine gültige UIDNEXT.");

    auto two = run("INBOX", at100, 2, false, 0);
    ASSERT_TRUE(two) << two.error();
    // Sorted first and cut to the limit afterwards, so the two oldest new messages are returned
    // and none is skipped.
    EXPECT_EQ(two->ids, (std::vector<std::uint32_t>{101, 102}));
    EXPECT_EQ(two->validity, 77u);
    // This comes from UIDNEXT, 105 - 1 = 104, and not from the returned ids, which end at 102.
    EXPECT_EQ(two->last_uid, 104u);
    EXPECT_FALSE(two->reset);
    EXPECT_FALSE(two->count_known);

    auto below = run("INBOX", at100, no_limit, false, 0);
    ASSERT_TRUE(below);
    // The server answered with 99, which lies below the cursor and is dropped.
    EXPECT_TRUE(below->ids.empty());

    auto counted = run("Ablage", at100, no_limit, true, 3);
    ASSERT_TRUE(counted) << counted.error();
    EXPECT_TRUE(counted->count_known);
    // UIDs 3 and 101 make two unread messages, of which only 101 is new.
    EXPECT_EQ(counted->unread, 2u);
    EXPECT_EQ(counted->ids, (std::vector<std::uint32_t>{101}));

    auto same = run("INBOX", at100, no_limit, false, 0);
    ASSERT_TRUE(same);
    EXPECT_TRUE(same->ids.empty());
    // UIDNEXT 101 gives 101 - 1 = 100, the cursor itself, so there is nothing to search for.
    EXPECT_EQ(same->last_uid, 100u);
    EXPECT_FALSE(same->reset);

    auto empty = run("INBOX", at100, no_limit, false, 0);
    ASSERT_TRUE(empty);
    // Subtracting one from UIDNEXT 0 would wrap round to the largest number; the result has to
    // stay 0.
    EXPECT_EQ(empty->last_uid, 0u);
    EXPECT_TRUE(empty->ids.empty());

    EXPECT_EQ(run("INBOX", at100, 2, false, 0).error(), "Neue Mails konnten nicht geprüft werden.");
    // The count comes before the search for new mail, and its failure ends the call, so the script
    // goes straight on to the NOOP.
    EXPECT_EQ(run("INBOX", at100, 2, true, 1).error(),
              "Ungelesene Mails im gewählten Zeitraum konnten nicht gezählt werden.");
    EXPECT_TRUE(session.noop());
}

TEST(MailSentCopy, RefusedAppendFailingListAndNoSentFolder) {
    const std::string copy = "Subject: Kopie\r\n\r\nHallo\r\n";
    // Login and the listing up to INBOX, which the first and the third connection share. Other
    // folders need their own `status` step after it.
    auto listing = [](ScriptPeer& p, const char* lines) {
        logs_in(p);
        std::string tag = p.expect("LIST \"\" *");
        p.send(lines);
        p.reply(tag, "OK List completed.");
        status(p, "\"INBOX\"", "* STATUS \"INBOX\" (UNSEEN 0)");
    };
    bool logged_out = false, closed_without_logout = false;
    ScriptedServer server(tls_with(ca().server()));
    // Three connections, one for each `store_sent_copy` call below and in the same order.
    server.serve({[&](ScriptPeer& p) {
                      listing(p, "* LIST () \"/\" INBOX\r\n* LIST (\\Sent) \"/\" \"Outbox\"\r\n");
                      status(p, "\"Outbox\"", "* STATUS \"Outbox\" (UNSEEN 0)");
                      // The folder is chosen for its \Sent mark, although its name is "Outbox".
                      // The tag is A5 because LOGIN, LIST and two STATUS commands came before. The
                      // copy is stored as read.
                      EXPECT_EQ(p.read_line(), "A5 APPEND \"Outbox\" (\\Seen) {" +
                                                   std::to_string(copy.size()) + "}");
                      p.send("+ OK\r\n");
                      EXPECT_EQ(p.read_bytes(copy.size()), copy);
                      // The empty line is the line end that closes the APPEND command after the
                      // literal.
                      EXPECT_EQ(p.read_line(), "");
                      p.reply("A5", "NO [OVERQUOTA] Quota exceeded.");
                      // A refused APPEND leaves the connection in order, so the client still says
                      // goodbye.
                      std::string tag = p.expect("LOGOUT");
                      logged_out = true;
                      p.reply(tag, "OK bye");
                  },
                  [](ScriptPeer& p) {
                      logs_in(p);
                      p.reply(p.expect("LIST \"\" *"), "NO List failed.");
                  },
                  [&](ScriptPeer& p) {
                      listing(p, "* LIST () \"/\" INBOX\r\n");
                      // Without a Sent folder there is nothing to append to, and the client ends
                      // the connection itself.
                      p.read_line();
                      closed_without_logout = p.closed();
                  }});
    auto seams = seams_to(server.port());
    // Only a real `false` turns the copy off, as the first test shows. A text, an empty preference
    // object and a null value all lead to an attempt, and each attempt fails here at a different
    // step with its own sentence.
    EXPECT_EQ(store_sent_copy({{"storeSentCopy", "nein"}}, account(), copy, seams).error(),
              "Kopie fehlgeschlagen.");
    EXPECT_EQ(store_sent_copy({}, account(), copy, seams).error(),
              "Ordner konnten nicht geladen werden.");
    EXPECT_EQ(store_sent_copy(nlohmann::json(), account(), copy, seams).error(),
              "Kein Gesendet-Ordner.");
    // The two flags are set by the server's scripts, so they are read only after the join.
    server.join();
    EXPECT_TRUE(logged_out);
    EXPECT_TRUE(closed_without_logout);
}

}  // namespace
}  // namespace quill::mail
