/*
 * Lets CalDAV code use a normal https URL while its connections end at a local test server. The
 * URL's host passes through the fake resolver, the connect-to rule redirects port 443 to the
 * loopback port, and the server there proves the name with the certificate issued here. An
 * observer records the requests for the test to read.
 */
#include "support/caldav_seams.hpp"

#include <map>
#include <mutex>

#include "platform/text/uuid.hpp"

namespace quill::test {

Result<CertFiles> calendar_host_certificate(const TestCa& ca) {
    // One per CA: the CA refuses to issue the same file stem twice.
    static std::mutex mutex;
    static std::map<const TestCa*, CertFiles> issued;
    // Held while the certificate is issued too, so a second thread asking for the same CA waits
    // and then finds the stored one.
    std::lock_guard<std::mutex> hold(mutex);
    if (auto found = issued.find(&ca); found != issued.end()) return found->second;
    auto cert = QUILL_TRY(ca.issue({.file_stem = "kalender-test",
                                    .common_name = kCalendarHost,
                                    .dns_names = {kCalendarHost, "localhost"},
                                    .ip_addresses = {"127.0.0.1"},
                                    .validity = Validity::current,
                                    .self_signed = false}));
    issued.emplace(&ca, cert);
    return cert;
}

CalendarSeams calendar_seams(const TestCa& ca, std::uint16_t loopback_port) {
    CalendarSeams out;
    out.seams.ca_file = ca.ca_file().string();
    out.seams.resolver = [](const std::string& host,
                            std::uint16_t port) -> Result<std::vector<platform::net::Endpoint>> {
        if (host != kCalendarHost) return fail("unknown name");
        return std::vector<platform::net::Endpoint>{
            QUILL_TRY(platform::net::endpoint_from_literal(kCalendarAddress, port))};
    };
    out.seams.connect_to =
        platform::net::HttpConnectTo{kCalendarHost, 443, "127.0.0.1", loopback_port};
    // Captures the shared pointers and not `out`, so the observer writes to the list the caller
    // receives, even after the struct is moved or copied.
    out.seams.observe = [sent = out.sent, mutex = out.sent_mutex](
                            const platform::net::HttpRequest& request,
                            const platform::net::HttpOptions& options) {
        CalendarSeams::Sent one{request.method, request.url, options.pins, {}, {}};
        // A repeated header appears twice among the names, but the map keeps only its last value.
        for (const auto& header : request.headers) {
            one.header_names.push_back(header.name);
            if (header.name != "Authorization")
                one.header_values[header.name] = std::string(header.value.view());
        }
        // The record is built before locking, so parallel requests hold each other up only for the
        // push.
        std::lock_guard<std::mutex> held(*mutex);
        sent->push_back(std::move(one));
    };
    return out;
}

caldav::Source calendar_source(const std::string& path, const std::string& kind,
                               const std::string& username, const std::string& password) {
    caldav::Source source;
    source.id = platform::text::new_uuid_v4();
    source.name = "Arbeit";
    // The path is appended as it is, so it must bring its own leading slash.
    source.url = std::string("https://") + kCalendarHost + path;
    source.kind = kind;
    source.username = username;
    source.password = platform::crypto::SecretString(password);
    return source;
}

}  // namespace quill::test
