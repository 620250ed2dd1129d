// The conversation of a message and the contact search, against the real Dovecot with a threaded
// corpus: replies across Inbox, Sent and an archive, broken References, "AW:"/"Re:" subjects, a
// copy kept twice, folders that are never searched, and one address under several names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/contacts.hpp"
#include "mail/conversation.hpp"
#include "mail/mail.hpp"
#include "mail/mail_list.hpp"
#include "support/dovecot_peer.hpp"
#include "support/temp_dir.hpp"

namespace quill {
namespace {

using nlohmann::json;
using platform::crypto::SecretString;
using test::DovecotOptions;
using test::DovecotPeer;
using test::ImapFolder;
namespace imap = platform::imap;

// Gives nullptr after recording the failure, so the fixtures check the pointer before they add
// messages.
std::unique_ptr<DovecotPeer> start(DovecotOptions options = {}) {
    auto peer = DovecotPeer::start(std::move(options));
    EXPECT_TRUE(peer) << (peer ? "" : peer.error());
    return peer ? std::move(peer).value() : nullptr;
}

// Each call logs in on a connection of its own. The server's log is added to the failure text,
// because the client's sentence alone seldom tells why a login failed.
imap::Session open(const DovecotPeer& d) {
    auto session = mail::connect_imap(account_of(d), seams_for(d));
    EXPECT_TRUE(session) << (session ? "" : session.error()) << d.log();
    return std::move(session).value();
}

// The tests fill this with designated initialisers, which must follow the order of the members.
// In-Reply-To and References are written out exactly as given, brackets included, so that a test
// can also produce broken ones.
struct Mail {
    std::string from = "Bernd <bernd@example.test>";
    std::string to = "alice@example.test";
    std::string subject{};
    std::string date{};
    std::string message_id{};  // without brackets; empty for none
    std::string in_reply_to{};
    std::string references{};
    std::string cc{};
    std::string reply_to{};
};

// Optional headers are left out when their member is empty, not written without a value. The lines
// end in CRLF, and an empty line separates the short body from the headers.
std::string rfc822(const Mail& m) {
    std::string out = "From: " + m.from + "\r\nTo: " + m.to + "\r\n";
    if (!m.cc.empty()) out += "Cc: " + m.cc + "\r\n";
    if (!m.reply_to.empty()) out += "Reply-To: " + m.reply_to + "\r\n";
    out += "Subject: " + m.subject + "\r\n";
    if (!m.date.empty()) out += "Date: " + m.date + "\r\n";
    if (!m.message_id.empty()) out += "Message-ID: <" + m.message_id + ">\r\n";
    if (!m.in_reply_to.empty()) out += "In-Reply-To: " + m.in_reply_to + "\r\n";
    if (!m.references.empty()) out += "References: " + m.references + "\r\n";
    return out + "\r\nText.\r\n";
}

// Returns the UID that the server gave the message. After a failure it is 0, which IMAP does not
// use as a UID.
std::uint32_t add(DovecotPeer& d, const std::string& folder, const Mail& m) {
    auto uid = d.add_message(d.user().name, folder, rfc822(m));
    EXPECT_TRUE(uid) << (uid ? "" : uid.error());
    return uid ? *uid : 0;
}

// Builds the id the mail code expects, "validity:uid". The folder is opened read-only to learn its
// UIDVALIDITY, and it stays the selected folder of the session.
std::string id_in(imap::Session& s, const std::string& folder, std::uint32_t uid) {
    auto state = s.examine(folder);
    EXPECT_TRUE(state && state->uidvalidity);
    return std::to_string(*state->uidvalidity) + ":" + std::to_string(uid);
}

// Keeps the order of the answer, so the comparisons check the sorting as well as the selection.
std::vector<std::string> subjects(const json& answer) {
    std::vector<std::string> out;
    for (const auto& m : answer.at("messages")) out.push_back(m.at("subject").get<std::string>());
    return out;
}

// "Leer" receives no message in either fixture, so the searches also pass through an empty folder.
std::vector<ImapFolder> corpus_folders() {
    auto folders = test::standard_folders();
    folders.push_back({"Projekte", ""});
    folders.push_back({"Leer", ""});
    return folders;
}

// A (Inbox) <- B (Sent, also copied to Archive) <- C (Projekte, References only B) <- D (Inbox,
// References lost, In-Reply-To C). Noise: a trashed and a drafted reply, a substring hit.
class ThreadCorpus : public ::testing::Test {
  protected:
    void SetUp() override {
        DovecotOptions options;
        options.folders = corpus_folders();
        peer_ = start(options);
        ASSERT_TRUE(peer_);
        auto& d = *peer_;
        // The UID is kept, since the tests open the exchange from this message.
        a_ = add(d, "INBOX",
                 {.subject = "Angebot",
                  .date = "Mon, 3 Mar 2025 10:00:00 +0100",
                  .message_id = "a@example.test"});
        // One message stored in two folders: the same Message-ID under two UIDs. The answer may
        // show it only once.
        Mail b{.from = "Alice <alice@example.test>",
               .to = "bernd@example.test",
               .subject = "Re: Angebot",
               .date = "Mon, 3 Mar 2025 12:00:00 +0100",
               .message_id = "b@example.test",
               .in_reply_to = "<a@example.test>",
               .references = "<a@example.test>"};
        add(d, "Sent", b);
        add(d, "Archive", b);
        // Names only B. A search for A's id cannot find it, so it turns up only once B is known
        // and its id has been searched for.
        add(d, "Projekte",
            {.subject = "AW: Re: Angebot",
             .date = "Mon, 3 Mar 2025 13:00:00 +0100",
             .message_id = "c@example.test",
             .in_reply_to = "<b@example.test>",
             .references = "<b@example.test>"});
        // Same moment as C, written with another offset: keeps the order in which it was found.
        add(d, "INBOX",
            {.subject = "AW: AW: Re: Angebot",
             .date = "Mon, 3 Mar 2025 12:00:00 +0000",
             .message_id = "d@example.test",
             .in_reply_to = "<c@example.test>",
             .references = "broken-no-brackets@example.test"});
        // Trash and Drafts hold replies that name A correctly. Only the choice of folders keeps
        // them out of the answer.
        add(d, "Trash",
            {.subject = "Re: Angebot (gelöscht)",
             .message_id = "t@example.test",
             .references = "<a@example.test>"});
        add(d, "Drafts",
            {.subject = "Re: Angebot (Entwurf)",
             .message_id = "r@example.test",
             .references = "<a@example.test>"});
        // A header search for <a@example.test> finds this by substring only.
        add(d, "INBOX",
            {.subject = "Fremd",
             .message_id = "x@example.test",
             .references = "<xa@example.test.invalid> <aa@example.test>"});
        // Has no Message-ID and names no other message, so there is nothing that a search could
        // start from.
        lonely_ = add(d, "INBOX", {.subject = "Allein", .date = "Tue, 4 Mar 2025 09:00:00 +0100"});
    }

