// Loopback networking for the test peers: free ports, readiness, and a private network
// namespace for the executables whose peers must sit on fixed ports (SMTP 465 and 587).
#pragma once

#include <chrono>
#include <cstdint>

#include <gtest/gtest.h>

#include "platform/result.hpp"

namespace quill::test {

class ChildProcess;

// A loopback port that nothing listens on right now. Chosen below the kernel's ephemeral range,
// so that no outgoing connection can take it before the peer binds it.
Result<std::uint16_t> free_port();

// Polls until 127.0.0.1:port accepts a connection. With a process given, fails at once when it
// exits first, carrying its stderr.
Result<void> wait_for_port(std::uint16_t port,
                           std::chrono::milliseconds timeout = std::chrono::milliseconds(10000),
                           ChildProcess* process = nullptr);

// Moves the calling process into a network namespace of its own with only `lo`, up. Must run
// while the process has a single thread (namespaces are per thread; later threads and children
// inherit it). Needs root (CAP_SYS_ADMIN). Calling it again is a no-op, and so is calling it in
// a child started from such a namespace, which counts as in it.
Result<void> enter_private_network();
bool in_private_network();
// Moves the calling process into the private network of another process (its id), so that two
// test programs reach the same peers. The same single-thread rule applies.
Result<void> join_private_network(int process_id);

// The gtest form: registered by QUILL_TEST_PRIVATE_NETWORK(), it enters the namespace before the
// first test; when that fails, every test of the executable fails with the reason.
class PrivateNetworkEnvironment : public ::testing::Environment {
  public:
    void SetUp() override;
};

}  // namespace quill::test

// Put once at namespace scope in a test file whose peers need fixed ports.
#define QUILL_TEST_PRIVATE_NETWORK()                                                  \
    [[maybe_unused]] static ::testing::Environment* const quill_private_network_env = \
        ::testing::AddGlobalTestEnvironment(new ::quill::test::PrivateNetworkEnvironment)
