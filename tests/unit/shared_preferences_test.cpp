/*
 * Checks validate_shared_preferences, which takes a map from setting name to JSON value and either
 * accepts all of it or answers one fixed sentence. The first test sends each key alone, so a wrong
 * verdict points at a single rule; the second sends many keys together and shows that one unknown
 * key spoils the map. The limits are tested on both sides.
 */
#include "profile/shared_preferences.hpp"

#include <gtest/gtest.h>

namespace quill::shared_preferences {
namespace {

// Builds an array of n equal texts. The repeats are harmless to the count limits, since duplicates
// are accepted and still count one by one.
Json strings(std::size_t n, const std::string& each) {
    Json a = Json::array();
    for (std::size_t i = 0; i < n; ++i) a.push_back(each);
    return a;
}

TEST(SharedPreferencesTest, EachKeyTakesOnlyItsValues) {
    struct Case {
        const char* key;
        Json value;
        bool ok;
    };
    // The longest address accepted: 64 + 1 + 63 + 1 + 63 + 1 + 61 = 254 characters. One more "c"
    // makes 255 and is refused below.
    const std::string address254 = std::string(64, 'a') + "@" + std::string(63, 'b') + "." +
                                   std::string(63, 'b') + "." + std::string(61, 'c');
    // Names and values are matched exactly, including case, and nothing is converted: "true" and 1
    // are no booleans, and null is refused instead of counting as unset. hiddenCalendars takes 100
    // entries of up to 200 characters, empty ones included; mailKnownSenders takes 200 addresses.
    const Case cases[] = {
        {"compact", true, true},
        {"compact", false, true},
        {"compact", "true", false},
        {"compact", 1, false},
        {"mailHtmlLinks", true, true},
        {"mailSenderDetails", false, true},
        {"mailKnownContacts", true, true},
        {"mailKnownOwn", nullptr, false},
        {"swipeLeft", "archive", true},
        {"swipeLeft", "Archive", false},
        {"swipeRight", "toggleRead", true},
        {"swipeRight", "none", true},
        {"swipeRight", "trash", true},
        {"swipeRight", "summary", true},
        {"swipeRight", "delete", false},
        {"mailDisplay", "html", true},
        {"mailDisplay", nullptr, false},
        {"mailUnknownDisplay", "text", true},
        {"mailUnknownDisplay", "always", false},
        {"mailRemoteImages", "known", true},
        {"mailRemoteImages", "always", true},
        {"mailRemoteImages", "never", true},
        {"mailRemoteImages", Json::array({"known"}), false},
        {"hiddenCalendars", Json::array(), true},
        {"hiddenCalendars", strings(100, "cal"), true},
        {"hiddenCalendars", strings(101, "cal"), false},
        {"hiddenCalendars", Json::array({std::string(200, 'x'), "", "dup", "dup"}), true},
        {"hiddenCalendars", Json::array({std::string(201, 'x')}), false},
        {"hiddenCalendars", Json::array({1}), false},
        {"hiddenCalendars", "cal", false},
        {"mailKnownSenders", Json::array(), true},
        {"mailKnownSenders", strings(200, "anna@example.com"), true},
        {"mailKnownSenders", strings(201, "anna@example.com"), false},
        {"mailKnownSenders", Json::array({address254}), true},
        {"mailKnownSenders", Json::array({address254 + "c"}), false},
        {"mailKnownSenders", Json::array({"anna.example.com"}), false},
        {"mailKnownSenders", Json::array({" anna@example.com"}), false},
        {"mailKnownSenders", Json::array({nullptr}), false},
        {"Compact", true, false},
        {"theme", "dark", false},
        {"", true, false},
    };
    for (const Case& c : cases) {
        // A map with one entry, so no other key can influence the verdict.
        auto checked = validate_shared_preferences({{c.key, c.value}});
        EXPECT_EQ(checked.ok(), c.ok) << c.key << " = " << c.value.dump();
        if (!checked.ok()) {
            // The sentence is the same for an unknown key and a bad value, and names neither.
            EXPECT_EQ(checked.error(), "Ungültige gemeinsame Einstellung.");
        }
    }
}

TEST(SharedPreferencesTest, TheWholeMapMustPass) {
    // An empty map is valid: no key is required.
    EXPECT_TRUE(validate_shared_preferences({}).ok());
    std::map<std::string, Json> all = {
        {"compact", true},
        {"swipeLeft", "trash"},
        {"swipeRight", "archive"},
        {"mailDisplay", "text"},
        {"mailUnknownDisplay", "text"},
        {"mailRemoteImages", "never"},
        {"mailHtmlLinks", false},
        {"mailSenderDetails", true},
        {"mailKnownContacts", true},
        {"mailKnownOwn", true},
        {"mailKnownSenders", Json::array({"a@b.de"})},
        {"hiddenCalendars", Json::array({"x"})},
    };
    EXPECT_TRUE(validate_shared_preferences(all).ok());
    // All other entries are still valid here, so the refusal can only come from the added key.
    all["zoom"] = 2;
    EXPECT_FALSE(validate_shared_preferences(all).ok());
}

}  // namespace
}  // namespace quill::shared_preferences
