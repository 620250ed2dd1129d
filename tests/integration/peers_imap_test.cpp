// The Dovecot peer, driven over IMAP from the test itself: TLS against the test CA, the
// folders and capabilities the fixture promises, and the helpers that add mail.
#include <gtest/gtest.h>

#include <algorithm>

#include "support/dovecot_peer.hpp"
#include "support/line_client.hpp"

namespace quill::test {
namespace {

// Starts a Dovecot server for a test and looks at it from two ends: helpers that add, flag and
// list mail directly, and an IMAP session that sees what a client would. The fixture owns the
// server, and start must succeed before login, which takes the port, CA file and credentials from
// it. Within a session each command carries its own tag; the tests read the last reply line for
// the outcome and the lines before it for data. Two further tests cover mailbox name encoding and
// refused user entries, and leave no server running.
const char* const kMessage =
    "From: Bob <bob@example.test>\r\n"
    "To: alice@example.test\r\n"
    "Subject: Quartalszahlen\r\n"
    "Message-ID: <q1@example.test>\r\n"
    "\r\n"
    "Hallo Alice,\r\nanbei die Zahlen.\r\n";

// This is a plain substring search, so the caller's text must bring its own boundaries: "(MESSAGES
// 1)" cannot match a count of 12 because of the closing parenthesis. An empty reply gives false.
bool any_line_has(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

// The added trailing space lets the last capability be found like the others: in "* CAPABILITY
// IMAP4rev1 MOVE" a search for " MOVE " would otherwise fail. Without a capability line the result
// is empty, so a test for absence needs a test for presence beside it.
std::string capability_line(const std::vector<std::string>& lines) {
    for (const auto& line : lines)
        if (line.rfind("* CAPABILITY ", 0) == 0) return line + " ";
    return {};
}

// The ASSERT macros in start and login return just from the helper itself. Tests therefore wrap
// these calls in ASSERT_NO_FATAL_FAILURE, or they would carry on without a server or session.
class ImapPeer : public ::testing::Test {
  protected:
    void start(DovecotOptions options = {}) {
        auto started = DovecotPeer::start(std::move(options));
        ASSERT_TRUE(started.ok()) << started.error();
        dovecot = std::move(started).value();
    }

    // Name and password go into IMAP quoted strings unescaped, so neither may contain a double
    // quote or a backslash.
    std::string login_command(const std::string& tag) const {
        return tag + " LOGIN \"" + dovecot->user().name + "\" \"" + dovecot->user().password + "\"";
    }

    // An IMAPS session, logged in as the first user.
    void login(std::optional<LineClient>& session) {
        auto client = LineClient::connect_tls(dovecot->imaps_port(), {dovecot->ca_file()});
        ASSERT_TRUE(client.ok()) << client.error();
        // The server speaks first; its greeting is taken off the stream before the first command
        // is sent.
        auto greeting = client->read_line();
        ASSERT_TRUE(greeting.ok()) << greeting.error();
        ASSERT_EQ(greeting->rfind("* OK", 0), 0u) << *greeting;
        ASSERT_TRUE(client->send_line(login_command("a1")).ok());
        auto reply = client->read_until_tagged("a1");
        ASSERT_TRUE(reply.ok()) << reply.error();
        ASSERT_EQ(reply->back().rfind("a1 OK", 0), 0u) << reply->back();
        // The session is handed out through the parameter because ASSERT macros need a function
        // returning void. It is filled after the login has succeeded, so on failure the caller's
        // optional is left as it was.
        session.emplace(std::move(client).value());
    }

    // Null until start succeeds. GoogleTest builds a new fixture for each test, so no mail or
    // flags carry over between them.
    std::unique_ptr<DovecotPeer> dovecot;
};

TEST_F(ImapPeer, ImapsLoginListsSpecialUseFoldersCapabilitiesAndAddedMail) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string user = dovecot->user().name;
    // The mail is stored before the client logs in. As the first message in a new mailbox it gets
    // UID 1, which the FETCH below relies on.
    auto uid = dovecot->add_message(user, "INBOX", kMessage, {"\\Seen", "$Projekt"});
    ASSERT_TRUE(uid.ok()) << uid.error();
    EXPECT_EQ(*uid, 1u);

    std::optional<LineClient> client;
    ASSERT_NO_FATAL_FAILURE(login(client));
    auto caps = client->imap("a2", "CAPABILITY");
    ASSERT_TRUE(caps.ok()) << caps.error();
    const std::string list = capability_line(*caps);
    for (const char* name : {" IDLE ", " UIDPLUS ", " MOVE ", " SPECIAL-USE "})
        EXPECT_NE(list.find(name), std::string::npos) << name << " missing in " << list;

    auto folders = client->imap("a3", "LIST \"\" \"*\"");
    ASSERT_TRUE(folders.ok()) << folders.error();
    // Each text runs from the end of the attribute list to the folder name, as in "\Sent) "/"
    // Sent". That ties the special use to its folder, and needs it to be the last attribute
    // listed.
    for (const char* expected :
         {"\\Sent) \"/\" Sent", "\\Drafts) \"/\" Drafts", "\\Trash) \"/\" Trash",
          "\\Junk) \"/\" Junk", "\\Archive) \"/\" Archive", "\"/\" INBOX"})
        EXPECT_TRUE(any_line_has(*folders, expected)) << expected;

    auto selected = client->imap("a4", "SELECT INBOX");
    ASSERT_TRUE(selected.ok()) << selected.error();
    EXPECT_TRUE(any_line_has(*selected, "* 1 EXISTS"));
    // PEEK reads the header without setting \Seen, so the flag found below is the one given when
    // the mail was added.
    auto fetched = client->imap("a5", "UID FETCH 1 (FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT)])");
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    EXPECT_TRUE(any_line_has(*fetched, "\\Seen"));
    EXPECT_TRUE(any_line_has(*fetched, "$Projekt"));
    EXPECT_TRUE(any_line_has(*fetched, "Subject: Quartalszahlen"));
    EXPECT_EQ(fetched->back().rfind("a5 OK", 0), 0u) << fetched->back();
}

TEST_F(ImapPeer, HiddenCapabilitiesAreNotAdvertisedBeforeOrAfterLogin) {
    // The names are given in mixed case on purpose: "uidplus" must hide the capability that the
    // server would announce as UIDPLUS.
    ASSERT_NO_FATAL_FAILURE(start({.hidden_capabilities = {"MOVE", "uidplus"}}));
    auto client = LineClient::connect_tls(dovecot->imaps_port(), {dovecot->ca_file()});
    ASSERT_TRUE(client.ok()) << client.error();
    // A greeting can already list capabilities, so it is checked along with the list given after
    // login.
    auto greeting = client->read_line();
    ASSERT_TRUE(greeting.ok()) << greeting.error();
    EXPECT_EQ(greeting->find("MOVE"), std::string::npos) << *greeting;
    EXPECT_EQ(greeting->find("UIDPLUS"), std::string::npos) << *greeting;

    // imap adds the tag itself, so substr(3) removes the leading "a1 " and leaves the command from
    // LOGIN onwards. The 3 fits two-character tags.
    auto logged_in = client->imap("a1", login_command("a1").substr(3));
    ASSERT_TRUE(logged_in.ok()) << logged_in.error();
    ASSERT_EQ(logged_in->back().rfind("a1 OK", 0), 0u) << logged_in->back();
    auto caps = client->imap("a2", "CAPABILITY");
    ASSERT_TRUE(caps.ok()) << caps.error();
    const std::string list = capability_line(*caps);
    EXPECT_EQ(list.find(" MOVE "), std::string::npos) << list;
    EXPECT_EQ(list.find(" UIDPLUS "), std::string::npos) << list;
    // These two must still be present, which also proves that the absence checks above did not
    // pass on an empty list.
    EXPECT_NE(list.find(" IDLE "), std::string::npos) << list;
    EXPECT_NE(list.find(" SPECIAL-USE "), std::string::npos) << list;
    // Hiding only changes what is advertised: the helper that adds mail still gets its UID.
    auto uid = dovecot->add_message(dovecot->user().name, "INBOX", kMessage);
    ASSERT_TRUE(uid.ok()) << uid.error();
    EXPECT_EQ(*uid, 1u);
}

TEST_F(ImapPeer, PlainListenerUpgradesWithStartTlsAndRefusesWrongPasswords) {
    ASSERT_NO_FATAL_FAILURE(start());
    auto client = LineClient::connect(dovecot->imap_port());
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client->read_line().ok());
    auto caps = client->imap("a1", "CAPABILITY");
    ASSERT_TRUE(caps.ok()) << caps.error();
    EXPECT_NE(capability_line(*caps).find(" STARTTLS "), std::string::npos);
    auto starttls = client->imap("a2", "STARTTLS");
    ASSERT_TRUE(starttls.ok()) << starttls.error();
    // The handshake may begin once the server has agreed to it, since both sides switch to TLS on
    // this same connection.
    ASSERT_EQ(starttls->back().rfind("a2 OK", 0), 0u) << starttls->back();
    auto upgraded = client->start_tls({dovecot->ca_file()});
    ASSERT_TRUE(upgraded.ok()) << upgraded.error();

