// Looking up one member of a JSON value that may not be an object, as every request reader does.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace quill {

// The member named `name`, or none when the value is no object or has no such member.
inline const nlohmann::json* find_member(const nlohmann::json& value, std::string_view name) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(name);
    return it == value.end() ? nullptr : &*it;
}

}  // namespace quill
