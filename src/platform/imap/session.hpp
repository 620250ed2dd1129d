// The session API: opening an authenticated IMAP connection over implicit TLS, step by step with
// one fixed sentence per failed step, and the commands the mail code sends on it. A session is
// owned by the code that opened it and is never shared between threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/imap/client.hpp"
#include "platform/imap/command.hpp"
#include "platform/imap/decode.hpp"
#include "platform/net/tcp.hpp"
#include "platform/net/tls.hpp"
#include "platform/result.hpp"

namespace quill::platform::imap {

// The fixed sentences of the connection steps.
namespace sentence {
inline constexpr const char* not_found = "Der IMAP-Server wurde nicht gefunden.";
inline constexpr const char* unreachable = "Der IMAP-Server ist nicht erreichbar.";
inline constexpr const char* connection = "Verbindungsfehler.";
inline constexpr const char* server_name = "Ungültiger Servername.";
inline constexpr const char* tls_create = "TLS-Verbindung konnte nicht erstellt werden.";
inline constexpr const char* secure =
    "Der IMAP-Server konnte nicht sicher verbunden werden. Bitte prüfe Server, Port und "
    "Zertifikat.";
inline constexpr const char* xoauth2 =
    "Microsoft-IMAP-Anmeldung fehlgeschlagen. Bitte Anmeldung und IMAP-Freigabe prüfen.";
inline constexpr const char* login =
    "IMAP-Anmeldung fehlgeschlagen. Bitte prüfe Zugangsdaten und ob dein Anbieter ein "
    "App-Passwort benötigt.";
inline constexpr const char* refused = "Der IMAP-Server hat den Befehl abgelehnt.";
}  // namespace sentence

// Socket settings for the whole life of a connection.
struct Timeouts {
    std::chrono::milliseconds connect{12000};  // per resolved address
    std::chrono::milliseconds receive{30000};
    std::chrono::milliseconds send{30000};
};

// Build parameters of test code; the program uses the defaults.
struct ConnectSeams {
    net::Resolver resolver = net::resolve_system;
    net::TlsOptions tls;
    Timeouts timeouts;
};

// What a connection needs of an account.
struct LoginData {
    std::string host;  // host name or IP address literal
    std::uint16_t port = 0;
    std::string username;
    crypto::SecretString password;                     // LOGIN
    std::optional<crypto::SecretString> access_token;  // XOAUTH2 when present
};

// Steps of a connection up to the greeting (resolve, connect, time-outs, TLS, greeting read).
// The inbox watcher builds its connections from these steps too.
Result<Client> open_client(const std::string& host, std::uint16_t port,
                           const ConnectSeams& seams = {});

// "user=" + user + 0x01 + "auth=Bearer " + token + 0x01 0x01.
crypto::SecretString xoauth2_string(std::string_view username, std::string_view access_token);

// Continuation requests answered before the exchange is given up.
inline constexpr int xoauth2_max_rounds = 3;

// AUTHENTICATE XOAUTH2; every continuation request gets the same string, whatever it says.
Result<void> authenticate_xoauth2(Client& client, std::string_view username,
                                  std::string_view access_token);
// LOGIN with quoted (or, for 8-bit bytes, literal) user name and password.
Result<void> login(Client& client, std::string_view username, std::string_view password);

class Session {
  public:
    explicit Session(Client client) : client_(std::move(client)) {}

    Result<std::vector<std::string>> capability();
    Result<void> noop();
    Result<void> logout();

    // The prefix of the first personal namespace (RFC 2342); none when the server names none.
    Result<std::optional<std::string>> personal_namespace();
    Result<std::vector<ListEntry>> list(std::string_view reference, std::string_view pattern);
    Result<std::vector<StatusEntry>> status(std::string_view mailbox, std::string_view items);
    Result<MailboxState> select(std::string_view mailbox);
    Result<MailboxState> examine(std::string_view mailbox);

    Result<std::vector<std::uint32_t>> uid_search(const SearchCriteria& criteria);
    Result<std::vector<FetchData>> uid_fetch(std::string_view set, std::string_view items);
    // uid_fetch that hands each item to `each` as it arrives. Whatever fails uid_fetch fails this
    // too, after `each` may have seen the items before the failure.
    Result<void> uid_fetch_each(std::string_view set, std::string_view items,
                                const std::function<void(FetchData&&)>& each);
    Result<void> uid_store(std::string_view set, std::string_view action, std::string_view flags);
    Result<void> uid_move(std::string_view set, std::string_view mailbox);
    Result<void> uid_copy(std::string_view set, std::string_view mailbox);
    Result<void> uid_expunge(std::string_view set);
    // The APPENDUID of a UIDPLUS server, when it sent one.
    Result<std::optional<AppendUid>> append(std::string_view mailbox, std::string_view flags,
                                            std::string_view message);

    // Runs any command and hands back its whole reply (NO and BAD included).
    template <class Command>
    Result<Reply> run(const Command& command) {
        return client_.run(command);
    }

    std::deque<Response>& unsolicited() { return client_.unsolicited(); }
    void discard_unsolicited() { client_.unsolicited().clear(); }
    Client& client() { return client_; }

  private:
    Result<Reply> run_ok(Result<Reply> reply);
    Client client_;
};

// The whole connection: open_client, then XOAUTH2 when an access token is given, else LOGIN.
Result<Session> connect(const LoginData& login_data, const ConnectSeams& seams = {});

}  // namespace quill::platform::imap