    // A refused login is still a completed exchange, so ok() holds and the refusal shows in the
    // tagged line. The same connection is then used for the correct password.
    auto wrong = client->imap("a3", "LOGIN \"" + dovecot->user().name + "\" \"wrong\"");
    ASSERT_TRUE(wrong.ok()) << wrong.error();
    EXPECT_EQ(wrong->back().rfind("a3 NO [AUTHENTICATIONFAILED]", 0), 0u) << wrong->back();
    auto right = client->imap("a4", login_command("a4").substr(3));
    ASSERT_TRUE(right.ok()) << right.error();
    EXPECT_EQ(right->back().rfind("a4 OK", 0), 0u) << right->back();
}

TEST_F(ImapPeer, GermanFoldersCarryTheirSpecialUseInModifiedUtf7) {
    ASSERT_NO_FATAL_FAILURE(start({.folders = german_folders()}));
    std::optional<LineClient> client;
    ASSERT_NO_FATAL_FAILURE(login(client));
    auto folders = client->imap("a2", "LIST \"\" \"*\"");
    ASSERT_TRUE(folders.ok()) << folders.error();
    // The expected names are in wire form. For "Entwürfe", ü is U+00FC; its two UTF-16 bytes 00 FC
    // give "APw" in base64, enclosed in "&" and "-".
    for (const char* expected :
         {"\\Sent) \"/\" Gesendet", "\\Drafts) \"/\" Entw&APw-rfe", "\\Trash) \"/\" Papierkorb",
          "\\Junk) \"/\" Spam", "\\Archive) \"/\" Archiv"})
        EXPECT_TRUE(any_line_has(*folders, expected)) << expected;
    // The helpers take the UTF-8 name.
    auto uid = dovecot->add_message(dovecot->user().name, "Entwürfe", kMessage, {"\\Draft"});
    ASSERT_TRUE(uid.ok()) << uid.error();
    // The raw session has to use the encoded name. A count of 1 shows that the helper's UTF-8 name
    // reached the same mailbox.
    auto status = client->imap("a3", "STATUS \"Entw&APw-rfe\" (MESSAGES)");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(any_line_has(*status, "(MESSAGES 1)"));
}

TEST_F(ImapPeer, IdleReportsMailAddedByTheHelperAndMoveAnswersCopyUid) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string user = dovecot->user().name;
    // One message is already there before the client selects the folder, so the one added during
    // IDLE must raise the count to 2.
    ASSERT_TRUE(dovecot->add_message(user, "INBOX", kMessage).ok());
    std::optional<LineClient> client;
    ASSERT_NO_FATAL_FAILURE(login(client));
    ASSERT_TRUE(client->imap("a2", "SELECT INBOX").ok());

