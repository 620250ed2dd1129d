// The SMTP peer: a sink on Debian's python3-aiosmtpd (tests/peers/smtp/smtp_sink.py) with
// implicit TLS and STARTTLS-required listeners, AUTH PLAIN and LOGIN (XOAUTH2 when tokens are
// given), every accepted message kept for the test, and switches that refuse or drop.
//
// The account rules pin ports 465 and 587, which only one process per network namespace can
// hold. A test file that starts the sink on those ports declares, at namespace scope,
//   QUILL_TEST_PRIVATE_NETWORK();
// and the whole executable (its peers included) runs in a namespace of its own.
//
//   auto sink = SmtpSink::start({});                // 465 and 587, alice@example.test
//   ASSERT_TRUE(sink.ok()) << sink.error();
//   (*sink)->refuse_rcpt();                          // switches act on the next command
//   auto got = (*sink)->wait_for_messages(1);        // envelope + bytes of each message
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "support/peer_common.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quill::test {

struct SmtpSinkOptions {
    std::vector<PeerUser> users = {{"alice@example.test", "alice-secret"}};
    // User name and accepted bearer token for AUTH XOAUTH2; none: XOAUTH2 is not offered.
    std::vector<std::pair<std::string, std::string>> xoauth2_tokens{};
    // 0 picks a free port (no private network needed then).
    std::uint16_t implicit_tls_port = 465;
    std::uint16_t starttls_port = 587;
    // MAIL before a successful AUTH is refused with 530, as on a submission server.
    bool require_auth = true;
    const TestCa* ca = nullptr;              // nullptr: TestCa::shared()
    std::optional<CertFiles> certificate{};  // default: ca->server()
};

// The steps at which drop_at() makes the sink close the connection without a reply.
// `message` is after the message data, before the final reply: nothing is kept then.
enum class SmtpStep { connect, ehlo, starttls, auth, mail, rcpt, data, message };

struct SmtpMessage {
    int id = 0;
    std::uint16_t port = 0;
    std::string kind;                 // "implicit" (TLS from the start) or "starttls"
    std::string ehlo;                 // the client's EHLO name
    std::optional<std::string> auth;  // the authenticated identity
    std::string mail_from;
    std::vector<std::string> mail_options;
    std::vector<std::string> rcpt_to;
    std::vector<std::string> rcpt_options;
    std::string data;  // the message bytes as received (CRLF, dot-unstuffed)
};

class SmtpSink {
  public:
    static Result<std::unique_ptr<SmtpSink>> start(SmtpSinkOptions options = {});
    ~SmtpSink();

    std::uint16_t implicit_tls_port() const { return implicit_tls_port_; }
    std::uint16_t starttls_port() const { return starttls_port_; }
    const TestCa& ca() const { return *ca_; }
    const std::filesystem::path& ca_file() const { return ca_->ca_file(); }
    const PeerUser& user(std::size_t index = 0) const { return options_.users.at(index); }
    const std::filesystem::path& folder() const { return state_.path(); }

    // Accepted messages in arrival order.
    Result<std::vector<SmtpMessage>> messages() const;
    // Polls until at least `count` messages are there.
    Result<std::vector<SmtpMessage>> wait_for_messages(
        std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // What the sink saw, one object per step: {"event": "connect"|"ehlo"|"starttls"|"auth"|
    // "mail"|"rcpt"|"data"|"dropped", "session", "port", "tls", ...}; auth events carry
    // "mechanism", "login" and "success", never the password.
    Result<std::vector<nlohmann::json>> events() const;

    // Switches; each takes effect from the next command. A reply is one line "NNN text".
    Result<void> refuse_auth(std::string reply = "535 5.7.8 Authentication credentials invalid");
    // Refuses every recipient, or only those listed.
    Result<void> refuse_rcpt(std::string reply = "550 5.1.1 Mailbox unavailable",
                             std::vector<std::string> only = {});
    Result<void> refuse_mail(std::string reply = "550 5.7.1 Sender rejected");
    // The final reply after the message data; nothing is kept.
    Result<void> refuse_data(std::string reply = "554 5.6.0 Message rejected");
    Result<void> drop_at(SmtpStep step);
    Result<void> clear_switches();
    // One more AUTH login, accepted from the next AUTH on.
    Result<void> add_user(PeerUser user);

    std::string log() const;
    void stop();

  private:
    SmtpSink(SmtpSinkOptions options, TempDir state)
        : options_(std::move(options)), state_(std::move(state)) {}
    Result<void> launch();
    Result<void> set_reply(const std::string& command, std::string reply);
    Result<void> write_switches();
    Result<void> write_users() const;

    SmtpSinkOptions options_;
    TempDir state_;
    const TestCa* ca_ = nullptr;
    std::uint16_t implicit_tls_port_ = 0;
    std::uint16_t starttls_port_ = 0;
    nlohmann::json switches_ = nlohmann::json::object();
    std::optional<ChildProcess> process_;
};

}  // namespace quill::test
