// The cloud account: the one request frame to the account server, the check of the server
// address the user types in, the account settings stored in the profile, the session commands
// and the account services (team mailboxes, managed AI, recovery, security, the command channel).
//
// Every request builds its own client: 40 s to the reply's head and again for each read of the
// body, no redirect, no User-Agent, no cookie store. The session cookie is kept in a SecretString
// from the moment it is taken out of a reply and never goes into a sentence.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crypto/secret.hpp"
#include "platform/net/http.hpp"
#include "platform/result.hpp"
#include "profile/app_state.hpp"
#include "profile/record_codec.hpp"
#include "profile/records.hpp"

#ifndef QUILL_DEFAULT_CLOUD_BASE_URL
// The build setting for the account server offered at login; the updater's default server too.
#define QUILL_DEFAULT_CLOUD_BASE_URL "https://cloud.quillmarch.app"
#endif

namespace quill::cloud {

using Json = nlohmann::json;
using app::AppState;
using platform::crypto::SecretString;

inline constexpr std::string_view default_base_url = QUILL_DEFAULT_CLOUD_BASE_URL;

// ---- The request frame --------------------------------------------------------------------------

inline constexpr std::chrono::milliseconds request_timeout = std::chrono::seconds(40);
inline constexpr std::size_t max_reply_bytes = 32'000'000;
inline constexpr std::size_t max_error_characters = 500;
inline constexpr std::string_view session_cookie_name = "corvalis_session=";

// Test seams of every account-server request; the shipped program sets none.
struct CloudSeams {
    std::optional<std::string> ca_file;  // the only trusted root instead of the system's
    std::optional<platform::net::HttpConnectTo> connect_to;
};

// The client settings for one request to `address`: https, or plain http when the address is
// http to localhost, 127.0.0.1 or [::1]; the 40-second head and per-read limits without a total;
// no redirect; the reply body read for every status up to 32,000,000 bytes.
platform::net::HttpOptions build_http_client(std::string_view address,
                                             const CloudSeams& seams = {});

struct CloudReply {
    Json value;
    // The session cookie set by a successful reply ("corvalis_session=" and its value).
    std::optional<SecretString> cookie;
};

// One request to base + path (plain concatenation). The cookie is the whole Cookie header; the
// body goes as compact JSON. Every request carries "X-Corvalis-Request: 1". The reply must be JSON
// whatever its status; a status outside 200 to 299 fails with the reply's "error" text (its first
// 500 characters) or "Die Quillmarch-Anfrage ist fehlgeschlagen.".
Result<CloudReply> cloud_api_request(std::string_view base_url, std::string_view path,
                                     std::string_view method, const SecretString* cookie,
                                     const Json* body, const CloudSeams& seams = {});

// The session cookie of a reply: only the first Set-Cookie value counts, with nothing but tabs
// and visible ASCII in it; its text before the first ";" is taken, untrimmed, when it starts with
// "corvalis_session=".
std::optional<SecretString> session_cookie(const std::string* first_set_cookie);

// The first `limit` characters (code points) of UTF-8 text.
std::string cut_characters(std::string_view text, std::size_t limit);

// Trimmed and parsed by the web address rules; https, or http to a local host; no user, no path
// beyond "/", no query, no fragment. The serialisation without its trailing "/", e.g.
// "HTTPS://Host:443/" gives "https://host".
Result<std::string> validate_cloud_base_url(std::string_view entered);

// ---- The account settings in the profile --------------------------------------------------------

struct Config {
    std::string base_url;
    SecretString cookie;
    std::string email;
    std::string remote_revision;
    std::string local_revision;
    std::optional<records::Snapshot> local_base;
    std::optional<records::Snapshot> remote_base;

    bool operator==(const Config&) const = default;
};

constexpr auto codec_form(codec::Tag<Config>) {
    using namespace codec;
    return record("Config", skip_unknown, required("baseUrl", &Config::base_url),
                  required("cookie", &Config::cookie), required("email", &Config::email),
                  required("remoteRevision", &Config::remote_revision),
                  required("localRevision", &Config::local_revision),
                  optional("localBase", &Config::local_base),
                  optional("remoteBase", &Config::remote_base));
}

inline constexpr std::string_view not_signed_in = "Bitte zuerst am Quillmarch-Konto anmelden.";

// A copy of the stored settings, read under the store lock. A locked store, no member `cloud` or
// one that does not read as Config: "Bitte zuerst am Quillmarch-Konto anmelden.".
Result<Config> load_cloud_config(const AppState& state);

// Stores the settings as the profile's member `cloud`, copy-on-write.
Result<void> save_cloud_config(const AppState& state, const Config& config);

// {"connected":true,"baseUrl","email","defaultBaseUrl"} or {"connected":false,"defaultBaseUrl"};
// never fails and never carries the cookie, the revisions or the bases.
Json cloud_status(const AppState& state);

// GET /api/session: {"connected": the reply's "authenticated" when it is a boolean, else false};
// {"connected":false} without a request when no account is stored. Stores nothing.
Result<Json> cloud_session_check(const AppState& state, const CloudSeams& seams = {});

// Under the sync lock: POST /api/auth/logout, then the member `cloud` removed. {"loggedOut":true}.
Result<Json> cloud_logout_body(const AppState& state, const CloudSeams& seams = {});

// ---- Account services ---------------------------------------------------------------------------

// POST /api/team with the payload unchanged; no lock beyond the short read of the settings. The
// background pass asks it for {"operation":"list"} and {"operation":"notifications",...}.
Result<Json> cloud_team_request(const AppState& state, Json payload, const CloudSeams& seams = {});

// POST /api/managed-ai, only while the AI features are on.
Result<Json> cloud_managed_ai_request(const AppState& state, Json payload,
                                      const CloudSeams& seams = {});

// POST /api/auth/recover to the checked address, without a cookie; reads no state.
Result<Json> cloud_recover_request(std::string_view address, Json payload,
                                   const CloudSeams& seams = {});

// Under the sync lock: POST /api/security; a reply whose "loggedOut" is true removes the member
// `cloud` before the reply is answered.
Result<Json> cloud_security_request(const AppState& state, Json payload,
                                    const CloudSeams& seams = {});

// Under the sync lock: POST /api/command with {"command":"calendar_preferences","args":payload};
// a reply whose "id" is a text becomes this device's default calendar.
Result<Json> cloud_command_request(const AppState& state, Json payload,
                                   const CloudSeams& seams = {});

}  // namespace quill::cloud