    ASSERT_TRUE(client->send_line("a3 IDLE").ok());
    // The continuation line shows that IDLE is active. Adding the mail before it arrives could let
    // the new count be reported outside IDLE.
    auto idling = client->read_line();
    ASSERT_TRUE(idling.ok()) << idling.error();
    ASSERT_EQ(idling->rfind("+", 0), 0u) << *idling;
    auto second = dovecot->add_message(user, "INBOX", kMessage);
    ASSERT_TRUE(second.ok()) << second.error();
    std::string update;
    // Other untagged lines may precede the count, so up to five are read; the limit stops the loop
    // if EXISTS does not come.
    for (int i = 0; i < 5 && update.find("EXISTS") == std::string::npos; ++i) {
        auto line = client->read_line();
        ASSERT_TRUE(line.ok()) << line.error();
        update = *line;
    }
    EXPECT_EQ(update, "* 2 EXISTS");
    // DONE is sent without a tag; the server then completes the IDLE command under its original
    // tag, a3.
    ASSERT_TRUE(client->send_line("DONE").ok());
    auto done = client->read_until_tagged("a3");
    ASSERT_TRUE(done.ok()) << done.error();

    // UID 1 is the message stored before login, so the one added during IDLE must stay behind.
    auto moved = client->imap("a4", "UID MOVE 1 Trash");
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_TRUE(any_line_has(*moved, "[COPYUID ")) << moved->front();
    EXPECT_EQ(moved->back().rfind("a4 OK", 0), 0u) << moved->back();

