/*
 * Stands in for the knowledge service: each request first takes the next scripted reply if one is
 * queued, then has its key checked, and only then reaches its route's handler. The handlers work
 * on state that tests set and read through the other methods, shared under mutex_. Scripted waits
 * and the embeddings hook run without holding that lock, so one slow reply does not block others.
 * Teardown wakes the waits through wake_ before it joins the server.
 */
#include "support/fake_ridgenote.hpp"

#include <algorithm>
#include <cstdio>

namespace quill::test {

using nlohmann::json;

namespace {

constexpr const char* kJson = "application/json";

// "https://host" of the client's constant address.
std::string service_host() {
    std::string_view base = ridgenote::kb_base_address;
    base.remove_prefix(std::string_view("https://").size());
    return std::string(base);
}

// Pads to the 32 hex digits that the routes' id pattern demands, so 1 becomes "ma_", 31 zeros and
// "1". The buffer holds 32 digits and the terminator.
std::string analysis_id(std::size_t n) {
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032zx", n);
    return "ma_" + std::string(digits);
}

constexpr std::size_t kDimensions = 1024;

// A fixed hash rather than std::hash, whose values may differ between library implementations,
// keeps the vectors the same everywhere. Multiplication wraps modulo 2^64, as unsigned arithmetic
// guarantees.
std::uint64_t fnv1a(std::string_view word) {
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (char c : word) {
        // Without the cast a negative char would be sign-extended and flip the upper bits as well.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

// Bytes from 0x80 up count as word bytes, so the UTF-8 bytes of an umlaut do not split a word.
bool word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

void answer(httplib::Response& response, int status, const json& body) {
    response.status = status;
    response.set_content(body.dump(), kJson);
}

}  // namespace

Result<std::unique_ptr<FakeRidgenote>> FakeRidgenote::start(Options options) {
    std::unique_ptr<FakeRidgenote> fake(new FakeRidgenote());
    fake->options_ = std::move(options);
    fake->capabilities_ = {{"apiVersion", "1"}, {"kind", "personal"}, {"knowledgeAllowed", true}};
    const TestCa* ca = QUILL_TRY(TestCa::shared());
    CertFiles certificate = QUILL_TRY(ca->other_host(service_host()));
    FakeHttpsServer::Routes routes;
    // The handlers capture the heap object's address, which stays the same when the pointer is
    // returned. A request may arrive as soon as the server starts, so options_ and capabilities_
    // are set before.
    fake->install(routes);
    fake->server_ = QUILL_TRY(FakeHttpsServer::start(std::move(routes), {ca, certificate}));
    return fake;
}

// Waiting handlers must be woken first, or the join would last as long as the longest scripted
// delay. The flag is set under the lock so that a handler about to sleep cannot miss it, and the
// lock is released before the join because handlers need it to finish. Resetting server_ here is
// necessary: members are destroyed in reverse order of declaration, so the mutex and the maps
// would otherwise go before the server.
FakeRidgenote::~FakeRidgenote() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    server_.reset();  // joins the handlers, which use this object
}

ridgenote::KbSeams FakeRidgenote::seams() const {
    ridgenote::KbSeams seams;
    seams.ca_file = server_->ca_file().string();
    seams.connect_to =
        platform::net::HttpConnectTo{service_host(), 443, "127.0.0.1", server_->port()};
    return seams;
}

void FakeRidgenote::script(RidgenoteReply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
}

void FakeRidgenote::on_embeddings(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    embeddings_hook_ = std::move(hook);
}

void FakeRidgenote::set_capabilities(json answer) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(answer);
}

// An unknown id is ignored without a sign to the caller. A call without a result removes an
// earlier one, so a status set alone does not keep a stale result.
void FakeRidgenote::set_analysis(const std::string& id, const std::string& status,
                                 std::optional<json> result) {
    std::lock_guard lock(mutex_);
    auto found = analyses_.find(id);
    if (found == analyses_.end()) return;
    found->second["status"] = status;
    if (result)
        found->second["result"] = *result;
    else
        found->second.erase("result");
}

std::optional<json> FakeRidgenote::analysis(const std::string& id) const {
    std::lock_guard lock(mutex_);
    auto found = analyses_.find(id);
    if (found == analyses_.end()) return std::nullopt;
    return found->second;
}

std::size_t FakeRidgenote::analysis_count() const {
    std::lock_guard lock(mutex_);
    return analyses_.size();
}

void FakeRidgenote::set_embedding_fault(EmbeddingFault fault) {
    std::lock_guard lock(mutex_);
    embedding_fault_ = fault;
}

// Each word changes two entries, using separate bits of its hash: bits 0 to 9 and 12 to 21 choose
// the dimensions, bits 40 and 41 the signs. Contributions add up, so "Rechnung, rechnung" yields 2
// and 1 in size where one "rechnung" yields 1 and 0.5, provided its two dimensions differ. A text
// without words gives all zeros.
std::vector<float> FakeRidgenote::embed_text(std::string_view text) {
    std::vector<float> v(kDimensions, 0.0f);
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && !word_byte(static_cast<unsigned char>(text[i]))) ++i;
        std::string word;
        while (i < text.size() && word_byte(static_cast<unsigned char>(text[i]))) {
            char c = text[i++];
            word.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        if (word.empty()) continue;
        const std::uint64_t h = fnv1a(word);
        v[h % kDimensions] += (h >> 40) & 1 ? -1.0f : 1.0f;
        v[(h >> 12) % kDimensions] += (h >> 41) & 1 ? -0.5f : 0.5f;
    }
    return v;
}

