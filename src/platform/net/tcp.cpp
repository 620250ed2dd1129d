/*
 * Turns host names and IP literals into socket addresses, judges whether an address is public, and
 * opens TCP connections. The endpoints from resolve_system or endpoint_from_literal go to
 * connect_first, which returns the first Socket that connect_one could connect. is_public_address
 * has no part in that path: a caller that needs the check runs it on each endpoint before
 * connecting. A Socket owns its descriptor, which moves with it and is closed by close, by
 * assignment or on destruction.
 */
#include "platform/net/tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>

namespace quill::platform::net {

std::string Endpoint::text() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        std::string out(host);
        out.push_back(':');
        out.append(std::to_string(ntohs(in->sin_port)));
        return out;
    }
    if (family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        std::string out(1, '[');
        out.append(host);
        out.append("]:");
        out.append(std::to_string(ntohs(in6->sin6_port)));
        return out;
    }
    // Reached for a default-built Endpoint, whose family is 0. ip_text gives an empty text in that
    // case.
    return "?";
}

std::string Endpoint::ip_text() const {
    char host[INET6_ADDRSTRLEN] = {};
    if (family() == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&address)->sin_addr, host,
                  sizeof host);
    } else if (family() == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&address)->sin6_addr, host,
                  sizeof host);
    }
    return host;
}

namespace {

bool is_public_ipv4(const std::uint8_t* a) {
    if (a[0] == 0 || a[0] == 10 || a[0] == 127 || a[0] >= 224) return false;
    if (a[0] == 169 && a[1] == 254) return false;
    if (a[0] == 172 && a[1] >= 16 && a[1] <= 31) return false;
    if (a[0] == 192 && a[1] == 168) return false;
    if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return false;
    return true;
}

// Reads as many bytes as the prefix has, so the address must be at least that long.
bool starts_with(const std::uint8_t* bytes, std::initializer_list<std::uint8_t> prefix) {
    return std::equal(prefix.begin(), prefix.end(), bytes);
}

bool is_public_ipv6(const std::uint8_t* a) {
    static constexpr std::uint8_t zeros[12] = {};
    if (std::equal(zeros, zeros + 12, a)) return is_public_ipv4(a + 12);  // ::/96, :: and ::1
    if (std::equal(zeros, zeros + 10, a) && a[10] == 0xff && a[11] == 0xff) return false;
    if (starts_with(a, {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0}))
        return is_public_ipv4(a + 12);
    if (a[0] == 0xff) return false;                           // ff00::/8
    // The mask 0xfe drops the lowest bit, so fc and fd both match. In the next test 0xc0 keeps the
    // top two bits of the second byte, which covers fe80 to febf.
    if ((a[0] & 0xfe) == 0xfc) return false;                  // fc00::/7
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80) return false;  // fe80::/10
    return true;
}

}  // namespace

bool is_public_address(const Endpoint& endpoint) {
    if (endpoint.family() == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&endpoint.address);
        return is_public_ipv4(reinterpret_cast<const std::uint8_t*>(&in->sin_addr));
    }
    if (endpoint.family() == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&endpoint.address);
        return is_public_ipv6(reinterpret_cast<const std::uint8_t*>(&in6->sin6_addr));
    }
    return false;
}

