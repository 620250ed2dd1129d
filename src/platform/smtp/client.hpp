// Our SMTP submission client over the TLS stream layer: implicit TLS (port 465) or a plain start
// that must be upgraded with STARTTLS before anything else (port 587), EHLO, AUTH PLAIN, LOGIN or
// XOAUTH2, then MAIL, RCPT and DATA with dot-stuffing. Each failed step has its own sentence; the
// mail code maps them to the sentences the user sees. Blocking, for worker threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/net/tcp.hpp"
#include "platform/net/tls.hpp"
#include "platform/result.hpp"

namespace quill::platform::smtp {

// One sentence per step that can fail.
namespace sentence {
inline constexpr const char* not_found = "Der SMTP-Server wurde nicht gefunden.";
inline constexpr const char* unreachable = "Der SMTP-Server ist nicht erreichbar.";
inline constexpr const char* connection = "Verbindungsfehler.";
inline constexpr const char* tls_create = "TLS-Verbindung konnte nicht erstellt werden.";
inline constexpr const char* secure = "Der SMTP-Server konnte nicht sicher verbunden werden.";
inline constexpr const char* greeting = "Der SMTP-Server hat die Verbindung nicht angenommen.";
inline constexpr const char* ehlo = "Der SMTP-Server hat die Anmeldung des Programms abgelehnt.";
inline constexpr const char* no_starttls = "Der SMTP-Server bietet kein STARTTLS an.";
inline constexpr const char* starttls = "Der SMTP-Server hat STARTTLS abgelehnt.";
inline constexpr const char* no_mechanism =
    "Der SMTP-Server bietet kein passendes Anmeldeverfahren an.";
inline constexpr const char* auth = "Die SMTP-Anmeldung wurde abgelehnt.";
inline constexpr const char* address = "Eine Adresse kann nicht per SMTP gesendet werden.";
inline constexpr const char* mail = "Der SMTP-Server hat den Absender abgelehnt.";
inline constexpr const char* rcpt = "Der SMTP-Server hat einen Empfänger abgelehnt.";
inline constexpr const char* data = "Der SMTP-Server hat die Nachricht nicht angenommen.";
inline constexpr const char* noop = "Der SMTP-Server hat auf NOOP nicht geantwortet.";
inline constexpr const char* broken = "Die Verbindung zum SMTP-Server ist abgebrochen.";
inline constexpr const char* timeout = "Der SMTP-Server antwortet nicht.";
inline constexpr const char* protocol = "Der SMTP-Server hat unerwartet geantwortet.";
}  // namespace sentence

enum class Security {
    implicit_tls,  // TLS from the first byte
    starttls,      // plain greeting and EHLO, then STARTTLS before anything else; required
};

enum class Mechanism { plain, login, xoauth2 };

// Everything a session needs; nothing is sent until Session::open.
struct Transport {
    std::string host;  // resolved and connected to
    std::uint16_t port = 0;
    Security security = Security::implicit_tls;
    net::ServerName server_name;              // what the certificate must be valid for
    std::string client_name = "[127.0.0.1]";  // the EHLO argument
    std::string username;
    crypto::SecretString secret;  // the password, or the access token for XOAUTH2
    // Tried in this order; the first one the server announces is used.
    std::vector<Mechanism> mechanisms;
    std::chrono::milliseconds timeout{30000};  // connect per address, each read and each write
};

// Build parameters of test code; the program uses the defaults.
struct ConnectSeams {
    net::Resolver resolver = net::resolve_system;
    net::TlsOptions tls;
    std::optional<std::chrono::milliseconds> timeout;  // replaces the transport's
};

struct Envelope {
    std::string sender;
    std::vector<std::string> recipients;
};

// One reply: its code and the text of each line after "NNN-" or "NNN ".
struct Reply {
    int code = 0;
    std::vector<std::string> lines;
};

// The lines of a reply are bounded, so that a server cannot make the client collect without end.
inline constexpr std::size_t max_reply_line = 8192;
inline constexpr std::size_t max_reply_lines = 512;

// The message as it goes after DATA: every line end as CR LF (a lone CR or LF becomes CR LF), a
// line that starts with "." gets a second one, and the text ends with CR LF when not empty. The
// terminating "." line is not part of it.
std::string dot_stuff(std::string_view message);

// Whether an address can go between the angle brackets of MAIL FROM or RCPT TO: not empty, no
// control character (CR and LF above all), "<" or ">". Bytes above 127 need the server's SMTPUTF8.
bool sendable_address(std::string_view address);

class Session {
  public:
    // Connects, secures, reads the greeting, says EHLO, upgrades with STARTTLS where the transport
    // asks for it (and says EHLO again) and authenticates.
    static Result<Session> open(const Transport& transport, const ConnectSeams& seams = {});

    Session(Session&&) noexcept;
    Session& operator=(Session&&) noexcept;
    ~Session();

    // MAIL, one RCPT per recipient, DATA and the message. Success means the server took the
    // message for delivery (250 after the final dot).
    Result<void> send(const Envelope& envelope, std::string_view message);
    Result<void> noop();
    // QUIT; whatever comes back is ignored. The connection is closed afterwards.
    void quit();

    // The EHLO keywords of the server (upper-cased), as announced after the last EHLO.
    bool has_extension(std::string_view keyword) const;

    struct Connection;

  private:
    explicit Session(std::unique_ptr<Connection> connection);
    std::unique_ptr<Connection> c_;
};

}  // namespace quill::platform::smtp
