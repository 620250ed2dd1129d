#include "support/line_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace quill::test {
namespace {

std::string openssl_errors() {
    std::string text;
    // Each call removes the oldest entry, so the loop also empties the queue and a later message
    // does not repeat these errors.
    while (unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        if (!text.empty()) text += "; ";
        text += buffer;
    }
    return text;
}

bool is_ip_address(const std::string& host) {
    in_addr v4;
    in6_addr v6;
    return inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
           inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace

Result<LineClient> LineClient::connect(std::uint16_t port, std::chrono::milliseconds timeout) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    // The client owns the socket from this point, so the failure return below closes it.
    LineClient client(fd, timeout);
    timeval tv{};
    // 2,500 ms become 2 seconds and 500,000 microseconds. A time-out of zero would mean waiting
    // without limit.
    tv.tv_sec = timeout.count() / 1000;
    tv.tv_usec = (timeout.count() % 1000) * 1000;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return fail("connect to 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno));
    return client;
}

Result<LineClient> LineClient::connect_tls(std::uint16_t port, const TlsTarget& target,
                                           std::chrono::milliseconds timeout) {
    auto client = QUILL_TRY(connect(port, timeout));
    QUILL_TRY(client.start_tls(target));
    return client;
}

// The source is left with -1 and null handles, so its destructor releases nothing. The SSL object
// refers to the descriptor number, which stays the same in the new owner.
LineClient::LineClient(LineClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      timeout_(other.timeout_),
      ctx_(std::exchange(other.ctx_, nullptr)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      buffered_(std::move(other.buffered_)) {}

LineClient& LineClient::operator=(LineClient&& other) noexcept {
    if (this != &other) {
        // The own connection is released before its handles are overwritten; the self-check above
        // keeps a self-assignment from closing it.
        close();
        fd_ = std::exchange(other.fd_, -1);
        timeout_ = other.timeout_;
        ctx_ = std::exchange(other.ctx_, nullptr);
        ssl_ = std::exchange(other.ssl_, nullptr);
        buffered_ = std::move(other.buffered_);
    }
    return *this;
}

LineClient::~LineClient() {
    close();
}

// Resetting the handles makes a second call harmless. No TLS close_notify is sent, so the peer
// just sees the connection end. Lines already in buffered_ stay readable.
void LineClient::close() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    ssl_ = nullptr;
    ctx_ = nullptr;
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

Result<void> LineClient::start_tls(const TlsTarget& target) {
    if (ssl_) return fail("the connection is encrypted already");
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) return fail("SSL_CTX_new: " + openssl_errors());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // A peer that drops the connection reads as closed, not as a protocol error.
    SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Only this CA file is loaded, not the system's roots, so a certificate from another issuer
    // fails the handshake.
    if (SSL_CTX_load_verify_locations(ctx_, target.ca_file.c_str(), nullptr) != 1)
        return fail("cannot load " + target.ca_file.string() + ": " + openssl_errors());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_) return fail("SSL_new: " + openssl_errors());
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // An address is matched against the certificate's IP entries and sent without SNI, which
    // allows host names only. A name is sent as SNI and matched against the DNS entries.
    if (is_ip_address(target.host)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target.host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl_, target.host.c_str());
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        X509_VERIFY_PARAM_set1_host(param, target.host.c_str(), 0);
    }
    SSL_set_fd(ssl_, fd_);
    // Bytes that arrived in plain text, for example together with the answer to STARTTLS, must not
    // be read later as if they had come encrypted.
    if (!buffered_.empty()) return fail("the peer sent data before the TLS handshake");
    if (SSL_connect(ssl_) != 1) {
        // The verification result belongs to the SSL object, so it is read before SSL_free(). It
        // names a certificate problem more precisely than the error queue does.
        long verify = SSL_get_verify_result(ssl_);
        std::string reason =
            verify != X509_V_OK ? X509_verify_cert_error_string(verify) : openssl_errors();
        SSL_free(ssl_);
        ssl_ = nullptr;
        return fail("TLS handshake failed: " + reason);
    }
    return {};
}

Result<void> LineClient::send(std::string_view bytes) {
    if (fd_ < 0) return fail("not connected");
    std::size_t done = 0;
    // One write may take only part of the bytes, so the loop continues from the first unsent one.
    // Empty input succeeds without writing.
    while (done < bytes.size()) {
        if (ssl_) {
            int wrote = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
            if (wrote <= 0) return fail("TLS write failed: " + openssl_errors());
            done += static_cast<std::size_t>(wrote);
        } else {
            // MSG_NOSIGNAL turns a write to a closed connection into an EPIPE error instead of a
            // signal that would end the test process.
            ssize_t wrote = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) return fail(std::string("write failed: ") + std::strerror(errno));
            done += static_cast<std::size_t>(wrote);
        }
    }
    return {};
}

