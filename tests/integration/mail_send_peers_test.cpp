// Sending, drafts and the account test against the real peers: the aiosmtpd sink on the pinned
// ports 465 and 587 (this executable runs in a network namespace of its own) and Dovecot. What the
// sink received is parsed back and checked part by part; what Dovecot stored is read back.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "mail/mail.hpp"
#include "mail/mail_account_rules.hpp"
#include "mail/mail_send.hpp"
#include "mail/mail_verify.hpp"
#include "platform/crypto/base64.hpp"
#include "platform/mime/mime.hpp"
#include "support/dovecot_peer.hpp"
#include "support/net.hpp"
#include "support/smtp_sink.hpp"

// The tests below compare the port the sink reports with exactly 465 or 587, and to_loopback keeps
// the port the account asks for. Both ports must therefore be free wherever these tests run, which
// the private network provides.
QUILL_TEST_PRIVATE_NETWORK();

namespace quill::mail {
namespace {

using nlohmann::json;
using platform::crypto::SecretString;
namespace fs = std::filesystem;
namespace mime = platform::mime;
using test::DovecotPeer;
using test::SmtpSink;

// The answer to a first attempt that broke off on the way: the delivery may or may not have
// happened, so the text speaks of no confirmation instead of a failure.
constexpr const char* not_confirmed =
    "Der Versand konnte nicht bestätigt werden. Bitte prüfe Gesendet, um einen doppelten Versand "
    "zu vermeiden.";
// The answer to a later attempt with the same idempotency key, given from the pending receipt
// without asking the SMTP server again.
constexpr const char* unclear =
    "Der Versandstatus ist unklar. Bitte prüfe den Ordner Gesendet, bevor du eine neue Nachricht "
    "erstellst.";

// The length comes from the view and not from a terminator, so zero bytes inside an attachment are
// encoded like any other byte.
std::string b64(std::string_view bytes) {
    return platform::crypto::base64_encode(std::span<const std::uint8_t>(
        reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// Turns CRLF into LF and leaves a lone CR alone: "a\r\nb\rc" becomes "a\nb\rc". Both sides of a
// comparison go through it, so only the line ending may differ between the delivered message and
// its stored copy.
std::string lf_lines(std::string text) {
    std::string out;
    // The bound on i + 1 keeps a CR that is the last character, since no LF follows it.
    for (std::size_t i = 0; i < text.size(); ++i)
        if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) out += text[i];
    return out;
}

// Folds a result into one string: the error text, "ok" for a null warning, or the warning text. An
// error and a warning with the same words look alike here. A success that lacks the "warning"
// field makes at() throw, so the test fails instead of passing as "ok".
std::string outcome(const Result<json>& r) {
    if (!r) return r.error();
    return r->at("warning").is_null() ? "ok" : r->at("warning").get<std::string>();
}

platform::net::Resolver to_loopback(std::uint16_t fixed_port = 0) {
    return [fixed_port](const std::string&,
                        std::uint16_t port) -> Result<std::vector<platform::net::Endpoint>> {
        return std::vector<platform::net::Endpoint>{
            platform::net::endpoint_from_literal("127.0.0.1", fixed_port ? fixed_port : port)
                .value()};
    };
}

// GoogleTest builds a new fixture for each test, so a test begins with no server running and an
// empty mail_dir. Tests start just the peers they need, and must do so before calling account(),
// which reads the Dovecot port.
class MailPeers : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, so it needs a writable
        // string and not a literal.
        std::string pattern = (fs::temp_directory_path() / "quill-peers-XXXXXX").string();
        mail_dir = mkdtemp(pattern.data());
    }
    // The receipts of a test go away with its directory, so a key used in one test means nothing
    // to the next.
    void TearDown() override { fs::remove_all(mail_dir); }

    // A failed ASSERT in a helper leaves only the helper. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test stops too and does not go on to use a null sink.
    void start_sink(test::SmtpSinkOptions options = {}) {
        // The old sink has to go before the new one starts, because both would want the same fixed
        // ports.
        sink.reset();
        auto started = SmtpSink::start(std::move(options));
        ASSERT_TRUE(started.ok()) << started.error();
        sink = std::move(started).value();
    }
    void start_dovecot(test::DovecotOptions options = {}) {
        dovecot.reset();
        auto started = DovecotPeer::start(std::move(options));
        ASSERT_TRUE(started.ok()) << started.error();
        dovecot = std::move(started).value();
    }

    // Only the IMAP password is set. The sink accepts it for SMTP as well, since the SMTP login
    // uses these credentials when the account has none of its own.
    records::AccountConfig account(std::uint16_t smtp_port = 465) const {
        records::AccountConfig a;
        a.name = "Alice Ämter";
        a.email = "alice@example.test";
        a.username = "alice@example.test";
        a.password = SecretString("alice-secret");
        a.imap_host = "localhost";
        // Without Dovecot the port is just a plausible value that passes the account rules; tests
        // that rely on it must not need IMAP.
        a.imap_port = dovecot ? dovecot->imaps_port() : 993;
        a.smtp_host = "localhost";
        a.smtp_port = smtp_port;
        return a;
    }

    // Points SMTP and IMAP at loopback and adds the test CA as a root, so the TLS handshakes are
    // verified against certificates the tests issued themselves. A server that stops answering
    // ends the SMTP side after ten seconds.
    MailSeams seams() const {
        MailSeams s;
        s.smtp.resolver = to_loopback();
        s.smtp.tls.extra_root_file = test::TestCa::shared().value()->ca_file().string();
        s.smtp.timeout = std::chrono::milliseconds(10000);
        s.imap.resolver = to_loopback();
        s.imap.tls.extra_root_file = test::TestCa::shared().value()->ca_file().string();
        return s;
    }

    // If the sink cannot be read the count is 999, so a check for 0 or 1 fails instead of
    // mistaking an unreadable sink for an empty one.
    std::size_t sink_count() const {
        auto got = sink->messages();
        return got ? got->size() : 999;
    }

    fs::path mail_dir;
    // Null until start_sink has run; sink_count dereferences it without a check.
    std::unique_ptr<SmtpSink> sink;
    std::unique_ptr<DovecotPeer> dovecot;
};

// 7 and 256 share no factor, so each run of 256 bytes holds every byte value once; the first zero
// byte is at i = 219, where 219 * 7 + 3 = 1536 = 6 * 256. The tail is the sequence that ends an
// SMTP DATA block, so an attachment sent unencoded would cut the message short.
const std::string binary_attachment = [] {
    std::string bytes;
    for (int i = 0; i < 70000; ++i) bytes += static_cast<char>((i * 7 + 3) % 256);
    bytes += "\r\n.\r\n";
    return bytes;
}();

// Each field carries something that is easily damaged: a comma inside a quoted name, umlauts in
// headers and a file name, a line with a single dot in the body, and a second attachment without a
// content type. storeSentCopy is left out, which means a copy is wanted.
json full_payload() {
    return {{"to", "Bob Beispiel <bob@example.test>, carol@example.test"},
            {"cc", "\"Dörte, Chefin\" <doerte@example.test>"},
            {"subject", "Angebot für Köln – März"},
            {"body", "Hallo Bob,\n\nanbei das Angebot über 1.000 €.\n.\nGrüße\nAlice"},
            {"bodyHtml", "<p>Hallo Bob,</p><p>anbei das Angebot über 1.000 €.</p>"},
            {"attachments", json::array({{{"name", "Angebot März.pdf"},
                                          {"base64", b64(binary_attachment)},
                                          {"contentType", "application/pdf"}},
                                         {{"name", "notiz.txt"}, {"base64", b64("Zeile\r\n")}}})},
            {"inReplyTo", "<frage-1@example.test>"},
            {"references", json::array({"<start@example.test>"})},
            {"idempotencyKey", "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a55"}};
}

// Follows one message through the envelope, the headers, the MIME tree and the Sent folder, then
// sends the same payload again to see that neither server gets a second one.
TEST_F(MailPeers, DeliversTheWholeMessageOnceWithItsSentCopy) {
    ASSERT_NO_FATAL_FAILURE(start_sink());
    ASSERT_NO_FATAL_FAILURE(start_dovecot());
    auto r = send_message(account(), "send", full_payload(), mail_dir, seams());
    ASSERT_EQ(outcome(r), "ok");

    auto got = sink->wait_for_messages(1);
    ASSERT_TRUE(got) << got.error();
    const test::SmtpMessage& m = got->front();
    // "implicit" means TLS from the first byte, as port 465 expects; the test on port 587 looks
    // for "starttls" instead.
    EXPECT_EQ(m.kind, "implicit");
    EXPECT_EQ(m.port, 465);
    EXPECT_EQ(m.ehlo, "[127.0.0.1]");
    EXPECT_EQ(m.auth, "alice@example.test");
    EXPECT_EQ(m.mail_from, "alice@example.test");
    // The envelope holds bare addresses without display names, To before Cc.
    EXPECT_EQ(m.rcpt_to, (std::vector<std::string>{"bob@example.test", "carol@example.test",
                                                   "doerte@example.test"}));

    auto message = mime::parse_message(m.data);
    ASSERT_TRUE(message);
    GMimeObject* top = GMIME_OBJECT(message.get());
    EXPECT_EQ(mime::header_value(top, "From").value_or(""), "Alice Ämter <alice@example.test>");
    EXPECT_EQ(mime::header_value(top, "To").value_or(""),
              "Bob Beispiel <bob@example.test>, carol@example.test");
    // The Cc name is read through GMime's address list and not as header text, because its quoting
    // and encoding may take several forms. A length of 1 shows that the comma in "Dörte, Chefin"
    // did not split the address in two.
    InternetAddressList* cc = g_mime_message_get_cc(message.get());
    ASSERT_EQ(internet_address_list_length(cc), 1);
    InternetAddress* doerte = internet_address_list_get_address(cc, 0);
    EXPECT_STREQ(internet_address_get_name(doerte), "Dörte, Chefin");
    EXPECT_STREQ(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(doerte)),
                 "doerte@example.test");
    EXPECT_EQ(mime::header_value(top, "Subject").value_or(""), "Angebot für Köln – März");
    EXPECT_EQ(mime::header_value(top, "In-Reply-To").value_or(""), "<frage-1@example.test>");
    // The message being answered is appended to the given references, so the thread reads from
    // oldest to newest.
    EXPECT_EQ(mime::header_value(top, "References").value_or(""),
              "<start@example.test> <frage-1@example.test>");
    EXPECT_FALSE(mime::header_value(top, "Bcc"));

