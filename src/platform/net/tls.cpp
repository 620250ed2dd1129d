/*
 * Runs TLS over a connected Socket with OpenSSL, and holds the transfers of PlainStream as well.
 * server_name_for sorts a host into DNS name or IP address; TlsStream::create ties that name, a
 * context and the socket together, and handshake then checks the server against them. OpenSSL
 * reaches the socket through bio_read and bio_write, which note in BioData why a transfer failed;
 * fail_io turns that note into last_error_. Contexts are shared between streams and kept alive by
 * reference counts.
 */
#include "platform/net/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

namespace quill::platform::net {

namespace {

// The socket under OpenSSL goes through our own BIO: sends never raise SIGPIPE on a closed
// connection, and a socket time-out can be told from a broken connection afterwards.
struct BioData {
    int fd = -1;
    // Set only on failure. handshake, read_some and write_all reset it before each OpenSSL call,
    // so that fail_io never reads the cause of an earlier one.
    IoError last = IoError::none;
};

int bio_write(BIO* bio, const char* data, int length) {
    auto* d = static_cast<BioData*>(BIO_get_data(bio));
    // No retry flag is set again after this, even on a time-out. OpenSSL therefore reports an
    // error instead of asking for another try, and the cause is found in last.
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::send(d->fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        d->last = (errno == EAGAIN || errno == EWOULDBLOCK) ? IoError::timeout : IoError::failed;
        return -1;
    }
}

int bio_read(BIO* bio, char* out, int length) {
    auto* d = static_cast<BioData*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    for (;;) {
        ssize_t n = ::recv(d->fd, out, static_cast<size_t>(length), 0);
        if (n > 0) return static_cast<int>(n);
        if (n == 0) {
            d->last = IoError::closed;
            return 0;
        }
        if (errno == EINTR) continue;
        d->last = (errno == EAGAIN || errno == EWOULDBLOCK) ? IoError::timeout : IoError::failed;
        return -1;
    }
}

long bio_ctrl(BIO*, int command, long, void*) {
    // OpenSSL flushes the BIO while it sends handshake messages and takes anything but success as
    // a failed write. Other commands get 0, for not supported.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int bio_create(BIO* bio) {
    // OpenSSL refuses to read or write through a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_method() {
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "quill-socket");
        if (m) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

// Returns a context with one reference, owned by the caller, or null when any step fails. The
// extra root file adds to the system's roots and does not replace them.
SSL_CTX* new_context(const TlsOptions& options) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
              SSL_CTX_set_default_verify_paths(ctx) == 1;
    if (ok && options.extra_root_file)
        ok = SSL_CTX_load_verify_locations(ctx, options.extra_root_file->c_str(), nullptr) == 1;
    if (!ok) {
        SSL_CTX_free(ctx);
        return nullptr;
    }
    // With SSL_VERIFY_PEER and no callback, a chain that does not verify ends the handshake.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    // Lets SSL_read go on by itself after a record without application data, such as a session
    // ticket, so that read_some does not return without bytes.
    SSL_CTX_set_mode(ctx, SSL_MODE_AUTO_RETRY);
    return ctx;
}

// The context with only the system's roots is built once: loading the roots is the slow part.
SSL_CTX* shared_context() {
    static SSL_CTX* ctx = new_context(TlsOptions{});
    return ctx;
}

// One context per extra root file as well, built again only when the file changes; the caller
// gets its own reference.
SSL_CTX* context_with_root(const TlsOptions& options) {
    struct Entry {
        std::string path;
        struct timespec modified {};
        off_t size = 0;
        SSL_CTX* ctx = nullptr;
    };
    static std::mutex mutex;
    // Never destroyed, like the shared context: connections may still end during exit.
    static auto& entries = *new std::vector<Entry>();
    const std::string& path = *options.extra_root_file;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return nullptr;
    // Held while a context is built too, so two threads asking for the same new file do not both
    // load it.
    std::lock_guard lock(mutex);
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (it->path != path) continue;
        if (it->size == st.st_size && it->modified.tv_sec == st.st_mtim.tv_sec &&
            it->modified.tv_nsec == st.st_mtim.tv_nsec) {
            // The list keeps one reference and the caller gets another. An entry can thus be
            // dropped while streams still use its context; the last SSL_CTX_free destroys it.
            SSL_CTX_up_ref(it->ctx);
            return it->ctx;
        }
        // The file has changed. The old entry goes before the new context is built, so if that
        // fails nothing stale remains and the next call tries again. The iterator is invalid after
        // erase, hence the break.
        SSL_CTX_free(it->ctx);
        entries.erase(it);
        break;
    }
    SSL_CTX* ctx = new_context(options);
    if (!ctx) return nullptr;
    // A handful of root sets at most; the oldest goes first.
    if (entries.size() >= 8) {
        SSL_CTX_free(entries.front().ctx);
        entries.erase(entries.begin());
    }
    entries.push_back(Entry{path, st.st_mtim, st.st_size, ctx});
    SSL_CTX_up_ref(ctx);
    return ctx;
}