    std::unique_ptr<DovecotPeer> peer_;
    std::uint32_t a_ = 0, lonely_ = 0;
};

TEST_F(ThreadCorpus, FindsTheExchangeAcrossFoldersAndRoundsOldestFirst) {
    auto s = open(*peer_);
    std::string id = id_in(s, "INBOX", a_);
    auto answer = conversation::assemble_conversation(s, "INBOX", id);
    ASSERT_TRUE(answer) << answer.error();
    // B once although it lies in Sent and Archive; C only in the second round, D in the third;
    // Trash, Drafts and the substring hit never; the opened message itself never.
    EXPECT_EQ(subjects(*answer),
              (std::vector<std::string>{"Re: Angebot", "AW: Re: Angebot", "AW: AW: Re: Angebot"}));
    EXPECT_EQ(answer->at("partial"), false);
    const json& first = answer->at("messages").at(0);
    EXPECT_EQ(first.at("folder"), "Sent");  // sent mail is searched before the archive
    // The answer carries the header data only; the body member is there but empty, although each
    // message has a text.
    EXPECT_EQ(first.at("body"), "");
    EXPECT_EQ(first.at("read"), false);  // headers are read with PEEK

    // Opening the newest message walks back to the first.
    auto t = open(*peer_);
    // C is the only message in Projekte, so its UID is 1. It names B, and B names A, which is how
    // the search gets back to the start; D is found because it answers C.
    auto from_c = conversation::assemble_conversation(t, "Projekte", id_in(t, "Projekte", 1));
    ASSERT_TRUE(from_c) << from_c.error();
    // In UTC, A is from 09:00, B from 11:00 and D from 12:00. The message that was opened is
    // missing again, this time from the middle of the exchange.
    EXPECT_EQ(subjects(*from_c),
              (std::vector<std::string>{"Angebot", "Re: Angebot", "AW: AW: Re: Angebot"}));
}

TEST_F(ThreadCorpus, LimitsMarkTheAnswerPartial) {
    auto s = open(*peer_);
    std::string id = id_in(s, "INBOX", a_);
    {
        conversation::ThreadLimits limits;
        limits.folders = 2;  // INBOX and Sent only, of six
        auto answer = conversation::assemble_conversation(s, "INBOX", id, limits);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->at("partial"), true);
        // C lies in Projekte, which is not searched, and D answers only C.
        EXPECT_EQ(subjects(*answer), std::vector<std::string>{"Re: Angebot"});
    }
    {
        // One message is enough to reach this limit, so the search ends with B and the answer is
        // marked, although C and D could still be found.
        conversation::ThreadLimits limits;
        limits.messages = 1;
        auto answer = conversation::assemble_conversation(s, "INBOX", id, limits);
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(answer->at("partial"), true);
        EXPECT_EQ(subjects(*answer), std::vector<std::string>{"Re: Angebot"});
    }
    {
        // The time budget is checked before each folder: a clock that jumps past it at once.
        auto now = std::chrono::steady_clock::now();
        int calls = 0;
        // The first call gives the real time and the later ones a time 16 seconds on, because
        // calls++ is 0 only once. The budget is thus used up before the first folder is searched,
        // without any waiting.
        auto clock = [&] { return now + std::chrono::seconds(calls++ == 0 ? 0 : 16); };
        auto answer = conversation::assemble_conversation(s, "INBOX", id, {}, clock);
        ASSERT_TRUE(answer) << answer.error();
        // Running out of time is no error: the answer is a success with what was found, here
        // nothing, and the mark.
        EXPECT_EQ(answer->at("partial"), true);
        EXPECT_TRUE(answer->at("messages").empty());
    }
}

TEST_F(ThreadCorpus, FailuresBeforeTheSearchEndTheRequest) {
    auto s = open(*peer_);
    auto lonely = conversation::assemble_conversation(s, "INBOX", id_in(s, "INBOX", lonely_));
    ASSERT_TRUE(lonely) << lonely.error();
    // An empty answer that is not partial: nothing was cut short, there was simply nothing to look
    // for.
    EXPECT_EQ(*lonely, (json{{"messages", json::array()}, {"partial", false}}));

    std::string id = id_in(s, "INBOX", a_);
    // Taken from a valid id, so that the last case fails only because of the UID 999 and not
    // because of the folder's validity.
    std::string validity = id.substr(0, id.find(':'));
    // One case for each way the opened message can be missed: the folder does not exist, the id
    // has the wrong form, its validity is not the folder's, or no message has the UID.
    struct Case {
        std::string folder, id, sentence;
    } cases[] = {
        {"Nirgends", id, "Der Mailordner konnte nicht geöffnet werden."},
        {"INBOX", "kaputt", "Ungültige Nachrichten-ID."},
        {"INBOX", "1:" + std::to_string(a_),
         "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste."},
        {"INBOX", validity + ":999", "Die Nachricht ist nicht mehr vorhanden."},
    };
    for (const auto& c : cases) {
        // The cases share one session, so a failed open or a refused id must leave it usable for
        // the next case.
        auto answer = conversation::assemble_conversation(s, c.folder, c.id);
        ASSERT_FALSE(answer) << c.folder << " " << c.id;
        EXPECT_EQ(answer.error(), c.sentence) << c.folder << " " << c.id;
    }
}

TEST_F(ThreadCorpus, ServedAsTheThreadOperationOfAMailRequest) {
    auto s = open(*peer_);
    std::string id = id_in(s, "INBOX", a_);
    auto dir = test::TempDir::create().value();
    mail::MailSeams seams;
    seams.imap = seams_for(*peer_);
    // Gets the account and not an open session; the seams lead the connection it makes to the test
    // server.
    auto answer = mail::run_mail_operation(
        account_of(*peer_), "thread", json{{"folder", "INBOX"}, {"id", id}}, dir.path(), seams);
    ASSERT_TRUE(answer) << answer.error();
    // The same three messages as in the direct call above; here only their number is checked.
    EXPECT_EQ(answer->at("messages").size(), 3u);
    auto found = mail::run_mail_operation(account_of(*peer_), "contacts", json{{"query", "bernd"}},
                                          dir.path(), seams);
    ASSERT_TRUE(found) << found.error();
    // Bernd is the sender of some messages and the recipient of Alice's, where he stands without a
    // name. He is still one contact and has the name from his own mail.
    EXPECT_EQ(found->at("contacts"),
              json::array({{{"name", "Bernd"}, {"address", "bernd@example.test"}}}));
    // One character is below the minimum, and the refusal comes back through the operation with
    // its own sentence.
    auto refused = mail::run_mail_operation(account_of(*peer_), "contacts", json{{"query", "b"}},
                                            dir.path(), seams);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Bitte zwischen 2 und 100 Zeichen für die Kontaktsuche eingeben.");
}

TEST(ConversationKeys, ThreadKeysTakeEveryStringMember) {
    // Duplicates and broken entries are mixed in: <m@x> appears twice, 7 is no string, one id has
    // no brackets and one has a blank inside. Only the four well-formed ids remain, each once.
    json record = {{"messageId", "<m@x>"},
                   {"inReplyTo", "<p@x> <m@x>"},
                   {"references", json::array({"<r1@x>", 7, "<r2@x> no-brackets@x <a b@x>"})}};
    EXPECT_EQ(conversation::thread_keys(record),
              (std::set<std::string>{"<m@x>", "<p@x>", "<r1@x>", "<r2@x>"}));
    // A null Message-ID, as a message without that header has, gives no key and no error.
    EXPECT_TRUE(conversation::thread_keys(json{{"messageId", nullptr}}).empty());
}

// ---- contacts ----

class ContactCorpus : public ::testing::Test {
  protected:
    void SetUp() override {
        DovecotOptions options;
        options.folders = corpus_folders();
        peer_ = start(options);
        ASSERT_TRUE(peer_);
        auto& d = *peer_;
        // Five messages from Maria, one from Marius: the count decides between equal matches.
        for (int i = 1; i <= 5; ++i)
            add(d, "INBOX",
                {.from = i == 5 ? "Maria Schulz <MARIA@example.test>"
                                : "M. Schulz <maria@example.test>",
                 .subject = "Hallo " + std::to_string(i),
                 .date = "Mon, " + std::to_string(i) + " Mar 2025 10:00:00 +0100"});
        add(d, "INBOX",
            {.from = "Marius <marius@example.test>",
             .subject = "Hi",
             .date = "Mon, 10 Mar 2025 10:00:00 +0100"});
        // "mar" only inside a word of the name and the address: ranks last.
        add(d, "Archive",
            {.from = "Tomaro Kim <tomar@example.test>",
             .subject = "Re",
             .date = "Mon, 10 Mar 2025 10:00:00 +0100"});
        // The user's own mail in the inbox gives its recipients, never the user.
        add(d, "INBOX",
            {.from = "Alice <ALICE@example.test>",
             .to = "Mara Sommer <mara@example.test>",
             .subject = "Selbst",
             .cc = "alice@example.test"});
        // Sent mail gives its recipients; Drafts and Trash are never read.
        add(d, "Sent",
            {.from = "Alice <alice@example.test>",
             .to = "Markus Weber <markus@example.test>",
             .subject = "Gesendet"});
        // Marlene and Martha below would both match "mar" at the start of a word, so they would
        // appear in the results if Drafts or Trash were read.
        add(d, "Drafts",
            {.from = "Alice <alice@example.test>",
             .to = "Marlene <marlene@example.test>",
             .subject = "Entwurf"});
        add(d, "Trash", {.from = "Martha <martha@example.test>", .subject = "Weg"});
        // The name stands in the header as raw UTF-8, not as an encoded word. The test for queries
        // outside ASCII relies on this message.
        add(d, "INBOX", {.from = "Jürgen Müller <juergen@example.test>", .subject = "Umlaut"});
    }

