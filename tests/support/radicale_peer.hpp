// Radicale as the CalDAV peer: HTTPS with the test CA's certificate, Basic auth from an htpasswd
// file (plain), storage in a temporary folder, on a free loopback port.
//
//   auto dav = RadicalePeer::start({});            // alice@example.test / alice-secret
//   ASSERT_TRUE(dav.ok()) << dav.error();
//   (*dav)->add_calendar("alice@example.test", "work", "Arbeit");
//   // https://localhost:<port>/alice%40example.test/work/, trusting (*dav)->ca_file()
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "support/peer_common.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_ca.hpp"

namespace quill::test {

// Rights under which each user may only read her collection "feiertage" and write all else of hers.
inline constexpr const char* kRightsReadOnlyHolidays = R"([holidays]
user: .+
collection: {user}/feiertage(/.*)?
permissions: r

[owner]
user: .+
collection: {user}(/.*)?
permissions: RrWw

[root]
user: .+
collection:
permissions: R
)";

struct RadicaleOptions {
    std::vector<PeerUser> users = {{"alice@example.test", "alice-secret"}};
    const TestCa* ca = nullptr;              // nullptr: TestCa::shared()
    std::optional<CertFiles> certificate{};  // default: ca->server()
    // A rights file (Radicale's from_file rules) in place of owner_only, e.g. a collection that
    // its owner may only read:
    //   [read-only]  user: .+  collection: {user}/feiertage  permissions: r
    //   [owner]      user: .+  collection: {user}(/.*)?      permissions: RrWw
    std::optional<std::string> rights{};
    // 0: a free port; another one was set aside by the caller (for a seam made before the start).
    std::uint16_t port = 0;
};

class RadicalePeer {
  public:
    static Result<std::unique_ptr<RadicalePeer>> start(RadicaleOptions options = {});
    ~RadicalePeer();

    std::uint16_t port() const { return port_; }
    // "https://localhost:<port>"
    std::string base_url() const;
    // "/<user>/" and "/<user>/<calendar>/" as Radicale writes them in hrefs ('@' as %40).
    static std::string principal_path(const std::string& user);
    static std::string calendar_path(const std::string& user, const std::string& calendar);
    const TestCa& ca() const { return *ca_; }
    const std::filesystem::path& ca_file() const { return ca_->ca_file(); }
    const PeerUser& user(std::size_t index = 0) const { return options_.users.at(index); }
    const std::filesystem::path& folder() const { return state_.path(); }

    // Fills the storage directly (Radicale reads it on every request). Names are path pieces
    // of [A-Za-z0-9@._-]; the event file name ends in ".ics".
    Result<void> add_calendar(const std::string& user, const std::string& calendar,
                              const std::string& display_name,
                              const std::string& components = "VEVENT");
    Result<void> add_event(const std::string& user, const std::string& calendar,
                           const std::string& file_name, const std::string& ics);

    std::string log() const;
    void stop();

  private:
    RadicalePeer(RadicaleOptions options, TempDir state)
        : options_(std::move(options)), state_(std::move(state)) {}
    Result<void> launch();

    RadicaleOptions options_;
    TempDir state_;
    const TestCa* ca_ = nullptr;
    std::uint16_t port_ = 0;
    std::optional<ChildProcess> process_;
};

}  // namespace quill::test
