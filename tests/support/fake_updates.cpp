/*
 * Builds signed update offers and serves them over HTTPS to the updater under test. A manifest
 * goes from manifest_json() through envelope(), which signs it, into set_offer(), and answer()
 * hands it out on request. The test replaces replies while the server's handler reads them, so
 * both sides take mutex_.
 */
#include "support/fake_updates.hpp"

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "platform/crypto/base64.hpp"
#include "platform/crypto/sha256.hpp"

namespace quill::test {

namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string base64(std::string_view bytes) {
    return platform::crypto::base64_encode(bytes_of(bytes));
}

UpdateSigner::UpdateSigner() : secret_key_(crypto_sign_SECRETKEYBYTES) {
    // A repeated sodium_init() returns 1, so several signers can live in one process; only a
    // negative result is a failure.
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(public_key_.data(), secret_key_.data());
}

std::string UpdateSigner::public_key_text() const {
    return platform::crypto::base64_encode(public_key_) + "\n";
}

std::string UpdateSigner::sign(std::string_view bytes) const {
    std::array<std::uint8_t, crypto_sign_BYTES> signature{};
    crypto_sign_detached(signature.data(), nullptr, bytes_of(bytes).data(), bytes.size(),
                         secret_key_.data());
    return platform::crypto::base64_encode(signature);
}

std::string UpdateSigner::envelope(std::string_view payload) const {
    nlohmann::ordered_json out;
    out["payload"] = base64(payload);
    // The signature covers the raw payload, not its Base64 text, so a verifier has to decode
    // first.
    out["signature"] = sign(payload);
    return out.dump();
}

PackageFields package_for(std::string file, std::string_view bytes) {
    return {std::move(file), platform::crypto::sha256_hex(bytes), bytes.size()};
}

std::string manifest_json(const OfferFields& offer) {
    // Starting from an explicit object makes an offer without packages dump as {} instead of null.
    nlohmann::ordered_json platforms = nlohmann::ordered_json::object();
    for (const auto& [key, p] : offer.packages)
        platforms[key] = {{"file", p.file}, {"sha256", p.sha256}, {"size", p.size}};
    nlohmann::ordered_json manifest;
    manifest["version"] = offer.version;
    manifest["published"] = offer.published;
    manifest["expires"] = offer.expires;
    manifest["notes"] = offer.notes;
    manifest["platforms"] = std::move(platforms);
    return manifest.dump();
}

Result<std::unique_ptr<FakeUpdateServer>> FakeUpdateServer::start() {
    std::unique_ptr<FakeUpdateServer> fake(new FakeUpdateServer());
    // The handler keeps this raw pointer, which stays valid when the unique_ptr moves to the
    // caller because the object itself does not move.
    FakeUpdateServer* self = fake.get();
    FakeHttpsServer::Routes routes;
    routes.get("/updates/.*", [self](const httplib::Request& request, httplib::Response& response) {
        self->answer(request.path, response);
    });
    fake->https_ = QUILL_TRY(FakeHttpsServer::start(std::move(routes)));
    return fake;
}

void FakeUpdateServer::set_offer(FakeReply reply) {
    std::lock_guard<std::mutex> held(mutex_);
    offer_ = std::move(reply);
}

void FakeUpdateServer::set_file(const std::string& name, FakeReply reply) {
    std::lock_guard<std::mutex> held(mutex_);
    // FakeReply has no default constructor, which rules out operator[] here.
    files_.insert_or_assign(name, std::move(reply));
}

void FakeUpdateServer::answer(const std::string& path, httplib::Response& response) const {
    // The reply is copied under the lock and sent after it is released, so a test can swap replies
    // during a response.
    std::optional<FakeReply> reply;
    {
        std::lock_guard<std::mutex> held(mutex_);
        constexpr std::string_view prefix = "/updates/";
        if (path == "/updates/stable.json") {
            reply = offer_;
        } else if (auto it = files_.find(path.substr(prefix.size())); it != files_.end()) {
            reply = it->second;
        }
    }
    if (!reply) {
        response.status = 404;
        response.set_content("kein Update", "text/plain");
        return;
    }
    response.status = reply->status;
    for (const auto& [name, value] : reply->headers) response.set_header(name, value);
    if (!reply->chunked) {
        response.set_content(reply->body, "application/octet-stream");
        return;
    }
    // The provider runs after answer() has returned, so the lambda shares ownership of the body.
    auto body = std::make_shared<std::string>(std::move(reply->body));
    response.set_chunked_content_provider(
        "application/octet-stream", [body](std::size_t offset, httplib::DataSink& sink) {
            if (offset >= body->size()) {
                sink.done();
                return true;
            }
            // A body of 12,000 bytes goes out as 5,000, 5,000 and 2,000; the call at offset 12,000
            // then ends the stream.
            const std::size_t piece = std::min<std::size_t>(5'000, body->size() - offset);
            return sink.write(body->data() + offset, piece);
        });
}

}  // namespace quill::test