    std::unique_ptr<DovecotPeer> peer_;
};

std::vector<std::string> addresses(const json& answer) {
    std::vector<std::string> out;
    for (const auto& c : answer.at("contacts")) out.push_back(c.at("address").get<std::string>());
    return out;
}

TEST_F(ContactCorpus, RanksPrefixMatchesThenCountsAndLeavesTheUserOut) {
    auto s = open(*peer_);
    // The blanks around the text are dropped and the case does not matter: "  Mar " finds Maria as
    // well as addresses in small letters.
    auto answer = contacts::harvest_contacts(s, "alice@example.test", "  Mar ");
    ASSERT_TRUE(answer) << answer.error();
    // Maria's five messages put her first, and both spellings of her address count for one
    // contact. Tomaro comes last because "mar" starts no word of his name or address. Alice is
    // missing although she wrote two of the messages.
    EXPECT_EQ(
        addresses(*answer),
        (std::vector<std::string>{"MARIA@example.test", "marius@example.test", "mara@example.test",
                                  "markus@example.test", "tomar@example.test"}));
    // The name of the newest message wins; the spelling seen last is kept.
    EXPECT_EQ(answer->at("contacts").at(0).at("name"), "Maria Schulz");
    EXPECT_EQ(answer->at("partial"), false);
    EXPECT_EQ(answer->at("available"), true);
    // Nine messages outside Drafts and Trash contain "mar": five from Maria, one each from Marius
    // and Tomaro, and the user's own to Mara and to Markus. The bound is open, so reading more
    // headers than that is allowed.
    EXPECT_GE(answer->at("scanned").get<int>(), 9);

    // A second name word that starts with the text is a prefix match.
    auto by_surname = contacts::harvest_contacts(s, "alice@example.test", "schul");
    // Her address does not contain "schul", so this match comes from the name alone.
    ASSERT_TRUE(by_surname) << by_surname.error();
    EXPECT_EQ(addresses(*by_surname), std::vector<std::string>{"MARIA@example.test"});
}

TEST_F(ContactCorpus, NonAsciiQueriesSearchWithUtf8) {
    auto s = open(*peer_);
    // IMAP needs a declared character set for search text outside ASCII; without it a server may
    // refuse the search or find nothing.
    auto answer = contacts::harvest_contacts(s, "alice@example.test", "Jür");
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(addresses(*answer), std::vector<std::string>{"juergen@example.test"});
}

TEST_F(ContactCorpus, LimitsMarkTheAnswerPartial) {
    auto s = open(*peer_);
    contacts::ContactLimits limits;
    // Nine messages would match, so the search must stop early, and "scanned" is exactly the
    // limit.
    limits.headers = 2;
    auto answer = contacts::harvest_contacts(s, "alice@example.test", "mar", limits);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->at("partial"), true);
    EXPECT_EQ(answer->at("scanned"), 2);

