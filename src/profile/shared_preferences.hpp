// The interface settings that travel with the profile (member ui_preferences of Data): which keys
// exist and which values each one takes. The patch of the interface and a received profile are
// both checked here before they reach the profile.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/result.hpp"

namespace quill::shared_preferences {

using Json = nlohmann::json;

// Every entry in byte order of the names; the first refused one gives "Ungültige gemeinsame
// Einstellung.". Changes nothing; an empty map passes.
Result<void> validate_shared_preferences(const std::map<std::string, Json>& preferences);

}  // namespace quill::shared_preferences