    GMimeObject* root = g_mime_message_get_mime_part(message.get());
    // The expected tree is mixed(alternative(plain, html), pdf, note). The order in the
    // alternative matters: mail programs take the last version they can show, so HTML has to
    // follow the plain text.
    ASSERT_EQ(mime::mime_type(root), "multipart/mixed");
    ASSERT_EQ(g_mime_multipart_get_count(GMIME_MULTIPART(root)), 3);
    GMimeObject* alternative = g_mime_multipart_get_part(GMIME_MULTIPART(root), 0);
    ASSERT_EQ(mime::mime_type(alternative), "multipart/alternative");
    GMimeObject* plain = g_mime_multipart_get_part(GMIME_MULTIPART(alternative), 0);
    GMimeObject* html = g_mime_multipart_get_part(GMIME_MULTIPART(alternative), 1);
    EXPECT_EQ(mime::mime_type(plain), "text/plain");
    EXPECT_EQ(mime::content_type_parameter(plain, "charset").value_or(""), "utf-8");
    // The payload's bare LF line ends arrive as CRLF. The line with the single dot is still one
    // dot, so the dot doubling that SMTP requires was applied and undone exactly once.
    EXPECT_EQ(mime::strict_content(plain).value_or(""),
              "Hallo Bob,\r\n\r\nanbei das Angebot über 1.000 €.\r\n.\r\nGrüße\r\nAlice");
    EXPECT_EQ(mime::mime_type(html), "text/html");
    EXPECT_EQ(mime::content_type_parameter(html, "charset").value_or(""), "utf-8");
    EXPECT_EQ(mime::strict_content(html).value_or(""),
              "<p>Hallo Bob,</p><p>anbei das Angebot über 1.000 €.</p>");
    GMimeObject* pdf = g_mime_multipart_get_part(GMIME_MULTIPART(root), 1);
    EXPECT_EQ(mime::mime_type(pdf), "application/pdf");
    EXPECT_EQ(mime::disposition_parameter(pdf, "filename").value_or(""), "Angebot März.pdf");
    // Compares all 70005 bytes, the 70000 generated ones and the five of the tail.
    EXPECT_EQ(mime::strict_content(pdf).value_or(""), binary_attachment);
    GMimeObject* note = g_mime_multipart_get_part(GMIME_MULTIPART(root), 2);
    // The note was given without a content type, so it is sent as the generic binary type and not
    // guessed from ".txt".
    EXPECT_EQ(mime::mime_type(note), "application/octet-stream");
    EXPECT_EQ(mime::strict_content(note).value_or(""), "Zeile\r\n");