    auto trash = dovecot->messages(user, "Trash");
    ASSERT_TRUE(trash.ok()) << trash.error();
    ASSERT_EQ(trash->size(), 1u);
    EXPECT_NE(trash->front().text.find("Subject: Quartalszahlen"), std::string::npos);
    auto inbox = dovecot->messages(user, "INBOX");
    ASSERT_TRUE(inbox.ok()) << inbox.error();
    ASSERT_EQ(inbox->size(), 1u);
    // The remaining message keeps the UID it was given when added, although it is now the first in
    // the folder.
    EXPECT_EQ(inbox->front().uid, *second);
}

TEST_F(ImapPeer, FlagHelpersAddRemoveAndReplace) {
    ASSERT_NO_FATAL_FAILURE(start());
    const std::string user = dovecot->user().name;
    auto uid = dovecot->add_message(user, "INBOX", kMessage, {"\\Seen"});
    ASSERT_TRUE(uid.ok()) << uid.error();
    // Without a FlagChange argument the flags are added: the message now has \Seen, \Flagged and
    // $Label1, and removing \Seen next leaves two.
    ASSERT_TRUE(dovecot->set_flags(user, "INBOX", *uid, {"\\Flagged", "$Label1"}).ok());
    ASSERT_TRUE(dovecot->set_flags(user, "INBOX", *uid, {"\\Seen"}, FlagChange::remove).ok());
    auto stored = dovecot->messages(user, "INBOX");
    ASSERT_TRUE(stored.ok()) << stored.error();
    ASSERT_EQ(stored->size(), 1u);
    auto flags = stored->front().flags;
    // Sorted so that the comparison does not depend on storage order; "$" comes before the
    // backslash in ASCII.
    std::sort(flags.begin(), flags.end());
    EXPECT_EQ(flags, (std::vector<std::string>{"$Label1", "\\Flagged"}));

    ASSERT_TRUE(dovecot->set_flags(user, "INBOX", *uid, {"\\Answered"}, FlagChange::replace).ok());
    std::optional<LineClient> client;
    ASSERT_NO_FATAL_FAILURE(login(client));
    // EXAMINE opens the folder read-only, so looking at the flags cannot change them.
    ASSERT_TRUE(client->imap("a2", "EXAMINE INBOX").ok());
    auto fetched = client->imap("a3", "UID FETCH " + std::to_string(*uid) + " (FLAGS)");
    ASSERT_TRUE(fetched.ok()) << fetched.error();
    // Presence is asserted first, because the two absence checks would also pass on a reply that
    // held no flags.
    ASSERT_TRUE(any_line_has(*fetched, "\\Answered")) << fetched->front();
    EXPECT_FALSE(any_line_has(*fetched, "\\Flagged")) << fetched->front();
    EXPECT_FALSE(any_line_has(*fetched, "$Label1")) << fetched->front();
}