Result<void> LineClient::send_line(std::string_view line) {
    std::string text(line);
    text += "\r\n";
    return send(text);
}

// A positive count is data, zero means the peer has closed, and everything else is a failure.
// Callers rely on zero never standing for a time-out.
Result<std::size_t> LineClient::read_some(char* buffer, std::size_t size) {
    if (fd_ < 0) return fail("not connected");
    if (ssl_) {
        int got = SSL_read(ssl_, buffer, static_cast<int>(size));
        if (got > 0) return static_cast<std::size_t>(got);
        int error = SSL_get_error(ssl_, got);
        if (error == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
        if (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK))
            return fail("no answer within " + std::to_string(timeout_.count()) + " ms");
        if (error == SSL_ERROR_SYSCALL) return std::size_t{0};  // closed without close_notify
        return fail("TLS read failed: " + openssl_errors());
    }
    for (;;) {
        ssize_t got = ::recv(fd_, buffer, size, 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
            return fail("no answer within " + std::to_string(timeout_.count()) + " ms");
        // A reset counts as closed, like an orderly end.
        if (errno == ECONNRESET) return std::size_t{0};
        return fail(std::string("read failed: ") + std::strerror(errno));
    }
}

Result<std::string> LineClient::read_line() {
    for (;;) {
        // The whole buffer is searched again after each read, so a CR LF split between two reads
        // is still found. From "a\r\nb" the caller gets "a", and "b" stays for the next call.
        auto end = buffered_.find("\r\n");
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 2);
            return line;
        }
        char buffer[4096];
        std::size_t got = QUILL_TRY(read_some(buffer, sizeof buffer));
        // An unfinished last line is not returned; it remains in buffered_.
        if (got == 0) return fail("the peer closed the connection");
        buffered_.append(buffer, got);
    }
}

Result<std::vector<std::string>> LineClient::read_until_tagged(std::string_view tag) {
    std::vector<std::string> lines;
    // The space keeps tag "a1" from matching a line that starts with "a10".
    const std::string prefix = std::string(tag) + " ";
    for (;;) {
        lines.push_back(QUILL_TRY(read_line()));
        // The tagged line is returned as the last element, whether it reports OK, NO or BAD;
        // judging it is up to the caller.
        if (lines.back().rfind(prefix, 0) == 0) return lines;
    }
}

Result<std::vector<std::string>> LineClient::imap(std::string_view tag, std::string_view command) {
    QUILL_TRY(send_line(std::string(tag) + " " + std::string(command)));
    return read_until_tagged(tag);
}

Result<std::vector<std::string>> LineClient::read_smtp_reply() {
    std::vector<std::string> lines;
    for (;;) {
        std::string line = QUILL_TRY(read_line());
        // "250-SIZE" announces more lines, "250 OK" is the last one. A line under four characters,
        // such as a bare "250", also ends the reply, which keeps line[3] within bounds.
        bool last = line.size() < 4 || line[3] != '-';
        lines.push_back(std::move(line));
        if (last) return lines;
    }
}

Result<std::vector<std::string>> LineClient::smtp(std::string_view command) {
    QUILL_TRY(send_line(command));
    return read_smtp_reply();
}

// Without buffered data this blocks until something arrives, the peer closes or the read fails. A
// failed read gives false, because it does not show that the peer has closed.
bool LineClient::peer_closed() {
    if (!buffered_.empty()) return false;
    char buffer[256];
    auto got = read_some(buffer, sizeof buffer);
    if (!got.ok()) return false;
    if (*got > 0) {
        // Data read while probing is kept, so the next read_line() still sees it.
        buffered_.append(buffer, *got);
        return false;
    }
    return true;
}

}  // namespace quill::test
