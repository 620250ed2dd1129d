/*
 * Plays the server side of scripted conversations, plain or over TLS. The constructor binds and
 * listens, serve() starts one thread that accepts one connection per script, in order, and join()
 * waits for it to finish. Each script talks through a ScriptPeer, whose reads and writes hide
 * whether TLS is active and which stays closed after the first failure. Lines read are recorded
 * under a mutex, so the test's thread can fetch them with received(). The HTTP helpers are built
 * on the same line and byte reads.
 */
#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace quill::test {

ScriptedServer::ScriptedServer(ScriptOptions options) : options_(std::move(options)) {
    bool v6 = options_.bind.find(':') != std::string::npos;
    listen_fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Zeroed, so the port stays 0 and the kernel picks a free one; getsockname() below reads it
    // back.
    sockaddr_storage addr{};
    socklen_t len = 0;
    if (v6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, options_.bind.c_str(), &a->sin6_addr);
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&addr);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, options_.bind.c_str(), &a->sin_addr);
        len = sizeof *a;
    }
    // Listening starts here, before serve(): a client that connects early waits in the backlog
    // until the thread accepts it.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(listen_fd_, 8) != 0)
        throw std::runtime_error("scripted server: bind");
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                     : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    if (options_.tls || options_.starttls) {
        SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
        if (options_.max_tls_version) {
            // OpenSSL's usual security level refuses the old protocol versions, so it must drop to
            // 0 for a low maximum to be usable. TLS1_1_VERSION, for example, then allows TLS 1.0
            // and 1.1.
            SSL_CTX_set_security_level(ctx, 0);
            SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
            SSL_CTX_set_max_proto_version(ctx, options_.max_tls_version);
            SSL_CTX_set_cipher_list(ctx, "DEFAULT@SECLEVEL=0");
        }
        if (SSL_CTX_use_certificate_chain_file(ctx, options_.cert_file.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx, options_.key_file.c_str(), SSL_FILETYPE_PEM) != 1)
            throw std::runtime_error("scripted server: certificate");
        ctx_ = ctx;
    }
}