Result<Endpoint> endpoint_from_literal(std::string_view ip, std::uint16_t port) {
    std::string text(ip);
    Endpoint e;
    // Both pointers look into the same zeroed storage. The family is set only after a successful
    // parse and from then on tells which of the two views holds.
    auto* in = reinterpret_cast<sockaddr_in*>(&e.address);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&e.address);
    if (inet_pton(AF_INET, text.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        e.length = sizeof(sockaddr_in);
        return e;
    }
    if (inet_pton(AF_INET6, text.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        e.length = sizeof(sockaddr_in6);
        return e;
    }
    return fail("Ungültige IP-Adresse.");
}

Result<std::vector<Endpoint>> resolve_system(const std::string& host, std::uint16_t port) {
    addrinfo hints{};
    // Both address families are wanted. Without the SOCK_STREAM hint the same address could be
    // listed once for each socket type; AI_NUMERICSERV keeps the port from being looked up as a
    // service name.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    // A name that exists but has no address of a usable kind is an empty list, not an unknown name.
    if (rc == EAI_NODATA || rc == EAI_ADDRFAMILY) return std::vector<Endpoint>{};
    if (rc != 0) return fail("Der Server wurde nicht gefunden.");
    std::vector<Endpoint> out;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Endpoint e;
        // The length check above keeps this copy within the storage. Each Endpoint has its own
        // bytes, so the list can be freed before returning.
        std::memcpy(&e.address, ai->ai_addr, ai->ai_addrlen);
        e.length = ai->ai_addrlen;
        out.push_back(e);
    }
    freeaddrinfo(list);
    return out;
}

// The source is left with -1, so its destructor closes nothing and the descriptor has a single
// owner.
Socket::Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
    // Without this test a self-assignment would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket::~Socket() {
    close();
}

void Socket::close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close, or the destructor after a close, do nothing. Otherwise it could close
    // a number that the system has meanwhile given to something else.
    fd_ = -1;
}

static bool set_time_option(int fd, int option, std::chrono::milliseconds timeout) {
    timeval tv{};
    // Negative values become 0, and a zero timeval means no time-out at all: the call then waits
    // without limit. 1500 ms becomes 1 s and 500000 µs.
    auto ms = timeout.count() < 0 ? 0 : timeout.count();
    tv.tv_sec = static_cast<time_t>(ms / 1000);
    tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    return setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

bool Socket::set_receive_timeout(std::chrono::milliseconds timeout) {
    return fd_ >= 0 && set_time_option(fd_, SO_RCVTIMEO, timeout);
}

bool Socket::set_send_timeout(std::chrono::milliseconds timeout) {
    return fd_ >= 0 && set_time_option(fd_, SO_SNDTIMEO, timeout);
}

// One connection attempt bounded by the time-out: a non-blocking connect, a wait for the outcome,
// then back to blocking mode for the socket-level time-outs to apply.
static Socket connect_one(const Endpoint& endpoint, std::chrono::milliseconds timeout) {
    // The local Socket closes the descriptor on each early return below.
    Socket socket(::socket(endpoint.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return {};
    int flags = fcntl(socket.fd(), F_GETFL, 0);
    if (flags < 0 || fcntl(socket.fd(), F_SETFL, flags | O_NONBLOCK) != 0) return {};
    int rc = ::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&endpoint.address),
                       endpoint.length);
    if (rc != 0) {
        if (errno != EINPROGRESS) return {};
        auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // The time left is worked out anew in each round, so a poll interrupted by a signal
            // goes on with the remainder and not with the full time-out.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return {};
            pollfd p{socket.fd(), POLLOUT, 0};
            int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0) return {};
            break;
        }
        // A refused connection also makes the socket ready, so poll alone proves nothing. SO_ERROR
        // holds the real outcome, 0 for connected.
        int error = 0;
        socklen_t len = sizeof error;
        if (getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
            return {};
    }
    // Left non-blocking, a read with no data waiting would end at once with EAGAIN, which the
    // streams report as a time-out.
    if (fcntl(socket.fd(), F_SETFL, flags) != 0) return {};
    return socket;
}

Result<Socket> connect_first(const std::vector<Endpoint>& endpoints,
                             std::chrono::milliseconds per_address) {
    // The limits add up: three silent addresses at 10 s each take about 30 s before the failure.
    for (const auto& endpoint : endpoints) {
        Socket socket = connect_one(endpoint, per_address);
        if (socket.valid()) return socket;
    }
    return fail("Der Server ist nicht erreichbar.");
}

}  // namespace quill::platform::net