    contacts::ContactLimits one_folder;
    one_folder.folders = 1;  // INBOX only
    auto inbox = contacts::harvest_contacts(s, "alice@example.test", "mar", one_folder);
    ASSERT_TRUE(inbox) << inbox.error();
    EXPECT_EQ(inbox->at("partial"), true);
    // Markus and Tomaro are missing, as they appear only in Sent and Archive. Mara stays, because
    // the user's own message to her lies in the inbox.
    EXPECT_EQ(addresses(*inbox),
              (std::vector<std::string>{"MARIA@example.test", "marius@example.test",
                                        "mara@example.test"}));
}

// The length is measured after blanks at the ends are removed: " a " has one character left and
// fails, "  ab  " has two and passes. 100 characters are allowed and 101 are not. A control
// character is refused wherever it stands; the leading tab is not trimmed away like a blank.
TEST(ContactQuery, LengthAndControlCharacters) {
    // The U+0085 literal is split in two because a hex escape takes in all hex digits that follow,
    // and the letter b is one.
    struct Case {
        std::string query;
        bool ok;
    } cases[] = {
        {" a ", false},
        {"ab", true},
        {"äö", true},
        {std::string(100, 'x'), true},
        {std::string(101, 'x'), false},
        {"\tab", false},
        {"ab\x7f", false},
        {"a\xc2\x85"
         "b",
         false},  // U+0085
        {"  ab  ", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(contacts::validate_contact_query(c.query).ok(), c.ok) << c.query;
}

}  // namespace
}  // namespace quill
