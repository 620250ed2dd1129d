/*
 * Looks a Windows zone name up through ICU, widening it to UTF-16 for the call and narrowing the
 * answer back to ASCII. Every failure along the way gives an empty optional.
 */
#include "platform/time/windows_zones.hpp"

#include <unicode/ucal.h>

#include <vector>

namespace quill::platform::time {

std::optional<std::string> iana_zone_for_windows(std::string_view windows_name) {
    // Windows zone names are short ASCII; anything else has no mapping to look up.
    if (windows_name.empty() || windows_name.size() > 128) return std::nullopt;
    std::vector<UChar> name;
    for (char c : windows_name) {
        auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte > 0x7E) return std::nullopt;
        name.push_back(static_cast<UChar>(byte));
    }
    UChar found[128];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length =
        ucal_getTimeZoneIDForWindowsID(name.data(), static_cast<int32_t>(name.size()), "001", found,
                                       static_cast<int32_t>(std::size(found)), &status);
    // ICU reports an unknown name as length 0 without an error status, so the status alone is not
    // enough.
    if (U_FAILURE(status) || length <= 0 || length > static_cast<int32_t>(std::size(found)))
        return std::nullopt;
    std::string zone;
    // Runs by `length`, not up to a terminator, because a result that fills the buffer has none.
    for (int32_t i = 0; i < length; ++i) {
        if (found[i] < 0x20 || found[i] > 0x7E) return std::nullopt;
        zone += static_cast<char>(found[i]);
    }
    return zone;
}

}  // namespace quill::platform::time
