// A fake of the knowledge service Ridgenote on FakeHttpsServer, answering as the service does at
// its fixed address: the client reaches it through the connect-to seam of `seams()`, with a
// certificate for the service's host name issued by the test CA.
//
//   auto rn = FakeRidgenote::start();
//   ASSERT_TRUE(rn.ok()) << rn.error();
//   auto reply = ridgenote::kb_request(config, "GET", "/api/mail/capabilities", {}, {},
//                                      (*rn)->seams());
//   (*rn)->script({.status = 429, .retry_after = "7"});   // the next request, whatever its path
//   (*rn)->requests();                                    // method, path, headers, raw body
//
// Routes: GET /api/mail/capabilities (set_capabilities), POST /api/mail/analyze (one analysis per
// Idempotency-Key: the same key gets the same analysis back), GET and DELETE
// /api/mail/analyses/{id}, POST .../retry (queued again), .../feedback and .../knowledge (the
// analysis answered with the body kept as its "feedback" or "knowledge"), POST
// /api/mail/embeddings (deterministic vectors of embed_text, each element with its "index";
// set_embedding_fault makes the reply wrong in one way), GET /api/mail/customer-sources
// (set_customer_sources), POST /api/mail/customer-messages (kept, each answered
// {"apiVersion":"1","stored":1} or set_upload_reply) and PUT /api/mail/mailboxes (kept, answered
// with the number of mailboxes sent as "registered"), GET /api/mail/models (one model).
// Anything else is 404.
// With `keys` set, a request without "Authorization: Bearer <one of them>" is answered 401.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "knowledge/ridgenote.hpp"
#include "platform/result.hpp"
#include "support/fake_https.hpp"

namespace quill::test {

// One answer for the next request, taken in the order scripted, before any route's own answer.
struct RidgenoteReply {
    int status = 200;
    std::optional<std::string> retry_after{};
    std::string body;                         // sent as it stands ("" is an empty body)
    std::optional<std::string> location{};    // for a redirect
    std::chrono::milliseconds delay{0};       // before the head is sent
    std::optional<std::size_t> drop_after{};  // announce the whole body, send this much, close
    std::chrono::milliseconds stall{0};       // after drop_after bytes, before closing
};

// One way in which the embeddings route answers wrongly, until set back to none.
enum class EmbeddingFault {
    none,
    stored_true,      // "stored": true
    model_null,       // "model": null
    no_index,         // elements without "index" (positional order)
    index_float,      // "index" written as 0.0, 1.0, ...
    duplicate_index,  // every element "index": 0
    short_vector,     // 1,023 components
    huge_component,   // the first component 1e39
    all_zeros,        // 1,024 zeros
    shuffled,         // elements in reverse order, each with its right "index"
};

class FakeRidgenote {
  public:
    struct Options {
        std::vector<std::string> keys;  // accepted Mail-API-Keys; empty: any
    };

    static Result<std::unique_ptr<FakeRidgenote>> start(Options options);
    static Result<std::unique_ptr<FakeRidgenote>> start() { return start(Options{}); }
    ~FakeRidgenote();

    // The client's seams: the service's host and port go to this fake, trusting the test CA.
    ridgenote::KbSeams seams() const;

    void script(RidgenoteReply reply);
    // The JSON body of GET /api/mail/capabilities (default: a personal key, knowledge allowed).
    void set_capabilities(nlohmann::json answer);
    // Moves a stored analysis on, as the service's worker would.
    void set_analysis(const std::string& analysis_id, const std::string& status,
                      std::optional<nlohmann::json> result = std::nullopt);
    std::optional<nlohmann::json> analysis(const std::string& analysis_id) const;
    // The "sources" of GET /api/mail/customer-sources (default: none).
    void set_customer_sources(nlohmann::json sources);
    // The records of every accepted upload, and the bodies of every registration, in order.
    std::vector<nlohmann::json> customer_messages() const;
    // The answer to every later upload instead of {"apiVersion":"1","stored":1}; none restores it.
    void set_upload_reply(std::optional<nlohmann::json> reply);
    std::vector<nlohmann::json> mailbox_registrations() const;
    std::size_t analysis_count() const;

    void set_embedding_fault(EmbeddingFault fault);
    // Called in the embeddings route before it answers, while the client waits for the reply:
    // a test changes the program's state there, as if it changed during the request.
    void on_embeddings(std::function<void()> hook);
    // The fake's embedding of a text, unscaled: every word (ASCII letters lower-cased, digits and
    // all non-ASCII bytes; anything else separates words) adds +1 or -1 at one dimension and
    // +0.5 or -0.5 at another, both chosen by the word's hash. Texts sharing words point alike.
    static std::vector<float> embed_text(std::string_view text);

    std::vector<RecordedRequest> requests() const { return server_->requests(); }
    void clear_requests() { server_->clear_requests(); }
    FakeHttpsServer& server() { return *server_; }

  private:
    FakeRidgenote() = default;
    void install(FakeHttpsServer::Routes& routes);
    bool scripted(httplib::Response& response);
    bool authorized(const httplib::Request& request, httplib::Response& response) const;
    void wait(std::chrono::milliseconds delay);

    Options options_;
    std::unique_ptr<FakeHttpsServer> server_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<RidgenoteReply> script_;
    nlohmann::json capabilities_;
    std::map<std::string, nlohmann::json> analyses_;         // by analysis id
    std::map<std::string, std::string> by_idempotency_key_;  // key -> analysis id
    std::size_t next_id_ = 1;
    EmbeddingFault embedding_fault_ = EmbeddingFault::none;
    nlohmann::json customer_sources_ = nlohmann::json::array();
    std::vector<nlohmann::json> customer_messages_;
    std::optional<nlohmann::json> upload_reply_;
    std::vector<nlohmann::json> registrations_;
    std::function<void()> embeddings_hook_;
};

}  // namespace quill::test
