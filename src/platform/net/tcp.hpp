// Name resolution and TCP connections with the time-outs that mail protocols need. Blocking, for
// worker threads. The sentences here are generic; each protocol maps a failed step to its own.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace quill::platform::net {

// One resolved socket address (IPv4 or IPv6) with its port.
struct Endpoint {
    sockaddr_storage address{};
    socklen_t length = 0;

    int family() const { return address.ss_family; }
    // "127.0.0.1:993" or "[::1]:993".
    std::string text() const;
    // The address alone, without brackets or port: "127.0.0.1", "::1".
    std::string ip_text() const;
};

// An IP address literal and a port as an endpoint; fails for anything that is not a literal.
Result<Endpoint> endpoint_from_literal(std::string_view ip, std::uint16_t port);

// Resolves a host and port to the endpoints to try, in the order to try them. A failure means the
// name is unknown; an empty list is a success (a name without addresses).
using Resolver =
    std::function<Result<std::vector<Endpoint>>(const std::string& host, std::uint16_t port)>;

// The system resolver (getaddrinfo), in the order it returns.
Result<std::vector<Endpoint>> resolve_system(const std::string& host, std::uint16_t port);

// Whether the address may be a calendar server's: not unspecified, loopback, private, link-local,
// shared (100.64.0.0/10), multicast, reserved or broadcast, and no IPv4-mapped IPv6 address at
// all. The IPv4 rules also apply to the IPv4 address inside a NAT64 (64:ff9b::/96) or an
// IPv4-compatible (::/96) address, so that no private server is reached through such a form.
// The port plays no part.
bool is_public_address(const Endpoint& endpoint);

// How a transfer on a socket ended when it failed.
enum class IoError { none, timeout, closed, failed };

// A connected stream socket; closes on destruction.
class Socket {
  public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept;
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket();

    int fd() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    void close();

    // Socket-level time-outs for blocking reads and writes; false when the system refuses.
    bool set_receive_timeout(std::chrono::milliseconds timeout);
    bool set_send_timeout(std::chrono::milliseconds timeout);

  private:
    int fd_ = -1;
};

// Connects to the endpoints one after the other, each with its own time-out, and returns the first
// connection that succeeds. Fails when none connects (also for an empty list).
Result<Socket> connect_first(const std::vector<Endpoint>& endpoints,
                             std::chrono::milliseconds per_address);

}  // namespace quill::platform::net
