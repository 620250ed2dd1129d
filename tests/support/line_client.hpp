// A small line-oriented client for talking to the peers directly from a test (IMAP, SMTP), plain
// or over TLS with verification against a given CA. Independent of the program's own layers, so
// a test can check a peer's state without trusting the code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;

namespace quill::test {

struct TlsTarget {
    std::filesystem::path ca_file;   // the only trusted root
    std::string host = "localhost";  // checked against the certificate (a name or an IP)
};

class LineClient {
  public:
    static Result<LineClient> connect(std::uint16_t port,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));
    static Result<LineClient> connect_tls(
        std::uint16_t port, const TlsTarget& target,
        std::chrono::milliseconds timeout = std::chrono::seconds(10));

    LineClient(LineClient&& other) noexcept;
    LineClient& operator=(LineClient&& other) noexcept;
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;
    ~LineClient();

    // The TLS handshake on the open connection (after STARTTLS). A failed verification names
    // OpenSSL's reason, such as "certificate has expired".
    Result<void> start_tls(const TlsTarget& target);
    bool encrypted() const { return ssl_ != nullptr; }

    Result<void> send(std::string_view bytes);
    Result<void> send_line(std::string_view line);  // adds CRLF
    // One line without its CRLF; fails at the time-out or when the peer closes.
    Result<std::string> read_line();
    // IMAP: every line up to and including the tagged completion "<tag> ...".
    Result<std::vector<std::string>> read_until_tagged(std::string_view tag);
    // IMAP: sends "<tag> <command>" and reads to its completion.
    Result<std::vector<std::string>> imap(std::string_view tag, std::string_view command);
    // SMTP: one reply, all of its "250-" continuation lines and the last "250 " line.
    Result<std::vector<std::string>> read_smtp_reply();
    // SMTP: sends a command line and reads its reply.
    Result<std::vector<std::string>> smtp(std::string_view command);
    // True when the peer has closed the connection (reads nothing more within the time-out).
    bool peer_closed();

  private:
    LineClient(int fd, std::chrono::milliseconds timeout) : fd_(fd), timeout_(timeout) {}
    Result<std::size_t> read_some(char* buffer, std::size_t size);
    void close();

    int fd_ = -1;
    std::chrono::milliseconds timeout_;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buffered_;
};

}  // namespace quill::test