    // The Sent copy holds the same message, seen.
    auto sent = dovecot->messages(dovecot->user().name, "Sent");
    ASSERT_TRUE(sent) << sent.error();
    ASSERT_EQ(sent->size(), 1u);
    // Without \Seen the user's own message would show up as unread in the Sent folder.
    EXPECT_NE(std::find(sent->front().flags.begin(), sent->front().flags.end(), "\\Seen"),
              sent->front().flags.end());
    EXPECT_EQ(lf_lines(sent->front().text), lf_lines(m.data));

    // The same key again: a warning, and the sink gets nothing more.
    EXPECT_EQ(outcome(send_message(account(), "send", full_payload(), mail_dir, seams())),
              "Diese Nachricht wurde bereits gesendet. Sie wird nicht erneut verschickt.");
    // There is no event to wait for when nothing should arrive, so the pause gives a wrongly
    // repeated delivery time to reach the sink before the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(sink_count(), 1u);
    EXPECT_EQ(dovecot->messages(dovecot->user().name, "Sent")->size(), 1u);
}

// The Sent copy has to land in "Gesendet", so the folder cannot be found by the English name. The
// message has no HTML and no attachments.
TEST_F(MailPeers, StartTlsOn587AndGermanFolderNames) {
    ASSERT_NO_FATAL_FAILURE(start_sink());
    test::DovecotOptions options;
    options.folders = test::german_folders();
    ASSERT_NO_FATAL_FAILURE(start_dovecot(options));
    json p = {{"to", "bob@example.test"},
              {"subject", "Nur Text"},
              {"body", "Schöne Grüße"},
              {"idempotencyKey", "3d6f1c1a-2b7e-4c8e-9f41-0a5b6c7d8e9f"}};
    EXPECT_EQ(outcome(send_message(account(587), "send", p, mail_dir, seams())), "ok");
    auto got = sink->wait_for_messages(1);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->front().kind, "starttls");
    EXPECT_EQ(got->front().port, 587);
    auto message = mime::parse_message(got->front().data);
    ASSERT_TRUE(message);
    GMimeObject* body = g_mime_message_get_mime_part(message.get());
    // With only a text body the message is a single text/plain part, with no multipart wrapper
    // around it.
    EXPECT_EQ(mime::header_value(body, "Content-Type").value_or(""), "text/plain; charset=utf-8");
    EXPECT_EQ(mime::strict_content(body).value_or(""), "Schöne Grüße");
    auto sent = dovecot->messages(dovecot->user().name, "Gesendet");
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->size(), 1u);
}

