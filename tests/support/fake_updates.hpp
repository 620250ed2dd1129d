// The update server for the updater's tests: a release key pair made at test time, manifests and
// envelopes signed with it, and a FakeHttpsServer that answers "/updates/stable.json" and the
// installers below "/updates/" with whatever the test put there.
//
//   UpdateSigner signer;                       // its public_key_text() goes into the seams
//   OfferFields offer;                         // version, times, notes, packages
//   offer.packages["linux-x64"] = package_for("Corvalis-0.8.0.run", installer_bytes);
//   auto server = FakeUpdateServer::start();
//   (*server)->set_offer(signer.envelope(manifest_json(offer)));
//   (*server)->set_file("Corvalis-0.8.0.run", installer_bytes);
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"
#include "support/fake_https.hpp"

namespace quill::test {

// An Ed25519 key pair of the test's own, standing in for the release key.
class UpdateSigner {
  public:
    UpdateSigner();

    // The public key as the build keeps its own: 44 characters of Base64 and a line feed.
    std::string public_key_text() const;
    // The 64-byte signature over the bytes, in Base64.
    std::string sign(std::string_view bytes) const;
    // {"payload": Base64 of the bytes, "signature": sign(bytes)}, compact.
    std::string envelope(std::string_view payload) const;

  private:
    std::array<std::uint8_t, 32> public_key_{};
    platform::crypto::SecretBytes secret_key_;
};

std::string base64(std::string_view bytes);

struct PackageFields {
    std::string file;
    std::string sha256;
    std::uint64_t size = 0;
};

// The package that describes these installer bytes.
PackageFields package_for(std::string file, std::string_view bytes);

struct OfferFields {
    std::string version = "0.8.0";
    std::int64_t published = 1'750'000'000;
    std::int64_t expires = 1'760'000'000;
    std::string notes = "Schnellere Suche.";
    std::map<std::string, PackageFields> packages;
};

// The manifest as the server writes it, members in their declared order.
std::string manifest_json(const OfferFields& offer);

struct FakeReply {
    FakeReply(int status, std::string body,
              std::vector<std::pair<std::string, std::string>> headers = {}, bool chunked = false)
        : status(status), body(std::move(body)), headers(std::move(headers)), chunked(chunked) {}

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool chunked = false;  // sent without Content-Length, in pieces
};

class FakeUpdateServer {
  public:
    static Result<std::unique_ptr<FakeUpdateServer>> start();

    std::string base_url() const { return https_->base_url(); }
    const std::filesystem::path& ca_file() const { return https_->ca_file(); }
    std::vector<RecordedRequest> requests() const { return https_->requests(); }
    void clear_requests() { https_->clear_requests(); }
    void stop() { https_->stop(); }

    // The reply of GET /updates/stable.json (404 until set).
    void set_offer(FakeReply reply);
    void set_offer(std::string envelope) { set_offer(FakeReply{200, std::move(envelope)}); }
    // The reply of GET /updates/<name> (404 until set).
    void set_file(const std::string& name, FakeReply reply);
    void set_file(const std::string& name, std::string bytes) {
        set_file(name, FakeReply{200, std::move(bytes)});
    }

  private:
    FakeUpdateServer() = default;
    void answer(const std::string& path, httplib::Response& response) const;

    mutable std::mutex mutex_;
    std::optional<FakeReply> offer_;
    std::map<std::string, FakeReply> files_;
    std::unique_ptr<FakeHttpsServer> https_;
};

}  // namespace quill::test
