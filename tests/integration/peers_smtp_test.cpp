// The SMTP sink on the pinned ports 465 and 587, inside this executable's own network namespace:
// implicit TLS, STARTTLS required, AUTH PLAIN / LOGIN / XOAUTH2, messages read back from the
// sink's files, and the refuse and drop switches.
#include <gtest/gtest.h>

#include <sodium.h>
#include <algorithm>

#include "support/line_client.hpp"
#include "support/net.hpp"
#include "support/smtp_sink.hpp"

// Drives an SMTP sink through whole client sessions and checks both sides: the reply codes the
// client sees and the messages and events the sink recorded. The fixture starts a sink with
// default options before each test, and start() replaces it when a test needs others. A session
// runs in a fixed order: open_implicit(), authenticate(), then send_message(), each relying on the
// state the one before left on the connection. Switches set on the sink change its answers while
// it runs, and clear_switches() brings back normal service.
QUILL_TEST_PRIVATE_NETWORK();

namespace quill::test {
namespace {

std::string base64(const std::string& bytes) {
    // The length macro counts the closing NUL as well: three input bytes give 5, four characters
    // and the NUL.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    // Cuts the string at that NUL; left in, it would be sent as part of the command.
    out.resize(std::strlen(out.c_str()));
    return out;
}

std::string plain_auth(const std::string& user, const std::string& password) {
    // The NUL bytes are built by count because a "\0" literal would convert to an empty string.
    // The first one stands after an empty authorization identity, the second parts name and
    // password.
    return "AUTH PLAIN " + base64(std::string(1, '\0') + user + std::string(1, '\0') + password);
}

// Takes the code from the last line of a reply, so a multi-line EHLO answer gives "250" like a
// single line does. A failed read becomes text starting with "error: ", which matches no code and
// shows the cause in the test output.
std::string code(const Result<std::vector<std::string>>& reply) {
    if (!reply.ok()) return "error: " + reply.error();
    return reply->back().substr(0, 3);
}

bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.find(text) != std::string::npos;
    });
}

class SmtpPeer : public ::testing::Test {
  protected:
    void SetUp() override { start({}); }

    // May be called again within a test, as the XOAUTH2 test does. Sessions opened before that
    // belong to the old sink.
    void start(SmtpSinkOptions options) {
        // The old sink has to go first, since it holds the pinned ports that the new one binds.
        sink.reset();
        auto started = SmtpSink::start(std::move(options));
        ASSERT_TRUE(started.ok()) << started.error();
        sink = std::move(started).value();
    }

    // Connected on 465, greeted and past EHLO.
    void open_implicit(std::optional<LineClient>& session) {
        auto client = LineClient::connect_tls(sink->implicit_tls_port(), {sink->ca_file()});
        ASSERT_TRUE(client.ok()) << client.error();
        ASSERT_EQ(code(client->read_smtp_reply()), "220");
        auto ehlo = client->smtp("EHLO client.example");
        ASSERT_EQ(code(ehlo), "250");
        session.emplace(std::move(client).value());
        // Kept so that tests can look at the extensions offered without sending EHLO again.
        last_ehlo = *ehlo;
    }

    void authenticate(LineClient& client) {
        ASSERT_EQ(code(client.smtp(plain_auth(sink->user().name, sink->user().password))), "235");
    }

    // Sends one complete transaction on an authenticated session. The data goes out as given: it
    // must already be dot-stuffed and end in CRLF, or the appended dot would not stand alone on
    // its line and the sink would go on waiting for the end.
    static void send_message(LineClient& client, const std::string& from,
                             const std::vector<std::string>& to, const std::string& data) {
        ASSERT_EQ(code(client.smtp("MAIL FROM:<" + from + ">")), "250");
        for (const auto& rcpt : to) ASSERT_EQ(code(client.smtp("RCPT TO:<" + rcpt + ">")), "250");
        ASSERT_EQ(code(client.smtp("DATA")), "354");
        ASSERT_TRUE(client.send(data + ".\r\n").ok());
        ASSERT_EQ(code(client.read_smtp_reply()), "250");
    }

    std::unique_ptr<SmtpSink> sink;
    std::vector<std::string> last_ehlo;
};

// Wire form of the message: the line starting with two dots stands for one starting with a single
// dot.
const std::string kMessage =
    "From: alice@example.test\r\n"
    "To: bob@example.test\r\n"
    "Subject: Angebot\r\n"
    "\r\n"
    "Zeile eins\r\n"
    "..Zeile mit Punkt\r\n";

