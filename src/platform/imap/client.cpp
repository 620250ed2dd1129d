/*
 * Speaks the client side of IMAP over a stream, one command at a time. send_line() writes,
 * read_response() turns received blocks into single responses, and execute(), authenticate() and
 * the idle calls read until the answer with their own tag arrives. Responses that do not belong to
 * the running command go to a bounded queue. Once the two sides may be out of step, broken_ is set
 * and new commands are refused. The greeting is read before the first command, and idle_wait()
 * belongs between idle_begin() and idle_end().
 */
#include "platform/imap/client.hpp"

#include <algorithm>
#include <utility>

#include "platform/crypto/secret.hpp"

namespace quill::platform::imap {

namespace {

constexpr const char* broken_sentence = "Die Verbindung zum IMAP-Server ist abgebrochen.";
constexpr const char* timeout_sentence = "Der IMAP-Server antwortet nicht.";
constexpr const char* protocol_sentence = "Der IMAP-Server hat unerwartet geantwortet.";
constexpr std::size_t read_block = 64 * 1024;

// Decides whether an untagged response belongs to the running command; status responses always do.
// The claims are names separated by single spaces and compared whole. For "LIST STATUS" the loop
// tests positions 0 to 4, then 5 to 11, and stops at 12.
bool claimed(const Response& r, std::string_view claims) {
    if (r.is_status()) return true;
    std::string name = r.name();
    if (name.empty()) return false;
    for (std::size_t pos = 0; pos < claims.size();) {
        std::size_t end = claims.find(' ', pos);
        if (end == std::string_view::npos) end = claims.size();
        if (claims.substr(pos, end - pos) == name) return true;
        pos = end + 1;
    }
    return false;
}

}  // namespace

Client::Client(std::unique_ptr<net::Stream> stream) : stream_(std::move(stream)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&&) noexcept = default;
Client::~Client() = default;

std::string Client::next_tag() {
    // Appended piecewise: GCC 12 at -O3 warns wrongly on "A" + std::to_string(...).
    std::string tag(1, 'A');
    // The counter goes up before use, so 6 gives "A7"; no tag repeats within a session, which lets
    // an answer be matched to its command.
    tag.append(std::to_string(++tag_counter_));
    return tag;
}

bool Client::set_receive_timeout(std::chrono::milliseconds timeout) {
    return stream_->set_receive_timeout(timeout);
}

void Client::keep_unsolicited(Response&& response) {
    // When the queue is full the oldest response is dropped, so a talkative server cannot make it
    // grow without end.
    if (unsolicited_.size() >= max_unsolicited) unsolicited_.pop_front();
    unsolicited_.push_back(std::move(response));
}

// Returns the next complete response. One block may hold several, so the parser is emptied before
// the stream is read again. Without timed_out a time-out breaks the session; with it the flag is
// set and the session stays usable.
Result<Response> Client::read_response(bool* timed_out) {
    if (broken_) return fail(broken_sentence);
    for (;;) {
        if (auto r = parser_.next()) return std::move(*r);
        if (buffer_.empty()) buffer_.resize(read_block);
        auto n = stream_->read_some(buffer_.data(), buffer_.size());
        if (!n) {
            bool timeout = stream_->last_error() == net::IoError::timeout;
            // Only IDLE waits for a time-out; within a command it leaves the two sides out of
            // step, so the session is given up.
            if (timeout && timed_out) {
                *timed_out = true;
                return fail(timeout_sentence);
            }
            broken_ = true;
            return fail(timeout ? timeout_sentence : broken_sentence);
        }
        auto fed = parser_.feed(std::string_view(buffer_.data(), *n));
        if (!fed) {
            // After a parse error it is unknown where the next response begins, so the session
            // cannot go on.
            broken_ = true;
            return std::move(fed).take_error();
        }
    }
}

// An empty tag leaves out the tag and its space, as needed for the rest of a command after a
// literal, for an authentication answer and for DONE.
Result<void> Client::send_line(std::string_view tag, std::string_view text, bool secret) {
    std::string line;
    // Reserving the full length, 2 + 1 + 4 + 2 = 9 bytes for "A1 NOOP" with its line end, keeps
    // the string from reallocating and leaving an unwiped copy of a secret behind.
    line.reserve(tag.size() + 1 + text.size() + 2);
    if (!tag.empty()) {
        line.append(tag);
        line.push_back(' ');
    }
    line.append(text);
    line.append("\r\n");
    auto sent = stream_->write_all(line);
    // Wiped before the result is looked at, so a failed write leaves no secret in this buffer
    // either.
    if (secret) crypto::wipe_string(line);
    if (!sent) {
        broken_ = true;
        return fail(stream_->last_error() == net::IoError::timeout ? timeout_sentence
                                                                   : broken_sentence);
    }
    return {};
}

Result<Response> Client::read_greeting() {
    auto r = QUILL_TRY(read_response());
    // Only an untagged OK or PREAUTH opens a session; a BYE, for one, ends it here.
    if (r.kind != Kind::untagged || (r.status != Status::ok && r.status != Status::preauth)) {
        broken_ = true;
        return fail(protocol_sentence);
    }
    return r;
}

// Success means the tagged answer arrived, not that the server agreed: a NO or BAD comes back in
// reply.status for the caller to check.
Result<Reply> Client::execute(const Wire& wire, std::string_view claims, const ResponseSink& each) {
    if (broken_) return fail(broken_sentence);
    std::string tag = next_tag();
    Reply reply;
    auto finish = [&reply](Response&& r) {
        reply.status = r.status;
        reply.code = std::move(r.code);
        reply.text = std::move(r.text);
    };
    // Unclaimed responses are queued, claimed data goes to the sink if there is one, and the rest
    // is collected in the reply. Status responses are collected even when a sink is given.
    auto take = [&](Response&& r) {
        if (!claimed(r, claims))
            keep_unsolicited(std::move(r));
        else if (each && !r.is_status())
            each(std::move(r));
        else
            reply.untagged.push_back(std::move(r));
    };
    // Texts and literals alternate: with two texts and one literal, the tagged first text is sent,
    // then the literal after the go-ahead, then the second text without a tag. A text with no
    // literal after it ends the sending.
    for (std::size_t i = 0; i < wire.texts.size(); ++i) {
        QUILL_TRY(send_line(i == 0 ? std::string_view(tag) : std::string_view(), wire.texts[i],
                            wire.secret));
        if (i >= wire.literals.size()) break;
        // The literal waits for the server's go-ahead; a tagged answer instead ends the command.
        for (;;) {
            auto r = QUILL_TRY(read_response());
            if (r.kind == Kind::continuation) break;
            if (r.kind == Kind::tagged) {
                if (r.tag != tag) {
                    broken_ = true;
                    return fail(protocol_sentence);
                }
                // The server has finished the command early, usually by refusing it, so neither
                // the literal nor the remaining texts may be sent.
                finish(std::move(r));
                return reply;
            }
            take(std::move(r));
        }
        // The literal goes out as it is, without a line end; the next text continues the same
        // command line.
        auto sent = stream_->write_all(wire.literals[i]);
        if (!sent) {
            broken_ = true;
            return fail(broken_sentence);
        }
    }
    for (;;) {
        auto r = QUILL_TRY(read_response());
        if (r.kind == Kind::continuation) {
            // More input asked for than the command has: the two sides no longer agree.
            broken_ = true;
            return fail(protocol_sentence);
        }
        if (r.kind == Kind::tagged) {
            if (r.tag != tag) {
                broken_ = true;
                return fail(protocol_sentence);
            }
            finish(std::move(r));
            return reply;
        }
        take(std::move(r));
    }
}

Result<Reply> Client::authenticate(std::string_view mechanism, const Responder& responder,
                                   int max_rounds) {
    if (broken_) return fail(broken_sentence);
    auto wire = QUILL_TRY(Authenticate{mechanism}.wire());
    std::string tag = next_tag();
    QUILL_TRY(send_line(tag, wire.texts[0], false));
    Reply reply;
    int rounds = 0;
    for (;;) {
        auto r = QUILL_TRY(read_response());
        if (r.kind == Kind::continuation) {
            // With max_rounds of 2 the third request for input ends the session, so a server
            // cannot keep the exchange going for ever.
            if (++rounds > max_rounds) {
                broken_ = true;
                return fail(protocol_sentence);
            }
            auto answer = responder(r.text);
            if (!answer) {
                // The server still waits for an answer that will not come, so the connection is of
                // no further use.
                broken_ = true;
                return std::move(answer).take_error();
            }
            auto sent = send_line({}, *answer, true);
            // The answer is wiped before a failed send can return; send_line() has wiped its own
            // copy already.
            crypto::wipe_string(*answer);
            QUILL_TRY(std::move(sent));
            continue;
        }
        if (r.kind == Kind::tagged) {
            if (r.tag != tag) {
                broken_ = true;
                return fail(protocol_sentence);
            }
            reply.status = r.status;
            reply.code = std::move(r.code);
            reply.text = std::move(r.text);
            return reply;
        }
        if (claimed(r, Authenticate::claims))
            reply.untagged.push_back(std::move(r));
        else
            keep_unsolicited(std::move(r));
    }
}

Result<void> Client::idle_begin() {
    if (broken_) return fail(broken_sentence);
    // The tag is kept because the answer bearing it arrives only after DONE, in idle_end().
    idle_tag_ = next_tag();
    QUILL_TRY(send_line(idle_tag_, "IDLE", false));
    for (;;) {
        auto r = QUILL_TRY(read_response());
        if (r.kind == Kind::continuation) return {};
        if (r.kind == Kind::tagged) {
            // Refused (or answered without ever idling): no DONE may follow.
            if (r.tag != idle_tag_) broken_ = true;
            // An empty tag marks that no IDLE is running, which makes idle_end() refuse. The
            // session itself stays usable when the refusal bore the right tag.
            idle_tag_.clear();
            return fail(protocol_sentence);
        }
        keep_unsolicited(std::move(r));
    }
}

// An empty optional means the time ran out quietly, and idling goes on. A response already
// received with an earlier block is returned without waiting. The time-out set here stays on the
// stream until it is set again.
Result<std::optional<Response>> Client::idle_wait(std::chrono::milliseconds timeout) {
    if (auto r = parser_.next()) return std::optional<Response>(std::move(*r));
    if (!stream_->set_receive_timeout(timeout)) {
        broken_ = true;
        return fail(broken_sentence);
    }
    bool timed_out = false;
    auto r = read_response(&timed_out);
    if (!r) {
        if (timed_out) return std::optional<Response>();  // nothing happened meanwhile
        return std::move(r).take_error();
    }
    if (r->kind != Kind::untagged) {
        // While idling only untagged responses are expected; a tagged one would mean that the
        // server ended the IDLE by itself.
        broken_ = true;
        return fail(protocol_sentence);
    }
    return std::optional<Response>(std::move(r).value());
}

Result<Reply> Client::idle_end() {
    if (idle_tag_.empty()) return fail(protocol_sentence);
    // Taking the tag out first makes a second call fail without sending another DONE.
    std::string tag = std::exchange(idle_tag_, std::string());
    QUILL_TRY(send_line({}, "DONE", false));
    Reply reply;
    for (;;) {
        auto r = QUILL_TRY(read_response());
        if (r.kind == Kind::continuation || (r.kind == Kind::tagged && r.tag != tag)) {
            broken_ = true;
            return fail(protocol_sentence);
        }
        if (r.kind == Kind::tagged) {
            reply.status = r.status;
            reply.code = std::move(r.code);
            reply.text = std::move(r.text);
            return reply;
        }
        // Changes reported before the final answer are queued like other unsolicited responses, so
        // they are not in the returned reply.
        keep_unsolicited(std::move(r));
    }
}

}  // namespace quill::platform::imap