// Each case breaks the delivery at another point and then repeats the same key against a sink that
// works again. The first answer must be not_confirmed, the second unclear, and the sink must end
// up with no message.
TEST_F(MailPeers, RefusedOrDroppedDeliveriesStayPendingAndAreNotRepeated) {
    ASSERT_NO_FATAL_FAILURE(start_sink());
    struct Case {
        const char* what;
        std::function<Result<void>(SmtpSink&)> arm;
        std::uint16_t port;
    };
    const std::vector<Case> cases = {
        {"login refused", [](SmtpSink& s) { return s.refuse_auth(); }, 465},
        {"sender refused", [](SmtpSink& s) { return s.refuse_mail(); }, 587},
        {"one recipient refused",
         [](SmtpSink& s) {
             // Only carol is refused while the other recipients would be accepted. The whole
             // message is still given up, so it never reaches just a part of its recipients.
             return s.refuse_rcpt("550 5.1.1 Mailbox unavailable", {"carol@example.test"});
         },
         465},
        {"message refused", [](SmtpSink& s) { return s.refuse_data(); }, 587},
        {"dropped after the data", [](SmtpSink& s) { return s.drop_at(test::SmtpStep::message); },
         465},
        {"dropped at STARTTLS", [](SmtpSink& s) { return s.drop_at(test::SmtpStep::starttls); },
         587},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Switches stay set in the sink between cases, so the previous fault is cleared before the
        // next one is armed.
        ASSERT_TRUE(sink->clear_switches());
        ASSERT_TRUE(c.arm(*sink)) << c.what;
        json p = full_payload();
        // The cases share mail_dir, so each needs its own key. n runs from 0 to 5, which gives the
        // endings 10 to 15; two digits complete the twelve that the last UUID group needs.
        p["idempotencyKey"] = "0b6a0f4e-5f31-4a3b-9d3a-6c2f0e1d7a" + std::to_string(10 + n++);
        // No Dovecot runs in this test, so no Sent copy may be asked for.
        p["storeSentCopy"] = false;
        EXPECT_EQ(outcome(send_message(account(c.port), "send", p, mail_dir, seams())),
                  not_confirmed)
            << c.what;
        // The sink would now accept the message. An answer of unclear therefore comes from the
        // pending receipt and not from another failure.
        ASSERT_TRUE(sink->clear_switches());
        EXPECT_EQ(outcome(send_message(account(c.port), "send", p, mail_dir, seams())), unclear)
            << c.what;
    }
    EXPECT_EQ(sink_count(), 0u);
}

