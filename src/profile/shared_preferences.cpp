/*
 * Decides by an allow-list which interface settings may enter the profile. The entry point walks
 * the map and stops at the first refusal; accepted picks the rule by key, and two helpers check
 * word choices and string lists. A new setting needs its own branch in accepted, as unknown keys
 * are refused.
 */
#include "profile/shared_preferences.hpp"

#include <algorithm>
#include <initializer_list>
#include <string_view>

#include "profile/addressbook.hpp"

namespace quill::shared_preferences {
namespace {

bool is_one_of(const Json& value, std::initializer_list<std::string_view> words) {
    // The type check comes first because get_ref throws on a value of another type.
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    return std::find(words.begin(), words.end(), text) != words.end();
}

template <class F>
bool is_string_array(const Json& value, std::size_t max_elements, F&& element_ok) {
    // The size limit is tested before the walk over the elements. An empty array passes, since
    // all_of is true for an empty range.
    if (!value.is_array() || value.size() > max_elements) return false;
    return std::all_of(value.begin(), value.end(), [&](const Json& e) {
        return e.is_string() && element_ok(e.get_ref<const std::string&>());
    });
}

bool accepted(const std::string& key, const Json& value) {
    if (key == "compact" || key == "mailHtmlLinks" || key == "mailSenderDetails" ||
        key == "mailKnownContacts" || key == "mailKnownOwn")
        return value.is_boolean();
    if (key == "swipeLeft" || key == "swipeRight")
        return is_one_of(value, {"none", "trash", "archive", "summary", "toggleRead"});
    if (key == "mailDisplay" || key == "mailUnknownDisplay")
        return is_one_of(value, {"text", "html"});
    if (key == "mailRemoteImages") return is_one_of(value, {"always", "never", "known"});
    if (key == "hiddenCalendars")
        return is_string_array(value, 100, [](const std::string& id) { return id.size() <= 200; });
    if (key == "mailKnownSenders")
        return is_string_array(value, 200, [](const std::string& address) {
            // Counts bytes, not characters; the cheap length test spares the address check for
            // overlong input.
            return address.size() <= 254 && addressbook::is_mailbox_address(address);
        });
    return false;
}

}  // namespace

Result<void> validate_shared_preferences(const std::map<std::string, Json>& preferences) {
    for (const auto& [key, value] : preferences)
        if (!accepted(key, value)) return fail("Ungültige gemeinsame Einstellung.");
    return {};
}

}  // namespace quill::shared_preferences
