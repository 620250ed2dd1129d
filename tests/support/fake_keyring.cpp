/*
 * Keeps secrets in a map by name and fails calls according to two flags. An absent name is a
 * success holding an empty optional, so callers can tell it from an unreachable keyring.
 */
#include "support/fake_keyring.hpp"

namespace quill::test {

Result<std::optional<platform::crypto::SecretBytes>> FakeKeyring::lookup(std::string_view name) {
    if (!reachable) return fail("Der Schlüsselbund ist nicht erreichbar.");
    auto it = items.find(std::string(name));
    if (it == items.end()) return std::optional<platform::crypto::SecretBytes>();
    return std::optional<platform::crypto::SecretBytes>(it->second);
}

Result<void> FakeKeyring::store(std::string_view name, std::string_view,
                                std::span<const std::uint8_t> secret) {
    if (!reachable || !accepts_stores) return fail("Der Schlüsselbund ist nicht erreichbar.");
    // Counts accepted stores only, overwrites included.
    ++stores;
    items[std::string(name)] = platform::crypto::SecretBytes(secret.begin(), secret.end());
    return {};
}

}  // namespace quill::test
