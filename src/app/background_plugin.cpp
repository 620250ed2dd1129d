/*
 * Answers the background commands and opens checked web addresses in the browser. The badge and
 * configure commands load the preferences from the data folder on every call, so a changed setting
 * counts from the next command on. An address takes one path: external_address checks it and
 * writes it out again, and open_external hands only that text to the injected browser function.
 */
#include "app/background_plugin.hpp"

#include "platform/os/desktop.hpp"
#include "platform/text/url.hpp"
#include "profile/background_key.hpp"
#include "profile/preferences.hpp"

namespace quill::background_plugin {

using nlohmann::json;

namespace {

constexpr std::size_t kMaxAccountIdBytes = 200;

Outcome not_supported() {
    return json{{"supported", false}};
}

}  // namespace

Outcome background_badge(const AppState& state, const app::BackgroundBadgeArgs& args) {
    // The length counts bytes: 200 pass, 201 fail. The id is tested before the preferences are
    // read from disk.
    if (args.account_id.empty() || args.account_id.size() > kMaxAccountIdBytes)
        return fail(std::string(kInvalidMailbox));
    auto preferences = QUILL_TRY(preferences::load_preferences(state.data_dir));
    if (preferences.background_enabled) return json{{"supported", false}};
    return json{{"enabled", false}};
}

// The preference must be saved before this runs, because the stored value decides between writing
// and removing the key. If either step fails, its error is returned and no "enabled" is reported.
Outcome background_configure(const AppState& state) {
    auto preferences = QUILL_TRY(preferences::load_preferences(state.data_dir));
    if (preferences.background_enabled) {
        QUILL_TRY(background_key::write_background_key(state));
    } else {
        // The store lock is not needed to take the key away, and a locked store does not matter.
        QUILL_TRY(background_key::remove_background_key(state.data_dir));
    }
    return json{{"enabled", preferences.background_enabled}};
}

Result<std::string> external_address(std::string_view url) {
    auto parsed = platform::text::parse_url(url);
    if (!parsed) return fail(std::string(kInvalidAddress));
    // The length is that of the text passed in, not of the rewritten address. All these refusals
    // share one sentence; only a text that does not parse gets another.
    if (parsed->scheme != "https" || !parsed->has_host() || !parsed->username.empty() ||
        !parsed->password.empty() || url.size() > kMaxExternalAddressBytes)
        return fail(std::string(kHttpsOnly));
    return parsed->text();
}

Outcome open_external(const app::OpenExternalArgs& args, const OpenInBrowser& open) {
    auto address = QUILL_TRY(external_address(args.url));
    // A missing browser function and a failed start give the same error.
    if (!open || !open(address).ok()) return fail(std::string(kBrowserFailed));
    return json{{"opened", true}};
}

OpenInBrowser default_browser() {
    return
        [](const std::string& address) { return platform::os::open_with_default_handler(address); };
}

void register_background_commands(app::CommandBodies& bodies, OpenInBrowser open) {
    bodies.background_badge = [](const AppState& state, app::BackgroundBadgeArgs args) {
        return background_badge(state, args);
    };
    bodies.background_configure = [](const AppState& state, app::NoArguments) {
        return background_configure(state);
    };
    bodies.background_battery_settings = [](app::NoArguments) { return not_supported(); };
    bodies.background_notification_settings = [](app::NoArguments) { return not_supported(); };
    bodies.background_status = [](app::NoArguments) -> Outcome {
        return json{{"android", false}, {"supported", true}};
    };
    // The closure owns the browser function, so the caller's object need not outlive the
    // registration.
    bodies.open_external = [open = std::move(open)](app::OpenExternalArgs args) {
        return open_external(args, open);
    };
    bodies.qr_scan = [](app::NoArguments) -> Outcome {
        return fail(std::string(kQrFromImageFile));
    };
}

}  // namespace quill::background_plugin
