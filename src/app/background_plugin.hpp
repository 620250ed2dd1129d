// The background commands of the interface: the badge, the background key that keeps
// background-key.dat in step with `backgroundEnabled`, and the fixed answers of the desktop; and
// beside them `open_external` (a checked web address to the default browser) and `qr_scan`.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/app_dispatch.hpp"
#include "platform/result.hpp"

namespace quill::background_plugin {

using app::AppState;
using app::Outcome;

inline constexpr std::string_view kInvalidMailbox = "Ungültiges Postfach für die Benachrichtigung.";
inline constexpr std::string_view kInvalidAddress = "Ungültige Webadresse.";
inline constexpr std::string_view kHttpsOnly =
    "Nur HTTPS-Webadressen ohne Zugangsdaten sind erlaubt.";
inline constexpr std::string_view kBrowserFailed = "Browser konnte nicht geöffnet werden.";
inline constexpr std::string_view kQrFromImageFile = "Bitte den QR-Code als Bilddatei auswählen.";
// On the text as the page sent it.
inline constexpr std::size_t kMaxExternalAddressBytes = 4000;

// {"supported": false} while background fetch is on, else {"enabled": false}; checks the id only.
Outcome background_badge(const AppState& state, const app::BackgroundBadgeArgs& args);

// Keeps background-key.dat in step with `backgroundEnabled`: writes the sealed app password of
// the unlocked store while background fetch is on, removes the key file and its backup while it
// is off. {"enabled": backgroundEnabled}.
Outcome background_configure(const AppState& state);

// Starts the browser with the address; a failure's text is not shown.
using OpenInBrowser = std::function<Result<void>(const std::string& address)>;

// What the browser is given for the page's text: the parsed address written out again, so that
// what runs is what was checked. Checked in this order: it parses, the scheme is https, it has a
// host, no user name, no password, and the text has at most 4000 bytes.
Result<std::string> external_address(std::string_view url);

// {"opened": true} once the browser has been started.
Outcome open_external(const app::OpenExternalArgs& args, const OpenInBrowser& open);

// The desktop's default handler for https, started without a shell.
OpenInBrowser default_browser();

// Fills the five background command slots, `open_external` and `qr_scan`.
void register_background_commands(app::CommandBodies& bodies,
                                  OpenInBrowser open = default_browser());

}  // namespace quill::background_plugin