// The sink issues a success only for this user and token. The account has no password at all, so a
// fallback to a password login could not pass.
TEST_F(MailPeers, XOAuth2WithTheAccessToken) {
    const test::TestCa* ca = test::TestCa::shared().value();
    test::SmtpSinkOptions options;
    options.users = {{"alice@outlook.com", "unused-password"}};
    options.xoauth2_tokens = {{"alice@outlook.com", "zugangs-token"}};
    // The client still verifies the certificate against the Microsoft host name although the
    // resolver leads to loopback, so the sink needs a certificate issued for that name.
    auto cert = ca->issue({"microsoft-smtp",
                           std::string(microsoft_smtp_host_personal),
                           {std::string(microsoft_smtp_host_personal)},
                           {}});
    ASSERT_TRUE(cert) << cert.error();
    options.certificate = *cert;
    ASSERT_NO_FATAL_FAILURE(start_sink(options));

    records::AccountConfig a;
    a.name = "Alice";
    a.email = a.username = "alice@outlook.com";
    a.imap_host = std::string(microsoft_imap_host);
    a.imap_port = microsoft_imap_port;
    a.smtp_host = std::string(microsoft_smtp_host_personal);
    a.smtp_port = microsoft_smtp_port;
    records::Tokens t;
    t.client_id = "9e5f94bc-e8a4-4e73-b8be-63364c29d753";
    t.tenant = "consumers";
    t.access_token = SecretString("zugangs-token");
    t.refresh_token = SecretString("erneuerung");
    a.oauth = t;
    json p = {{"to", "bob@example.test"},
              {"body", "x"},
              {"idempotencyKey", "9b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4d"},
              {"storeSentCopy", false}};
    EXPECT_EQ(outcome(send_message(a, "send", p, mail_dir, seams())), "ok");
    auto got = sink->wait_for_messages(1);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->front().auth, "alice@outlook.com");
    auto events = sink->events();
    ASSERT_TRUE(events);
    bool xoauth2 = false;
    // The user name in the message does not tell how the login was made, so the sink's events are
    // searched for a successful XOAUTH2 login. value() with a default skips events that lack one
    // of these fields.
    for (const auto& e : *events)
        if (e.value("event", "") == "auth" && e.value("mechanism", "") == "XOAUTH2" &&
            e.value("success", false))
            xoauth2 = true;
    EXPECT_TRUE(xoauth2);

    // A stale token is refused like any login: nothing delivered, the receipt pending.
    a.oauth->access_token = SecretString("abgelaufen");
    // The first key is already recorded as sent and would be answered without a login, so the
    // stale token needs a new key to be tried at all.
    p["idempotencyKey"] = "9b1c2d3e-4f50-4a6b-8c7d-9e0f1a2b3c4e";
    EXPECT_EQ(outcome(send_message(a, "send", p, mail_dir, seams())), not_confirmed);
    EXPECT_EQ(sink_count(), 1u);
}

