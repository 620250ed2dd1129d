// The source check and the one request to a calendar server.
#include "calendar/caldav.hpp"

#include <sodium.h>

#include <algorithm>

#include "platform/crypto/base64.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/url.hpp"
#include "platform/text/uuid.hpp"
#include "platform/text/white_space.hpp"

namespace quill::caldav {
namespace {

namespace net = platform::net;
namespace text = platform::text;
using platform::crypto::SecretString;

constexpr std::size_t kMaxUrlBytes = 4000;
constexpr std::size_t kMaxNameBytes = 200;
constexpr std::size_t kMaxUsernameBytes = 500;
constexpr std::size_t kMaxPasswordBytes = 1000;

constexpr const char* kGeneralSentence =
    "Bitte eine gültige HTTPS-Kalenderadresse und einen Namen verwenden.";

// An explicit port wins; otherwise the scheme decides, so an https address without a port gives
// 443. A scheme without a known default gives 0.
std::uint16_t port_of(const text::Url& url) {
    return url.port.value_or(text::default_port(url.scheme).value_or(0));
}

// The host's addresses: a literal stands for itself, a name goes to the resolver.
Result<std::vector<net::Endpoint>> addresses_of(const text::Url& target, std::uint16_t port,
                                                const CaldavSeams& seams) {
    if (target.host_kind == text::Url::HostKind::ipv4 ||
        target.host_kind == text::Url::HostKind::ipv6) {
        std::string_view literal = target.host;
        // The URL keeps an IPv6 literal in brackets, while the endpoint parser gets the bare form:
        // "[::1]" becomes "::1". An IPv4 literal passes through unchanged.
        if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']')
            literal = literal.substr(1, literal.size() - 2);
        auto endpoint = net::endpoint_from_literal(literal, port);
        if (!endpoint) return fail("Kalenderserver wurde nicht gefunden.");
        return std::vector<net::Endpoint>{*endpoint};
    }
    auto resolved =
        seams.resolver ? seams.resolver(target.host, port) : net::resolve_system(target.host, port);
    if (!resolved) return fail("Kalenderserver wurde nicht gefunden.");
    return std::move(resolved).value();
}

net::HttpHeader header(std::string name, std::string_view value) {
    return {std::move(name), SecretString(value)};
}

Result<std::string> failure_sentence(net::HttpError error) {
    switch (error) {
        case net::HttpError::client_not_built:
            return fail("Kalenderverbindung nicht verfügbar.");
        case net::HttpError::invalid_method:
            return fail("Ungültige Kalenderaktion.");
        case net::HttpError::no_reply:
            return fail("Der Kalenderserver ist nicht erreichbar.");
        case net::HttpError::over_cap:
            return fail("Kalenderantwort überschreitet 10 MB.");
        // These cases leave the switch for the shared sentence below. With no default label, the
        // compiler can still warn when the enum gains a value that is not handled here.
        case net::HttpError::read_broken:
        case net::HttpError::sink_refused:
            break;
    }
    return fail("Kalenderantwort unterbrochen.");
}

}  // namespace

// Ports are compared after the default is filled in, so an address with ":443" and one without a
// port match under https. Comparing the optional ports directly would treat them as different.
bool same_origin(const text::Url& a, const text::Url& b) {
    return a.scheme == b.scheme && a.host_kind == b.host_kind && a.host == b.host &&
           port_of(a) == port_of(b);
}

Result<void> check_calendar_url(const Source& source) {
    // Parsing comes first because the conditions below read the parts of the parsed address. The
    // size limits count bytes, so an umlaut in a UTF-8 name uses two of the 200.
    const auto url = text::parse_url(source.url);
    if (!url) return fail("Ungültige Kalenderadresse.");
    const bool well_formed =
        text::is_uuid(source.id) && !platform::text::trim_white_space(source.name).empty() &&
        source.name.size() <= kMaxNameBytes && source.url.size() <= kMaxUrlBytes &&
        (source.kind == "caldav" || source.kind == "ical") && url->scheme == "https" &&
        url->username.empty() && url->password.empty() && !url->fragment &&
        source.username.size() <= kMaxUsernameBytes && source.password.size() <= kMaxPasswordBytes;
    if (!well_formed) return fail(kGeneralSentence);
    // The closing slash matters to the prefix test in send_caldav_request: "/cal/" does not match
    // "/calendar/x.ics", whereas "/cal" would.
    if (source.kind == "caldav" && (!url->path_text().ends_with('/') || url->query))
        return fail(
            "Bitte die CalDAV-Kalenderadresse mit abschließendem / und ohne Parameter "
            "verwenden.");
    return {};
}