bool is_dns_label_char(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
}

bool valid_dns_name(std::string_view name) {
    if (name.empty() || name.size() > 253) return false;
    std::size_t start = 0;
    bool all_numeric_last = true;
    // The test includes start == size, so that a name ending in a dot gets one more round and is
    // refused for its empty last label. For "a.bc" start runs 0, 2, 5 and the loop ends.
    while (start <= name.size()) {
        std::size_t end = name.find('.', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view label = name.substr(start, end - start);
        if (label.empty() || label.size() > 63) return false;
        if (label.front() == '-' || label.back() == '-') return false;
        // Reset for each label, so after the loop it speaks of the last one only: "1.example" is
        // accepted, "example.1" is not.
        all_numeric_last = true;
        for (unsigned char c : label) {
            if (!is_dns_label_char(c)) return false;
            if (c < '0' || c > '9') all_numeric_last = false;
        }
        start = end + 1;
    }
    // A name whose last label is all digits would be read as a malformed address.
    return !all_numeric_last;
}

}  // namespace

Result<ServerName> server_name_for(std::string_view host) {
    std::string text(host);
    in_addr v4{};
    in6_addr v6{};
    // Literals are tried before the trailing dot is cut. "127.0.0.1." is therefore no address
    // here, and valid_dns_name then refuses it for its numeric last label.
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return ServerName{text, ServerName::Kind::ip};
    // Cuts one dot only: "example.org." becomes "example.org", while "example.org.." still ends in
    // a dot and is refused.
    if (!text.empty() && text.back() == '.') text.pop_back();
    if (!valid_dns_name(text)) return fail("Ungültiger Servername.");
    return ServerName{text, ServerName::Kind::dns};
}

// Lives on the heap because the BIO keeps a pointer to the bio member; that address stays the same
// when the unique_ptr moves into the stream.
struct TlsStream::State {
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    BioData bio;
    ~State() {
        // Also frees the BIO that SSL_set_bio handed over. The BioData it points to is a member
        // and outlives this destructor body.
        if (ssl) SSL_free(ssl);
        if (ctx) SSL_CTX_free(ctx);
    }
};

TlsStream::TlsStream(Socket socket, std::unique_ptr<State> state)
    : socket_(std::move(socket)), state_(std::move(state)) {}

TlsStream::~TlsStream() = default;

// Sends nothing yet; the caller runs handshake next. The socket is taken by value, so it is closed
// when creation fails.
Result<std::unique_ptr<TlsStream>> TlsStream::create(Socket socket, const ServerName& name,
                                                     const TlsOptions& options) {
    const char* sentence = "TLS-Verbindung konnte nicht erstellt werden.";
    ERR_clear_error();
    auto state = std::make_unique<State>();
    if (options.extra_root_file) {
        state->ctx = context_with_root(options);
    } else {
        state->ctx = shared_context();
        // The State releases one reference when it ends; this one keeps the shared context itself
        // from being freed.
        if (state->ctx) SSL_CTX_up_ref(state->ctx);
    }
    if (!state->ctx || !socket.valid() || !socket_method()) {
        ERR_clear_error();
        return fail(sentence);
    }
    state->ssl = SSL_new(state->ctx);
    if (!state->ssl) {
        ERR_clear_error();
        return fail(sentence);
    }
    bool ok = true;
    if (name.kind == ServerName::Kind::dns) {
        // A certificate name such as "w*.example.org" does not match; the star must stand for a
        // whole label.
        SSL_set_hostflags(state->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // The first call sends the name to the server (SNI), the second sets the name that the
        // certificate must carry. An IP address is only checked against the certificate, as SNI
        // carries DNS names alone.
        ok = SSL_set_tlsext_host_name(state->ssl, name.text.c_str()) == 1 &&
             SSL_set1_host(state->ssl, name.text.c_str()) == 1;
    } else {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(state->ssl), name.text.c_str()) == 1;
    }
    BIO* bio = ok ? BIO_new(socket_method()) : nullptr;
    if (!bio) {
        ERR_clear_error();
        return fail(sentence);
    }
    // The number stays valid although the socket is moved below: the move hands over the same open
    // descriptor, and the stream's socket_ closes it.
    state->bio.fd = socket.fd();
    BIO_set_data(bio, &state->bio);
    // Passing the same BIO for reading and writing hands over a single reference, so it must not
    // be freed here.
    SSL_set_bio(state->ssl, bio, bio);
    SSL_set_connect_state(state->ssl);
    return std::unique_ptr<TlsStream>(new TlsStream(std::move(socket), std::move(state)));
}