void FakeRidgenote::set_customer_sources(json sources) {
    std::lock_guard lock(mutex_);
    customer_sources_ = std::move(sources);
}

std::vector<json> FakeRidgenote::customer_messages() const {
    std::lock_guard lock(mutex_);
    return customer_messages_;
}

void FakeRidgenote::set_upload_reply(std::optional<json> reply) {
    std::lock_guard lock(mutex_);
    upload_reply_ = std::move(reply);
}

std::vector<json> FakeRidgenote::mailbox_registrations() const {
    std::lock_guard lock(mutex_);
    return registrations_;
}

// Must be called without mutex_ held. The wait releases the lock while it sleeps, so other
// requests go on, and it ends early once teardown sets stopping_.
void FakeRidgenote::wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, delay, [&] { return stopping_; });
}

// Returns false when nothing is queued, which leaves the response to the route. Each entry is
// taken under the lock, so two requests at once get two different replies, and the lock is dropped
// before the delay because wait() takes it itself.
bool FakeRidgenote::scripted(httplib::Response& response) {
    RidgenoteReply reply;
    {
        std::lock_guard lock(mutex_);
        if (script_.empty()) return false;
        reply = std::move(script_.front());
        script_.pop_front();
    }
    if (reply.delay.count() > 0) wait(reply.delay);
    response.status = reply.status;
    if (reply.retry_after) response.set_header("Retry-After", *reply.retry_after);
    if (reply.location) response.set_header("Location", *reply.location);
    if (!reply.drop_after) {
        response.set_content(reply.body, kJson);
        return true;
    }
    // The head promises the whole body; the connection ends after part of it.
    const std::size_t length = reply.body.size();  // before the body moves into the provider
    // A limit beyond the body is cut to its length, so a drop_after of 50 on 20 bytes sends all
    // 20.
    const std::size_t sent = std::min(*reply.drop_after, length);
    const std::chrono::milliseconds stall = reply.stall;
    // Runs after the handler has returned, hence the closure owns the body. With 100 bytes
    // announced and 40 to send, calls write until offset 40 is reached; the next call stalls and
    // returns false, which makes httplib end the connection with 60 bytes missing.
    response.set_content_provider(length, kJson,
                                  [this, body = std::move(reply.body), sent, stall](
                                      std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                      if (offset < sent)
                                          return sink.write(body.data() + offset, sent - offset);
                                      if (stall.count() > 0) wait(stall);
                                      return false;
                                  });
    return true;
}

// Writes the 401 itself, so a caller given false must leave the response alone.
bool FakeRidgenote::authorized(const httplib::Request& request, httplib::Response& response) const {
    if (options_.keys.empty()) return true;
    const std::string given = request.get_header_value("Authorization");
    for (const auto& key : options_.keys)
        if (given == "Bearer " + key) return true;
    answer(response, 401, {{"error", "invalid_api_key"}});
    return false;
}

