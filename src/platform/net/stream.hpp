// A blocking byte stream that a protocol client reads and writes: a plain socket or TLS over one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "platform/net/tcp.hpp"
#include "platform/result.hpp"

namespace quill::platform::net {

class Stream {
  public:
    virtual ~Stream() = default;
    // Reads at least one byte into the buffer. A closed connection is a failure, never 0.
    virtual Result<std::size_t> read_some(char* buffer, std::size_t size) = 0;
    virtual Result<void> write_all(std::string_view bytes) = 0;
    virtual bool set_receive_timeout(std::chrono::milliseconds timeout) = 0;
    // How the last failed read or write ended (a time-out can be told from a broken connection).
    virtual IoError last_error() const = 0;
};

// A stream straight over a socket (the plain phase before STARTTLS, and tests).
class PlainStream : public Stream {
  public:
    explicit PlainStream(Socket socket) : socket_(std::move(socket)) {}
    Result<std::size_t> read_some(char* buffer, std::size_t size) override;
    Result<void> write_all(std::string_view bytes) override;
    bool set_receive_timeout(std::chrono::milliseconds timeout) override {
        return socket_.set_receive_timeout(timeout);
    }
    IoError last_error() const override { return last_error_; }

    // Hands the socket over, for a TLS upgrade.
    Socket release() { return std::move(socket_); }

  private:
    Socket socket_;
    IoError last_error_ = IoError::none;
};

}  // namespace quill::platform::net
