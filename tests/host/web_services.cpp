/*
 * Answers the program's web requests from a script, starts a CalDAV server on demand, and builds
 * the seams that lead the program's modules to these local peers. `start` has to succeed first,
 * because the seams hand out the CA file, ports and names it settles. Both web fakes pass their
 * requests to `answer`, which walks the script that `script` replaces as a whole. The script, the
 * list of started installers and Radicale have a mutex each, so a slow Radicale start does not
 * hold up a web answer.
 */
#include "host/web_services.hpp"

#include <algorithm>
#include <atomic>
#include <regex>

#include "support/caldav_seams.hpp"
#include "support/net.hpp"

namespace quill::test::host {

namespace {

// The Host header without its port.
std::string host_of(const httplib::Request& request) {
    std::string host = request.get_header_value("Host");
    // The last colon starts a port only outside an IPv6 literal: "mail.test:8443" becomes
    // "mail.test", while "[::1]:8443" contains a ']' and is kept whole.
    if (const auto colon = host.rfind(':');
        colon != std::string::npos && host.find(']') == std::string::npos)
        host.resize(colon);
    return host;
}

// A member that the answer leaves out matches anything, so `{}` fits every request. The pattern
// has to cover the whole path: "/v1" does not match "/v1/chat", "/v1.*" does. The query is not
// part of `request.path` and cannot be matched here.
bool matches(const json& answer, const httplib::Request& request) {
    if (answer.contains("host") && answer["host"].get<std::string>() != host_of(request))
        return false;
    if (answer.contains("method") && answer["method"].get<std::string>() != request.method)
        return false;
    return std::regex_match(request.path, std::regex(answer.value("path", std::string(".*"))));
}

json recorded(const RecordedRequest& request) {
    json headers = json::object();
    // A JSON object holds one value per key, so of a header sent twice under the same name the
    // later value stays.
    for (const auto& [name, value] : request.headers) headers[name] = value;
    std::string host = request.header("Host");
    if (const auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
    return {{"host", host},         {"method", request.method},
            {"path", request.path}, {"target", request.target},
            {"headers", headers},   {"body", request.body}};
}

// "api.example.org" of "https://api.example.org:8443/v1".
std::string host_of_base(std::string_view base) {
    if (const auto scheme = base.find("://"); scheme != std::string_view::npos)
        base.remove_prefix(scheme + 3);
    // Without a port or path the search gives `npos`, and `substr` then keeps the rest of the
    // text.
    base = base.substr(0, base.find_first_of("/:"));
    return std::string(base);
}

// Routes are kept per method, so the catch-all is registered for each of the five. Which request
// gets which answer is then decided by the script alone.
FakeWebServer::Routes every_route(const FakeWebServer::Handler& handler) {
    FakeWebServer::Routes routes;
    routes.get(".*", handler)
        .post(".*", handler)
        .put(".*", handler)
        .patch(".*", handler)
        .del(".*", handler);
    return routes;
}

}  // namespace

Result<std::unique_ptr<HostPeers>> HostPeers::start(std::vector<std::string> service_names) {
    // The constructor is private, which rules out `std::make_unique`. The object already has its
    // final address here: moving `peers` to the caller later leaves the raw pointer in the handler
    // below valid.
    std::unique_ptr<HostPeers> peers(new HostPeers());
    peers->names_ = std::move(service_names);
    const TestCa* ca = QUILL_TRY(TestCa::shared());
    peers->ca_file_ = ca->ca_file().string();
    CertRequest certificate;
    // The shared CA keeps every certificate it issued: each start gets a name of its own.
    static std::atomic<int> started{0};
    // The counter is raised before it is read, so the first start in a process gets
    // "ui-host-services-1", and starts on several threads still get different numbers.
    certificate.file_stem = "ui-host-services-" + std::to_string(++started);
    for (const auto& name : peers->names_) certificate.dns_names.push_back(name);
    auto files = QUILL_TRY(ca->issue(certificate));
    auto handler = [raw = peers.get()](const httplib::Request& request,
                                       httplib::Response& response) {
        raw->answer(request, response);
    };
    peers->https_ = QUILL_TRY(FakeHttpsServer::start(every_route(handler), {ca, files}));
    peers->http_ = QUILL_TRY(FakeHttpServer::start(every_route(handler)));
    // Chosen now because `caldav_seams` writes this number into its seam before Radicale runs;
    // `radicale` later starts the server on the same port.
    peers->radicale_port_ = QUILL_TRY(free_port());
    peers->embeddings_ = QUILL_TRY(FakeRidgenote::start());
    return peers;
}

void HostPeers::answer(const httplib::Request& request, httplib::Response& response) const {
    // Held for the whole walk, since the servers may call this from several threads and a match
    // can lower the entry's `times`. Without it two requests could both take the last use.
    std::lock_guard held(mutex_);
    for (auto& entry : script_) {
        if (!matches(entry, request)) continue;
        // A used-up entry is skipped, not removed, so a later one can take over: a 503 with
        // `times` 1 followed by a plain 200 for the same path answers the first request with 503
        // and the following ones with 200. An entry that starts at 0 or below is never sent.
        if (entry.contains("times")) {
            const int left = entry["times"].get<int>();
            if (left <= 0) continue;
            entry["times"] = left - 1;
        }
        response.status = entry.value("status", 200);
        const json headers = entry.value("headers", json::object());
        for (const auto& [name, value] : headers.items())
            response.set_header(name, value.get<std::string>());
        // `json` wins when an entry has both members; `body` is then ignored.
        if (entry.contains("json")) {
            response.set_content(entry["json"].dump(),
                                 entry.value("contentType", std::string("application/json")));
        } else {
            response.set_content(entry.value("body", std::string()),
                                 entry.value("contentType", std::string("text/plain")));
        }
        return;
    }
    response.status = 404;
}

json HostPeers::describe() const {
    return {{"https", https_base()}, {"http", http_base()}, {"names", names_}};
}

// Every entry is checked before the lock is taken, so one bad entry leaves the previous script in
// force. Members with unknown names are not reported.
Result<void> HostPeers::script(const json& answers) {
    if (!answers.is_array()) return fail("the script is an array of answers");
    for (const auto& entry : answers) {
        if (!entry.is_object()) return fail("an answer is an object");
        // Checked here, so that a wrong script fails the test's call and not a request later.
        for (const char* name : {"host", "method", "path", "body", "contentType"})
            if (entry.contains(name) && !entry[name].is_string())
                return fail(std::string("an answer's ") + name + " is a text");
        for (const char* name : {"status", "times"})
            if (entry.contains(name) && !entry[name].is_number_integer())
                return fail(std::string("an answer's ") + name + " is a whole number");
        if (entry.contains("headers")) {
            if (!entry["headers"].is_object()) return fail("an answer's headers are an object");
            for (const auto& [name, value] : entry["headers"].items())
                if (!value.is_string()) return fail("an answer's header " + name + " is a text");
        }
        try {
            // Compiled only to see whether it throws; `matches` builds the same expression again,
            // with the same default, for a request.
            std::regex check(entry.value("path", std::string(".*")));
        } catch (const std::regex_error&) {
            return fail("an answer's path is not a regular expression");
        }
    }
    std::lock_guard held(mutex_);
    // Copies the whole array, so the `times` counts start anew even when the same script is set
    // twice.
    script_ = answers;
    return {};
}

json HostPeers::requests(const std::optional<std::string>& host) const {
    json list = json::array();
    // The casts give both pointers one type, which the braced list needs. The result is joined
    // server by server: the HTTPS fake's requests first, then those of the HTTP fake, not merged
    // by time.
    for (const FakeWebServer* server : {static_cast<const FakeWebServer*>(https_.get()),
                                        static_cast<const FakeWebServer*>(http_.get())}) {
        for (const auto& request : server->requests()) {
            json entry = recorded(request);
            if (!host || entry["host"] == *host) list.push_back(std::move(entry));
        }
    }
    return list;
}

// Clears the two scripted fakes only; the script and what `semantic_requests` reports stay as they
// are.
void HostPeers::clear_requests() {
    https_->clear_requests();
    http_->clear_requests();
}

Result<json> HostPeers::radicale(const json& request) {
    // Held from the check to the end of the call, so two first calls at once cannot both start a
    // server on the one reserved port.
    std::lock_guard held(radicale_mutex_);
    if (!radicale_) {
        RadicaleOptions options;
        options.port = radicale_port_;
        options.certificate = QUILL_TRY(calendar_host_certificate(*QUILL_TRY(TestCa::shared())));
        // Users count only in the call that starts Radicale; a later call's `users` is not read.
        // Without the member the defaults of `RadicaleOptions` stay, with it they are replaced.
        if (request.contains("users")) {
            options.users.clear();
            for (const auto& user : request["users"])
                options.users.push_back(
                    {user.at("name").get<std::string>(), user.at("password").get<std::string>()});
        }
        // Assigned only when the start succeeds, so after a failure the next call tries again.
        radicale_ = QUILL_TRY(RadicalePeer::start(std::move(options)));
    }
    // No port is given, so HTTPS means 443, the port that `caldav_seams` leads to Radicale's real
    // one.
    const std::string program_base = std::string("https://") + kCalendarHost;
    json calendars = json::object();
    json program_calendars = json::object();
    for (const auto& calendar : request.value("calendars", json::array())) {
        const std::string user = calendar.at("user").get<std::string>();
        const std::string id = calendar.at("id").get<std::string>();
        // An error here or in an event ends the call at once; calendars added before it remain on
        // the server.
        QUILL_TRY(radicale_->add_calendar(user, id, calendar.value("name", id)));
        for (const auto& event : calendar.value("events", json::array()))
            QUILL_TRY(radicale_->add_event(user, id, event.at("file").get<std::string>(),
                                           event.at("ics").get<std::string>()));
        calendars[id] = radicale_->base_url() + RadicalePeer::calendar_path(user, id);
        program_calendars[id] = program_base + RadicalePeer::calendar_path(user, id);
    }
    return json{{"baseUrl", radicale_->base_url()},
                {"port", radicale_->port()},
                {"calendars", calendars},
                {"programBaseUrl", program_base},
                {"programCalendars", program_calendars}};
}

Result<json> HostPeers::radicale_events(const json& request) {
    std::lock_guard held(radicale_mutex_);
    if (!radicale_) return fail("Radicale has not been started");
    const std::string user = request.at("user").get<std::string>();
    const std::string id = request.at("id").get<std::string>();
    // Both texts become folder names below, where a '/' or ".." would lead to a folder other than
    // the calendar's own.
    if (user.find('/') != std::string::npos || id.find('/') != std::string::npos || user == ".." ||
        id == "..")
        return fail("user and id must be plain path pieces");
    const auto folder = radicale_->folder() / "collections/collection-root" / user / id;
    std::vector<std::filesystem::path> files;
    std::error_code error;
    // A folder that cannot be opened sets `error` and gives an empty range, so the loop does
    // nothing and the check after it reports the failure.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        if (entry.path().extension() == ".ics") files.push_back(entry.path());
    if (error) return fail("no calendar " + id + ": " + error.message());
    // Directory order is unspecified; sorting gives tests a stable list.
    std::sort(files.begin(), files.end());
    json events = json::array();
    for (const auto& path : files)
        events.push_back(
            {{"file", path.filename().string()}, {"ics", QUILL_TRY(test::read_file(path))}});
    return events;
}

platform::net::HttpConnectTo HostPeers::connect_to(const std::string& host) const {
    return {host, 443, "127.0.0.1", https_->port()};
}

platform::net::Resolver HostPeers::resolver() const {
    std::vector<std::string> local = names_;
    local.push_back("localhost");
    // The function owns its copy of the names and does not refer back to this object. Names are
    // compared exactly, including case.
    return [local](const std::string& host,
                   std::uint16_t port) -> Result<std::vector<platform::net::Endpoint>> {
        if (std::find(local.begin(), local.end(), host) != local.end()) {
            auto endpoint = QUILL_TRY(platform::net::endpoint_from_literal("127.0.0.1", port));
            return std::vector<platform::net::Endpoint>{endpoint};
        }
        return platform::net::resolve_system(host, port);
    };
}

std::vector<std::string> HostPeers::program_service_names() {
    // Taken from the program's own addresses, as the seams below are, so a changed address changes
    // the certificate's names and the seams together.
    return {host_of_base(ridgenote::kb_base_address), host_of_base(records::default_ai_base_url),
            host_of_base(updater::default_update_server())};
}

// Inside the time window of the offers that `update_offer` signs (OfferFields' defaults).
constexpr std::int64_t update_clock = 1'755'000'000;

Result<json> HostPeers::update_offer(const json& request) const {
    OfferFields offer;
    if (request.contains("version")) offer.version = request.at("version").get<std::string>();
    if (request.contains("notes")) offer.notes = request.at("notes").get<std::string>();
    // Read after `version`, because the default name contains it: version "2.1.0" gives a name
    // ending in "-2.1.0.run".
    const std::string file =
        request.value("file", std::string("Corvalis-") + offer.version + ".run");
    const std::string installer = request.at("installer").get<std::string>();
    const PackageFields package = package_for(file, installer);
    offer.packages[std::string(updater::platform_key)] = package;
    return json{{"envelope", signer_.envelope(manifest_json(offer))},
                {"file", package.file},
                {"size", package.size},
                {"sha256", package.sha256}};
}

json HostPeers::installs() const {
    std::lock_guard held(installs_mutex_);
    return installs_;
}

updater::UpdaterSeams HostPeers::updater_seams() const {
    updater::UpdaterSeams seams;
    // The public half of the key that `update_offer` signs with, so an offer verifies only against
    // the seams of the same `HostPeers`.
    seams.manifest.key_text = signer_.public_key_text();
    seams.manifest.now = [] { return update_clock; };
    seams.ca_file = ca_file_;
    seams.connect_to = connect_to(host_of_base(updater::default_update_server()));
    return seams;
}

// The returned function keeps `this`, so the object must outlive it. It reads the installer before
// taking the lock, records empty bytes if that fails, and reports success in either case.
updater_commands::StartProgram HostPeers::install_start() {
    return [this](const std::filesystem::path& path) {
        std::string bytes;
        if (auto read = read_file(path); read.ok()) bytes = std::move(read).value();
        std::lock_guard held(installs_mutex_);
        installs_.push_back({{"path", path.string()}, {"bytes", bytes}, {"ended", nullptr}});
        return true;
    };
}

updater_commands::EndProgram HostPeers::program_end() {
    return [this](int status) {
        std::lock_guard held(installs_mutex_);
        // The status goes to the installer started last. With none started it is dropped, and a
        // second call overwrites the first.
        if (!installs_.empty()) installs_.back()["ended"] = status;
    };
}

ai::AiSeams HostPeers::ai_seams() const {
    ai::AiSeams seams;
    seams.ca_file = ca_file_;
    seams.connect_to = connect_to(host_of_base(records::default_ai_base_url));
    return seams;
}

ridgenote::KbSeams HostPeers::kb_seams() const {
    ridgenote::KbSeams seams;
    seams.ca_file = ca_file_;
    seams.connect_to = connect_to(host_of_base(ridgenote::kb_base_address));
    return seams;
}

caldav::CaldavSeams HostPeers::caldav_seams() const {
    caldav::CaldavSeams seams;
    seams.ca_file = ca_file_;
    seams.resolver = [](const std::string& host,
                        std::uint16_t port) -> Result<std::vector<platform::net::Endpoint>> {
        // Only the calendar's name gets the fixed address; other names go to the system's
        // resolver.
        if (host != kCalendarHost) return platform::net::resolve_system(host, port);
        return std::vector<platform::net::Endpoint>{
            QUILL_TRY(platform::net::endpoint_from_literal(kCalendarAddress, port))};
    };
    seams.connect_to =
        platform::net::HttpConnectTo{kCalendarHost, 443, "127.0.0.1", radicale_port_};
    return seams;
}

outlook_auth::OutlookSeams HostPeers::outlook_seams() const {
    outlook_auth::OutlookSeams seams;
    // The base address is the fake's own, port included, so no connect-to entry is needed here.
    seams.identity_base = https_base();
    seams.ca_file = ca_file_;
    return seams;
}

semantic_search::SemanticSeams HostPeers::semantic_seams() const {
    semantic_search::SemanticSeams seams;
    seams.kb = embeddings_->seams();
    return seams;
}

json HostPeers::semantic_requests() const {
    json out = json::array();
    for (const auto& request : embeddings_->requests())
        out.push_back(
            {{"method", request.method}, {"target", request.target}, {"body", request.body}});
    return out;
}

}  // namespace quill::test::host
