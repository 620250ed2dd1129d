// The mail operations against a scripted IMAP server, for what Dovecot never answers: pieces of
// the wrong length or offset, missing FETCH items, items for other UIDs and unsolicited
// responses in between, refused commands at every step; and the exact command texts of the list,
// the flag changes and the move.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mail/mail_list.hpp"
#include "support/imap_seams.hpp"
#include "support/scripted_server.hpp"
#include "support/sync_lists.hpp"
#include "support/test_ca.hpp"

namespace quill::mail {
namespace {

using nlohmann::json;
using test::ScriptedServer;
using test::ScriptOptions;
using test::ScriptPeer;

// Advertises IMAP4rev1 and nothing more, so neither MOVE nor UIDPLUS is announced at login. The
// move cases below script their own answer to a later CAPABILITY command.
constexpr const char* greeting = "* OK [CAPABILITY IMAP4rev1] Ready.\r\n";
// Expected when a piece arrives for the right UID but with the wrong length, the wrong offset or
// NIL. A piece that does not arrive at all has a different sentence.
constexpr const char* incomplete =
    "Der Mailserver hat die Nachricht unvollständig geliefert. Bitte erneut öffnen.";
// Expected when a message id or a cursor carries a UIDVALIDITY other than the one the folder was
// opened with, for example "8:5" in a folder that reports 7.
constexpr const char* changed =
    "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste.";

// The lambda initialises a function-local static, so the authority is obtained once, on first use,
// and later calls return the same object. It outlives the tests that use its files.
const test::TestCa& ca() {
    static const test::TestCa* shared = [] {
        auto c = test::TestCa::shared();
        if (!c) {
            // An ASSERT macro needs a function returning void, which this lambda is not. The
            // reason is recorded first and the process then aborted, because no scripted TLS
            // server can be set up without the certificates.
            ADD_FAILURE() << c.error();
            std::abort();
        }
        return *c;
    }();
    return *shared;
}

// Brings together the two things a connection to the scripted server needs: its port, which
// differs from the 993 named in the login data, and the CA file that vouches for its certificate.
imap::ConnectSeams seams_to(std::uint16_t port) {
    imap::ConnectSeams s = test::imap_seams_to(port, ca().ca_file());
    // Limits a wait for server data to five seconds, so a script that stops answering ends in an
    // error of the client and not in a hanging test.
    s.timeouts.receive = std::chrono::milliseconds(5000);
    return s;
}

// Handed to mail_operation by Scripted::run. The connection does not use it: the Scripted
// constructor fills its own LoginData, so a change of credentials has to be made in both places
// and in logs_in.
records::AccountConfig account() {
    records::AccountConfig a;
    a.name = "Max";
    a.email = "max@example.org";
    a.username = "max@example.org";
    a.password = platform::crypto::SecretString("geheim");
    a.imap_host = "localhost";
    a.imap_port = 993;
    a.smtp_host = "localhost";
    a.smtp_port = 465;
    return a;
}

// Certificate and key come from the same authority whose CA file seams_to gives the client. With
// files from another authority the TLS handshake would fail before any script runs.
ScriptOptions server_options() {
    ScriptOptions o;
    o.cert_file = ca().server().cert.string();
    o.key_file = ca().server().key.string();
    return o;
}

// The server speaks first in IMAP, so the greeting goes out before the LOGIN is awaited. The
// quoted name and password must match the LoginData in the Scripted constructor. The value
// returned by expect is the command's tag, which the reply has to repeat.
void logs_in(ScriptPeer& p) {
    p.send(greeting);
    p.reply(p.expect("LOGIN \"max@example.org\" \"geheim\""), "OK Logged in");
}

// A logged-in session on a scripted server that runs `rest` after the login.
struct Scripted {
    // Declared before the session: members are destroyed in reverse order, so the server outlives
    // the connection made to it.
    ScriptedServer server{server_options()};
    std::optional<imap::Session> session;
    // Starts serving first and connects afterwards, since the login can only succeed while logs_in
    // is running on the other side. What `rest` captures by reference must outlive this object,
    // because the script can run until finish() has joined it.
    explicit Scripted(std::function<void(ScriptPeer&)> rest) {
        // Copies `rest` into the script. A reference to the parameter would dangle as soon as the
        // constructor returns, while the script is still answering commands.
        server.serve({[rest](ScriptPeer& p) {
            logs_in(p);
            rest(p);
        }});
        imap::LoginData login;
        login.host = "localhost";
        login.port = 993;
        login.username = "max@example.org";
        login.password = platform::crypto::SecretString("geheim");
        auto s = imap::connect(login, seams_to(server.port()));
        // ASSERT macros cannot be used in a constructor, so a failed login is recorded with EXPECT
        // and the optional stays empty.
        EXPECT_TRUE(s) << (s ? "" : s.error());
        if (s) session.emplace(std::move(s).value());
    }
    // Runs finish() a second time in tests that have already called commands(); resetting an empty
    // optional does nothing then.
    ~Scripted() { finish(); }
    // Ends the connection and waits for the script, so that received() is complete.
    void finish() {
        // The session goes first: a script still waiting for a command then sees the connection
        // end. Joining first would mean waiting for a client that has nothing more to send.
        session.reset();
        server.join();
    }
    // The lines the client sent after its login.
    std::vector<std::string> commands() {
        // Closes the session, so run() must not be called after commands(). The tests therefore
        // compare the command list as their last step.
        finish();
        std::vector<std::string> out;
        for (const auto& line : server.received()) {
            std::size_t space = line.find(' ');
            // Cuts off the tag, since its text is of no interest here: a line such as `A1 SELECT
            // "INBOX"` becomes `SELECT "INBOX"`. A line without a space is kept whole.
            std::string text = space == std::string::npos ? line : line.substr(space + 1);
            // rfind with position 0 matches at the start only, so a command that merely contains
            // the word LOGIN further on is kept.
            if (text.rfind("LOGIN ", 0) != 0) out.push_back(text);
        }
        return out;
    }
    // `previews` is an object keyed by message id, such as "7:3", and stands for what is already
    // stored locally. The empty default makes a listing fetch its messages from the server.
    Result<json> run(std::string_view operation, const json& payload,
                     const json& previews = json::object()) {
        return mail_operation(operation, *session, payload, account(), previews);
    }
};

// Sends the message count and the UIDVALIDITY as untagged lines before the tagged OK. The default
// validity of 7 is why valid ids in these tests read "7:" plus a UID; an id with another prefix
// counts as stale.
void opens(ScriptPeer& p, const std::string& command, std::uint32_t validity = 7) {
    std::string tag = p.expect(command);
    p.send("* 4 EXISTS\r\n* OK [UIDVALIDITY " + std::to_string(validity) + "] ok\r\n");
    p.reply(tag, "OK [READ-WRITE] done");
}
// The read-write opening, used by the scripts for reading a message, fetching an attachment,
// changing flags and moving. Unknown operations get this far as well.
void selects(ScriptPeer& p, std::uint32_t validity = 7) {
    opens(p, "SELECT \"INBOX\"", validity);
}
// The list opens its folder with EXAMINE, which in IMAP is read-only, so listing cannot change the
// state of the mailbox.
void examines(ScriptPeer& p, std::uint32_t validity = 7) {
    opens(p, "EXAMINE \"INBOX\"", validity);
}

// Answers one command with untagged lines and OK.
void answers(ScriptPeer& p, const std::string& command, const std::string& untagged,
             const std::string& status = "OK done") {
    // The tag has to be read from the command before anything is answered, and the untagged data
    // must precede the tagged line, because that line ends the command for the client.
    std::string tag = p.expect(command);
    p.send(untagged);
    p.reply(tag, status);
}

// An IMAP literal announces its byte count and then carries the bytes raw, so CR, LF and quotes
// need no escaping: "abcd" becomes `{4}`, a line break and `abcd`. The count is in bytes, not
// characters.
std::string literal(const std::string& bytes) {
    return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
}

// The sequence number is fixed at 1 whatever the UID is, so the client can only match an answer by
// the UID inside it.
std::string size_line(std::uint32_t uid, std::uint64_t size) {
    return "* 1 FETCH (UID " + std::to_string(uid) + " RFC822.SIZE " + std::to_string(size) +
           ")\r\n";
}

// The response names only the offset in angle brackets; the length follows from the literal. UID
// 5, origin 0 and "abcd" give `* 1 FETCH (UID 5 BODY[]<0> {4}`, a line break, then `abcd)`. Tests
// pass a wrong origin or too many bytes on purpose.
std::string piece_line(std::uint32_t uid, std::uint64_t origin, const std::string& bytes) {
    return "* 1 FETCH (UID " + std::to_string(uid) + " BODY[]<" + std::to_string(origin) + "> " +
           literal(bytes) + ")\r\n";
}

// The request names offset and length, so the second piece of a message of 1,000,001 bytes reads
// `UID FETCH 5 (UID BODY.PEEK[]<1000000.1>)`. PEEK keeps the server from setting \Seen while the
// message is loaded.
std::string piece_command(std::uint32_t uid, std::uint64_t offset, std::uint64_t length) {
    return "UID FETCH " + std::to_string(uid) + " (UID BODY.PEEK[]<" + std::to_string(offset) +
           "." + std::to_string(length) + ">)";
}

// Short enough for a single piece and without an attachment. Several tests depend on its exact
// parts: the subject, the date with its +0200 offset, and the body after the blank line.
const std::string small_message =
    "From: Anna <anna@example.org>\r\nSubject: Kurz\r\nDate: Tue, 5 Mar 2024 14:03:09 +0200\r\n"
    "\r\nHallo Max.\r\n";

// Takes a size at the limit, one byte over it and one with a remainder, and checks both the exact
// requests and the reassembled bytes.
TEST(MailReadScripted, PiecesAreAtMostOneMillionBytes) {
    struct Case {
        std::uint64_t size;
        std::vector<std::uint64_t> pieces;
    };
    // A message of exactly 1,000,000 bytes must take one request, with no empty one after it. One
    // more byte costs a second request of length 1, and 2,500,000 splits into two full pieces and
    // a half one.
    for (const Case& c : {Case{1'000'000, {1'000'000}}, Case{1'000'001, {1'000'000, 1}},
                          Case{2'500'000, {1'000'000, 1'000'000, 500'000}}}) {
        std::string message(c.size, 'x');
        // Puts a letter at every 997th byte. As 1,000,000 is no multiple of 997, the marks sit at
        // different places in the pieces, so full pieces joined in the wrong order or shifted
        // would not equal the message.
        for (std::size_t i = 0; i < message.size(); i += 997)
            message[i] = static_cast<char>('a' + i % 26);
        Scripted s([&](ScriptPeer& p) {
            answers(p, "UID FETCH 5 (UID RFC822.SIZE)", size_line(5, c.size));
            std::uint64_t offset = 0;
            // The script follows the expected lengths and moves its own offset along. A client
            // that asked for another offset or length would send a command differing from the one
            // expected.
            for (std::uint64_t length : c.pieces) {
                answers(p, piece_command(5, offset, length),
                        piece_line(5, offset, message.substr(offset, length)));
                offset += length;
            }
        });
        auto bytes = fetch_message_bytes(*s.session, 5);
        ASSERT_TRUE(bytes) << bytes.error();
        // Compared as a boolean because EXPECT_EQ would print both strings on a mismatch, and they
        // hold up to 2.5 million bytes.
        EXPECT_TRUE(*bytes == message) << c.size;
        // The extra command is the size query that precedes the pieces.
        EXPECT_EQ(s.commands().size(), c.pieces.size() + 1) << c.size;
    }
}

// The size of 1,000,001 makes the second request ask for one byte at offset 1,000,000, and only
// that answer is wrong. The error must come even though a million good bytes are already there.
TEST(MailReadScripted, PiecesMustHaveTheAskedLengthAndOffset) {
    struct Case {
        const char* what;
        std::string answer;
    };
    const std::string first(1'000'000, 'a');
    // Against one requested byte the answers give none, two, one from offset 999,999, and NIL. The
    // third has the right length, so only the returned origin shows that it is the wrong byte.
    const std::vector<Case> cases = {
        {"short", piece_line(5, 1'000'000, "")},
        {"long", piece_line(5, 1'000'000, "bc")},
        {"other offset", piece_line(5, 999'999, "a")},
        {"NIL", "* 1 FETCH (UID 5 BODY[]<1000000> NIL)\r\n"},
    };
    for (const auto& c : cases) {
        Scripted s([&](ScriptPeer& p) {
            answers(p, "UID FETCH 5 (UID RFC822.SIZE)", size_line(5, 1'000'001));
            answers(p, piece_command(5, 0, 1'000'000), piece_line(5, 0, first));
            answers(p, piece_command(5, 1'000'000, 1), c.answer);
        });
        auto bytes = fetch_message_bytes(*s.session, 5);
        ASSERT_FALSE(bytes) << c.what;
        EXPECT_EQ(bytes.error(), incomplete) << c.what;
    }
}

// The useful item comes last in both answers, so a client that took the first FETCH line, or the
// one with the matching sequence number, would fail.
TEST(MailReadScripted, ItemsOfOtherUidsAndUnsolicitedResponsesAreIgnored) {
    Scripted s([&](ScriptPeer& p) {
        // Precedes the wanted size with an expunge, a size of 3 for UID 9 and a FETCH without a
        // UID. Taking the 3 would lead to a piece request of the wrong length, which the next step
        // would not match.
        answers(p, "UID FETCH 5 (UID RFC822.SIZE)",
                "* 2 EXPUNGE\r\n" + size_line(9, 3) + "* 1 FETCH (FLAGS (\\Seen))\r\n" +
                    size_line(5, small_message.size()));
        // Offers a body for UID 9 and a FETCH for UID 5 that has flags but no body. Neither may be
        // taken for the piece or end the search for it.
        answers(p, piece_command(5, 0, small_message.size()),
                "* 3 FETCH (UID 9 BODY[]<0> {3}\r\nabc)\r\n* 7 EXISTS\r\n"
                "* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n" +
                    piece_line(5, 0, small_message));
    });
    auto bytes = fetch_message_bytes(*s.session, 5);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_EQ(*bytes, small_message);
}

// Runs through the points where loading can stop. The command count in each case shows that
// nothing more is requested after the step that decided the result.
TEST(MailReadScripted, MissingItemsRefusedCommandsAndSizes) {
    struct Case {
        const char* what;
        std::function<void(ScriptPeer&)> script;
        const char* sentence;  // nullptr: succeeds with no bytes
        std::size_t commands;
    };
    const std::vector<Case> cases = {
        {"size refused",
         [](ScriptPeer& p) { answers(p, "UID FETCH 5 (UID RFC822.SIZE)", "", "NO no"); },
         "Nachricht konnte nicht geladen werden.", 1},
        {"no size for the uid",
         [](ScriptPeer& p) {
             // Two incomplete answers: a size for UID 6, and UID 5 without a size. Together they
             // must not add up to a size for UID 5. The tagged OK makes this a vanished message,
             // not a refused command.
             answers(p, "UID FETCH 5 (UID RFC822.SIZE)",
                     size_line(6, 10) + "* 1 FETCH (UID 5 FLAGS ())\r\n");
         },
         "Diese Nachricht ist nicht mehr vorhanden.", 1},
        {"over 100 MB",
         [](ScriptPeer& p) {
             // One byte above 100 million. The size alone decides, so the message is turned away
             // after one command and no piece is transferred.
             answers(p, "UID FETCH 5 (UID RFC822.SIZE)", size_line(5, 100'000'001));
         },
         "Diese Nachricht ist größer als 100 MB. Quillmarch kann Nachrichten bis 100 MB öffnen.",
         1},
        {"empty",
         [](ScriptPeer& p) { answers(p, "UID FETCH 5 (UID RFC822.SIZE)", size_line(5, 0)); },
         nullptr, 1},
        {"piece refused",
         [](ScriptPeer& p) {
             answers(p, "UID FETCH 5 (UID RFC822.SIZE)", size_line(5, 4));
             // The size was fine, yet a refused piece gives the same sentence as a refused size
             // query. The two cases differ only in the number of commands.
             answers(p, piece_command(5, 0, 4), "", "NO gone");
         },
         "Nachricht konnte nicht geladen werden.", 2},
        {"no piece for the uid",
         [](ScriptPeer& p) {
             answers(p, "UID FETCH 5 (UID RFC822.SIZE)", size_line(5, 4));
             // The piece has the right length and offset but belongs to UID 6, so it counts as
             // absent and not as incomplete. The sentence starts with "Die Nachricht", while the
             // one for a missing size starts with "Diese Nachricht".
             answers(p, piece_command(5, 0, 4), piece_line(6, 0, "abcd"));
         },
         "Die Nachricht ist nicht mehr vorhanden.", 2},
    };
    for (const auto& c : cases) {
        Scripted s(c.script);
        auto bytes = fetch_message_bytes(*s.session, 5);
        if (c.sentence) {
            ASSERT_FALSE(bytes) << c.what;
            EXPECT_EQ(bytes.error(), c.sentence) << c.what;
        } else {
            // The empty message: a size of 0 is a success with no bytes, and no piece is
            // requested, since a range of length 0 has nothing to return.
            ASSERT_TRUE(bytes) << c.what << ": " << bytes.error();
            EXPECT_EQ(*bytes, "") << c.what;
        }
        EXPECT_EQ(s.commands().size(), c.commands) << c.what;
    }
}

// "get" on a scripted folder: SELECT, the pieces, then FLAGS.
void serves_message(ScriptPeer& p, const std::string& flags_answer,
                    const std::string& status = "OK done") {
    selects(p);
    answers(p, "UID FETCH 5 (UID RFC822.SIZE)", size_line(5, small_message.size()));
    answers(p, piece_command(5, 0, small_message.size()), piece_line(5, 0, small_message));
    // Flags come last, in a command of their own, because the pieces carry none. `status` applies
    // to this step only; the earlier ones succeed in each test that uses this script.
    answers(p, "UID FETCH 5 FLAGS", flags_answer, status);
}

// First a full success with a foreign item ahead of the right one, then three ways in which the
// flags can be missing after the message itself has arrived.
TEST(MailReadScripted, GetTakesTheFlagsOfItsOwnUid) {
    // UID 8 is starred and unread, UID 5 read and unstarred. Using the first item would turn both
    // the read and the starred value round.
    Scripted ok([](ScriptPeer& p) {
        serves_message(
            p, "* 2 FETCH (UID 8 FLAGS (\\Flagged))\r\n* 1 FETCH (UID 5 FLAGS (\\Seen))\r\n");
    });
    auto record = ok.run("get", json{{"folder", "INBOX"}, {"id", "7:5"}});
    ASSERT_TRUE(record) << record.error();
    EXPECT_EQ((*record)["id"], "7:5");
    EXPECT_EQ((*record)["folder"], "INBOX");
    EXPECT_EQ((*record)["read"], true);
    EXPECT_EQ((*record)["starred"], false);
    EXPECT_EQ((*record)["subject"], "Kurz");
    // The date keeps the sender's offset and is not converted to UTC: 14:03:09 +0200 stays
    // 14:03:09+02:00.
    EXPECT_EQ((*record)["date"], "2024-03-05T14:03:09+02:00");
    EXPECT_EQ((*record)["body"], "Hallo Max.\r\n");
    EXPECT_TRUE(record->contains("stableId"));

    struct Case {
        const char* what;
        std::string answer;
        std::string status;
        const char* sentence;
    };
    // The message has already been loaded in these cases, but without flags of its own the
    // operation fails as a whole and returns no record with guessed ones.
    for (const auto& c :
         {Case{"no items", "", "OK done", "Die Nachricht ist nicht mehr vorhanden."},
          Case{"only another uid", "* 2 FETCH (UID 8 FLAGS (\\Seen))\r\n", "OK done",
               "Die Nachricht ist nicht mehr vorhanden."},
          Case{"refused", "", "NO no", "Nachrichtenstatus konnte nicht gelesen werden."}}) {
        Scripted s([&](ScriptPeer& p) { serves_message(p, c.answer, c.status); });
        auto r = s.run("get", json{{"folder", "INBOX"}, {"id", "7:5"}});
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.sentence) << c.what;
    }
}

// The index is judged after the folder is opened but before the size query, so a bad index costs
// no transfer of a possibly large message.
TEST(MailReadScripted, AttachmentIndexIsCheckedBeforeTheMessageIsFetched) {
    // A floating-point 1.0, a negative number, a numeric string and null are refused alike: only a
    // non-negative JSON integer gets past this check.
    for (const json& index : {json(1.0), json(-1), json("0"), json(nullptr)}) {
        Scripted s([](ScriptPeer& p) { selects(p); });
        auto r = s.run("attachment", json{{"folder", "INBOX"}, {"id", "7:5"}, {"index", index}});
        ASSERT_FALSE(r) << index;
        EXPECT_EQ(r.error(), "Ungültiger Anhang.") << index;
        EXPECT_EQ(s.commands(), std::vector<std::string>{"SELECT \"INBOX\""}) << index;
    }
    // Index 0 is well formed, so the whole message is loaded and parsed before it turns out to
    // have no attachment. That is why this failure has a sentence of its own.
    Scripted s([](ScriptPeer& p) {
        selects(p);
        answers(p, "UID FETCH 5 (UID RFC822.SIZE)", size_line(5, small_message.size()));
        answers(p, piece_command(5, 0, small_message.size()), piece_line(5, 0, small_message));
    });
    auto r = s.run("attachment", json{{"folder", "INBOX"}, {"id", "7:5"}, {"index", 0}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Der Anhang wurde nicht gefunden.");
}

// Fixes the order in which faults are noticed. The expected commands show whether a request was
// turned down before the server was asked or after the folder was opened.
TEST(MailDispatchScripted, FolderAndIdRulesComeFirst) {
    struct Case {
        const char* operation;
        json payload;
        std::function<void(ScriptPeer&)> script;
        const char* sentence;
        std::vector<std::string> commands;
    };
    // For cases that must fail before any command: the script ends right after the login, so a
    // command sent anyway would get no answer.
    auto none = [](ScriptPeer&) {};
    // "thread" misses its id before any command, but "get" only after SELECT, and unknown
    // operations also open the folder first. Names are case-sensitive, so "Get" is unknown. "7:0"
    // is an invalid id because IMAP UIDs start at 1, while "8:5" is well formed but of another
    // UIDVALIDITY.
    const std::vector<Case> cases = {
        {"list", json::object(), none, "Das Feld folder fehlt.", {}},
        {"get", json{{"folder", 3}, {"id", "7:5"}}, none, "Das Feld folder fehlt.", {}},
        {"contacts", json{{"query", 1}}, none, "Das Feld query fehlt.", {}},
        {"thread", json{{"folder", "INBOX"}}, none, "Das Feld id fehlt.", {}},
        {"archive",
         json{{"folder", "INBOX"}},
         [](ScriptPeer& p) { selects(p); },
         "Unbekannte Mailaktion.",
         {"SELECT \"INBOX\""}},
        {"Get",
         json{{"folder", "INBOX"}, {"id", "7:5"}},
         [](ScriptPeer& p) { selects(p); },
         "Unbekannte Mailaktion.",
         {"SELECT \"INBOX\""}},
        {"archive",
         json{{"folder", "INBOX"}},
         [](ScriptPeer& p) { answers(p, "SELECT \"INBOX\"", "", "NO no such folder"); },
         "Der Mailordner konnte nicht geöffnet werden.",
         {"SELECT \"INBOX\""}},
        {"get",
         json{{"folder", "INBOX"}, {"id", "7:5"}},
         [](ScriptPeer& p) { answers(p, "SELECT \"INBOX\"", "* 4 EXISTS\r\n"); },
         "Der Server liefert keine gültige Ordnerkennung.",
         {"SELECT \"INBOX\""}},
        {"get",
         json{{"folder", "INBOX"}},
         [](ScriptPeer& p) { selects(p); },
         "Das Feld id fehlt.",
         {"SELECT \"INBOX\""}},
        {"get",
         json{{"folder", "INBOX"}, {"id", "8:5"}},
         [](ScriptPeer& p) { selects(p); },
         changed,
         {"SELECT \"INBOX\""}},
        {"attachment",
         json{{"folder", "INBOX"}, {"id", "7:0"}, {"index", 0}},
         [](ScriptPeer& p) { selects(p); },
         "Ungültige Nachrichten-ID.",
         {"SELECT \"INBOX\""}},
        // A line break in a name cannot reach the server as a second command.
        {"get",
         json{{"folder", "INBOX\r\nA9 DELETE \"INBOX\""}, {"id", "7:5"}},
         none,
         "Der Mailordner konnte nicht geöffnet werden.",
         {}},
    };
    for (const auto& c : cases) {
        Scripted s(c.script);
        auto r = s.run(c.operation, c.payload);
        ASSERT_FALSE(r) << c.operation << " " << c.payload;
        EXPECT_EQ(r.error(), c.sentence) << c.operation << " " << c.payload;
        // An empty list means that not even the SELECT was sent, which matters most for the folder
        // name with the line break.
        EXPECT_EQ(s.commands(), c.commands) << c.operation << " " << c.payload;
    }
}

// Both operations share the rules for `ids`. The folder is opened first and a fault stops
// everything after that, so no message is changed when only part of the list is valid.
TEST(MailDispatchScripted, FlagsAndMoveCheckTheirIds) {
    json many = json::array();
    // One more than the 500 that are allowed; the ids themselves are well formed, so only their
    // number can be the fault.
    for (int i = 1; i <= 501; ++i) many.push_back("7:" + std::to_string(i));
    struct Case {
        json ids;
        const char* sentence;
    };
    // Null stands for a missing field here. `json{5}` builds an array holding the number 5, not a
    // bare number. In the last case the first id is good and the second belongs to validity 6, and
    // the whole request is refused.
    for (const auto& c :
         {Case{json(nullptr), "Keine Nachrichten ausgewählt."},
          Case{json("7:5"), "Keine Nachrichten ausgewählt."},
          Case{json::array(), "Bitte 1 bis 500 Nachrichten auswählen."},
          Case{many, "Bitte 1 bis 500 Nachrichten auswählen."},
          Case{json{5}, "Ungültige Nachrichten-ID."}, Case{json{"7:5", "6:4"}, changed}}) {
        for (const char* operation : {"flags", "move"}) {
            Scripted s([](ScriptPeer& p) { selects(p); });
            // One payload serves both operations: "flags" needs `read` and "move" needs `target`,
            // so neither can fail for a reason other than its ids.
            json payload{{"folder", "INBOX"}, {"read", true}, {"target", "Archive"}};
            if (!c.ids.is_null()) payload["ids"] = c.ids;
            auto r = s.run(operation, payload);
            ASSERT_FALSE(r) << operation << " " << c.ids;
            EXPECT_EQ(r.error(), c.sentence) << operation << " " << c.ids;
            EXPECT_EQ(s.commands(), std::vector<std::string>{"SELECT \"INBOX\""});
        }
    }
    // 500 ids are taken, in their order, duplicates kept.
    json five_hundred = json::array();
    std::string set;
    // Counts downwards, so a client that sorted the UIDs would send another command text. Each id
    // carries a leading plus sign that is accepted but not passed on: "+7:500" appears as 500 in
    // the set.
    for (int i = 500; i >= 1; --i) {
        five_hundred.push_back("+7:" + std::to_string(i));
        set += (set.empty() ? "" : ",") + std::to_string(i);
    }
    Scripted s([&](ScriptPeer& p) {
        selects(p);
        // The 500 messages go into one STORE. Split into several commands they would not match
        // this line.
        answers(p, "UID STORE " + set + " +FLAGS.SILENT (\\Seen)", "");
    });
    auto r = s.run("flags", json{{"folder", "INBOX"}, {"ids", five_hundred}, {"read", true}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, (json{{"ok", true}}));
}

// A change of both flags takes two commands in a fixed order, with .SILENT so that the server need
// not report the new flags back.
TEST(MailDispatchScripted, FlagChangesGoSeenFirstThenFlagged) {
    struct Case {
        json change;
        std::vector<std::string> stores;
        bool second_refused;
    };
    // Only JSON booleans count as a change. The string "true", the number 1 and null are passed
    // over without an error, so those requests send no STORE and still answer ok.
    const std::vector<Case> cases = {
        {json{{"read", false}, {"starred", true}},
         {"UID STORE 3,1,3 -FLAGS.SILENT (\\Seen)", "UID STORE 3,1,3 +FLAGS.SILENT (\\Flagged)"},
         false},
        {json{{"starred", false}}, {"UID STORE 3,1,3 -FLAGS.SILENT (\\Flagged)"}, false},
        {json{{"read", "true"}}, {}, false},
        {json{{"read", 1}, {"starred", nullptr}}, {}, false},
        {json{{"read", true}, {"starred", true}},
         {"UID STORE 3,1,3 +FLAGS.SILENT (\\Seen)", "UID STORE 3,1,3 +FLAGS.SILENT (\\Flagged)"},
         true},
    };
    for (const auto& c : cases) {
        Scripted s([&](ScriptPeer& p) {
            selects(p);
            for (std::size_t i = 0; i < c.stores.size(); ++i) {
                // Only the second STORE is refused, so the first has already taken effect on the
                // server by then.
                bool refuse = c.second_refused && i == 1;
                // Another client's change may arrive in between; it is not ours to read.
                answers(p, c.stores[i], "* 9 FETCH (UID 40 FLAGS (\\Deleted))\r\n",
                        refuse ? "NO read-only" : "OK stored");
            }
        });
        json payload = c.change;
        payload["folder"] = "INBOX";
        // The repeated UID is not collapsed and the order stays, hence the set 3,1,3 in the
        // expected commands.
        payload["ids"] = json{"7:3", "7:1", "7:3"};
        auto r = s.run("flags", payload);
        if (c.second_refused) {
            ASSERT_FALSE(r);
            // The operation fails although \Seen was already stored, and no command follows to
            // take it back. The sentence asks for a refresh, which shows the state that really
            // holds.
            EXPECT_EQ(r.error(),
                      "Der Nachrichtenstatus konnte nicht geändert werden. Bitte aktualisiere den "
                      "Ordner.");
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(*r, (json{{"ok", true}}));
        }
        std::vector<std::string> expected{"SELECT \"INBOX\""};
        expected.insert(expected.end(), c.stores.begin(), c.stores.end());
        EXPECT_EQ(s.commands(), expected) << c.change;
    }
}

// Covers both routes: UID MOVE where the server has it, otherwise copy, flag and expunge if
// UIDPLUS is there. The exact command lists show where a refused step ends the sequence.
TEST(MailDispatchScripted, MoveWithMoveOrWithUidplus) {
    struct Case {
        const char* what;
        std::string target;
        std::function<void(ScriptPeer&)> script;
        const char* sentence;  // nullptr: moved
        std::vector<std::string> commands;
    };
    const std::vector<Case> cases = {
        {"same folder",
         "INBOX",
         [](ScriptPeer& p) { selects(p); },
         "Die Nachricht liegt bereits in diesem Ordner.",
         {"SELECT \"INBOX\""}},
        {"no target",
         "",
         [](ScriptPeer& p) { selects(p); },
         "Das Feld target fehlt.",
         {"SELECT \"INBOX\""}},
        {"capability refused",
         "Archive",
         [](ScriptPeer& p) {
             selects(p);
             // Without an answer on its capabilities the route cannot be chosen, so a refused
             // CAPABILITY ends the move before any message is touched.
             answers(p, "CAPABILITY", "", "BAD no");
         },
         "Serverfunktionen konnten nicht geprüft werden.",
         {"SELECT \"INBOX\"", "CAPABILITY"}},
        {"neither MOVE nor UIDPLUS",
         "Archive",
         [](ScriptPeer& p) {
             selects(p);
             // Capabilities must match as whole words: UIDPLUSX and MOVER begin with the wanted
             // names but mean neither of them.
             answers(p, "CAPABILITY", "* CAPABILITY IMAP4rev1 UIDPLUSX MOVER\r\n");
         },
         "Dieser Server unterstützt das sichere Verschieben per IMAP MOVE nicht.",
         {"SELECT \"INBOX\"", "CAPABILITY"}},
        // Without MOVE but with UIDPLUS: copy, flag and expunge exactly the moved UIDs.
        {"copied and expunged",
         "INBOX.Archive",
         [](ScriptPeer& p) {
             selects(p);
             // Written in lower case, as capability names are compared without regard to case.
             answers(p, "CAPABILITY", "* CAPABILITY IMAP4rev1 uidplus\r\n");
             answers(p, "UID COPY 4,9 \"INBOX.Archive\"", "", "OK [COPYUID 9 4,9 1:2] copied");
             // UID EXPUNGE removes only messages marked \Deleted, so the flag must be set first.
             // It comes after the copy because the originals are the only ones until that has
             // succeeded.
             answers(p, "UID STORE 4,9 +FLAGS.SILENT (\\Deleted)", "");
             // Expunging by UID leaves messages alone that another client has marked \Deleted; a
             // plain EXPUNGE would remove those too.
             answers(p, "UID EXPUNGE 4,9", "* 3 EXPUNGE\r\n* 1 EXPUNGE\r\n");
         },
         nullptr,
         {"SELECT \"INBOX\"", "CAPABILITY", "UID COPY 4,9 \"INBOX.Archive\"",
          "UID STORE 4,9 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 4,9"}},
        {"copy refused",
         "INBOX.Archive",
         [](ScriptPeer& p) {
             selects(p);
             answers(p, "CAPABILITY", "* CAPABILITY IMAP4rev1 UIDPLUS\r\n");
             // With the copy refused, nothing may be flagged or expunged, or the messages would be
             // lost. The command list ends here and the general move sentence is used.
             answers(p, "UID COPY 4,9 \"INBOX.Archive\"", "", "NO [OVERQUOTA] full");
         },
         "Nachrichten konnten nicht verschoben werden. Bitte aktualisiere den Ordner.",
         {"SELECT \"INBOX\"", "CAPABILITY", "UID COPY 4,9 \"INBOX.Archive\""}},
        {"flagging refused after the copy",
         "INBOX.Archive",
         [](ScriptPeer& p) {
             selects(p);
             answers(p, "CAPABILITY", "* CAPABILITY IMAP4rev1 UIDPLUS\r\n");
             answers(p, "UID COPY 4,9 \"INBOX.Archive\"", "");
             // The copies already exist by now, so the sentence has to say so: the messages are in
             // both folders, and a plain "not moved" would invite a second attempt and duplicates.
             answers(p, "UID STORE 4,9 +FLAGS.SILENT (\\Deleted)", "", "NO read-only");
         },
         "Die Nachrichten wurden in den Zielordner kopiert, aber nicht aus diesem Ordner entfernt. "
         "Bitte aktualisiere den Ordner.",
         {"SELECT \"INBOX\"", "CAPABILITY", "UID COPY 4,9 \"INBOX.Archive\"",
          "UID STORE 4,9 +FLAGS.SILENT (\\Deleted)"}},
        {"expunge refused after the copy",
         "INBOX.Archive",
         [](ScriptPeer& p) {
             selects(p);
             answers(p, "CAPABILITY", "* CAPABILITY IMAP4rev1 UIDPLUS\r\n");
             answers(p, "UID COPY 4,9 \"INBOX.Archive\"", "");
             answers(p, "UID STORE 4,9 +FLAGS.SILENT (\\Deleted)", "");
             // Gives the same sentence as a refused STORE, although the originals are by now
             // marked \Deleted in the source folder.
             answers(p, "UID EXPUNGE 4,9", "", "BAD unknown");
         },
         "Die Nachrichten wurden in den Zielordner kopiert, aber nicht aus diesem Ordner entfernt. "
         "Bitte aktualisiere den Ordner.",
         {"SELECT \"INBOX\"", "CAPABILITY", "UID COPY 4,9 \"INBOX.Archive\"",
          "UID STORE 4,9 +FLAGS.SILENT (\\Deleted)", "UID EXPUNGE 4,9"}},
        {"move refused",
         "Archive",
         [](ScriptPeer& p) {
             selects(p);
             answers(p, "CAPABILITY", "* CAPABILITY IMAP4rev1 MOVE\r\n");
             // A refused MOVE is final. The client does not fall back to copying, as the command
             // list shows.
             answers(p, "UID MOVE 4 \"Archive\"", "", "NO over quota");
         },
         "Nachrichten konnten nicht verschoben werden. Bitte aktualisiere den Ordner.",
         {"SELECT \"INBOX\"", "CAPABILITY", "UID MOVE 4 \"Archive\""}},
        {"moved",
         "Archiv \"alt\"",
         [](ScriptPeer& p) {
             selects(p);
             answers(p, "CAPABILITY", "* CAPABILITY IMAP4rev1 move\r\n");
             // The quotes in the folder name travel escaped: on the wire the argument reads
             // `"Archiv \"alt\""`. Unescaped, the inner quote would end the string early.
             answers(p, "UID MOVE 4 \"Archiv \\\"alt\\\"\"",
                     "* OK [COPYUID 9 4 1] moved\r\n* 3 EXPUNGE\r\n");
         },
         nullptr,
         {"SELECT \"INBOX\"", "CAPABILITY", "UID MOVE 4 \"Archiv \\\"alt\\\"\""}},
    };
    for (const auto& c : cases) {
        Scripted s(c.script);
        // The copying cases move two messages, the others one.
        json ids = c.target.starts_with("INBOX.") ? json{"7:4", "7:9"} : json{"7:4"};
        json payload{{"folder", "INBOX"}, {"ids", ids}};
        // The "no target" case leaves the field out; it does not send an empty string.
        if (!c.target.empty()) payload["target"] = c.target;
        auto r = s.run("move", payload);
        if (c.sentence) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.sentence) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what << ": " << r.error();
            EXPECT_EQ(*r, (json{{"ok", true}}));
        }
        EXPECT_EQ(s.commands(), c.commands) << c.what;
    }
}

// The list ---------------------------------------------------------------------------------------

std::string header_of(std::uint32_t uid, bool final_blank_line = true) {
    // The subject contains the UID, so a test can tell which header ended up in which message.
    // Without the final blank line the header stops right after the Date line, with nothing to
    // separate it from the text.
    return "From: Anna <anna@example.org>\r\nSubject: Nachricht " + std::to_string(uid) +
           "\r\nDate: Tue, 5 Mar 2024 14:03:09 +0200\r\n" + (final_blank_line ? "\r\n" : "");
}

// Builds the answer to full_items. The response names leave out PEEK and the length, so the
// requested `BODY.PEEK[TEXT]<0.4096>` comes back as `BODY[TEXT]<0>`.
std::string full_item(std::uint32_t seq, std::uint32_t uid, const std::string& flags,
                      const std::string& header, const std::string& text) {
    return "* " + std::to_string(seq) + " FETCH (UID " + std::to_string(uid) + " FLAGS (" + flags +
           ") BODY[HEADER] " + literal(header) + " BODY[TEXT]<0> " + literal(text) + ")\r\n";
}

// Asks for the complete header but at most the first 4096 bytes of the text, which keeps a page of
// large messages cheap. PEEK leaves them unread.
constexpr const char* full_items = "(UID FLAGS BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.4096>)";

TEST(MailListScripted, StoredPreviewsCostOnlyTheirFlags) {
    // The stored flags are both false while the server will report UID 3 as read and starred, so
    // the result shows that fetched flags replace stored ones.
    json stored = {{"7:3",
                    {{"id", "7:3"},
                     {"subject", "aus der Ablage"},
                     {"read", false},
                     {"starred", false},
                     {"body", "gespeichert"}}},
                   // A preview of another UIDVALIDITY is no preview of this folder.
                   {"6:2", {{"id", "6:2"}, {"subject", "alt"}}}};
    // A first listing; a refresh whose loaded ids (looked up while the server answers) name a
    // stored UID, one that is not stored and not the newest; one whose ids are of an older
    // UIDVALIDITY. Each asks the server the same and answers the same.
    const json payloads[] = {
        json{{"folder", "INBOX"}},
        json{{"folder", "INBOX"}, {"loadedIds", {"7:3", "7:2"}}},
        json{{"folder", "INBOX"}, {"loadedIds", {"6:2", "6:3"}}},
    };
    for (const json& payload : payloads) {
        SCOPED_TRACE(payload.dump());
        Scripted s([](ScriptPeer& p) {
            examines(p);
            // The UIDs arrive unsorted; the page is expected newest first as 4, 3, 2, 1.
            answers(p, "UID SEARCH UNDELETED", "* SEARCH 2 4 1 3\r\n");
            // Only the stored UID is asked for its flags. Of the three items, one belongs to UID
            // 99 and one has no UID; the latter's empty flags must not clear those of UID 3.
            answers(p, "UID FETCH 3 (UID FLAGS)",
                    "* 3 FETCH (UID 3 FLAGS (\\Seen \\Flagged))\r\n* 9 FETCH (UID 99 FLAGS ())\r\n"
                    "* 3 FETCH (FLAGS ())\r\n");
            // UID 4 lacks its blank line, UID 2 has become \Deleted since the search and UID 1 has
            // no text item. The closing line with empty flags for UID 3 belongs to another command
            // and must not undo what the previous one reported.
            answers(p, std::string("UID FETCH 4,2,1 ") + full_items,
                    "* 1 EXPUNGE\r\n" + full_item(4, 4, "", header_of(4, false), "Text vier\r\n") +
                        full_item(2, 2, "\\Deleted", header_of(2), "zwei") +
                        "* 1 FETCH (UID 1 FLAGS (\\Seen) BODY[HEADER] " + literal(header_of(1)) +
                        ")\r\n* 5 FETCH (UID 3 FLAGS ())\r\n");
        });
        auto r = s.run("list", payload, stored);
        ASSERT_TRUE(r) << r.error();
        const json& messages = (*r)["messages"];
        ASSERT_EQ(messages.size(), 3u) << *r;
        EXPECT_EQ(messages[0]["id"], "7:4");
        EXPECT_EQ(messages[0]["subject"], "Nachricht 4");
        // The header lacked its empty line: one is put in before the text.
        EXPECT_EQ(messages[0]["body"], "Text vier\r\n");
        EXPECT_EQ(messages[1]["id"], "7:3");
        EXPECT_EQ(messages[1]["subject"], "aus der Ablage");
        EXPECT_EQ(messages[1]["read"], true);
        EXPECT_EQ(messages[1]["starred"], true);
        EXPECT_EQ(messages[2]["id"], "7:1");
        EXPECT_EQ(messages[2]["read"], true);
        // A missing text item is no error: the message is listed from its header with an empty
        // body and without a stableId.
        EXPECT_EQ(messages[2]["body"], "");
        EXPECT_EQ(messages[2]["attachments"], json::array());
        EXPECT_FALSE(messages[2].contains("stableId"));
        EXPECT_EQ((*r)["total"], 3);  // one of four was deleted meanwhile
        EXPECT_EQ((*r)["next"], nullptr);
        EXPECT_EQ((*r)["validity"], 7);
        EXPECT_EQ((*r)["completeLoaded"], true);
        // Unfiltered, the selection is "all"; uid 3 came from the store, only its flags fetched.
        EXPECT_EQ(test::sync_lists((*r)["_sync"]), (json{{"all", {4, 3, 2, 1}}, {"stored", {3}}}));
        EXPECT_EQ(s.commands(),
                  (std::vector<std::string>{"EXAMINE \"INBOX\"", "UID SEARCH UNDELETED",
                                            "UID FETCH 3 (UID FLAGS)",
                                            std::string("UID FETCH 4,2,1 ") + full_items}));
    }
}

// A refresh's look-up of its stored page can be begun before the session is opened: the listing
// takes what it found and looks up only the rest of the page itself. A look-up of a stale
// validity counts for nothing, and a payload that names no first page starts none. The answer is
// the same each time.
TEST(MailListScripted, PageLookupBegunBeforeTheSession) {
    using Asked = std::vector<std::pair<std::uint32_t, std::vector<std::uint32_t>>>;
    // `early` lists the look-ups made by PageLookup on its own, `late` those the listing makes
    // itself, each as a validity with the UIDs asked for.
    struct Case {
        json payload;
        Asked early, late;
    };
    // First, 3 and 2 are found early and "x" is skipped, which leaves 4 and 1 of the page 4, 3, 2,
    // 1. Next, the ids of validity 6 are looked up but do not fit the folder, so the listing asks
    // for the page itself. Last, a cursor means a later page, so nothing is started early.
    const Case cases[] = {
        {json{{"folder", "INBOX"}, {"loadedIds", {"7:3", "x", "7:2"}}},
         {{7, {3, 2}}},
         {{7, {4, 1}}}},
        {json{{"folder", "INBOX"}, {"loadedIds", {"6:3"}}}, {{6, {3}}}, {{7, {4, 3, 2, 1}}}},
        {json{{"folder", "INBOX"}, {"cursor", "7:5"}, {"loadedIds", {"7:3"}}},
         {},
         {{7, {4, 3, 2, 1}}}},
    };
    const json stored = {
        {"7:3",
         {{"id", "7:3"}, {"subject", "aus der Ablage"}, {"read", false}, {"starred", false}}},
        {"6:3", {{"id", "6:3"}, {"subject", "alt"}}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload.dump());
        Asked early_asked, late_asked;
        // Makes a look-up that answers from `stored` and notes each call in the list it is given.
        // Both are held by reference, so they have to live longer than the PageLookup and the
        // listing that call it.
        const auto source = [&stored](Asked& asked) {
            return [&stored, &asked](std::uint32_t validity, std::span<const std::uint32_t> uids) {
                // A span does not own its elements, so the UIDs are copied for the comparison at
                // the end.
                asked.emplace_back(validity, std::vector<std::uint32_t>(uids.begin(), uids.end()));
                json found = json::object();
                for (std::uint32_t uid : uids)
                    if (auto it = stored.find(message_id_text(validity, uid)); it != stored.end())
                        found[it.key()] = *it;
                return found;
            };
        };
        // Created before Scripted connects, so its look-up cannot depend on the UIDVALIDITY the
        // server reports. It has to guess the validity from the loaded ids.
        PageLookup early(c.payload, source(early_asked));
        Scripted s([](ScriptPeer& p) {
            examines(p);
            answers(p, "UID SEARCH UNDELETED", "* SEARCH 2 4 1 3\r\n");
            answers(p, "UID FETCH 3 (UID FLAGS)", "* 3 FETCH (UID 3 FLAGS (\\Seen))\r\n");
            answers(p, std::string("UID FETCH 4,2,1 ") + full_items,
                    full_item(4, 4, "", header_of(4), "vier") +
                        full_item(2, 2, "", header_of(2), "zwei") +
                        full_item(1, 1, "", header_of(1), "eins"));
        });
        auto r = list_messages(*s.session, c.payload, "INBOX", source(late_asked), &early);
        ASSERT_TRUE(r) << r.error();
        ASSERT_EQ((*r)["messages"].size(), 4u) << *r;
        // In the second case the store also holds "6:3" with the subject "alt"; seeing the other
        // subject shows that the stale find was not used.
        EXPECT_EQ((*r)["messages"][1]["subject"], "aus der Ablage");
        EXPECT_EQ((*r)["messages"][1]["read"], true);
        EXPECT_EQ(test::sync_lists((*r)["_sync"]), (json{{"all", {4, 3, 2, 1}}, {"stored", {3}}}));
        EXPECT_EQ(early_asked, c.early);
        EXPECT_EQ(late_asked, c.late);
    }
}

// A message without a blank line after its header, as Courier-IMAP sends it: the header ends in
// a lone CR and the (empty) text is a lone CR. Lone CRs inside a text end lines too.
TEST(MailListScripted, LoneCarriageReturnsEndLines) {
    Scripted s([](ScriptPeer& p) {
        examines(p);
        // Lists 5 before 6, and the items below arrive in that order too, but the messages are
        // expected as 6, 5: the page order decides, not the order of arrival.
        answers(p, "UID SEARCH UNDELETED", "* SEARCH 5 6\r\n");
        answers(p, std::string("UID FETCH 6,5 ") + full_items,
                full_item(1, 5, "", header_of(5, false) + "\r", "\r") +
                    full_item(2, 6, "", header_of(6), "eins\rzwei\r"));
    });
    auto r = s.run("list", json{{"folder", "INBOX"}});
    ASSERT_TRUE(r) << r.error();
    const json& messages = (*r)["messages"];
    ASSERT_EQ(messages.size(), 2u) << *r;
    // UID 5 is the malformed message. Its subject, sender and date must still be read correctly,
    // so they are compared with those of the well-formed UID 6.
    EXPECT_EQ(messages[1]["subject"], "Nachricht 5");
    EXPECT_EQ(messages[1]["from"], messages[0]["from"]);
    EXPECT_EQ(messages[1]["date"], messages[0]["date"]);
    // The text consists of a lone CR, which counts as one line end and becomes CR LF. In the same
    // way "eins", CR, "zwei", CR gains an LF after both words.
    EXPECT_EQ(messages[1]["body"], "\r\n");
    EXPECT_EQ(messages[0]["body"], "eins\r\nzwei\r\n");
}

TEST(MailListScripted, SearchTextsReachTheServerEscaped) {
    // ASCII: quoted, backslash and quote escaped, no CHARSET.
    Scripted ascii([](ScriptPeer& p) {
        examines(p);
        // The blanks around the query, among them a tab and the ideographic space U+3000, are
        // trimmed. The rest is sent as `"say \"hi\" a\\b"`, so the quote and the backslash cannot
        // end or change the quoted string.
        answers(p, "UID SEARCH UNSEEN UNDELETED TEXT \"say \\\"hi\\\" a\\\\b\"", "* SEARCH\r\n");
        // The second search runs although the first found nothing: a filtered list still reports
        // the whole folder under "all", next to the matches under "selected".
        answers(p, "UID SEARCH UNDELETED", "* SEARCH 5 9 2\r\n");
    });
    auto r = ascii.run(
        "list",
        json{{"folder", "INBOX"}, {"unreadOnly", true}, {"query", " \t say \"hi\" a\\b \u3000"}});
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["messages"], json::array());
    EXPECT_EQ((*r)["total"], 0);
    EXPECT_EQ((*r)["next"], nullptr);
    EXPECT_EQ(test::sync_lists((*r)["_sync"]),
              (json{{"all", {9, 5, 2}}, {"stored", json::array()}, {"selected", json::array()}}));

    // 8-bit text: CHARSET UTF-8, the text sent as a literal.
    const std::string query = "Grüße \"aus\" Köln";
    Scripted utf8([&](ScriptPeer& p) {
        examines(p);
        // The announced length is in bytes: this query has 16 characters but takes 19 bytes in
        // UTF-8, as ü, ß and ö need two each. The quotes inside it stay unescaped, since a literal
        // is sent raw.
        std::string tag = p.expect("UID SEARCH CHARSET UTF-8 UNDELETED TEXT {" +
                                   std::to_string(query.size()) + "}");
        // The client has to wait for this continuation line before it sends the literal.
        p.send("+ go on\r\n");
        EXPECT_EQ(p.read_bytes(query.size()), query);
        // The literal ends the command, so only the line end is left. Reading it here keeps it
        // from being taken for the next command.
        EXPECT_EQ(p.read_line(), "");
        p.send("* SEARCH 3\r\n");
        p.reply(tag, "OK done");
        answers(p, "UID SEARCH UNDELETED", "* SEARCH 3 4\r\n");
        answers(p, std::string("UID FETCH 3 ") + full_items,
                full_item(1, 3, "", header_of(3), "Grüße aus Köln"));
    });
    r = utf8.run("list", json{{"folder", "INBOX"}, {"query", query}, {"unreadOnly", false}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)["messages"].size(), 1u);
    EXPECT_EQ((*r)["messages"][0]["id"], "7:3");
    EXPECT_EQ(test::sync_lists((*r)["_sync"]),
              (json{{"all", {4, 3}}, {"stored", json::array()}, {"selected", {3}}}));
}

// These checks need nothing from the server, so they come even before the folder is opened.
TEST(MailListScripted, InputFaultsComeBeforeAnyCommand) {
    struct Case {
        json payload;
        const char* sentence;
    };
    const std::string too_long(501, 'a');
    std::string umlauts;
    // 501 characters again, but 1002 bytes in UTF-8, so the limit is tried with multi-byte text
    // too.
    for (int i = 0; i < 501; ++i) umlauts += "ü";
    // An explicit null is a fault for `unreadOnly` and `loadedIds`, not the same as leaving them
    // out. Control characters include DEL and U+0085 beside the tab, which is accepted only at the
    // edges of a query, where trimming removes it.
    const std::vector<Case> cases = {
        {json{{"unreadOnly", nullptr}}, "Ungültiger Ungelesen-Filter."},
        {json{{"unreadOnly", "true"}}, "Ungültiger Ungelesen-Filter."},
        {json{{"query", 5}}, "Ungültige Suchanfrage."},
        {json{{"query", too_long}},
         "Bitte einen Suchtext mit höchstens 500 Zeichen ohne Steuerzeichen verwenden."},
        {json{{"query", umlauts}},
         "Bitte einen Suchtext mit höchstens 500 Zeichen ohne Steuerzeichen verwenden."},
        {json{{"query", "a\tb"}},
         "Bitte einen Suchtext mit höchstens 500 Zeichen ohne Steuerzeichen verwenden."},
        {json{{"query", "a\u0085b"}},
         "Bitte einen Suchtext mit höchstens 500 Zeichen ohne Steuerzeichen verwenden."},
        {json{{"query", "a\x7f"}},
         "Bitte einen Suchtext mit höchstens 500 Zeichen ohne Steuerzeichen verwenden."},
        {json{{"loadedIds", nullptr}}, "Ungültiger Mail-Ladestand."},
        {json{{"loadedIds", "7:1"}}, "Ungültiger Mail-Ladestand."},
        {json{{"loadedIds", json(std::vector<std::string>(1001, "7:1"))}},
         "Zu viele vorgeladene Nachrichten."},
    };
    for (const auto& c : cases) {
        Scripted s([](ScriptPeer&) {});
        json payload = c.payload;
        payload["folder"] = "INBOX";
        auto r = s.run("list", payload);
        ASSERT_FALSE(r) << c.payload;
        EXPECT_EQ(r.error(), c.sentence) << c.payload;
        EXPECT_EQ(s.commands(), std::vector<std::string>{}) << c.payload;
    }
}

// The expected UID set shows where the page begins and ends, and `next` whether an older one
// follows.
TEST(MailListScripted, CursorAndLoadedIdsShapeThePage) {
    // 1,500 matches; UIDs 1 to 1500.
    std::string all = "* SEARCH";
    for (int uid = 1; uid <= 1500; ++uid) all += " " + std::to_string(uid);
    all += "\r\n";
    // Counts down and joins with commas, so set_of(50, 48) would give "50,49,48", the order in
    // which a page is requested.
    auto set_of = [](int from, int to) {
        std::string set;
        for (int uid = from; uid >= to; --uid)
            set += (set.empty() ? "" : ",") + std::to_string(uid);
        return set;
    };
    struct Case {
        const char* what;
        json extra;
        std::string fetched_set;  // empty: no fetch
        json next;
        const char* sentence = nullptr;
    };
    // A page holds 100 messages older than the cursor: "7:1401" gives 1400 to 1301. `next` is its
    // oldest UID, or null if nothing older is left. Loaded ids stretch the first page to the
    // oldest one named, but to no fewer than 100 and no more than 1,000. A stale cursor is an
    // error, while stale loaded ids are ignored.
    const std::vector<Case> cases = {
        {"first page", json::object(), set_of(1500, 1401), "7:1401"},
        {"cursor", json{{"cursor", "+7:1401"}}, set_of(1400, 1301), "7:1301"},
        {"cursor at the end", json{{"cursor", "7:51"}}, set_of(50, 1), nullptr},
        {"cursor past the end", json{{"cursor", "7:1"}}, "", nullptr},
        {"cursor as number, loaded ids unread", json{{"cursor", 1401}, {"loadedIds", 5}},
         set_of(1500, 1401), "7:1401"},
        {"cursor of another validity", json{{"cursor", "6:1401"}}, "", nullptr, changed},
        {"loaded to the 300th", json{{"loadedIds", {"7:1201", "7:1500", "x", 3}}},
         set_of(1500, 1201), "7:1201"},
        {"loaded to the 50th", json{{"cursor", nullptr}, {"loadedIds", {"7:1451"}}},
         set_of(1500, 1401), "7:1401"},
        {"loaded to the oldest", json{{"loadedIds", {"7:1"}}}, set_of(1500, 501), "7:501"},
        {"loaded of another validity", json{{"loadedIds", {"6:1"}}}, set_of(1500, 1401), "7:1401"},
    };
    for (const auto& c : cases) {
        Scripted s([&](ScriptPeer& p) {
            examines(p);
            answers(p, "UID SEARCH UNDELETED", all);
            // The fetch is answered without a single item. `next` and `total` must still be right,
            // so they cannot depend on the previews that came back.
            if (!c.fetched_set.empty())
                answers(p, "UID FETCH " + c.fetched_set + " " + full_items, "");
        });
        json payload = c.extra;
        payload["folder"] = "INBOX";
        auto r = s.run("list", payload);
        if (c.sentence) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error(), c.sentence) << c.what;
            continue;
        }
        ASSERT_TRUE(r) << c.what << ": " << r.error();
        EXPECT_EQ((*r)["next"], c.next) << c.what;
        EXPECT_EQ((*r)["total"], 1500) << c.what;
        EXPECT_EQ(test::sync_lists((*r)["_sync"])["all"].size(), 1500u) << c.what;
        // An unfiltered list has no "selected", as it would only repeat "all".
        EXPECT_FALSE((*r)["_sync"].contains("selected")) << c.what;
        EXPECT_EQ(s.commands().size(), c.fetched_set.empty() ? 2u : 3u) << c.what;
    }
}

TEST(MailListScripted, UnreadOnlyLeavesOutWhatWasReadMeanwhile) {
    Scripted s([](ScriptPeer& p) {
        examines(p);
        // All three were unread at the time of this search; UID 11 is then reported as \Seen by
        // the fetch below.
        answers(p, "UID SEARCH UNSEEN UNDELETED", "* SEARCH 10 11 12\r\n");
        answers(p, "UID SEARCH UNDELETED", "* SEARCH 9 10 11 12\r\n");
        answers(p, std::string("UID FETCH 12,11,10 ") + full_items,
                full_item(3, 12, "", header_of(12), "") +
                    full_item(2, 11, "\\Seen", header_of(11), "") +
                    full_item(1, 10, "\\Recent", header_of(10), ""));
    });
    auto r = s.run("list", json{{"folder", "INBOX"}, {"unreadOnly", true}});
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ((*r)["messages"].size(), 2u);
    EXPECT_EQ((*r)["messages"][0]["id"], "7:12");
    EXPECT_EQ((*r)["messages"][1]["id"], "7:10");
    // UID 11 drops out of the messages and the total but remains in "selected", which keeps the
    // result of the search. The \Recent flag of UID 10 has no influence.
    EXPECT_EQ((*r)["total"], 2);
    EXPECT_EQ(
        test::sync_lists((*r)["_sync"]),
        (json{{"all", {12, 11, 10, 9}}, {"stored", json::array()}, {"selected", {12, 11, 10}}}));
}

// A listing either succeeds as a whole or fails: a refusal at a later step discards what earlier
// commands delivered.
TEST(MailListScripted, RefusedCommandsEndTheList) {
    struct Case {
        const char* what;
        json extra;
        std::function<void(ScriptPeer&)> script;
        const char* sentence;
    };
    const std::vector<Case> cases = {
        {"examine", json::object(),
         [](ScriptPeer& p) { answers(p, "EXAMINE \"INBOX\"", "", "NO no such folder"); },
         "Der Mailordner konnte nicht geöffnet werden."},
        {"no validity", json::object(),
         [](ScriptPeer& p) { answers(p, "EXAMINE \"INBOX\"", "* 3 EXISTS\r\n"); },
         "Der Server liefert keine gültige Ordnerkennung."},
        {"search", json::object(),
         [](ScriptPeer& p) {
             examines(p);
             answers(p, "UID SEARCH UNDELETED", "", "NO busy");
         },
         "Nachrichten konnten nicht geladen werden."},
        {"search with query", json{{"query", "x"}},
         [](ScriptPeer& p) {
             examines(p);
             // A refused search with a query has its own sentence, even for a plain ASCII text
             // like this one, because a server may lack support for the text search.
             answers(p, "UID SEARCH UNDELETED TEXT \"x\"", "", "NO [BADCHARSET] no");
         },
         "Die Serversuche ist fehlgeschlagen. Bei Umlauten unterstützt der Anbieter "
         "möglicherweise keine UTF-8-Suche."},
        {"undeleted", json{{"unreadOnly", true}},
         [](ScriptPeer& p) {
             examines(p);
             answers(p, "UID SEARCH UNSEEN UNDELETED", "* SEARCH 1\r\n");
             // The selection was already found; what fails is the second search, which only a
             // filtered list needs.
             answers(p, "UID SEARCH UNDELETED", "", "BAD no");
         },
         "Ordnerstand konnte nicht abgeglichen werden."},
        {"flags fetch", json::object(),
         [](ScriptPeer& p) {
             examines(p);
             answers(p, "UID SEARCH UNDELETED", "* SEARCH 1 2\r\n");
             // UID 2 is the stored one, so this request comes before the full fetch of UID 1,
             // which is then never sent.
             answers(p, "UID FETCH 2 (UID FLAGS)", "", "NO no");
         },
         "Nachrichten konnten nicht geladen werden."},
        {"full fetch", json::object(),
         [](ScriptPeer& p) {
             examines(p);
             answers(p, "UID SEARCH UNDELETED", "* SEARCH 1 2\r\n");
             answers(p, "UID FETCH 2 (UID FLAGS)", "* 2 FETCH (UID 2 FLAGS ())\r\n");
             answers(p, std::string("UID FETCH 1 ") + full_items, "", "NO no");
         },
         "Nachrichten konnten nicht geladen werden."},
        // The previews are built while the answer arrives; what comes after them still counts.
        {"full fetch refused after its items", json::object(),
         [](ScriptPeer& p) {
             examines(p);
             answers(p, "UID SEARCH UNDELETED", "* SEARCH 1 2\r\n");
             answers(p, "UID FETCH 2 (UID FLAGS)", "* 2 FETCH (UID 2 FLAGS ())\r\n");
             // A good item comes first and the NO after it. The preview built from it must not be
             // returned as a shortened list.
             answers(p, std::string("UID FETCH 1 ") + full_items,
                     full_item(1, 1, "", header_of(1), "eins"), "NO no");
         },
         "Nachrichten konnten nicht geladen werden."},
        {"unreadable item after a good one", json::object(),
         [](ScriptPeer& p) {
             examines(p);
             answers(p, "UID SEARCH UNDELETED", "* SEARCH 1 2 3\r\n");
             answers(p, "UID FETCH 2 (UID FLAGS)", "* 2 FETCH (UID 2 FLAGS ())\r\n");
             // The second item names FLAGS without a value and cannot be parsed. The command ends
             // with OK, so the fault has to be noticed from the item itself.
             answers(p, std::string("UID FETCH 3,1 ") + full_items,
                     full_item(3, 3, "", header_of(3), "drei") + "* 1 FETCH (UID 1 FLAGS)\r\n");
         },
         "Nachrichten konnten nicht geladen werden."},
    };
    // Stores UID 2 in these cases, so that listings which reach the fetch stage take both steps:
    // flags for the stored message, full items for the rest.
    const json stored = {{"7:2", {{"id", "7:2"}, {"subject", "gespeichert"}}}};
    for (const auto& c : cases) {
        Scripted s(c.script);
        json payload = c.extra;
        payload["folder"] = "INBOX";
        auto r = s.run("list", payload, stored);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error(), c.sentence) << c.what;
    }
}

}  // namespace
}  // namespace quill::mail
