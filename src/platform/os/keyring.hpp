// Small secrets of the program kept in the user's keyring (the Secret Service of the desktop
// session, through libsecret), so that what they protect can be opened only by the same user.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/crypto/secret.hpp"
#include "platform/result.hpp"

namespace quill::platform::os {

class Keyring {
  public:
    virtual ~Keyring() = default;

    // The secret stored under the name; empty when none is. Fails when the keyring cannot be
    // reached or will not open.
    virtual Result<std::optional<crypto::SecretBytes>> lookup(std::string_view name) = 0;
    // Stores the secret under the name, replacing one stored before. The label is what keyring
    // managers show to the user.
    virtual Result<void> store(std::string_view name, std::string_view label,
                               std::span<const std::uint8_t> secret) = 0;
};

// The desktop session's keyring, in its default collection. Never asks the user anything.
Keyring& user_keyring();

}  // namespace quill::platform::os