TEST_F(ImapPeer, UsersKeepSeparateMailboxes) {
    ASSERT_NO_FATAL_FAILURE(start(
        {.users = {{"alice@example.test", "alice-secret"}, {"bob@example.test", "bob's secret"}}}));
    // Mail goes to the second user alone, so an empty inbox for the first shows that the two do
    // not share storage.
    ASSERT_TRUE(dovecot->add_message("bob@example.test", "INBOX", kMessage).ok());
    auto alice = dovecot->messages("alice@example.test", "INBOX");
    ASSERT_TRUE(alice.ok()) << alice.error();
    EXPECT_TRUE(alice->empty());

    auto client = LineClient::connect_tls(dovecot->imaps_port(), {dovecot->ca_file()});
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_TRUE(client->read_line().ok());
    // Logged in by hand because the fixture's login uses the first user. The apostrophe needs no
    // escaping in an IMAP quoted string, and the password must work unchanged.
    auto login = client->imap("a1", "LOGIN \"bob@example.test\" \"bob's secret\"");
    ASSERT_TRUE(login.ok()) << login.error();
    ASSERT_EQ(login->back().rfind("a1 OK", 0), 0u) << login->back();
    auto status = client->imap("a2", "STATUS INBOX (MESSAGES)");
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_TRUE(any_line_has(*status, "(MESSAGES 1)"));
}

TEST(ImapPeerOptions, MailboxNamesAreEncodedInModifiedUtf7) {
    // "&" starts an encoded run, so a literal one becomes "&-". Characters beyond U+FFFF are
    // encoded as a surrogate pair: U+1F600 is D83D DE00, whose four bytes give "2D3eAA".
    const std::pair<std::string, std::string> cases[] = {
        {"INBOX", "INBOX"},
        {"Entwürfe", "Entw&APw-rfe"},
        {"Gelöschte Elemente", "Gel&APY-schte Elemente"},
        {"Tom & Jerry", "Tom &- Jerry"},
        {"日本語", "&ZeVnLIqe-"},
        {"Emoji 😀", "Emoji &2D3eAA-"},
    };
    for (const auto& [utf8, encoded] : cases) EXPECT_EQ(imap_utf7(utf8), encoded) << utf8;
}

TEST(ImapPeerOptions, RefusesUsersThatWouldBreakThePasswdFile) {
    // A ':' or a line break would shift or add passwd-file fields.
    EXPECT_FALSE(DovecotPeer::start({.users = {{"eve@example.test", "a:b"}}}).ok());
    EXPECT_FALSE(DovecotPeer::start({.users = {{"eve:x", "pw"}}}).ok());
    // The line break would end this user's entry and make the rest of the password a second one.
    EXPECT_FALSE(DovecotPeer::start({.users = {{"eve@example.test", "pw\nroot::0:0"}}}).ok());
}

// The hook later peers use (an oauth2 passdb, say): extra files in the state folder and extra
// configuration, both with @STATE@ filled in.
TEST_F(ImapPeer, ExtraFilesAndConfigurationReachDovecot) {
    DovecotOptions options;
    options.extra_files = {{"extra.conf", "# lives in @STATE@\nimap_id_send = name *\n"}};
    // The include path uses the placeholder because the state folder is not known until the server
    // starts.
    options.extra_config = "!include @STATE@/extra.conf\n";
    ASSERT_NO_FATAL_FAILURE(start(options));
    auto written = read_file(dovecot->folder() / "extra.conf");
    ASSERT_TRUE(written.ok()) << written.error();
    // Comparing the first line in full, with its line break, shows that the placeholder was
    // replaced by exactly the folder path.
    EXPECT_EQ(written->rfind("# lives in " + dovecot->folder().string() + "\n", 0), 0u);
    std::optional<LineClient> client;
    ASSERT_NO_FATAL_FAILURE(login(client));
    // NIL asks for the server's identification without sending any for the client. The answer is
    // checked against the setting in the included file.
    auto id = client->imap("a2", "ID NIL");
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_TRUE(any_line_has(*id, "* ID (\"name\" \"Dovecot\")")) << id->front();
}

TEST_F(ImapPeer, ExpiredCertificateFailsVerification) {
    auto ca = TestCa::shared();
    ASSERT_TRUE(ca.ok()) << ca.error();
    auto expired = (*ca)->expired();
    ASSERT_TRUE(expired.ok()) << expired.error();
    // The server itself must start with an expired certificate; the refusal has to come from the
    // client's verification.
    ASSERT_NO_FATAL_FAILURE(start({.certificate = *expired}));
    auto client = LineClient::connect_tls(dovecot->imaps_port(), {dovecot->ca_file()});
    ASSERT_FALSE(client.ok());
    // The reason is checked too, so a connection that failed for another cause does not pass.
    EXPECT_NE(client.error().find("certificate has expired"), std::string::npos) << client.error();
}

}  // namespace
}  // namespace quill::test