void FakeRidgenote::install(FakeHttpsServer::Routes& routes) {
    // Group 1 is the id. The pattern takes hex digits of either case, but the map lookup is exact,
    // and the ids made here are lower case.
    const std::string id = "/api/mail/analyses/(ma_[0-9a-fA-F]{32})";
    // Every route answers a scripted reply first, and checks the key next.
    auto route = [this](auto handler) {
        return [this, handler](const httplib::Request& request, httplib::Response& response) {
            // A scripted reply is used up even by a request with a wrong key, because the key is
            // not looked at until the script is empty.
            if (scripted(response) || !authorized(request, response)) return;
            handler(request, response);
        };
    };

    routes.get("/api/mail/capabilities",
               route([this](const httplib::Request&, httplib::Response& response) {
                   std::lock_guard lock(mutex_);
                   answer(response, 200, capabilities_);
               }));

    routes.post(
        "/api/mail/analyze",
        route([this](const httplib::Request& request, httplib::Response& response) {
            // With exceptions off a malformed body parses to a discarded value, which fails
            // is_object() and so ends in the 400.
            json body = json::parse(request.body, nullptr, false);
            if (!body.is_object() || !body.contains("accountId") || !body.contains("messageId"))
                return answer(response, 400, {{"error", "invalid_request"}});
            const std::string key = request.get_header_value("Idempotency-Key");
            std::lock_guard lock(mutex_);
            // A known key returns the stored analysis in its present state with 200, without
            // comparing the new body; a new one gets 202. Requests without a key create an
            // analysis each time.
            if (!key.empty()) {
                auto known = by_idempotency_key_.find(key);
                if (known != by_idempotency_key_.end()) {
                    response.set_header("Retry-After", "5");
                    return answer(response, 200, analyses_.at(known->second));
                }
            }
            const std::string analysis = analysis_id(next_id_++);
            analyses_[analysis] = {{"analysisId", analysis},
                                   {"apiVersion", "1"},
                                   {"accountId", body["accountId"]},
                                   {"messageId", body["messageId"]},
                                   {"status", "queued"}};
            if (!key.empty()) by_idempotency_key_[key] = analysis;
            response.set_header("Retry-After", "5");
            answer(response, 202, analyses_[analysis]);
        }));

    routes.get(id, route([this](const httplib::Request& request, httplib::Response& response) {
                   std::lock_guard lock(mutex_);
                   auto found = analyses_.find(request.matches[1]);
                   if (found == analyses_.end())
                       return answer(response, 404, {{"error", "not_found"}});
                   response.set_header("Retry-After", "3");
                   answer(response, 200, found->second);
               }));

    routes.del(id, route([this](const httplib::Request& request, httplib::Response& response) {
                   std::lock_guard lock(mutex_);
                   if (analyses_.erase(request.matches[1]) == 0)
                       return answer(response, 404, {{"error", "not_found"}});
                   answer(response, 200, {{"deleted", true}});
               }));

    routes.post(id + "/(retry|feedback|knowledge)",
                route([this](const httplib::Request& request, httplib::Response& response) {
                    std::lock_guard lock(mutex_);
                    auto found = analyses_.find(request.matches[1]);
                    if (found == analyses_.end())
                        return answer(response, 404, {{"error", "not_found"}});
                    // Comes before the body is parsed, so a retry needs none. Any former result is
                    // dropped, as the analysis is queued again.
                    if (request.matches[2] == "retry") {
                        found->second["status"] = "queued";
                        found->second.erase("result");
                        return answer(response, 202, found->second);
                    }
                    json body = json::parse(request.body, nullptr, false);
                    if (!body.is_object())
                        return answer(response, 400, {{"error", "invalid_request"}});
                    // The analysis comes back carrying the correction or the knowledge note.
                    if (request.matches[2] == "feedback")
                        found->second["feedback"] = body;
                    else
                        found->second["knowledge"] = body;
                    answer(response, 200, found->second);
                }));

    routes.post(
        "/api/mail/embeddings",
        route([this](const httplib::Request& request, httplib::Response& response) {
            json body = json::parse(request.body, nullptr, false);
            // value() throws on anything but an object, so is_object() comes first. A missing
            // member yields null, which equals none of the expected values. One to 16 inputs are
            // accepted.
            const bool valid =
                body.is_object() && body.value("model", json()) == "Qwen/Qwen3-Embedding-0.6B" &&
                body.value("inputType", json()) == "mail" &&
                body.value("excludeFromKnowledge", json()) == true && body.contains("input") &&
                body["input"].is_array() && !body["input"].empty() && body["input"].size() <= 16;
            if (!valid) return answer(response, 400, {{"error", "invalid_request"}});
            for (const json& text : body["input"])
                if (!text.is_string()) return answer(response, 400, {{"error", "invalid_input"}});
            EmbeddingFault fault;
            std::function<void()> hook;
            {
                // Copied out so that the hook runs without the lock: it may call this fake's
                // setters, which lock mutex_ themselves. A fault set by the hook takes effect with
                // the next request.
                std::lock_guard lock(mutex_);
                fault = embedding_fault_;
                hook = embeddings_hook_;
            }
            if (hook) hook();
            json data = json::array();
            const auto& input = body["input"];
            for (std::size_t n = 0; n < input.size(); ++n) {
                std::vector<float> v = embed_text(input[n].get_ref<const std::string&>());
                if (fault == EmbeddingFault::all_zeros) std::fill(v.begin(), v.end(), 0.0f);
                if (fault == EmbeddingFault::short_vector) v.pop_back();
                json embedding = json::array();
                for (float x : v) embedding.push_back(static_cast<double>(x));
                // Valid JSON and a finite double, but above the float maximum of about 3.4e38.
                if (fault == EmbeddingFault::huge_component) embedding[0] = 1e39;
                json element = {{"embedding", std::move(embedding)}, {"object", "embedding"}};
                if (fault == EmbeddingFault::index_float)
                    element["index"] = static_cast<double>(n);
                else if (fault == EmbeddingFault::duplicate_index)
                    element["index"] = 0;
                else if (fault != EmbeddingFault::no_index)
                    element["index"] = n;
                data.push_back(std::move(element));
            }
            // Three inputs come back with index 2, 1, 0, so a reader that goes by position assigns
            // the vectors wrongly.
            if (fault == EmbeddingFault::shuffled) std::reverse(data.begin(), data.end());
            json reply = {{"stored", fault == EmbeddingFault::stored_true},
                          {"model", "Qwen/Qwen3-Embedding-0.6B"},
                          {"data", std::move(data)},
                          {"usage", {{"inputs", input.size()}}}};
            if (fault == EmbeddingFault::model_null) reply["model"] = nullptr;
            answer(response, 200, reply);
        }));

    routes.get("/api/mail/customer-sources",
               route([this](const httplib::Request&, httplib::Response& response) {
                   std::lock_guard lock(mutex_);
                   answer(response, 200, {{"apiVersion", "1"}, {"sources", customer_sources_}});
               }));

    routes.post(
        "/api/mail/customer-messages",
        route([this](const httplib::Request& request, httplib::Response& response) {
            json body = json::parse(request.body, nullptr, false);
            if (!body.is_object() || !body.contains("messageId"))
                return answer(response, 400, {{"error", "invalid_request"}});
            std::lock_guard lock(mutex_);
            customer_messages_.push_back(std::move(body));
            answer(response, 200, upload_reply_.value_or(json{{"apiVersion", "1"}, {"stored", 1}}));
        }));

    routes.put(
        "/api/mail/mailboxes",
        route([this](const httplib::Request& request, httplib::Response& response) {
            json body = json::parse(request.body, nullptr, false);
            // A missing member is inserted as null by operator[], which fails the type check;
            // is_object() must come first because indexing a string or number throws.
            if (!body.is_object() || !body["mailboxes"].is_array() || !body["clientId"].is_string())
                return answer(response, 400, {{"error", "invalid_request"}});
            // Read before the body is moved into the list.
            const std::size_t count = body["mailboxes"].size();
            std::lock_guard lock(mutex_);
            registrations_.push_back(std::move(body));
            answer(response, 200, {{"apiVersion", "1"}, {"registered", count}});
        }));

    // The embedding models, as the service lists them; the program passes the list on unread.
    routes.get("/api/mail/models", route([](const httplib::Request&, httplib::Response& response) {
                   answer(
                       response, 200,
                       {{"models", {{{"id", "Qwen/Qwen3-Embedding-0.6B"}, {"dimensions", 1024}}}}});
               }));

    // Scripted replies reach every path, also those the service does not have.
    auto any = route([](const httplib::Request& request, httplib::Response& response) {
        answer(response, 404, {{"error", "no route for " + request.method + " " + request.path}});
    });
    // Registered last, since httplib takes the first pattern that matches. The wrapper applies
    // here too: with keys set, an unknown path without a valid key gets 401, not 404.
    routes.get(".*", any).post(".*", any).put(".*", any).patch(".*", any).del(".*", any);
}

}  // namespace quill::test