// The Drafts folder's path as Dovecot lists it, and its UIDVALIDITY.
std::pair<std::string, std::uint32_t> drafts_folder(const records::AccountConfig& a,
                                                    const MailSeams& s) {
    auto session = connect_imap(a, s.imap);
    // ASSERT macros work only in functions returning void, so this helper records the failure and
    // returns an empty pair by hand.
    EXPECT_TRUE(session) << session.error();
    if (!session) return {};
    auto folders = list_folders(*session, 0);
    EXPECT_TRUE(folders);
    for (const auto& f : *folders) {
        if (f["type"] != "drafts") continue;
        std::string path = f["path"].get<std::string>();
        // EXAMINE opens the folder read-only, so looking up the UIDVALIDITY changes nothing in it.
        auto state = session->examine(path);
        EXPECT_TRUE(state);
        // 0 marks a missing UIDVALIDITY; IMAP does not allow it as a real value.
        return {path, state->uidvalidity.value_or(0)};
    }
    ADD_FAILURE() << "no Drafts folder";
    return {};
}

// Saves a draft, replaces it by its id, and then uses the outdated id once more.
TEST_F(MailPeers, DraftsAreSavedAndReplacedInTheGermanDraftsFolder) {
    test::DovecotOptions options;
    options.folders = test::german_folders();
    ASSERT_NO_FATAL_FAILURE(start_dovecot(options));
    const std::string user = dovecot->user().name;
    json draft = {{"to", ""}, {"cc", ""}, {"subject", "Entwurf eins"}, {"body", "Erste Fassung"}};
    EXPECT_EQ(outcome(send_message(account(), "draft", draft, mail_dir, seams())), "ok");
    auto stored = dovecot->messages(user, "Entwürfe");
    ASSERT_TRUE(stored) << stored.error();
    ASSERT_EQ(stored->size(), 1u);
    // Kept as a copy, because stored is overwritten after the replacement.
    const std::uint32_t first_uid = stored->front().uid;
    EXPECT_NE(std::find(stored->front().flags.begin(), stored->front().flags.end(), "\\Draft"),
              stored->front().flags.end());
    // An empty recipient field leaves no To header at all. The leading newline ties the search to
    // the start of a line.
    EXPECT_EQ(stored->front().text.find("\nTo:"), std::string::npos);

    auto [path, validity] = drafts_folder(account(), seams());
    ASSERT_NE(validity, 0u);
    // The path is in IMAP's modified UTF-7, as the server lists it: "Entwürfe" is "Entw&APw-rfe".
    // The same encoded form goes back in as "folder".
    EXPECT_EQ(path, test::imap_utf7("Entwürfe"));
    json second = draft;
    second["subject"] = "Entwurf zwei";
    // A draft id is the UIDVALIDITY, a colon and the UID. The first part lets the client notice
    // that the folder was rebuilt and its UIDs no longer mean the same messages.
    second["draftId"] = std::to_string(validity) + ":" + std::to_string(first_uid);
    second["folder"] = path;
    EXPECT_EQ(outcome(send_message(account(), "draft", second, mail_dir, seams())), "ok");
    stored = dovecot->messages(user, "Entwürfe");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    // IMAP cannot change a stored message, so replacing means a new message with a new UID and the
    // removal of the old one.
    EXPECT_NE(stored->front().uid, first_uid);
    EXPECT_NE(stored->front().text.find("Entwurf zwei"), std::string::npos);

    // The old id again: that draft is gone, so nothing is stored.
    second["subject"] = "Entwurf drei";
    EXPECT_EQ(outcome(send_message(account(), "draft", second, mail_dir, seams())),
              "Der bisherige Entwurf wurde verändert oder entfernt. Bitte neu öffnen.");
    EXPECT_EQ(dovecot->messages(user, "Entwürfe")->size(), 1u);
}

