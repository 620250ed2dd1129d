/*
 * Answers three questions about JSON values without throwing on unexpected shapes: a value of the
 * wrong type is treated as holding nothing, and an unsuitable element is skipped.
 */
#include "invitations/invitation_lookups.hpp"

namespace quill::invitation_lookups {

namespace {

// Leaves bytes outside A to Z alone, including those of UTF-8 sequences, and does not depend on
// the locale.
char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool same_address(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// The member's string, or nullptr when it is missing or of another type.
const std::string* string_member(const nlohmann::json& value, const char* name) {
    // The pointer returned below refers into `value`, so it must not outlive it.
    if (!value.is_object()) return nullptr;
    auto found = value.find(name);
    if (found == value.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

}  // namespace

std::optional<std::string> get_selected_id(const std::optional<std::string>& calendar_id,
                                           const nlohmann::json& targets) {
    // An explicit choice wins even when the targets name another calendar.
    if (calendar_id) return calendar_id;
    if (const std::string* selected = string_member(targets, "selectedId")) return *selected;
    return std::nullopt;
}

const nlohmann::json* find_by_id(ListCursor& cursor, std::string_view id) {
    if (!cursor.list.is_array()) return nullptr;
    while (cursor.next < cursor.list.size()) {
        // The cursor advances before the test, so a repeated call continues behind the last match:
        // with ids a, b, a, searching "a" gives index 0, then 2, then nullptr.
        const nlohmann::json& element = cursor.list[cursor.next++];
        const std::string* own = string_member(element, "id");
        if (own && *own == id) return &element;
    }
    return nullptr;
}

bool contains_address(std::string_view address, const nlohmann::json& list) {
    if (!list.is_array()) return false;
    for (const nlohmann::json& element : list) {
        const std::string* own = string_member(element, "address");
        if (own && same_address(*own, address)) return true;
    }
    return false;
}

}  // namespace quill::invitation_lookups
