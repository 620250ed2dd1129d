// The request frame to the account server and the check of its base address.
#include "cloud/cloud.hpp"

#include <utility>
#include <vector>

#include "platform/text/url.hpp"
#include "platform/text/white_space.hpp"
#include "profile/json_member.hpp"

namespace quill::cloud {
namespace {

namespace net = platform::net;
using platform::text::Url;

constexpr std::string_view not_built = "Verbindung konnte nicht erstellt werden.";
constexpr std::string_view bad_method = "Ungültige Anfrage.";
constexpr std::string_view unreachable = "Der Quillmarch-Server ist nicht erreichbar.";
constexpr std::string_view broken_reply = "Serverantwort unterbrochen.";
constexpr std::string_view too_large = "Das synchronisierte Profil ist zu groß.";
constexpr std::string_view not_json = "Der Server liefert keine gültige Quillmarch-Antwort.";
constexpr std::string_view request_failed = "Die Quillmarch-Anfrage ist fehlgeschlagen.";
constexpr std::string_view unparsable_address =
    "Bitte eine gültige Quillmarch-Serveradresse eingeben.";
constexpr std::string_view refused_address =
    "Bitte die HTTPS-Basisadresse ohne Benutzername, Pfad oder Parameter verwenden. HTTP ist nur "
    "auf localhost zum Entwickeln erlaubt.";

// Exactly these three texts, as the parser writes them; private networks do not count.
bool is_local_host(const Url& url) {
    return url.host == "localhost" || url.host == "127.0.0.1" || url.host == "[::1]";
}

bool plain_http_to_local_host(std::string_view address) {
    auto url = platform::text::parse_url(address);
    // An address that cannot be parsed answers false, which leaves plain http forbidden for it.
    return url && url->scheme == "http" && is_local_host(*url);
}

// Several transport errors share one sentence. The switch has no default, so a compiler can warn
// about an enumerator that is not handled; one that slips through is reported as unreachable, like
// no_reply.
Error transfer_error(net::HttpError error) {
    switch (error) {
        case net::HttpError::client_not_built:
            return fail(std::string(not_built));
        case net::HttpError::invalid_method:
            return fail(std::string(bad_method));
        case net::HttpError::read_broken:
        case net::HttpError::sink_refused:
            return fail(std::string(broken_reply));
        case net::HttpError::over_cap:
            return fail(std::string(too_large));
        case net::HttpError::no_reply:
            break;
    }
    return fail(std::string(unreachable));
}

// Takes an unsigned char because bytes from 0x80 on would be negative in a signed char. Control
// characters other than the tab, and 0x7F, are refused.
bool cookie_byte(unsigned char c) {
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
}

bool is_set_cookie(std::string_view name) {
    constexpr std::string_view wanted = "set-cookie";
    // Equal lengths keep wanted[i] in range below. The comparison ignores ASCII case, as header
    // names do.
    if (name.size() != wanted.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != wanted[i]) return false;
    }
    return true;
}

}  // namespace

net::HttpOptions build_http_client(std::string_view address, const CloudSeams& seams) {
    net::HttpOptions options;
    options.allow_http = plain_http_to_local_host(address);
    options.head_timeout = request_timeout;
    options.per_read_timeout = request_timeout;
    options.max_body_bytes = max_reply_bytes;
    // Failed replies are read as well, because cloud_api_request takes its error sentence from
    // their body.
    options.body_for = net::BodyFor::every_status;
    options.ca_file = seams.ca_file;
    options.connect_to = seams.connect_to;
    return options;
}

std::optional<SecretString> session_cookie(const std::string* first_set_cookie) {
    if (!first_set_cookie) return std::nullopt;
    const std::string_view value = *first_set_cookie;
    // The whole value is checked, attributes included, so one bad byte after the ";" also discards
    // the cookie.
    for (char c : value)
        if (!cookie_byte(static_cast<unsigned char>(c))) return std::nullopt;
    // Without a ";" the position is npos and the whole value is taken. "corvalis_session=abc;
    // Path=/" gives "corvalis_session=abc", name included, which can go back unchanged as the
    // Cookie header.
    const std::string_view pair = value.substr(0, value.find(';'));
    if (!pair.starts_with(session_cookie_name)) return std::nullopt;
    return SecretString(pair);
}

std::string cut_characters(std::string_view text, std::size_t limit) {
    std::size_t count = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool starts_character = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
        // A byte of the form 10xxxxxx continues a character and is not counted, so the cut never
        // splits one. With limit 2, "aéb" counts a and é, then stops at b and returns the three
        // bytes of "aé". count rises only at the start of a character.
        if (starts_character && count++ == limit) return std::string(text.substr(0, i));
    }
    return std::string(text);
}

Result<CloudReply> cloud_api_request(std::string_view base_url, std::string_view path,
                                     std::string_view method, const SecretString* cookie,
                                     const Json* body, const CloudSeams& seams) {
    net::HttpRequest request;
    request.method = std::string(method);
    request.url = std::string(base_url) + std::string(path);
    // Built from the joined URL, so the decision about plain http is made for the address that is
    // really requested.
    const net::HttpOptions options = build_http_client(request.url, seams);
    request.headers.push_back({"X-Corvalis-Request", SecretString("1")});
    if (cookie) request.headers.push_back({"Cookie", *cookie});
    if (body) {
        request.headers.push_back({"Content-Type", SecretString("application/json")});
        std::string text = codec::dump(*body);
        request.body = SecretString(text);
        // text is a plain string with the full body, which may hold credentials; it is wiped as
        // soon as the request has its SecretString.
        platform::crypto::wipe_string(text);
    }

    net::HttpResult result = net::send_http(request, options);
    if (!result.ok()) return transfer_error(result.error);
    // A reference into result; the wiping below therefore clears the headers of the response
    // itself.
    net::HttpResponse& response = *result.response;

    // Must come before the wiping loop, which clears the header text that the cookie is read from.
    std::optional<SecretString> taken = session_cookie(response.header("Set-Cookie"));
    // The header strings are plain text: every Set-Cookie value is wiped once the cookie is out.
    for (auto& [name, value] : response.headers)
        if (is_set_cookie(name)) platform::crypto::wipe_string(value);

    // Parsed before the status is looked at: an HTML error page with status 502 is reported as an
    // invalid reply, not as a failed request.
    auto value = codec::read_json<Json>(response.body.view());
    if (!value.ok()) return fail(std::string(not_json));
    if (response.status >= 200 && response.status <= 299)
        return CloudReply{std::move(value).value(), std::move(taken)};

    // A cookie of a failed reply is dropped with `taken`.
    const Json* error = find_member(*value, "error");
    // The server's own sentence is preferred, cut to a limited length. A missing or non-string
    // "error" falls back to the general sentence.
    if (error && error->is_string())
        return fail(cut_characters(error->get_ref<const std::string&>(), max_error_characters));
    return fail(std::string(request_failed));
}

Result<std::string> validate_cloud_base_url(std::string_view entered) {
    auto url = platform::text::parse_url(platform::text::trim_white_space(entered));
    if (!url) return fail(std::string(unparsable_address));
    // Plain http passes only for the local hosts, the same rule that build_http_client applies to
    // each request.
    const bool scheme_ok = url->scheme == "https" || (url->scheme == "http" && is_local_host(*url));
    if (!scheme_ok || url->has_credentials() || url->query || url->fragment ||
        url->has_opaque_path || url->path_text() != "/")
        return fail(std::string(refused_address));
    std::string text = url->text();
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace quill::cloud
