// The account settings in the profile, the session commands and the account services.
#include <utility>

#include "assistant/ai.hpp"
#include "calendar/calendar_file.hpp"
#include "cloud/cloud.hpp"
#include "profile/app_store.hpp"
#include "profile/json_member.hpp"

namespace quill::cloud {
namespace {

namespace sentences = app::sentences;

// The stored settings removed from the profile, copy-on-write; the sentences are the store's.
Result<void> forget_cloud_config(const AppState& state) {
    // Clearing a record that is already empty changes nothing, so a repeated call succeeds too. A
    // failure can only come from update_store, since the callback always reports success.
    return app_store::update_store(state, [](records::Data& data) -> Result<void> {
        data.cloud.reset();
        return {};
    });
}

// Anything but a JSON true counts as false: a missing member, the string "true" or the number 1.
// Such a reply never makes cloud_security_request drop the stored session.
bool is_true(const Json& reply, std::string_view key) {
    const Json* v = find_member(reply, key);
    return v && v->is_boolean() && v->get<bool>();
}

// POST with the stored session; only the reply value counts.
Result<Json> post_signed_in(const Config& config, std::string_view path, const Json& body,
                            const CloudSeams& seams) {
    auto reply =
        QUILL_TRY(cloud_api_request(config.base_url, path, "POST", &config.cookie, &body, seams));
    return std::move(reply.value);
}

}  // namespace

// Returns a decoded copy, and the guard ends with this function, so callers make their request
// without holding the store's lock. A locked store, an absent record and an unreadable record
// share one error; a failed lock_area passes on its own.
Result<Config> load_cloud_config(const AppState& state) {
    auto guard = QUILL_TRY(app::lock_area(*state.store, sentences::store_locked));
    const app::StoreSlot& unlocked = *guard;
    if (!unlocked || !unlocked->data.cloud) return fail(std::string(not_signed_in));
    auto config = codec::read_value<Config>(*unlocked->data.cloud);
    if (!config.ok()) return fail(std::string(not_signed_in));
    return std::move(config).value();
}

Result<void> save_cloud_config(const AppState& state, const Config& config) {
    return app_store::update_store(state, [&](records::Data& data) -> Result<void> {
        data.cloud = codec::write_value(config);
        return {};
    });
}

// Works from the stored record without a request. Every failed load, even one that could not get
// the lock, shows as not connected, so false does not prove that no account is stored.
Json cloud_status(const AppState& state) {
    Json status = Json::object();
    status["defaultBaseUrl"] = std::string(default_base_url);
    auto config = load_cloud_config(state);
    status["connected"] = config.ok();
    if (config.ok()) {
        status["baseUrl"] = config->base_url;
        status["email"] = config->email;
    }
    return status;
}

Result<Json> cloud_session_check(const AppState& state, const CloudSeams& seams) {
    auto config = load_cloud_config(state);
    // Having no usable record is an ordinary answer here, whereas a failed request below is
    // returned as an error, so callers can tell the two apart.
    if (!config.ok()) return Json{{"connected", false}};
    // A renewed cookie in the reply is not kept: the stored record stays as it is.
    auto reply = QUILL_TRY(cloud_api_request(config->base_url, "/api/session", "GET",
                                             &config->cookie, nullptr, seams));
    return Json{{"connected", is_true(reply.value, "authenticated")}};
}

Result<Json> cloud_logout_body(const AppState& state, const CloudSeams& seams) {
    // Held until the record is gone, because the security and command requests take the same lock
    // and must not use the session halfway through a logout.
    auto held = QUILL_TRY(app::lock_area(*state.sync_lock, sentences::sync_busy));
    auto config = QUILL_TRY(load_cloud_config(state));
    // A failed logout keeps the device connected: nothing is changed before the server agreed.
    QUILL_TRY(post_signed_in(config, "/api/auth/logout", Json::object(), seams));
    QUILL_TRY(forget_cloud_config(state));
    return Json{{"loggedOut", true}};
}

Result<Json> cloud_team_request(const AppState& state, Json payload, const CloudSeams& seams) {
    auto config = QUILL_TRY(load_cloud_config(state));
    return post_signed_in(config, "/api/team", payload, seams);
}

Result<Json> cloud_managed_ai_request(const AppState& state, Json payload,
                                      const CloudSeams& seams) {
    // Checked first, so a refusal here means that no session is loaded and no request is sent.
    QUILL_TRY(ai::require_ai_enabled(state));
    auto config = QUILL_TRY(load_cloud_config(state));
    return post_signed_in(config, "/api/managed-ai", payload, seams);
}

Result<Json> cloud_recover_request(std::string_view address, Json payload,
                                   const CloudSeams& seams) {
    // Recovery works without a stored session: the address comes from the caller, must pass
    // validation before the payload goes out, and no cookie is sent.
    const std::string base = QUILL_TRY(validate_cloud_base_url(address));
    auto reply =
        QUILL_TRY(cloud_api_request(base, "/api/auth/recover", "POST", nullptr, &payload, seams));
    return std::move(reply.value);
}

Result<Json> cloud_security_request(const AppState& state, Json payload, const CloudSeams& seams) {
    auto held = QUILL_TRY(app::lock_area(*state.sync_lock, sentences::account_settings_busy));
    auto config = QUILL_TRY(load_cloud_config(state));
    Json reply = QUILL_TRY(post_signed_in(config, "/api/security", payload, seams));
    // The server has ended this device's session (a password change, a revoked session).
    if (is_true(reply, "loggedOut")) QUILL_TRY(forget_cloud_config(state));
    return reply;
}

Result<Json> cloud_command_request(const AppState& state, Json payload, const CloudSeams& seams) {
    auto held = QUILL_TRY(app::lock_area(*state.sync_lock, sentences::account_sync_busy));
    auto config = QUILL_TRY(load_cloud_config(state));
    // Wraps the payload: {"a": 1} is sent as {"command": "calendar_preferences", "args": {"a":
    // 1}}.
    Json body = Json::object();
    body["command"] = "calendar_preferences";
    body["args"] = std::move(payload);
    Json reply = QUILL_TRY(post_signed_in(config, "/api/command", body, seams));
    const Json* id = find_member(reply, "id");
    // Local preferences follow only a reply with a string id; any other reply is handed back with
    // no local change. If the update fails, its error is returned in place of the reply.
    if (id && id->is_string()) QUILL_TRY(calendar_file::update_calendar_preferences(state, reply));
    return reply;
}

}  // namespace quill::cloud
