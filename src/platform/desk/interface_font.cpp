/*
 * Asks fontconfig for the family behind "system-ui" and keeps the answer in one shared future for
 * the rest of the process. begin_interface_font_lookup() starts the work early, while
 * interface_font_family() blocks until the answer is there and starts the look-up itself if
 * nothing has done so yet.
 */
#include "platform/desk/interface_font.hpp"

#include <fontconfig/fontconfig.h>

#include <future>
#include <system_error>

namespace quill::platform::desk {

namespace {

std::string resolve() {
    std::string family;
    // Not through FcNameParse, which reads "-ui" as a size.
    FcPattern* pattern = FcPatternCreate();
    if (!pattern) return family;
    if (FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>("system-ui")) &&
        FcConfigSubstitute(nullptr, pattern, FcMatchPattern)) {
        FcDefaultSubstitute(pattern);
        FcResult result = FcResultNoMatch;
        if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
            FcChar8* name = nullptr;
            if (FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch && name) {
                // The string belongs to the match pattern, so it is copied before that pattern is
                // destroyed.
                family = reinterpret_cast<const char*>(name);
            }
            FcPatternDestroy(match);
        }
    }
    FcPatternDestroy(pattern);
    return family;
}

// Sharing the future lets get() be called again and again; a plain std::future gives its result up
// once.
std::shared_future<std::string> start() {
    try {
        return std::async(std::launch::async, resolve).share();
    } catch (const std::system_error&) {
        // No thread to spare: the look-up runs when it is asked for.
        return std::async(std::launch::deferred, resolve).share();
    }
}

std::shared_future<std::string>& lookup() {
    // A function-local static is initialised once even when two threads arrive together, so
    // start() runs a single time.
    static std::shared_future<std::string> answer = start();
    return answer;
}

}  // namespace

void begin_interface_font_lookup() {
    (void)lookup();
}

std::string interface_font_family() {
    return lookup().get();
}

}  // namespace quill::platform::desk
