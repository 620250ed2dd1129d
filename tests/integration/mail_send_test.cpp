// Sending and drafts against scripted SMTP and IMAP servers: the receipts around a delivery (on
// disk as "pending" before the first byte, "sent" after, read from the backup, never a second
// delivery), every outcome after delivery as a warning, the Sent copy, the transports of each kind
// of account, and saving and replacing drafts with each of the checks that keep the old one.
#include "mail/mail_send.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "mail/mail_account_rules.hpp"
#include "platform/mime/mime.hpp"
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
namespace fs = std::filesystem;

// A UUID in the usual lower-case form. The receipts file uses it as a JSON key exactly as written
// here.
constexpr const char* key = "6f1c3c2e-8a8b-4c55-9a44-1d3e9b0f2a10";
// The three answers around a receipt: not_confirmed when the attempt itself breaks off, unclear
// when a retry finds "pending", already_sent when it finds "sent".
constexpr const char* not_confirmed =
    "Der Versand konnte nicht bestätigt werden. Bitte prüfe Gesendet, um einen doppelten Versand "
    "zu vermeiden.";
constexpr const char* unclear =
    "Der Versandstatus ist unklar. Bitte prüfe den Ordner Gesendet, bevor du eine neue Nachricht "
    "erstellst.";
constexpr const char* already_sent =
    "Diese Nachricht wurde bereits gesendet. Sie wird nicht erneut verschickt.";

// Looked up once per process. The server certificates and the root the client is given come from
// this same CA, without which the handshakes would fail.
const test::TestCa& certs() {
    static const test::TestCa* ca = test::TestCa::shared().value();
    return *ca;
}

// The certificate is issued on the first call and reused by later servers. It names localhost and
// both Microsoft hosts, so one certificate passes the host check for each account used here,
// whichever name it connects to.
ScriptOptions tls() {
    static const test::CertFiles leaf =
        certs()
            .issue({.file_stem = "mail-send",
                    .dns_names = {"localhost", std::string(microsoft_smtp_host_personal),
                                  std::string(microsoft_imap_host)}})
            .value();
    ScriptOptions o;
    o.cert_file = leaf.cert.string();
    o.key_file = leaf.key.string();
    return o;
}

// Same certificate, but the connection begins in plain text; the script starts TLS itself once it
// has answered STARTTLS.
ScriptOptions upgradable() {
    ScriptOptions o = tls();
    o.tls = false;
    o.starttls = true;
    return o;
}

// Owns a fresh directory and removes it at the end of the scope. Declared inside a loop, it gives
// each case its own receipts, which lets the cases share one key.
struct TempDir {
    fs::path path;
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "quill-send-XXXXXX").string();
        path = mkdtemp(pattern.data());
    }
    ~TempDir() {
        // The overload with an error code is used so that a failed removal does not throw out of
        // the destructor.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A file that does not exist reads as an empty string, so a comparison with the expected receipt
// text fails plainly.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    // The temporary stream is closed at the end of the statement, so the content is in the file
    // before send_message looks for it.
    std::ofstream(path, std::ios::binary) << text;
}

// The ports choose the kind of transport, 465 for TLS at once and 587 for STARTTLS. They do not
// decide where the connection goes, because the resolver of a Peer answers with the scripted
// server's own port.
records::AccountConfig account(std::uint16_t smtp_port = 465) {
    records::AccountConfig a;
    a.name = "Max Muster";
    a.email = "max@example.org";
    a.username = "max@example.org";
    a.password = SecretString("geheim");
    a.imap_host = "localhost";
    a.imap_port = 993;
    a.smtp_host = "localhost";
    a.smtp_port = smtp_port;
    return a;
}

