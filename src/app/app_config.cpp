/*
 * Builds the start-up configuration: the HTML policy text, and a context holding identity, window
 * geometry, page files and an optional icon. generated_context calls content_security_policy
 * without a channel, so the context's policy gets connect-src 'none'.
 */
#include "app/app_config.hpp"

namespace quill::app_config {

namespace desk = platform::desk;

std::string content_security_policy(std::string_view command_channel) {
    // In a policy 'none' counts only when it stands alone, so it is replaced, not extended: a
    // channel X gives "connect-src ipc: X".
    std::string connect = command_channel.empty() ? std::string("'none'")
                                                  : "ipc: " + std::string(command_channel);
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
           "img-src 'self' data: blob: https:; connect-src " +
           connect +
           "; object-src 'none'; base-uri 'self'; frame-src 'none'; form-action 'none'";
}

desk::Context generated_context() {
    desk::Context context;
    context.product_name = kProductName;
    context.version = kVersion;
    context.identifier = kIdentifier;
    context.window.label = kMainWindow;
    context.window.page = "index.html";
    context.window.title = kProductName;
    context.window.width = 1380;
    context.window.height = 900;
    context.window.min_width = 360;
    context.window.min_height = 600;
    context.window.background = desk::Rgba{0xf4, 0xf6, 0xfb, 0xff};
    context.window.visible = true;
    context.content_security_policy = content_security_policy();
    context.files = dist_files();
    // find_file may return null; the default icon then stays unset and the start goes on.
    if (const desk::EmbeddedFile* icon = desk::find_file(icon_files(), "/256x256.png")) {
        // A broken icon only costs the image.
        if (auto png = desk::decompress(*icon); png.ok()) {
            context.default_window_icon = std::move(png).value();
        }
    }
    return context;
}

}  // namespace quill::app_config
