/*
 * Finds loopback ports, waits for servers to listen on them and moves the process into a network
 * namespace with ports of its own. Ports are probed with short-lived sockets that bind or connect
 * and are closed again. Entering or joining a namespace must happen before a second thread starts;
 * both then record it in a flag for this process and in an environment variable for its children,
 * and in_private_network reads the two.
 */
#include "support/net.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include "support/process.hpp"

namespace quill::test {
namespace {

bool private_network = false;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

bool can_bind(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Without SO_REUSEADDR, so a port in TIME_WAIT counts as taken: the peers may not set it.
    sockaddr_in address = loopback(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// A successful probe is a real connection that is closed at once, so the server sees a client that
// says nothing.
bool accepts(std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in address = loopback(port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Gives -1 when the count cannot be read, which the callers' test for exactly 1 refuses like any
// other number.
int thread_count() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

}  // namespace

// The port is only probed, not reserved: its socket is closed before the return, so another
// process can still take it before the peer does.
Result<std::uint16_t> free_port() {
    // Stays in force when the file cannot be opened. With it the picks run from 10000 to 32767.
    int low = 32768;
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    range >> low;
    if (low <= 12000) low = 65535;  // an unusual range: fall back to asking the kernel
    if (low < 65535) {
        // Random, so that parallel test executables rarely try the same one.
        static std::mt19937 random(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
        std::uniform_int_distribution<int> pick(10000, low - 1);
        for (int attempt = 0; attempt < 200; ++attempt) {
            auto port = static_cast<std::uint16_t>(pick(random));
            if (can_bind(port)) return port;
        }
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    // Port 0 lets the kernel choose; getsockname then tells which one it chose.
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return fail(std::string("no free loopback port: ") + std::strerror(errno));
    }
    ::close(fd);
    return ntohs(address.sin_port);
}

Result<void> wait_for_port(std::uint16_t port, std::chrono::milliseconds timeout,
                           ChildProcess* process) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        // Tried before the deadline is looked at, so even a time-out of 0 gets one attempt.
        if (accepts(port)) return {};
        if (process && !process->running())
            return fail("the peer exited before listening on port " + std::to_string(port) + ": " +
                        process->stderr_text());
        if (std::chrono::steady_clock::now() >= deadline)
            return fail("nothing listens on 127.0.0.1:" + std::to_string(port) + " after " +
                        std::to_string(timeout.count()) + " ms");
        std::this_thread::sleep_for(pause);
        // The waits grow from 1 through 2, 4, 8 and 16 ms and then stay at 20, so a quick start is
        // noticed early and a slow one costs little.
        pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
}

namespace {

// The namespace's name as the kernel shows it, e.g. "net:[4026532301]".
std::string network_namespace() {
    char name[64] = {};
    ssize_t length = ::readlink("/proc/self/ns/net", name, sizeof name - 1);
    return length > 0 ? std::string(name, static_cast<std::size_t>(length)) : std::string();
}

// Children started from a private network stay in it; the name tells them so.
constexpr const char* kNetworkVariable = "QUILL_TEST_PRIVATE_NETWORK";

}  // namespace

Result<void> enter_private_network() {
    if (in_private_network()) return {};
    int threads = thread_count();
    if (threads != 1)
        return fail("enter_private_network needs a single-threaded process, this one has " +
                    std::to_string(threads) + " threads");
    if (::unshare(CLONE_NEWNET) != 0)
        return fail(std::string("unshare(CLONE_NEWNET) failed (the peer tests run as root): ") +
                    std::strerror(errno));
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
    if (up) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_RUNNING);
        up = ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
    }
    // Saved now because close() may overwrite errno.
    int error = errno;
    ::close(fd);
    if (!up) return fail(std::string("cannot bring lo up: ") + std::strerror(error));
    private_network = true;
    ::setenv(kNetworkVariable, network_namespace().c_str(), 1);
    return {};
}

// Unlike enter_private_network, it moves even when the process already is in a private network.
// The other process must still exist when its /proc entry is opened; after that the descriptor
// keeps the namespace alive.
Result<void> join_private_network(int process_id) {
    int threads = thread_count();
    if (threads != 1)
        return fail("join_private_network needs a single-threaded process, this one has " +
                    std::to_string(threads) + " threads");
    const std::string path = "/proc/" + std::to_string(process_id) + "/ns/net";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail("cannot open " + path + ": " + std::strerror(errno));
    const bool joined = ::setns(fd, CLONE_NEWNET) == 0;
    int error = errno;
    ::close(fd);
    if (!joined) return fail(std::string("setns(CLONE_NEWNET) failed: ") + std::strerror(error));
    private_network = true;
    ::setenv(kNetworkVariable, network_namespace().c_str(), 1);
    return {};
}

bool in_private_network() {
    if (private_network) return true;
    const char* inherited = std::getenv(kNetworkVariable);
    // The variable alone proves nothing, since a child may have moved on to another namespace, so
    // it must match the current name; an unreadable name counts as not private.
    return inherited && !network_namespace().empty() && inherited == network_namespace();
}

void PrivateNetworkEnvironment::SetUp() {
    auto entered = enter_private_network();
    ASSERT_TRUE(entered.ok()) << entered.error();
}

}  // namespace quill::test