Result<void> TlsStream::fail_io(int ssl_result, const char* sentence) {
    // Must come before ERR_clear_error, because SSL_get_error also looks at the thread's error
    // queue. The callers clear that queue before each operation for the same reason.
    int error = SSL_get_error(state_->ssl, ssl_result);
    if (error == SSL_ERROR_ZERO_RETURN) {
        last_error_ = IoError::closed;
    } else if (state_->bio.last != IoError::none) {
        last_error_ = state_->bio.last;
    } else {
        // The socket itself worked, so TLS failed, for example over a certificate that was
        // refused.
        last_error_ = IoError::failed;
    }
    ERR_clear_error();
    return fail(sentence);
}

Result<void> TlsStream::handshake() {
    ERR_clear_error();
    state_->bio.last = IoError::none;
    int rc = SSL_do_handshake(state_->ssl);
    if (rc == 1) return {};
    return fail_io(rc, "Die sichere Verbindung ist fehlgeschlagen.");
}

Result<std::size_t> TlsStream::read_some(char* buffer, std::size_t size) {
    ERR_clear_error();
    state_->bio.last = IoError::none;
    // SSL_read takes an int; a larger buffer is just filled less.
    int want = size > INT_MAX ? INT_MAX : static_cast<int>(size);
    int rc = SSL_read(state_->ssl, buffer, want);
    if (rc > 0) return static_cast<std::size_t>(rc);
    auto r = fail_io(rc, "Die Verbindung zum Server ist abgebrochen.");
    return std::move(r).take_error();
}

Result<void> TlsStream::write_all(std::string_view bytes) {
    // An empty text succeeds without a call, as SSL_write must not be given 0 bytes. On a failure,
    // earlier parts may already have been sent.
    while (!bytes.empty()) {
        ERR_clear_error();
        state_->bio.last = IoError::none;
        int want = bytes.size() > INT_MAX ? INT_MAX : static_cast<int>(bytes.size());
        int rc = SSL_write(state_->ssl, bytes.data(), want);
        if (rc <= 0) return fail_io(rc, "Die Verbindung zum Server ist abgebrochen.");
        bytes.remove_prefix(static_cast<std::size_t>(rc));
    }
    return {};
}

std::string TlsStream::protocol() const {
    // Empty until the handshake is done, since no version is settled before.
    if (!state_->ssl || !SSL_is_init_finished(state_->ssl)) return {};
    return SSL_get_version(state_->ssl);
}

Result<std::size_t> PlainStream::read_some(char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(socket_.fd(), buffer, size, 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
            // Also the result for a size of 0, where recv returns 0 on an open connection, so the
            // buffer must have room.
            last_error_ = IoError::closed;
        } else if (errno == EINTR) {
            continue;
        } else {
            last_error_ =
                (errno == EAGAIN || errno == EWOULDBLOCK) ? IoError::timeout : IoError::failed;
        }
        return fail("Die Verbindung zum Server ist abgebrochen.");
    }
}

Result<void> PlainStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            last_error_ = (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) ? IoError::timeout
                                                                               : IoError::failed;
            return fail("Die Verbindung zum Server ist abgebrochen.");
        }
        // send may take only a part: if 4096 of 10000 bytes went out, the next round sends the
        // remaining 5904.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace quill::platform::net