// A complete, valid message. Entries in extra replace or add fields but cannot remove one, so
// tests that need a missing field erase it afterwards. The Sent copy is off by default, which
// spares most tests an IMAP script.
json send_payload(json extra = json::object()) {
    json p = {{"to", "Erika <erika@example.org>"},
              {"cc", "jan@example.org"},
              {"subject", "Grüße"},
              {"body", "Hallo Erika,\nschöne Grüße.\n.\nMax"},
              {"idempotencyKey", key},
              {"storeSentCopy", false}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
}

// One scripted server with a resolver that counts the connections made to it.
struct Peer {
    explicit Peer(ScriptOptions options = tls()) : server(std::move(options)) {}
    ScriptedServer server;
    // Shared with the resolvers handed out, so connections made through several seams of the same
    // Peer add up in one counter.
    std::shared_ptr<std::atomic<int>> connects = std::make_shared<std::atomic<int>>(0);

    platform::net::Resolver resolver() {
        // The port is read when the resolver is made. Both the host and the port the client asks
        // for are ignored, so an account on port 465 reaches the scripted server wherever it
        // listens.
        auto endpoint = platform::net::endpoint_from_literal("127.0.0.1", server.port()).value();
        auto counter = connects;
        return [endpoint, counter](const std::string&,
                                   std::uint16_t) -> Result<std::vector<platform::net::Endpoint>> {
            // Counts lookups, which is how the tests see that a client did not even try to
            // connect.
            ++*counter;
            return std::vector<platform::net::Endpoint>{endpoint};
        };
    }
};

// The timeouts are three seconds, so a script that ends early or waits for another command turns
// into a failed test and not a hanging one.
MailSeams seams_for(Peer& smtp, Peer& imap) {
    MailSeams s;
    s.smtp.resolver = smtp.resolver();
    s.smtp.tls.extra_root_file = certs().ca_file().string();
    s.smtp.timeout = std::chrono::milliseconds(3000);
    s.imap.resolver = imap.resolver();
    s.imap.tls.extra_root_file = certs().ca_file().string();
    s.imap.timeouts.receive = std::chrono::milliseconds(3000);
    return s;
}

// What script::accept has to see for send_payload: the login line, the sender, and the recipients
// with To before Cc. It must change together with account() and send_payload().
script::Delivery delivery_of_payload() {
    return {script::plain_auth_line("max@example.org", "geheim"),
            "max@example.org",
            {"erika@example.org", "jan@example.org"}};
}

// Errors and warnings both come out as plain text, so a test that cares which one it got has to
// look at the result itself.
std::string outcome(const Result<json>& r) {
    if (!r) return r.error();
    return r->at("warning").is_null() ? "ok" : r->at("warning").get<std::string>();
}

// --- IMAP server sides ---------------------------------------------------------------------

void imap_login(ScriptPeer& p) {
    // The greeting's capability list names no UIDPLUS. Replacing a draft depends on the answer to
    // a CAPABILITY command, which capabilities() gives later.
    p.send("* OK [CAPABILITY IMAP4rev1] ready\r\n");
    // expect() returns the tag of the command it read and reply() sends it back, since IMAP
    // matches an answer to its command by that tag. The other IMAP helpers work the same way.
    p.reply(p.expect("LOGIN \"max@example.org\" \"geheim\""), "OK Logged in");
}

// Lines as LIST sends them: attributes, the separator, the quoted name. The roles come from
// \Trash, \Drafts and \Sent; "Archiv" cannot be selected, so no STATUS is expected for it.
const std::vector<std::string> standard_folders = {
    R"((\HasNoChildren) "/" "INBOX")",          R"((\HasNoChildren \Trash) "/" "Trash")",
    R"((\HasNoChildren \Drafts) "/" "Drafts")", R"((\HasNoChildren \Sent) "/" "Sent")",
    R"((\Noselect \HasChildren) "/" "Archiv")",
};

// LIST, then the unread count of every selectable folder, as the folder list asks for them; the
// folder at `namespace_before` (one without a role) first asks for the personal namespace.
void imap_list(ScriptPeer& p, const std::vector<std::string>& folders = standard_folders,
               std::size_t namespace_before = std::string::npos) {
    std::string tag = p.expect("LIST \"\" *");
    for (const auto& f : folders) p.send("* LIST " + f + "\r\n");
    p.reply(tag, "OK List completed");
    for (std::size_t i = 0; i < folders.size(); ++i) {
        const std::string& f = folders[i];
        // A \Noselect folder holds no messages, so the client does not ask for its unread count
        // and the script must not wait for that.
        if (f.find("\\Noselect") != std::string::npos) continue;
        // With the default npos no index matches and no NAMESPACE command is expected.
        if (i == namespace_before) {
            std::string asked = p.expect("NAMESPACE");
            p.send("* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n");
            p.reply(asked, "OK Namespace completed");
        }
        // The quoted name at the end, sent back quoted as it was listed.
        std::string name = f.substr(f.rfind('"', f.size() - 2));
        // In an entry ending with "/" "Sent" the search for a quote starts just before the closing
        // one and finds the opening one, so the expected command is STATUS "Sent" (UNSEEN). The
        // folders must be asked for in the order they were listed.
        std::string status = p.expect("STATUS " + name + " (UNSEEN)");
        p.send("* STATUS " + name + " (UNSEEN 0)\r\n");
        p.reply(status, "OK Status completed");
    }
}

// An APPEND whose line starts with `command` ("APPEND \"Sent\" (\\Seen)"); the literal's bytes.
std::string imap_append(ScriptPeer& p, const std::string& command,
                        const std::string& reply = "OK [APPENDUID 7 50] Append completed") {
    // Read by hand, because the size at the end of the line is not known beforehand. A line such
    // as A5 APPEND "Sent" (\Seen) {1234} splits into the tag A5 and the rest, which has to start
    // with command.
    std::string line = p.read_line();
    std::size_t space = line.find(' ');
    std::string tag = line.substr(0, space);
    std::string rest = line.substr(space + 1);
    EXPECT_EQ(rest.substr(0, command.size()), command) << line;
    std::size_t open = rest.rfind('{');
    // The conversion stops at the closing brace, so {1234} gives 1234.
    std::size_t size = std::stoul(rest.substr(open + 1));
    // The client holds the literal back until the server invites it with a "+" line; without this
    // both sides would wait.
    p.send("+ Ready for literal data\r\n");
    std::string bytes = p.read_bytes(size);
    // The literal is followed by the line end that closes the APPEND command, which reads as an
    // empty line.
    EXPECT_EQ(p.read_line(), "");
    p.reply(tag, reply);
    return bytes;
}

void imap_logout(ScriptPeer& p) {
    p.reply(p.expect("LOGOUT"), "OK Logout completed");
}

// --- sending ---------------------------------------------------------------------------------

TEST(MailSend, PendingBeforeTheFirstByteSentAfterAndDeliveredOnce) {
    // Looks at the receipts at three moments: while the server has the connection but has said
    // nothing, after the delivery, and on a retry.
    TempDir dir;
    const fs::path receipts = dir.path / "send-receipts.json";
    Peer smtp, imap;
    std::string at_connect, message;
    smtp.server.serve({[&](ScriptPeer& p) {
        // Read before accept() sends the greeting, so the "pending" entry is on disk before any
        // SMTP dialogue takes place.
        at_connect = read_file(receipts);
        message = script::accept(p, delivery_of_payload());
    }});
    auto seams = seams_for(smtp, imap);
    auto first = send_message(account(), "send", send_payload(), dir.path, seams);
    // at_connect and message are filled by the server's script, so they may be read only after it
    // has ended.
    smtp.server.join();
    ASSERT_TRUE(first) << first.error();
    // The exact text also fixes that a success has just these two fields and that the warning is
    // null, not missing.
    EXPECT_EQ(first->dump(), R"({"ok":true,"warning":null})");
    EXPECT_EQ(at_connect, std::string(R"({")") + key + R"(":"pending"})");
    EXPECT_EQ(read_file(receipts), std::string(R"({")") + key + R"(":"sent"})");
    // Saving "sent" moved the previous content to the backup, so the backup is one step behind and
    // still says "pending".
    EXPECT_EQ(read_file(dir.path / "send-receipts.bak"), at_connect);

    // What the server received is the message as built: headers, UTF-8 text, the lone dot.
    auto parsed = platform::mime::parse_message(message);
    ASSERT_TRUE(parsed);
    GMimeObject* object = GMIME_OBJECT(parsed.get());
    EXPECT_EQ(platform::mime::header_value(object, "From").value_or(""),
              "Max Muster <max@example.org>");
    EXPECT_EQ(platform::mime::header_value(object, "Subject").value_or(""), "Grüße");
    EXPECT_EQ(platform::mime::header_value(object, "Cc").value_or(""), "jan@example.org");
    GMimeObject* body = g_mime_message_get_mime_part(parsed.get());
    EXPECT_EQ(platform::mime::content_type_parameter(body, "charset").value_or(""), "utf-8");
    // Line ends arrive as CRLF and the single dot survives the dot doubling of SMTP.
    EXPECT_EQ(platform::mime::strict_content(body).value_or(""),
              "Hallo Erika,\r\nschöne Grüße.\r\n.\r\nMax");

    // The same key again: answered from the receipt, nothing goes to the server.
    auto again = send_message(account(), "send", send_payload(), dir.path, seams);
    EXPECT_EQ(outcome(again), already_sent);
    // Still the one connection of the first call. The IMAP counter is 0 because the payload asks
    // for no Sent copy.
    EXPECT_EQ(*smtp.connects, 1);
    EXPECT_EQ(*imap.connects, 0);
}

// The scripts stop at successive points of the dialogue. Wherever it breaks, the first call must
// not claim success or failure, and the receipt must keep a second call away from the server.
TEST(MailSend, AnyFailureOnTheWayLeavesThePendingReceiptAndRefusesTheRetry) {
    std::vector<std::pair<const char*, ScriptedServer::Script>> cases = {
        {"login refused",
         [](ScriptPeer& p) {
             script::greet(p);
             script::ehlo(p, {"AUTH PLAIN"});
             script::step(p, script::plain_auth_line("max@example.org", "geheim"), "535 5.7.8 no");
         }},
        {"recipient refused",
         [](ScriptPeer& p) {
             script::greet(p);
             script::ehlo(p, {"AUTH PLAIN"});
             script::step(p, script::plain_auth_line("max@example.org", "geheim"), "235 ok");
             script::step(p, "MAIL FROM:<max@example.org>", "250 ok");
             // The first recipient is refused and the script ends there, so the client must not go
             // on with the second recipient or the message.
             script::step(p, "RCPT TO:<erika@example.org>", "550 5.1.1 unknown user");
         }},
        {"dropped after the data",
         [](ScriptPeer& p) {
             script::greet(p);
             script::ehlo(p, {"AUTH PLAIN"});
             script::step(p, script::plain_auth_line("max@example.org", "geheim"), "235 ok");
             script::step(p, "MAIL FROM:<max@example.org>", "250 ok");
             script::step(p, "RCPT TO:<erika@example.org>", "250 ok");
             script::step(p, "RCPT TO:<jan@example.org>", "250 ok");
             script::step(p, "DATA", "354 go");
             // The message is read completely, but the script ends without the final reply. The
             // client cannot know whether the server took it, which is the case the pending
             // receipt exists for.
             script::data_lines(p);
         }},
        {"server gone", [](ScriptPeer&) {}},
    };
    for (auto& [what, server_side] : cases) {
        // A new directory per case, since all of them use the same key.
        TempDir dir;
        Peer smtp, imap;
        // Just one script is served, as the retry must not connect.
        smtp.server.serve({server_side});
        auto seams = seams_for(smtp, imap);
        EXPECT_EQ(outcome(send_message(account(), "send", send_payload(), dir.path, seams)),
                  not_confirmed)
            << what;
        smtp.server.join();
        EXPECT_EQ(read_file(dir.path / "send-receipts.json"),
                  std::string(R"({")") + key + R"(":"pending"})")
            << what;
        // Nothing changed but the receipt on disk, so the different answer comes from there.
        EXPECT_EQ(outcome(send_message(account(), "send", send_payload(), dir.path, seams)),
                  unclear)
            << what;
        EXPECT_EQ(*smtp.connects, 1) << what;
    }
}

// Starts from prepared receipt files. Entries that are not "pending" or "sent" count as no receipt
// and the message goes out, while a file that cannot be parsed stops the sending, because an
// earlier delivery might be recorded in it.
TEST(MailSend, ReceiptFilesAsFound) {
    struct Case {
        const char* what;
        std::string file;    // send-receipts.json; "-" for none
        std::string backup;  // send-receipts.bak; "-" for none
        std::string expected;
        // Whether the message is expected to reach the SMTP server; it decides if a script is
        // served and how many connections are allowed.
        bool delivers;
    };
    const std::string k = key;
    // k is the key that send_payload uses. When the main file is absent the backup is consulted,
    // and its "pending" or "sent" blocks a delivery just as the main file would. The upper-case
    // entry shows that keys are compared as text, not as UUID values.
    const Case cases[] = {
        {"a number is no receipt", R"({")" + k + R"(":5})", "-", "ok", true},
        {"an unknown word is no receipt", R"({")" + k + R"(":"delivered"})", "-", "ok", true},
        {"null is no receipt", R"({")" + k + R"(":null})", "-", "ok", true},
        {"other keys", R"({"zzz":"sent","aaa":"pending"})", "-", "ok", true},
        {"another spelling of the same UUID is another key",
         R"({")" + std::string("6F1C3C2E-8A8B-4C55-9A44-1D3E9B0F2A10") + R"(":"sent"})", "-", "ok",
         true},
        {"backup only, left by a save between its renames", "-", R"({")" + k + R"(":"pending"})",
         unclear, false},
        {"backup only, sent", "-", R"({")" + k + R"(":"sent"})", already_sent, false},
        {"not JSON", "{\"" + k + "\":", "-", "Versandprotokoll konnte nicht gelesen werden.",
         false},
        {"not an object", "[\"" + k + "\"]", "-", "Versandprotokoll konnte nicht gelesen werden.",
         false},
    };
    for (const auto& c : cases) {
        TempDir dir;
        // "-" leaves the file out altogether, which is different from an empty file.
        if (c.file != "-") write_file(dir.path / "send-receipts.json", c.file);
        if (c.backup != "-") write_file(dir.path / "send-receipts.bak", c.backup);
        Peer smtp, imap;
        if (c.delivers)
            smtp.server.serve({[](ScriptPeer& p) { script::accept(p, delivery_of_payload()); }});
        auto r = send_message(account(), "send", send_payload(), dir.path, seams_for(smtp, imap));
        smtp.server.join();
        EXPECT_EQ(outcome(r), c.expected) << c.what;
        EXPECT_EQ(*smtp.connects, c.delivers ? 1 : 0) << c.what;
        if (!c.delivers) continue;
        json after = json::parse(read_file(dir.path / "send-receipts.json"));
        // The odd values are overwritten by a proper "sent" once the delivery is done.
        EXPECT_EQ(after.at(k), "sent") << c.what;
        if (std::string(c.what) == "other keys") {
            // Foreign entries are kept, and the file is written with its keys sorted: the one
            // starting with 6 first, then "aaa", then "zzz", although "zzz" came first in the file
            // found.
            EXPECT_EQ(read_file(dir.path / "send-receipts.json"),
                      R"({")" + k + R"(":"sent","aaa":"pending","zzz":"sent"})");
        }
    }
}

// Covers refused keys first, then unusual spellings that are accepted. A refused key must leave no
// receipts file and make no connection.
TEST(MailSend, IdempotencyKeysAreCheckedBeforeAnyFileOrNetwork) {
    struct Case {
        json key;
        std::string expected;
    };
    // A missing key and one that is not a string give the same sentence. The last two have the
    // right characters but the wrong shape: eleven digits in the last group, and a leading space
    // that is not trimmed.
    const Case cases[] = {
        {nullptr, "Das Feld idempotencyKey fehlt."},
        {42, "Das Feld idempotencyKey fehlt."},
        {"kein-schluessel", "Ungültige Versandkennung."},
        {"6f1c3c2e-8a8b-4c55-9a44-1d3e9b0f2a1", "Ungültige Versandkennung."},
        {" 6f1c3c2e-8a8b-4c55-9a44-1d3e9b0f2a10", "Ungültige Versandkennung."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Peer smtp, imap;
        json p = send_payload();
        // Null stands for a payload without the field, so it is erased and not sent as a JSON
        // null.
        if (c.key.is_null())
            p.erase("idempotencyKey");
        else
            p["idempotencyKey"] = c.key;
        EXPECT_EQ(outcome(send_message(account(), "send", p, dir.path, seams_for(smtp, imap))),
                  c.expected)
            << c.key.dump();
        EXPECT_FALSE(fs::exists(dir.path / "send-receipts.json"));
        EXPECT_EQ(*smtp.connects, 0);
    }
    // The accepted spellings, each its own key as written.
    TempDir dir;
    // One directory for all three spellings. They name the same UUID, yet each is delivered,
    // because the receipt is filed under the text as written.
    Peer smtp, imap;
    const char* forms[] = {"6f1c3c2e8a8b4c559a441d3e9b0f2a10",
                           "{6F1C3C2E-8A8B-4C55-9A44-1D3E9B0F2A10}",
                           "urn:uuid:6f1c3c2e-8a8b-4c55-9a44-1d3e9b0f2a10"};
    // One script for each of the three connections; a spelling treated as already sent would leave
    // one of them unused.
    std::vector<ScriptedServer::Script> deliveries(
        3, [](ScriptPeer& p) { script::accept(p, delivery_of_payload()); });
    smtp.server.serve(deliveries);
    for (const char* form : forms)
        EXPECT_EQ(outcome(send_message(account(), "send", send_payload({{"idempotencyKey", form}}),
                                       dir.path, seams_for(smtp, imap))),
                  "ok")
            << form;
    smtp.server.join();
    json after = json::parse(read_file(dir.path / "send-receipts.json"));
    // Three separate entries must exist, each under its own spelling.
    for (const char* form : forms) EXPECT_EQ(after.value(form, ""), "sent") << form;
}

// These payloads can never be delivered. A receipt for them would turn the user's corrected retry
// with the same key into "unclear", so the checks have to come before it.
TEST(MailSend, LimitsAndAddressesFailBeforeTheReceipt) {
    TempDir dir;
    Peer smtp, imap;
    auto seams = seams_for(smtp, imap);
    EXPECT_EQ(
        outcome(send_message(account(), "send", send_payload({{"to", " "}}), dir.path, seams)),
        "Bitte gib mindestens einen Empfänger an.");
    EXPECT_EQ(
        outcome(send_message(account(), "send", send_payload({{"body", std::string(500001, 'x')}}),
                             dir.path, seams)),
        "Die Nachricht ist zu lang.");
    // The message is checked first: a broken address wins over a missing key.
    EXPECT_EQ(outcome(send_message(account(), "send",
                                   send_payload({{"to", "a@b@c"}, {"idempotencyKey", 1}}), dir.path,
                                   seams)),
              "Eine Empfängeradresse ist ungültig.");
    // Checked once for all three calls, which share the directory and the servers.
    EXPECT_FALSE(fs::exists(dir.path / "send-receipts.json"));
    EXPECT_EQ(*smtp.connects, 0);
}

// Real file calls, with the n-th opened file failing.
class FailingSave : public files::FileSystem {
  public:
    // Counts from 1: with 1 the first file opened for writing fails, with 2 the second. The test
    // relies on a save opening one file, so 1 hits "pending" and 2 hits "sent".
    explicit FailingSave(int fail_at) : fail_at_(fail_at) {}
    bool create_directories(const fs::path& d) override {
        return files::system_files().create_directories(d);
    }
    int open_for_writing(const fs::path& f) override {
        // The failed open never reaches the disk, and just this one call fails; later ones work
        // again because the count has moved on.
        if (++opened_ == fail_at_) return -1;
        return files::system_files().open_for_writing(f);
    }
    long write(int fd, const char* d, std::size_t n) override {
        return files::system_files().write(fd, d, n);
    }
    bool flush(int fd) override { return files::system_files().flush(fd); }
    void close(int fd) override { files::system_files().close(fd); }
    bool exists(const fs::path& f) override { return files::system_files().exists(f); }
    bool remove(const fs::path& f) override { return files::system_files().remove(f); }
    bool rename(const fs::path& a, const fs::path& b) override {
        return files::system_files().rename(a, b);
    }
    void flush_directory(const fs::path& d) override { files::system_files().flush_directory(d); }
    files::FileRead read(const fs::path& f) override { return files::system_files().read(f); }

  private:
    int fail_at_;
    // Not reset between calls to send_message, so the count covers all sends that use this object.
    int opened_ = 0;
};

// A failed write means different things on the two sides of the delivery: before it, the send can
// be given up; after it, the message is gone and the user must only be warned.
TEST(MailSend, ReceiptWritesAroundTheDelivery) {
    {  // The "pending" receipt cannot be written: its error, and nothing is sent.
        TempDir dir;
        Peer smtp, imap;
        FailingSave files(1);
        auto seams = seams_for(smtp, imap);
        // The seams keep a plain pointer, so files has to outlive the calls made with them.
        seams.files = &files;
        EXPECT_EQ(outcome(send_message(account(), "send", send_payload(), dir.path, seams)),
                  "Die Datei konnte nicht geschrieben werden.");
        // Without a stored "pending" entry a crash during delivery would leave no trace, so the
        // client must not even connect.
        EXPECT_EQ(*smtp.connects, 0);
    }
    {  // Delivered, but "sent" cannot be written: a warning, never an error.
        TempDir dir;
        Peer smtp, imap;
        // The first open, for "pending", succeeds; the second, for "sent", fails after the server
        // has accepted the message.
        FailingSave files(2);
        smtp.server.serve({[](ScriptPeer& p) { script::accept(p, delivery_of_payload()); }});
        auto seams = seams_for(smtp, imap);
        seams.files = &files;
        auto r = send_message(account(), "send", send_payload(), dir.path, seams);
        smtp.server.join();
        // outcome() cannot tell a warning from an error, so success is checked on the result
        // itself.
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->at("ok"), true);
        EXPECT_EQ(outcome(r),
                  "Nachricht gesendet, aber das lokale Versandprotokoll konnte nicht gespeichert "
                  "werden. Bitte nicht erneut senden.");
        // A retry is refused, not delivered: the receipt still says "pending".
        EXPECT_EQ(outcome(send_message(account(), "send", send_payload(), dir.path, seams)),
                  unclear);
        // Only the first call connected.
        EXPECT_EQ(*smtp.connects, 1);
    }
}

// The copy is made after the delivery, so whatever goes wrong with it may change the warning but
// not the fact that the message was sent.
TEST(MailSend, SentCopy) {
    {  // Stored with \Seen in the Sent folder: the very bytes the SMTP server got.
        TempDir dir;
        Peer smtp, imap;
        std::string delivered, copied;
        smtp.server.serve(
            {[&](ScriptPeer& p) { delivered = script::accept(p, delivery_of_payload()); }});
        imap.server.serve({[&](ScriptPeer& p) {
            imap_login(p);
            imap_list(p);
            // The expected text runs up to the brace, so nothing such as a date may stand between
            // the flags and the literal.
            copied = imap_append(p, "APPEND \"Sent\" (\\Seen) {");
            imap_logout(p);
        }});
        json payload = send_payload();
        payload.erase("storeSentCopy");  // missing means a copy
        auto r = send_message(account(), "send", payload, dir.path, seams_for(smtp, imap));
        smtp.server.join();
        imap.server.join();
        EXPECT_EQ(outcome(r), "ok");
        // Guards the next check, which two empty strings would also pass.
        EXPECT_FALSE(copied.empty());
        EXPECT_EQ(copied, delivered);
    }
    const std::string copy_failed =
        "Nachricht gesendet. Die Kopie konnte nicht im Ordner Gesendet abgelegt werden.";
    std::vector<std::pair<const char*, ScriptedServer::Script>> failures = {
        {"no Sent folder",
         [](ScriptPeer& p) {
             imap_login(p);
             // "Gesendete Elemente" has no \Sent attribute, and its name alone does not make it
             // the Sent folder. It stands at index 1, where the client asks for the namespace
             // before its STATUS.
             imap_list(p, {R"((\HasNoChildren) "/" "INBOX")", R"(() "/" "Gesendete Elemente")"}, 1);
         }},
        {"APPEND refused",
         [](ScriptPeer& p) {
             imap_login(p);
             imap_list(p);
             // The refusal applies to this command only; the session goes on and the client still
             // logs out properly.
             imap_append(p, "APPEND \"Sent\" (\\Seen) {", "NO [OVERQUOTA] Quota exceeded");
             imap_logout(p);
         }},
        {"IMAP login refused",
         [](ScriptPeer& p) {
             p.send("* OK ready\r\n");
             p.reply(p.expect("LOGIN \"max@example.org\" \"geheim\""), "NO [AUTHENTICATIONFAILED]");
         }},
    };
    for (auto& [what, imap_side] : failures) {
        TempDir dir;
        Peer smtp, imap;
        smtp.server.serve({[](ScriptPeer& p) { script::accept(p, delivery_of_payload()); }});
        imap.server.serve({imap_side});
        auto r = send_message(account(), "send", send_payload({{"storeSentCopy", true}}), dir.path,
                              seams_for(smtp, imap));
        smtp.server.join();
        imap.server.join();
        // The same warning for each cause, and the receipt is "sent" all the same, so a retry
        // cannot deliver the message twice just to get a copy.
        EXPECT_EQ(outcome(r), copy_failed) << what;
        EXPECT_EQ(json::parse(read_file(dir.path / "send-receipts.json")).at(key), "sent") << what;
    }
    {  // storeSentCopy false: no IMAP connection at all.
        TempDir dir;
        Peer smtp, imap;
        smtp.server.serve({[](ScriptPeer& p) { script::accept(p, delivery_of_payload()); }});
        auto r = send_message(account(), "send", send_payload(), dir.path, seams_for(smtp, imap));
        smtp.server.join();
        EXPECT_EQ(outcome(r), "ok");
        EXPECT_EQ(*imap.connects, 0);
    }
}

// Two accounts that log in differently over STARTTLS, then two whose settings are refused before a
// receipt is written.
TEST(MailSend, TransportsOfEachKindOfAccount) {
    {  // 587: STARTTLS first; the SMTP credentials replace the IMAP ones.
        TempDir dir;
        Peer smtp(upgradable()), imap;
        records::AccountConfig a = account(587);
        // Both differ from the IMAP values, so the login line expected below shows which pair was
        // used.
        a.smtp_username = "max-smtp";
        a.smtp_password = SecretString("smtp-geheim");
        bool upgraded = false;
        smtp.server.serve({[&](ScriptPeer& p) {
            script::greet(p);
            // Before the upgrade only STARTTLS is offered. The login must wait for the encrypted
            // part, or the password would cross the network in plain text.
            script::ehlo(p, {"STARTTLS"});
            script::step(p, "STARTTLS", "220 go");
            upgraded = p.start_tls();
            // The client has to greet again after the upgrade, since what the server offered
            // before TLS no longer counts; AUTH appears only in this second answer.
            script::ehlo(p, {"AUTH PLAIN"});
            script::step(p, script::plain_auth_line("max-smtp", "smtp-geheim"), "235 ok");
            script::step(p, "MAIL FROM:<max@example.org>", "250 ok");
            script::step(p, "RCPT TO:<erika@example.org>", "250 ok");
            script::step(p, "RCPT TO:<jan@example.org>", "250 ok");
            script::step(p, "DATA", "354 go");
            script::data_lines(p);
            // Answers the end of the message; only with this reply may the client take the
            // delivery as done.
            p.send("250 ok\r\n");
            script::step(p, "QUIT", "221 bye");
        }});
        EXPECT_EQ(outcome(send_message(a, "send", send_payload(), dir.path, seams_for(smtp, imap))),
                  "ok");
        smtp.server.join();
        EXPECT_TRUE(upgraded);
    }
    {  // Microsoft: XOAUTH2 with the access token, the user name as the mailbox.
        TempDir dir;
        Peer smtp(upgradable()), imap;
        // Built on the ordinary account, so the password "geheim" is still set; the OAuth tokens
        // have to win over it.
        records::AccountConfig a = account(587);
        a.email = a.username = "max@outlook.com";
        a.imap_host = std::string(microsoft_imap_host);
        a.smtp_host = std::string(microsoft_smtp_host_personal);
        records::Tokens t;
        t.client_id = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
        t.tenant = "consumers";
        t.access_token = SecretString("access-token");
        t.refresh_token = SecretString("refresh-token");
        a.oauth = t;
        std::string sni;
        smtp.server.serve({[&](ScriptPeer& p) {
            script::greet(p);
            script::ehlo(p, {"STARTTLS"});
            script::step(p, "STARTTLS", "220 go");
            p.start_tls();
            // The server name arrives during the handshake, so it can be read only after
            // start_tls().
            sni = p.sni();
            // LOGIN is offered as well, so the client must choose XOAUTH2 because of the account
            // and not for lack of another method.
            script::ehlo(p, {"AUTH LOGIN XOAUTH2"});
            // The fields are separated by the byte 0x01 and closed by two of them. The literal is
            // split after the first \x01 because the "a" of "auth" is a hex digit and would
            // otherwise be read as part of the escape.
            script::step(p,
                         "AUTH XOAUTH2 " + script::base64("user=max@outlook.com\x01"
                                                          "auth=Bearer access-token\x01\x01"),
                         "235 ok");
            script::step(p, "MAIL FROM:<max@outlook.com>", "250 ok");
            script::step(p, "RCPT TO:<erika@example.org>", "250 ok");
            script::step(p, "RCPT TO:<jan@example.org>", "250 ok");
            script::step(p, "DATA", "354 go");
            script::data_lines(p);
            p.send("250 ok\r\n");
            script::step(p, "QUIT", "221 bye");
        }});
        EXPECT_EQ(outcome(send_message(a, "send", send_payload(), dir.path, seams_for(smtp, imap))),
                  "ok");
        smtp.server.join();
        // The client asks for the account's host by name although its connection goes to loopback.
        EXPECT_EQ(sni, microsoft_smtp_host_personal);
    }
    {  // A host the account rules let through that is no server name: nothing could start, so
        // no receipt is written and a retry gets the same answer, not "unclear".
        TempDir dir;
        Peer smtp, imap;
        records::AccountConfig a = account();
        a.smtp_host = "smtp.example.org:465";
        // The second attempt is the real check: a "pending" entry left by the first would change
        // its answer.
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ(
                outcome(send_message(a, "send", send_payload(), dir.path, seams_for(smtp, imap))),
                "Ungültiger SMTP-Server.");
        EXPECT_EQ(*smtp.connects, 0);
        EXPECT_FALSE(fs::exists(dir.path / "send-receipts.json"));
    }
    {  // An account the rules refuse: their sentence, and no receipt either.
        TempDir dir;
        Peer smtp, imap;
        records::AccountConfig a = account();
        // Neither 465 nor 587, so the account rules turn it down before the transport is chosen.
        a.smtp_port = 25;
        for (int attempt = 0; attempt < 2; ++attempt)
            EXPECT_EQ(
                outcome(send_message(a, "send", send_payload(), dir.path, seams_for(smtp, imap))),
                "Bitte prüfe Benutzername, Passwort und Ports.");
        EXPECT_EQ(*smtp.connects, 0);
        EXPECT_FALSE(fs::exists(dir.path / "send-receipts.json"));
    }
}

// The same key is sent with two directories and delivered twice, because a receipt counts only in
// the directory it was written to. Neither "a" nor "b" exists beforehand, so saving the receipt
// has to create them.
TEST(MailSend, ReceiptsBelongToTheirAccountsFolder) {
    TempDir dir;
    Peer smtp, imap;
    smtp.server.serve({[](ScriptPeer& p) { script::accept(p, delivery_of_payload()); },
                       [](ScriptPeer& p) { script::accept(p, delivery_of_payload()); }});
    auto seams = seams_for(smtp, imap);
    EXPECT_EQ(outcome(send_message(account(), "send", send_payload(), dir.path / "a", seams)),
              "ok");
    EXPECT_EQ(outcome(send_message(account(), "send", send_payload(), dir.path / "b", seams)),
              "ok");
    smtp.server.join();
    // Two connections: the receipt in "a" did not hold back the send in "b".
    EXPECT_EQ(*smtp.connects, 2);
}

// --- drafts ----------------------------------------------------------------------------------

json draft_payload(json extra = json::object()) {
    // Recipients may be empty and there is no idempotencyKey, as drafts are saved without
    // receipts.
    json p = {{"to", ""}, {"cc", ""}, {"subject", "Entwurf"}, {"body", "Noch nicht fertig"}};
    for (auto& [k, v] : extra.items()) p[k] = v;
    return p;
}

// An empty validity_line leaves the UIDVALIDITY out of the answer. The default of 7 is the one
// that matches the draft id "7:42" used below.
void select_drafts(ScriptPeer& p, const char* validity_line = "* OK [UIDVALIDITY 7] UIDs valid") {
    std::string tag = p.expect("SELECT \"Drafts\"");
    p.send("* 2 EXISTS\r\n");
    if (*validity_line) p.send(std::string(validity_line) + "\r\n");
    p.reply(tag, "OK [READ-WRITE] Select completed");
}

// The default list has UIDPLUS, which replacing a draft requires; a test passes a list without it
// to see the refusal.
void capabilities(ScriptPeer& p, const char* list = "IMAP4rev1 UIDPLUS MOVE") {
    std::string tag = p.expect("CAPABILITY");
    p.send(std::string("* CAPABILITY ") + list + "\r\n");
    p.reply(tag, "OK done");
}

// The request must name UID 42, the second part of "7:42"; the 2 in the answer is only the
// message's position in the folder. With an empty answer the command still ends in OK, which is
// how IMAP reports a UID that no longer exists.
void fetch_flags(ScriptPeer& p, const char* answer = "* 2 FETCH (UID 42 FLAGS (\\Seen \\Draft))") {
    std::string tag = p.expect("UID FETCH 42 (UID FLAGS)");
    if (*answer) p.send(std::string(answer) + "\r\n");
    p.reply(tag, "OK Fetch completed");
}

// A first save has no old version to check, so APPEND follows the folder list directly, with no
// SELECT or CAPABILITY in between.
TEST(MailDraft, SavedWithoutRecipientsInTheDraftsFolder) {
    Peer smtp, imap;
    std::string stored;
    imap.server.serve({[&](ScriptPeer& p) {
        imap_login(p);
        imap_list(p);
        stored = imap_append(p, "APPEND \"Drafts\" (\\Draft) {");
        imap_logout(p);
    }});
    TempDir dir;
    auto r = send_message(account(), "draft", draft_payload(), dir.path, seams_for(smtp, imap));
    imap.server.join();
    EXPECT_EQ(outcome(r), "ok");
    auto parsed = platform::mime::parse_message(stored);
    ASSERT_TRUE(parsed);
    // The empty To field must not become an empty header.
    EXPECT_FALSE(platform::mime::header_value(GMIME_OBJECT(parsed.get()), "To"));
    EXPECT_EQ(platform::mime::header_value(GMIME_OBJECT(parsed.get()), "Subject").value_or(""),
              "Entwurf");
    EXPECT_EQ(*smtp.connects, 0);
    // A draft is not a delivery, so it leaves neither a receipt nor an SMTP connection.
    EXPECT_FALSE(fs::exists(dir.path / "send-receipts.json"));
}

// The script takes the commands in one order only: open the folder, check UIDPLUS and the old
// draft, store the new version, then remove the old one. If the connection broke at some point
// there would be two drafts at worst, never none.
TEST(MailDraft, ReplacingRemovesTheOldVersionOnlyAfterTheNewOneIsStored) {
    Peer smtp, imap;
    std::vector<std::string> order;
    imap.server.serve({[&](ScriptPeer& p) {
        imap_login(p);
        imap_list(p);
        select_drafts(p);
        capabilities(p);
        fetch_flags(p);
        imap_append(p, "APPEND \"Drafts\" (\\Draft) {");
        p.reply(p.expect("UID STORE 42 +FLAGS.SILENT (\\Deleted)"), "OK Store completed");
        // UID EXPUNGE names the one message, so others that carry \Deleted in the same folder
        // stay.
        p.reply(p.expect("UID EXPUNGE 42"), "OK Expunge completed");
        imap_logout(p);
    }});
    TempDir dir;
    // "7:42" stands for UIDVALIDITY 7 and UID 42, matching what select_drafts and fetch_flags
    // answer.
    auto r =
        send_message(account(), "draft", draft_payload({{"draftId", "7:42"}, {"folder", "Drafts"}}),
                     dir.path, seams_for(smtp, imap));
    imap.server.join();
    EXPECT_EQ(outcome(r), "ok");
}

// Each case lets the replacement run up to one check and makes that check fail. Until the new
// version is stored the result is an error and the old draft is untouched; after that it is a
// success with a warning.
TEST(MailDraft, ChecksThatKeepTheOldDraft) {
    struct Case {
        const char* what;
        json extra;
        // The server's part after login and folder list, which are the same for each case. An
        // empty function means the client must give up before SELECT.
        std::function<void(ScriptPeer&)> after_list;
        std::string expected;
    };
    const json replace = {{"draftId", "7:42"}, {"folder", "Drafts"}};
    // Puts changes on top of the valid id and folder, so a case states only what is wrong with it.
    auto with = [&](json more) {
        json p = replace;
        for (auto& [k, v] : more.items()) p[k] = v;
        return p;
    };
    // Ordered by how far the client gets. The id "6:42" has a valid form but belongs to another
    // UIDVALIDITY than the 7 the server reports, so UID 42 might now be a different message; "42"
    // and a UID of 0 are refused as ids.
    std::vector<Case> cases = {
        {"folder is another", with({{"folder", "INBOX"}}), [](ScriptPeer&) {},
         "Der bisherige Entwurf gehört nicht zum Entwurfsordner."},
        {"folder missing", json{{"draftId", "7:42"}}, [](ScriptPeer&) {},
         "Der bisherige Entwurf gehört nicht zum Entwurfsordner."},
        {"SELECT refused", replace,
         [](ScriptPeer& p) { p.reply(p.expect("SELECT \"Drafts\""), "NO no such mailbox"); },
         "Entwurfsordner konnte nicht geöffnet werden."},
        {"no UIDVALIDITY", replace, [](ScriptPeer& p) { select_drafts(p, ""); },
         "Ordnerkennung fehlt."},
        {"id of an older UIDVALIDITY", with({{"draftId", "6:42"}}),
         [](ScriptPeer& p) { select_drafts(p); },
         "Der Ordner hat sich geändert. Bitte aktualisiere die Nachrichtenliste."},
        {"id without a colon", with({{"draftId", "42"}}), [](ScriptPeer& p) { select_drafts(p); },
         "Ungültige Nachrichten-ID."},
        {"UID 0", with({{"draftId", "+7:0"}}), [](ScriptPeer& p) { select_drafts(p); },
         "Ungültige Nachrichten-ID."},
        {"CAPABILITY refused", replace,
         [](ScriptPeer& p) {
             select_drafts(p);
             p.reply(p.expect("CAPABILITY"), "BAD no");
         },
         "Serverfähigkeiten konnten nicht geprüft werden."},
        {"no UIDPLUS", replace,
         [](ScriptPeer& p) {
             select_drafts(p);
             // MOVE alone is not enough: only UIDPLUS brings UID EXPUNGE.
             capabilities(p, "IMAP4rev1 MOVE");
         },
         "Dieser Anbieter unterstützt kein sicheres Ersetzen von Entwürfen (UIDPLUS). Der "
         "bisherige Entwurf bleibt erhalten."},
        {"FETCH refused", replace,
         [](ScriptPeer& p) {
             select_drafts(p);
             capabilities(p);
             p.reply(p.expect("UID FETCH 42 (UID FLAGS)"), "NO no");
         },
         "Der bisherige Entwurf konnte nicht geprüft werden."},
        {"draft gone", replace,
         [](ScriptPeer& p) {
             select_drafts(p);
             capabilities(p);
             // OK without a FETCH line: UID 42 is no longer in the folder.
             fetch_flags(p, "");
         },
         "Der bisherige Entwurf wurde verändert oder entfernt. Bitte neu öffnen."},
        {"no longer a draft", replace,
         [](ScriptPeer& p) {
             select_drafts(p);
             capabilities(p);
             // The message exists but has lost \Draft, so it may have become something other than
             // a draft and must not be deleted.
             fetch_flags(p, "* 2 FETCH (UID 42 FLAGS (\\Seen))");
         },
         "Der bisherige Entwurf wurde verändert oder entfernt. Bitte neu öffnen."},
        {"another UID answered", replace,
         [](ScriptPeer& p) {
             select_drafts(p);
             capabilities(p);
             // A server may report on other messages at any time. This line has \Draft but belongs
             // to UID 43, so it says nothing about 42.
             fetch_flags(p, "* 3 FETCH (UID 43 FLAGS (\\Draft))");
         },
         "Der bisherige Entwurf wurde verändert oder entfernt. Bitte neu öffnen."},
        {"new version not stored", replace,
         [](ScriptPeer& p) {
             select_drafts(p);
             capabilities(p);
             fetch_flags(p);
             // The store was refused, so the script expects no \Deleted flag afterwards; the old
             // draft is the only version left.
             imap_append(p, "APPEND \"Drafts\" (\\Draft) {", "NO [OVERQUOTA] quota");
         },
         "Der Entwurf konnte nicht gespeichert werden."},
        {"old version not flagged", replace,
         [](ScriptPeer& p) {
             select_drafts(p);
             capabilities(p);
             fetch_flags(p);
             imap_append(p, "APPEND \"Drafts\" (\\Draft) {");
             // The new version is already stored, so failing to mark the old one leaves two drafts
             // and a warning. The client must not try UID EXPUNGE after this.
             p.reply(p.expect("UID STORE 42 +FLAGS.SILENT (\\Deleted)"), "NO read-only");
             imap_logout(p);
         },
         "Neuer Entwurf gespeichert. Die vorige Version konnte nicht entfernt werden."},
        {"old version not expunged", replace,
         [](ScriptPeer& p) {
             select_drafts(p);
             capabilities(p);
             fetch_flags(p);
             imap_append(p, "APPEND \"Drafts\" (\\Draft) {");
             p.reply(p.expect("UID STORE 42 +FLAGS.SILENT (\\Deleted)"), "OK done");
             // The old draft now carries \Deleted but is still in the folder; the user gets the
             // same warning as when marking failed.
             p.reply(p.expect("UID EXPUNGE 42"), "NO no");
             imap_logout(p);
         },
         "Neuer Entwurf gespeichert. Die vorige Version konnte nicht entfernt werden."},
    };
    for (auto& c : cases) {
        Peer smtp, imap;
        // The script refers to c and runs on the server's side, so the join below has to come
        // before the loop moves on.
        imap.server.serve({[&](ScriptPeer& p) {
            imap_login(p);
            imap_list(p);
            c.after_list(p);
            p.read_line();  // the client leaves: nothing more may come
        }});
        TempDir dir;
        auto r = send_message(account(), "draft", draft_payload(c.extra), dir.path,
                              seams_for(smtp, imap));
        imap.server.join();
        EXPECT_EQ(outcome(r), c.expected) << c.what;
        // Before the new version is stored nothing else may be sent.
        auto lines = imap.server.received();
        // The spaces around the word match the command after its tag.
        bool appended = std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find(" APPEND ") != std::string::npos;
        });
        // True for the three cases whose script gets as far as APPEND, including the one where the
        // server refuses it. It is read off the case names, so renaming a case can change what is
        // expected here.
        bool stored = std::string(c.what).find("old version") != std::string::npos ||
                      std::string(c.what) == "new version not stored";
        EXPECT_EQ(appended, stored) << c.what;
    }
}

// The folders listed are INBOX and one with \Sent, so no folder has the drafts role. The client
// must report that and not store the draft somewhere else or create a folder.
TEST(MailDraft, NoDraftsFolder) {
    Peer smtp, imap;
    imap.server.serve({[&](ScriptPeer& p) {
        imap_login(p);
        imap_list(p, {R"((\HasNoChildren) "/" "INBOX")", R"((\HasNoChildren \Sent) "/" "Sent")"});
        // Waits for the client to leave, so the connection is not closed from this side while it
        // is still reading the list.
        p.read_line();
    }});
    TempDir dir;
    EXPECT_EQ(
        outcome(send_message(account(), "draft", draft_payload(), dir.path, seams_for(smtp, imap))),
        "Kein Entwurfsordner vorhanden. Bitte richte ihn beim Mailanbieter ein.");
    imap.server.join();
}

}  // namespace
}  // namespace quill::mail
