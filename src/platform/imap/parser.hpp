// The response parser: bytes in, responses out. Framing is a small state machine over lines and
// literals, so that a response may arrive in any pieces and a literal of any size is copied in
// blocks; a complete response is then split into values. Malformed input is refused with a
// sentence and leaves the parser unusable (the connection cannot be trusted any more).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/imap/response.hpp"
#include "platform/result.hpp"

namespace quill::platform::imap {

class ResponseParser {
  public:
    // Limits that keep a hostile server from exhausting memory or the stack. A literal may be as
    // long as IMAP's number allows; the text around literals has its own bound.
    static constexpr std::size_t max_text_bytes = 64u * 1024 * 1024;
    static constexpr std::size_t max_depth = 64;

    // Takes the next bytes from the connection. Fails once input is malformed.
    Result<void> feed(std::string_view bytes);
    // The next complete response, if one is ready.
    std::optional<Response> next();
    bool failed() const { return failed_; }
    // True while a response has begun but is not complete.
    bool partial() const;

  private:
    Result<void> finish_response();
    Result<void> refuse();

    enum class State { line, literal };
    State state_ = State::line;
    // The response being framed: line texts with the literals between them.
    std::vector<std::string> texts_;
    std::vector<std::string> literals_;
    std::string current_;
    std::uint64_t literal_left_ = 0;
    std::size_t text_bytes_ = 0;
    bool line_may_have_literals_ = false;
    bool kind_known_ = false;
    bool failed_ = false;
    std::deque<Response> ready_;
};

// Splits one framed response (its lines joined with the literal contents between) into a
// response; exposed for the unit tests and the fuzz target.
Result<Response> parse_response(std::vector<std::string> texts, std::vector<std::string> literals);

}  // namespace quill::platform::imap