TEST_F(SmtpPeer, RunsOnThePinnedPortsInAPrivateNetwork) {
    EXPECT_TRUE(in_private_network());
    EXPECT_EQ(sink->implicit_tls_port(), 465);
    EXPECT_EQ(sink->starttls_port(), 587);
}

TEST_F(SmtpPeer, ImplicitTlsDeliversAndKeepsEnvelopeAndBytes) {
    std::optional<LineClient> client;
    ASSERT_NO_FATAL_FAILURE(open_implicit(client));
    EXPECT_TRUE(mentions(last_ehlo, "AUTH LOGIN PLAIN"));
    EXPECT_FALSE(mentions(last_ehlo, "STARTTLS"));
    // XOAUTH2 is offered only when tokens are configured, and the default options have none.
    EXPECT_FALSE(mentions(last_ehlo, "XOAUTH2"));
    ASSERT_NO_FATAL_FAILURE(authenticate(*client));
    ASSERT_NO_FATAL_FAILURE(send_message(*client, "alice@example.test",
                                         {"bob@example.test", "carol@example.test"}, kMessage));
    EXPECT_EQ(code(client->smtp("QUIT")), "221");

    // Messages are read from the sink's side, so the test waits for the count instead of relying
    // on the client's last reply.
    auto got = sink->wait_for_messages(1);
    ASSERT_TRUE(got.ok()) << got.error();
    ASSERT_EQ(got->size(), 1u);
    const SmtpMessage& message = got->front();
    EXPECT_EQ(message.kind, "implicit");
    EXPECT_EQ(message.port, 465);
    EXPECT_EQ(message.ehlo, "client.example");
    EXPECT_EQ(message.auth, "alice@example.test");
    EXPECT_EQ(message.mail_from, "alice@example.test");
    EXPECT_EQ(message.rcpt_to,
              (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
    // Dot-stuffing is undone; the rest arrives byte for byte.
    EXPECT_EQ(message.data,
              "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: Angebot\r\n\r\n"
              "Zeile eins\r\n.Zeile mit Punkt\r\n");
}

TEST_F(SmtpPeer, SubmissionPortRequiresStartTlsBeforeAuthAndMail) {
    auto client = LineClient::connect(sink->starttls_port());
    ASSERT_TRUE(client.ok()) << client.error();
    ASSERT_EQ(code(client->read_smtp_reply()), "220");
    auto ehlo = client->smtp("EHLO client.example");
    ASSERT_EQ(code(ehlo), "250");
    EXPECT_TRUE(mentions(*ehlo, "STARTTLS"));
    EXPECT_FALSE(mentions(*ehlo, "AUTH"));
    // The credentials are the right ones, so 530 can only be due to the missing TLS.
    EXPECT_EQ(code(client->smtp(plain_auth("alice@example.test", "alice-secret"))), "530");
    EXPECT_EQ(code(client->smtp("MAIL FROM:<alice@example.test>")), "530");

    ASSERT_EQ(code(client->smtp("STARTTLS")), "220");
    auto upgraded = client->start_tls({sink->ca_file()});
    ASSERT_TRUE(upgraded.ok()) << upgraded.error();
    // EHLO has to be repeated after the upgrade, because what the server offered in plain text no
    // longer counts. The list now has AUTH in place of STARTTLS.
    auto secure_ehlo = client->smtp("EHLO client.example");
    ASSERT_EQ(code(secure_ehlo), "250");
    EXPECT_TRUE(mentions(*secure_ehlo, "AUTH LOGIN PLAIN"));
    EXPECT_FALSE(mentions(*secure_ehlo, "STARTTLS"));

    // AUTH LOGIN: user name and password each answer a 334 challenge.
    EXPECT_EQ(code(client->smtp("AUTH LOGIN")), "334");
    EXPECT_EQ(code(client->smtp(base64("alice@example.test"))), "334");
    EXPECT_EQ(code(client->smtp(base64("alice-secret"))), "235");
    ASSERT_NO_FATAL_FAILURE(
        send_message(*client, "alice@example.test", {"bob@example.test"}, kMessage));

    auto got = sink->wait_for_messages(1);
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(got->front().kind, "starttls");
    EXPECT_EQ(got->front().port, 587);
    EXPECT_EQ(got->front().auth, "alice@example.test");

    // The event log shows the order: the refused AUTH never reached the authenticator, the
    // accepted one came after STARTTLS.
    auto events = sink->events();
    ASSERT_TRUE(events.ok()) << events.error();
    std::vector<nlohmann::json> auths;
    for (const auto& event : *events)
        if (event.at("event") == "auth") auths.push_back(event);
    // Two AUTH commands were sent, but only the one inside TLS left an event.
    ASSERT_EQ(auths.size(), 1u);
    EXPECT_EQ(auths[0].at("mechanism"), "LOGIN");
    EXPECT_EQ(auths[0].at("tls"), true);
    EXPECT_EQ(auths[0].at("success"), true);
    EXPECT_FALSE(auths[0].contains("password"));
}

TEST_F(SmtpPeer, RefusesWrongPasswordsTheAuthSwitchAndMailBeforeAuth) {
    std::optional<LineClient> client;
    ASSERT_NO_FATAL_FAILURE(open_implicit(client));
    EXPECT_EQ(code(client->smtp("MAIL FROM:<alice@example.test>")), "530");
    EXPECT_EQ(code(client->smtp(plain_auth("alice@example.test", "wrong"))), "535");
    // The switch overrides even correct credentials, and the same session can log in once it is
    // cleared.
    ASSERT_TRUE(sink->refuse_auth("454 4.7.0 Temporary authentication failure").ok());
    EXPECT_EQ(code(client->smtp(plain_auth("alice@example.test", "alice-secret"))), "454");
    ASSERT_TRUE(sink->clear_switches().ok());
    EXPECT_EQ(code(client->smtp(plain_auth("alice@example.test", "alice-secret"))), "235");
    // A text that has no reply code in front and carries a line break is turned down when the
    // switch is set, before any client could receive it.
    EXPECT_FALSE(sink->refuse_auth("not a reply\r\nRCPT TO:<x>").ok());
}

TEST_F(SmtpPeer, RefusesRecipientsAllOrListedAndMessagesAtTheEnd) {
    std::optional<LineClient> client;
    ASSERT_NO_FATAL_FAILURE(open_implicit(client));
    ASSERT_NO_FATAL_FAILURE(authenticate(*client));
    // Without a list the switch refuses any recipient, here with the default 550.
    ASSERT_TRUE(sink->refuse_rcpt().ok());
    ASSERT_EQ(code(client->smtp("MAIL FROM:<alice@example.test>")), "250");
    EXPECT_EQ(code(client->smtp("RCPT TO:<bob@example.test>")), "550");
    // Ends the open transaction so that the next MAIL FROM starts a new one.
    EXPECT_EQ(code(client->smtp("RSET")), "250");

    // With a list only the named recipients are refused; bob passes in the same transaction.
    ASSERT_TRUE(sink->refuse_rcpt("550 5.1.1 No such user", {"nobody@example.test"}).ok());
    ASSERT_EQ(code(client->smtp("MAIL FROM:<alice@example.test>")), "250");
    EXPECT_EQ(code(client->smtp("RCPT TO:<nobody@example.test>")), "550");
    EXPECT_EQ(code(client->smtp("RCPT TO:<bob@example.test>")), "250");
    // Takes effect after the message has been sent: DATA is still answered 354, and the 554 comes
    // in place of the final 250.
    ASSERT_TRUE(sink->refuse_data().ok());
    ASSERT_EQ(code(client->smtp("DATA")), "354");
    ASSERT_TRUE(client->send(kMessage + ".\r\n").ok());
    EXPECT_EQ(code(client->read_smtp_reply()), "554");
    auto kept = sink->messages();
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_TRUE(kept->empty());

    ASSERT_TRUE(sink->clear_switches().ok());
    ASSERT_NO_FATAL_FAILURE(
        send_message(*client, "alice@example.test", {"bob@example.test"}, kMessage));
    auto got = sink->wait_for_messages(1);
    ASSERT_TRUE(got.ok()) << got.error();
    // Only bob is listed: the recipients of the refused transaction do not carry over into this
    // one.
    EXPECT_EQ(got->front().rcpt_to, std::vector<std::string>{"bob@example.test"});
}

TEST_F(SmtpPeer, DropSwitchClosesTheConnectionAtTheChosenStep) {
    // The TLS handshake still completes at this step; the connection closes where the greeting
    // would come.
    ASSERT_TRUE(sink->drop_at(SmtpStep::connect).ok());
    {
        auto client = LineClient::connect_tls(sink->implicit_tls_port(), {sink->ca_file()});
        ASSERT_TRUE(client.ok()) << client.error();
        EXPECT_TRUE(client->peer_closed());
    }

    // The connect step no longer drops now, so this session gets through greeting, login and MAIL
    // before it is cut.
    ASSERT_TRUE(sink->drop_at(SmtpStep::rcpt).ok());
    {
        std::optional<LineClient> client;
        ASSERT_NO_FATAL_FAILURE(open_implicit(client));
        ASSERT_NO_FATAL_FAILURE(authenticate(*client));
        ASSERT_EQ(code(client->smtp("MAIL FROM:<alice@example.test>")), "250");
        auto reply = client->smtp("RCPT TO:<bob@example.test>");
        // A closed connection shows up as a failed Result, not as a reply with an error code.
        EXPECT_FALSE(reply.ok()) << reply->back();
    }

    // After the data, before the final reply: the client cannot know, and nothing is kept.
    ASSERT_TRUE(sink->drop_at(SmtpStep::message).ok());
    {
        std::optional<LineClient> client;
        ASSERT_NO_FATAL_FAILURE(open_implicit(client));
        ASSERT_NO_FATAL_FAILURE(authenticate(*client));
        ASSERT_EQ(code(client->smtp("MAIL FROM:<alice@example.test>")), "250");
        ASSERT_EQ(code(client->smtp("RCPT TO:<bob@example.test>")), "250");
        ASSERT_EQ(code(client->smtp("DATA")), "354");
        ASSERT_TRUE(client->send(kMessage + ".\r\n").ok());
        auto reply = client->read_smtp_reply();
        EXPECT_FALSE(reply.ok()) << reply->back();
    }
    auto kept = sink->messages();
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_TRUE(kept->empty());

    auto events = sink->events();
    ASSERT_TRUE(events.ok()) << events.error();
    std::vector<std::string> dropped;
    for (const auto& event : *events)
        if (event.at("event") == "dropped") dropped.push_back(event.at("step"));
    // One event for each switch in the order they were set, so no connection was dropped at
    // another step.
    EXPECT_EQ(dropped, (std::vector<std::string>{"connect", "rcpt", "message"}));
}

TEST_F(SmtpPeer, Xoauth2AcceptsTheConfiguredTokenOnly) {
    SmtpSinkOptions options;
    options.xoauth2_tokens = {{"alice@example.test", "token-123"}};
    // Replaces the sink from SetUp, which knows no tokens; the client must connect after this.
    ASSERT_NO_FATAL_FAILURE(start(options));
    std::optional<LineClient> client;
    ASSERT_NO_FATAL_FAILURE(open_implicit(client));
    EXPECT_TRUE(mentions(last_ehlo, "XOAUTH2"));

    // A wrong token gets the mechanism's JSON challenge, answered by an empty line, then 535.
    auto wrong = client->smtp("AUTH XOAUTH2 " + base64("user=alice@example.test\x01"
                                                       "auth=Bearer nope\x01\x01"));
    ASSERT_EQ(code(wrong), "334");
    EXPECT_EQ(code(client->smtp("")), "535");
    // The literal is split after \x01 because a hex escape takes in all hex digits that follow:
    // \x01a would be read as the single byte 0x1a.
    auto right = client->smtp("AUTH XOAUTH2 " + base64("user=alice@example.test\x01"
                                                       "auth=Bearer token-123\x01\x01"));
    EXPECT_EQ(code(right), "235");
    ASSERT_NO_FATAL_FAILURE(
        send_message(*client, "alice@example.test", {"bob@example.test"}, kMessage));
    auto got = sink->wait_for_messages(1);
    ASSERT_TRUE(got.ok()) << got.error();
    // The sink records the user name from the XOAUTH2 string, as it does for the password
    // mechanisms.
    EXPECT_EQ(got->front().auth, "alice@example.test");
}

// Stands outside the fixture, so no second sink on the pinned ports is running. Port 0 lets the
// system choose, and the accessors then return the ports really bound.
TEST(SmtpPeerPorts, FreePortsWorkToo) {
    SmtpSinkOptions options;
    options.implicit_tls_port = 0;
    options.starttls_port = 0;
    auto sink = SmtpSink::start(options);
    ASSERT_TRUE(sink.ok()) << sink.error();
    EXPECT_NE((*sink)->implicit_tls_port(), 465);
    EXPECT_NE((*sink)->implicit_tls_port(), (*sink)->starttls_port());
    auto client = LineClient::connect_tls((*sink)->implicit_tls_port(), {(*sink)->ca_file()});
    ASSERT_TRUE(client.ok()) << client.error();
    EXPECT_EQ(code(client->read_smtp_reply()), "220");
}

}  // namespace
}  // namespace quill::test