// Without UIDPLUS there is no UID EXPUNGE, and a plain EXPUNGE would also remove other messages
// marked as deleted. The replacement is therefore refused before anything is stored.
TEST_F(MailPeers, WithoutUidPlusTheOldDraftStays) {
    test::DovecotOptions options;
    options.hidden_capabilities = {"UIDPLUS"};
    ASSERT_NO_FATAL_FAILURE(start_dovecot(options));
    const std::string user = dovecot->user().name;
    json draft = {{"to", "bob@example.test"}, {"subject", "Alt"}, {"body", "alt"}};
    ASSERT_EQ(outcome(send_message(account(), "draft", draft, mail_dir, seams())), "ok");
    auto stored = dovecot->messages(user, "Drafts");
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 1u);
    auto [path, validity] = drafts_folder(account(), seams());
    draft["subject"] = "Neu";
    draft["draftId"] = std::to_string(validity) + ":" + std::to_string(stored->front().uid);
    draft["folder"] = path;
    EXPECT_EQ(outcome(send_message(account(), "draft", draft, mail_dir, seams())),
              "Dieser Anbieter unterstützt kein sicheres Ersetzen von Entwürfen (UIDPLUS). Der "
              "bisherige Entwurf bleibt erhalten.");
    stored = dovecot->messages(user, "Drafts");
    ASSERT_EQ(stored->size(), 1u);
    // One message with the old subject shows both halves: the old draft was kept and the new one
    // was not added.
    EXPECT_NE(stored->front().text.find("Subject: Alt"), std::string::npos);
}

// Checks that a wrong login is blamed on the right server, by breaking one side while the other
// still works.
TEST_F(MailPeers, AccountTestAgainstBothServers) {
    ASSERT_NO_FATAL_FAILURE(start_sink());
    ASSERT_NO_FATAL_FAILURE(start_dovecot());
    for (std::uint16_t port : {465, 587})
        EXPECT_TRUE(verify_account(account(port), seams())) << port;

    records::AccountConfig wrong_smtp = account();
    // A separate SMTP password overrides the shared one, so only the SMTP login fails here.
    wrong_smtp.smtp_password = SecretString("falsch");
    EXPECT_EQ(verify_account(wrong_smtp, seams()).error(),
              "SMTP-Anmeldung fehlgeschlagen. Bitte prüfe SMTP-Server und Zugangsdaten.");
    records::AccountConfig wrong_imap = account();
    wrong_imap.password = SecretString("falsch");
    // SMTP would otherwise use the wrong IMAP password too, and the error could not be pinned on
    // IMAP alone.
    wrong_imap.smtp_password = SecretString("alice-secret");
    EXPECT_EQ(verify_account(wrong_imap, seams()).error(),
              "IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein "
              "App-Passwort benötigt.");
    // A connection lost before the login gives the same sentence as a refused password.
    ASSERT_TRUE(sink->drop_at(test::SmtpStep::ehlo));
    EXPECT_EQ(verify_account(account(), seams()).error(),
              "SMTP-Anmeldung fehlgeschlagen. Bitte prüfe SMTP-Server und Zugangsdaten.");
    // The account test logs in but hands over no message.
    EXPECT_EQ(sink_count(), 0u);
}

}  // namespace
}  // namespace quill::mail
