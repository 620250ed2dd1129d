// TLS client streams (OpenSSL 3) shared by the mail protocols: TLS 1.2 or newer, the server's chain
// verified against the system's public roots and checked for the host name (or the IP address when
// the host is an address literal). There is no way to accept a certificate that fails.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/stream.hpp"
#include "platform/net/tcp.hpp"
#include "platform/result.hpp"

namespace quill::platform::net {

// Build parameters of test code. The shipped program uses the defaults; OpenSSL's own
// SSL_CERT_FILE and SSL_CERT_DIR still choose where the system's roots come from.
struct TlsOptions {
    // A PEM file of further roots trusted besides the system's (a test CA).
    std::optional<std::string> extra_root_file;
};

// The name a TLS connection verifies: a DNS name (sent as SNI) or an IP address literal (no SNI,
// checked against the certificate's IP addresses).
struct ServerName {
    enum class Kind { dns, ip };
    std::string text;
    Kind kind = Kind::dns;
};

// Turns a host as the user wrote it into a server name; a trailing dot of a DNS name is dropped.
// Fails for anything that is neither a valid DNS name nor an IP literal.
Result<ServerName> server_name_for(std::string_view host);

class TlsStream : public Stream {
  public:
    // Prepares TLS on a connected socket; the handshake runs on the first read or write, or on
    // handshake(). Fails only when the TLS state cannot be built (roots unreadable included).
    static Result<std::unique_ptr<TlsStream>> create(Socket socket, const ServerName& name,
                                                     const TlsOptions& options = {});
    ~TlsStream() override;

    // Runs the handshake now (for STARTTLS, where a failure must be told apart).
    Result<void> handshake();

    Result<std::size_t> read_some(char* buffer, std::size_t size) override;
    Result<void> write_all(std::string_view bytes) override;
    bool set_receive_timeout(std::chrono::milliseconds timeout) override {
        return socket_.set_receive_timeout(timeout);
    }
    IoError last_error() const override { return last_error_; }

    // The negotiated protocol, such as "TLSv1.3"; empty before the handshake.
    std::string protocol() const;

    struct State;

  private:
    TlsStream(Socket socket, std::unique_ptr<State> state);
    Result<void> fail_io(int ssl_result, const char* sentence);

    Socket socket_;
    std::unique_ptr<State> state_;
    IoError last_error_ = IoError::none;
};

}  // namespace quill::platform::net