ScriptedServer::~ScriptedServer() {
    // Must come first, as the thread still uses the listening socket and the TLS context. It can
    // block until the running script ends or a wait for a client times out.
    join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
    if (ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

// The thread holds `this`, so the server must stay in place while it runs. Call join() before a
// second serve(): assigning to a std::thread that is still joinable ends the process.
void ScriptedServer::serve(std::vector<Script> scripts) {
    thread_ = std::thread([this, scripts = std::move(scripts)] {
        // OpenSSL writes to the socket itself: a client that went away must not end the whole
        // test process with SIGPIPE, only this connection with EPIPE.
        sigset_t pipe;
        sigemptyset(&pipe);
        sigaddset(&pipe, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
        for (const auto& script : scripts) {
            pollfd p{listen_fd_, POLLIN, 0};
            // After 20 seconds without a client the thread ends, and the remaining scripts do not
            // run.
            if (::poll(&p, 1, 20000) <= 0) return;  // no client came
            int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            // Limits each single read or write to 20 seconds. A silent client then looks like a
            // closed connection to the script instead of blocking join() for good.
            timeval tv{20, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
            ScriptPeer peer;
            peer.server_ = this;
            peer.fd_ = fd;
            // Passed on for plain connections too, since start_tls() needs it later.
            peer.ctx_ = ctx_;
            SSL* ssl = nullptr;
            if (ctx_ && options_.tls) {
                ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
                SSL_set_fd(ssl, fd);
                peer.ssl_ = ssl;
                peer.tls_ok_ = SSL_accept(ssl) == 1;
                // Read even after a failed handshake, so a script can still check which name the
                // client asked for.
                if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
                    peer.sni_ = name;
                // The script runs all the same; its sends then do nothing and its reads come back
                // empty.
                if (!peer.tls_ok_) peer.closed_ = true;
                // OpenSSL's error queue belongs to the thread, and leftovers would carry over into
                // later connections.
                ERR_clear_error();
            } else {
                peer.tls_ok_ = true;
            }
            script(peer);
            // Looks at the peer's field, not the local variable, because start_tls() may have
            // created the session during the script. Freeing it leaves the descriptor open, hence
            // the separate close.
            if (peer.ssl_) SSL_free(static_cast<SSL*>(peer.ssl_));
            ::close(fd);
        }
    });
}

void ScriptedServer::join() {
    if (thread_.joinable()) thread_.join();
}

void ScriptedServer::record(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    received_.push_back(line);
}

// Returns a copy taken under the lock. Before join() it may lack lines that are still to come.
std::vector<std::string> ScriptedServer::received() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

std::string ScriptPeer::protocol() const {
    return ssl_ ? SSL_get_version(static_cast<SSL*>(ssl_)) : "";
}

void ScriptPeer::send(std::string_view bytes) {
    if (closed_) return;
    while (!bytes.empty()) {
        // A write may take only part of the data: if 4 of 10 bytes go out, the loop sends the
        // other 6. MSG_NOSIGNAL does for plain sockets what the blocked SIGPIPE does for TLS.
        int n =
            ssl_ ? SSL_write(static_cast<SSL*>(ssl_), bytes.data(), static_cast<int>(bytes.size()))
                 : static_cast<int>(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL));
        if (n <= 0) {
            closed_ = true;
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Upgrades the running connection in place. Refused without a certificate context, when TLS is
// already on, or after a close. The script has to send its go-ahead reply first, as this call
// waits for the client's handshake.
bool ScriptPeer::start_tls() {
    if (!ctx_ || ssl_ || closed_) return false;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd_);
    // Stored before the handshake so that serve() frees the session even if it fails.
    ssl_ = ssl;
    tls_ok_ = SSL_accept(ssl) == 1;
    if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni_ = name;
    ERR_clear_error();
    if (!tls_ok_) closed_ = true;
    return tls_ok_;
}

bool ScriptPeer::fill() {
    if (closed_) return false;
    char buf[65536];
    int n = ssl_ ? SSL_read(static_cast<SSL*>(ssl_), buf, sizeof buf)
                 : static_cast<int>(::recv(fd_, buf, sizeof buf, 0));
    // 0 is an orderly close, a negative value an error or time-out; both end the connection for
    // the script.
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
}

// Returns one line without its CRLF and keeps what follows for the next read: "a\r\nb" gives "a"
// and leaves "b". An empty result means either a blank line or a lost connection; closed() tells
// them apart. A line cut off by the close is not recorded.
std::string ScriptPeer::read_line() {
    for (;;) {
        std::size_t nl = pending_.find("\r\n");
        if (nl != std::string::npos) {
            std::string line = pending_.substr(0, nl);
            pending_.erase(0, nl + 2);
            server_->record(line);
            return line;
        }
        if (!fill()) return {};
    }
}

// All or nothing: if the client closes early, the result is empty and the partial data stays
// buffered. A count of 0 returns without touching the socket. These bytes are not recorded.
std::string ScriptPeer::read_bytes(std::size_t count) {
    while (pending_.size() < count)
        if (!fill()) return {};
    std::string out = pending_.substr(0, count);
    pending_.erase(0, count);
    return out;
}

// Splits at the first space: "a1 NOOP" gives the tag "a1", for use with reply(), and compares
// "NOOP". A mismatch marks the test as failed but lets the script go on.
std::string ScriptPeer::expect(std::string_view command_text) {
    std::string line = read_line();
    std::size_t space = line.find(' ');
    std::string tag = space == std::string::npos ? line : line.substr(0, space);
    std::string text = space == std::string::npos ? "" : line.substr(space + 1);
    EXPECT_EQ(text, command_text) << "line: " << line;
    return tag;
}

const std::string* ScriptedHttpRequest::header(std::string_view name) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    // Compares ASCII letters without regard to case and returns the first match. Equal sizes are
    // checked first because std::equal reads as many characters from name as n has. The pointer
    // refers into headers and is valid only while they stay unchanged.
    for (const auto& [n, value] : headers)
        if (n.size() == name.size() &&
            std::equal(n.begin(), n.end(), name.begin(),
                       [&](char a, char b) { return lower(a) == lower(b); }))
            return &value;
    return nullptr;
}

ScriptedHttpRequest read_http_request(ScriptPeer& peer) {
    ScriptedHttpRequest request;
    const std::string line = peer.read_line();
    const auto first = line.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from
    // position 4. With no first space, searching from npos finds nothing either.
    const auto second = line.find(' ', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) return request;
    request.method = line.substr(0, first);
    request.target = line.substr(first + 1, second - first - 1);
    for (;;) {
        std::string header = peer.read_line();
        // Has to precede the empty check, because a lost connection also yields an empty line and
        // would pass for the end of the headers.
        if (peer.closed()) return request;
        if (header.empty()) break;
        const auto colon = header.find(':');
        if (colon == std::string::npos) continue;
        std::string value = header.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        request.headers.emplace_back(header.substr(0, colon), value);
    }
    // Without a Content-Length the body is empty and the request counts as complete. If the client
    // closes partway through a body, the sizes differ and complete becomes false.
    std::size_t length = 0;
    if (const auto* announced = request.header("Content-Length"))
        length = std::strtoull(announced->c_str(), nullptr, 10);
    request.body = peer.read_bytes(length);
    request.complete = request.body.size() == length;
    return request;
}

// An explicit length overrides the real one: 10 with the body "abc" lets a test see how the client
// handles a reply cut short. Each line in extra_headers must bring its own CRLF, since the blank
// line follows directly.
void send_http_reply(ScriptPeer& peer, int status, std::string_view body,
                     std::string_view extra_headers, std::optional<std::size_t> length) {
    std::string head = "HTTP/1.1 " + std::to_string(status) +
                       " X\r\nContent-Length: " + std::to_string(length.value_or(body.size())) +
                       "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n";
    peer.send(head);
    peer.send(body);
}

// "a1" and "OK done" go out as "a1 OK done" plus CRLF; a tag of "*" gives an untagged line.
void ScriptPeer::reply(const std::string& tag, std::string_view text) {
    send(tag + " " + std::string(text) + "\r\n");
}

}  // namespace quill::test
