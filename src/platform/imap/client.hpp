// The transport of the IMAP client: a stream, the response parser, the tag counter and the queue
// of unsolicited responses. It sends a command's wire form, waits for the server's go-ahead before
// each literal and collects the responses up to the command's tagged answer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/imap/command.hpp"
#include "platform/imap/decode.hpp"
#include "platform/imap/parser.hpp"
#include "platform/imap/response.hpp"
#include "platform/net/stream.hpp"
#include "platform/result.hpp"

namespace quill::platform::imap {

class Client {
  public:
    explicit Client(std::unique_ptr<net::Stream> stream);
    Client(Client&&) noexcept;
    Client& operator=(Client&&) noexcept;
    ~Client();

    // The first response of the connection (for TLS, the handshake runs in this read). Only
    // "* OK" and "* PREAUTH" are greetings.
    Result<Response> read_greeting();

    // Sends the command and reads until its tagged answer. A NO or BAD is a reply, not a failure;
    // failures are broken connections, time-outs and answers that break the protocol.
    // `each`, when given, takes the claimed responses other than status responses as they
    // arrive, instead of the reply: work on them overlaps the rest of the transfer.
    using ResponseSink = std::function<void(Response&&)>;
    template <class Command>
    Result<Reply> run(const Command& command, const ResponseSink& each = {}) {
        auto wire = QUILL_TRY(command.wire());
        return execute(wire, Command::claims, each);
    }
    Result<Reply> execute(const Wire& wire, std::string_view claims, const ResponseSink& each = {});

    // A SASL exchange: the command, then one answer line per continuation request, made by the
    // responder from the server's challenge text. More than max_rounds requests end the exchange
    // with a failure, so a server that keeps asking cannot hold the caller.
    using Responder = std::function<Result<std::string>(std::string_view challenge)>;
    Result<Reply> authenticate(std::string_view mechanism, const Responder& responder,
                               int max_rounds);

    // IDLE: begin waits for the go-ahead; wait reads one response or reports the time-out
    // (nullopt); end sends DONE and reads IDLE's tagged answer.
    Result<void> idle_begin();
    Result<std::optional<Response>> idle_wait(std::chrono::milliseconds timeout);
    Result<Reply> idle_end();

    // Responses that arrived outside of the commands they belong to (EXPUNGE during a FETCH,
    // EXISTS between commands, anything during IDLE), oldest first.
    std::deque<Response>& unsolicited() { return unsolicited_; }

    bool set_receive_timeout(std::chrono::milliseconds timeout);
    net::Stream& stream() { return *stream_; }

    static constexpr std::size_t max_unsolicited = 10000;

  private:
    std::string next_tag();
    Result<Response> read_response(bool* timed_out = nullptr);
    void keep_unsolicited(Response&& response);
    Result<void> send_line(std::string_view tag, std::string_view text, bool secret);

    std::unique_ptr<net::Stream> stream_;
    ResponseParser parser_;
    std::deque<Response> unsolicited_;
    std::uint32_t tag_counter_ = 0;
    std::string idle_tag_;
    std::string buffer_;
    bool broken_ = false;
};

}  // namespace quill::platform::imap