Result<std::string> send_caldav_request(const Source& source, std::string_view method,
                                        std::optional<std::string_view> href,
                                        std::optional<std::string_view> body,
                                        std::optional<std::string_view> etag,
                                        const CaldavSeams& seams) {
    // The source is checked again on each request, before any name lookup, so callers need not
    // have checked it themselves.
    QUILL_TRY(check_calendar_url(source));
    const auto collection = text::parse_url(source.url);
    if (!collection) return fail("Ungültige Kalenderadresse.");

    std::optional<text::Url> target = collection;
    if (href) {
        // A server may report a full address, an absolute path or a relative one. With the
        // collection path "/cal/", both "/cal/a.ics" and "a.ics" resolve to "/cal/a.ics".
        target = text::parse_url(*href, &*collection);
        if (!target) return fail("Ungültige Kalenderressource.");
    }
    // The test runs on the resolved address, not on the text of the reference. Since the login
    // below goes out with the request, a reference to another host or outside the collection path
    // must end here. Without a reference both sides are the same address and the test passes.
    if (!same_origin(*target, *collection) ||
        !target->path_text().starts_with(collection->path_text()))
        return fail("Kalenderressource liegt außerhalb des verbundenen Kalenders.");
    if (!target->has_host() || target->host.empty()) return fail("Kalenderadresse ohne Host.");

    const std::uint16_t port = port_of(*target);
    const auto endpoints = QUILL_TRY(addresses_of(*target, port, seams));
    // One address that is not public refuses the whole host, even if the others are public,
    // because the connection could use any of them. The empty list needs its own test, as all_of
    // answers true for it.
    if (endpoints.empty() || !std::all_of(endpoints.begin(), endpoints.end(),
                                          [](const auto& e) { return net::is_public_address(e); }))
        return fail("Bitte einen öffentlichen HTTPS-Kalenderserver verwenden.");

    net::HttpOptions options;
    options.allow_http = false;
    options.total_timeout = kRequestTimeout;
    options.max_body_bytes = kMaxReplyBytes;
    options.body_for = net::BodyFor::success_only;
    options.ca_file = seams.ca_file;
    options.connect_to = seams.connect_to;
    // A bracketed IPv6 literal cannot be named in a pin, and libcurl looks nothing up for it.
    if (target->host_kind != text::Url::HostKind::ipv6) {
        net::HttpPin pin{target->host, port, {}};
        // The pin holds exactly the addresses checked above, so the connection does not depend on
        // a second lookup that might answer differently. Duplicates are dropped and the resolver's
        // order is kept: A, B, A becomes A, B.
        for (const auto& endpoint : endpoints) {
            auto ip = endpoint.ip_text();
            if (std::find(pin.addresses.begin(), pin.addresses.end(), ip) == pin.addresses.end())
                pin.addresses.push_back(std::move(ip));
        }
        options.pins.push_back(std::move(pin));
    }

    net::HttpRequest request;
    request.method = std::string(method);
    // A fragment is never part of an HTTP request. The source address cannot have one after the
    // check, but a resolved reference can.
    target->fragment.reset();
    request.url = target->text();
    // Basic authorization encodes "user:password" as Base64; with an empty password the text is
    // "user:". The encoded form reveals the password just as well, and a plain std::string does
    // not clear itself, so it is wiped once copied into the header value.
    if (!source.username.empty()) {
        SecretString login(source.username);
        login.append(":");
        login.append(source.password.view());
        std::string encoded = platform::crypto::base64_encode(
            {reinterpret_cast<const std::uint8_t*>(login.data()), login.size()});
        SecretString value("Basic ");
        value.append(encoded);
        sodium_memzero(encoded.data(), encoded.size());
        request.headers.push_back({"Authorization", std::move(value)});
    }
    // Depth 0 asks about the collection alone, which is all the probe needs; depth 1 makes the
    // query cover the resources directly inside it. Other methods get no Depth header.
    if (method == "PROPFIND" || method == "REPORT") {
        request.headers.push_back(header("Depth", method == "PROPFIND" ? "0" : "1"));
        request.headers.push_back(header("Content-Type", "application/xml; charset=utf-8"));
    } else if (method == "PUT") {
        request.headers.push_back(header("Content-Type", "text/calendar; charset=utf-8"));
    }
    // "*" lets a write succeed only where nothing exists yet; any other value only while the
    // resource still has that ETag. A server that finds the condition unmet answers 412, which has
    // its own sentence below.
    if (etag) {
        if (*etag == "*")
            request.headers.push_back(header("If-None-Match", "*"));
        else
            request.headers.push_back(header("If-Match", *etag));
    }
    if (body) request.body = SecretString(*body);

    if (seams.observe) seams.observe(request, options);
    auto sent = net::send_http(request, options);
    // This branch means that no usable reply arrived; an HTTP error status counts as a reply and
    // is judged below.
    if (!sent.ok()) return failure_sentence(sent.error);
    const long status = sent.response->status;
    // This must come before the range test, which would otherwise turn 412 into the general
    // failure sentence.
    if (status == 412)
        return fail(
            "Der Termin wurde auf dem Server geändert. Bitte synchronisieren und erneut öffnen.");
    if (status < 200 || status > 299)
        return fail("Kalenderanfrage fehlgeschlagen (HTTP " + std::to_string(status) + ").");
    // Tested only after the status, since the options ask for a body on success only.
    if (!sent.response->body_read) return fail("Kalenderantwort unterbrochen.");
    const auto reply = sent.response->body.view();
    // Parts of the reply end up in JSON strings, and nlohmann::json by default throws when it
    // serializes invalid UTF-8.
    if (!text::is_valid_utf8(reply)) return fail("Kalenderantwort ist kein UTF-8.");
    // The view points into the response, which ends with this call, so the text is copied out.
    return std::string(reply);
}

}  // namespace quill::caldav
