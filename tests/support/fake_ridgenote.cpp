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

std::string analysis_id(std::size_t n) {
    char digits[33];
    std::snprintf(digits, sizeof digits, "%032zx", n);
    return "ma_" + std::string(digits);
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
    fake->install(routes);
    fake->server_ = QUILL_TRY(FakeHttpsServer::start(std::move(routes), {ca, certificate}));
    return fake;
}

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

void FakeRidgenote::set_capabilities(json answer) {
    std::lock_guard lock(mutex_);
    capabilities_ = std::move(answer);
}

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

void FakeRidgenote::wait(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, delay, [&] { return stopping_; });
}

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
    const std::size_t sent = std::min(*reply.drop_after, length);
    const std::chrono::milliseconds stall = reply.stall;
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

bool FakeRidgenote::authorized(const httplib::Request& request, httplib::Response& response) const {
    if (options_.keys.empty()) return true;
    const std::string given = request.get_header_value("Authorization");
    for (const auto& key : options_.keys)
        if (given == "Bearer " + key) return true;
    answer(response, 401, {{"error", "invalid_api_key"}});
    return false;
}

void FakeRidgenote::install(FakeHttpsServer::Routes& routes) {
    const std::string id = "/api/mail/analyses/(ma_[0-9a-fA-F]{32})";
    // Every route answers a scripted reply first, and checks the key next.
    auto route = [this](auto handler) {
        return [this, handler](const httplib::Request& request, httplib::Response& response) {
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
            json body = json::parse(request.body, nullptr, false);
            if (!body.is_object() || !body.contains("accountId") || !body.contains("messageId"))
                return answer(response, 400, {{"error", "invalid_request"}});
            const std::string key = request.get_header_value("Idempotency-Key");
            std::lock_guard lock(mutex_);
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

    // Scripted replies reach every path, also those the service does not have.
    auto any = route([](const httplib::Request& request, httplib::Response& response) {
        answer(response, 404, {{"error", "no route for " + request.method + " " + request.path}});
    });
    routes.get(".*", any).post(".*", any).put(".*", any).patch(".*", any).del(".*", any);
}

}  // namespace quill::test
