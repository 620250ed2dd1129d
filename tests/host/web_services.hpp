// The further peers of the UI test host: one scripted fake HTTPS service and one plain-HTTP one
// for every web service the program talks to, Radicale for CalDAV, and the seams that point the
// program's modules at them. The host makes one `HostPeers` when it starts, before the program,
// so that the seams are known when the command bodies are built; Radicale starts on first use.
//
// The fakes answer from a script that the page test sets through the host (`/__test/web-script`):
// the first answer whose host, method and path match is sent; an answer with `times` is used up
// after that many requests. Every request is recorded first (`/__test/web-requests`); one that no
// answer matches gets 404. Services are told apart by the Host header: a fixed service address
// reaches the HTTPS fake through `connect_to(name)`, so the request keeps the service's own host.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/updater_commands.hpp"
#include "assistant/ai.hpp"
#include "assistant/semantic_search.hpp"
#include "calendar/caldav.hpp"
#include "knowledge/ridgenote.hpp"
#include "mail/outlook_auth.hpp"
#include "platform/net/http.hpp"
#include "platform/net/tcp.hpp"
#include "platform/result.hpp"
#include "support/fake_http.hpp"
#include "support/fake_https.hpp"
#include "support/fake_ridgenote.hpp"
#include "support/fake_updates.hpp"
#include "support/radicale_peer.hpp"
#include "updater/updater.hpp"

namespace quill::test::host {

using nlohmann::json;

class HostPeers {
  public:
    // `service_names`: the fixed host names of services that the HTTPS fake answers for (its
    // certificate names them beside localhost).
    static Result<std::unique_ptr<HostPeers>> start(std::vector<std::string> service_names = {});
    // The host names of the services the program reaches at a fixed address (the knowledge
    // service, the default AI server): what the host gives to `start`.
    static std::vector<std::string> program_service_names();

    // ---- What the page test asks for ----
    // {"https": base, "http": base, "names": [...]}.
    json describe() const;
    // Replaces the script: an array of {host?, method?, path, status?, headers?, body?, json?,
    // contentType?, times?}; `body` is sent as text, `json` as JSON.
    Result<void> script(const json& answers);
    // The recorded requests, oldest first, of one host (the Host header without its port) or of
    // all: {host, method, path, target, headers, body}.
    json requests(const std::optional<std::string>& host) const;
    void clear_requests();
    // Radicale with the given users ({name, password}) and calendars ({user, id, name}), started
    // on the first call (later calls add calendars); {baseUrl, port, calendars: {id: url}} for
    // the test itself, and {programBaseUrl, programCalendars: {id: url}}: the same under the
    // calendar name that the program reaches through `caldav_seams()`.
    Result<json> radicale(const json& request);
    // What Radicale keeps of one calendar ({user, id}): [{file, ics}] in file-name order, read from
    // its storage, so that a test sees the server's state without going through the program.
    Result<json> radicale_events(const json& request);

    // An update offer signed with the host's release key: {version?, notes?, file?, installer}
    // (the installer's bytes as text) gives {envelope, file, size, sha256}; the test serves the
    // envelope as /updates/stable.json and the installer as /updates/<file> through `script`.
    Result<json> update_offer(const json& request) const;
    // The installers the program started, in order: {path, bytes, ended (the status it asked to
    // end with, or null)}.
    json installs() const;

    // ---- The seams the program's modules take ----
    const std::string& ca_file() const { return ca_file_; }
    std::string https_base() const { return https_->base_url(); }
    std::string http_base() const { return http_->base_url(); }
    // host:443 to the HTTPS fake; the request keeps `host` for SNI, the certificate and the Host
    // header.
    platform::net::HttpConnectTo connect_to(const std::string& host) const;
    // The service names, Radicale's and localhost to 127.0.0.1, anything else as the system says
    // (the host's network namespace has no other address anyway).
    platform::net::Resolver resolver() const;
    // The Microsoft identity platform is the HTTPS fake itself.
    outlook_auth::OutlookSeams outlook_seams() const;
    // The default AI server's address to the HTTPS fake; a server the user types (https_base())
    // is reached directly. Both trust the test CA.
    ai::AiSeams ai_seams() const;
    // The knowledge service's fixed address to the HTTPS fake.
    ridgenote::KbSeams kb_seams() const;
    // The CalDAV transport refuses loopback addresses: the calendar name (`kCalendarHost` of
    // support/caldav_seams.hpp) resolves to a documentation address, and its port 443 connects to
    // Radicale on 127.0.0.1 (its port set aside now, Radicale started later).
    caldav::CaldavSeams caldav_seams() const;
    // The updater checks offers with the host's key and a fixed clock inside the offers' time
    // window; the default update server's address goes to the HTTPS fake.
    updater::UpdaterSeams updater_seams() const;
    // After a verified install: the installer is recorded, not run, and the program's request to
    // end is recorded too (the host goes on serving).
    updater_commands::StartProgram install_start();
    updater_commands::EndProgram program_end();
    // The search by meaning: its embeddings, models and capabilities come from a FakeRidgenote of
    // its own (word-based vectors, so mails sharing words with a query come first); the mail it
    // indexes from Dovecot, with the program's own mail seams.
    semantic_search::SemanticSeams semantic_seams() const;
    // What reached that fake, oldest first: {method, target, body}.
    json semantic_requests() const;

  private:
    HostPeers() = default;
    void answer(const httplib::Request& request, httplib::Response& response) const;

    std::vector<std::string> names_;
    std::string ca_file_;
    std::unique_ptr<FakeHttpsServer> https_;
    std::unique_ptr<FakeHttpServer> http_;
    mutable std::mutex mutex_;
    mutable json script_ = json::array();
    std::uint16_t radicale_port_ = 0;
    UpdateSigner signer_;
    mutable std::mutex installs_mutex_;
    json installs_ = json::array();
    std::mutex radicale_mutex_;  // held while Radicale starts, which takes a while
    std::unique_ptr<RadicalePeer> radicale_;
    std::unique_ptr<FakeRidgenote> embeddings_;
};

}  // namespace quill::test::host
