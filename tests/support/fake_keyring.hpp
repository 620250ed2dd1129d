// A keyring in memory for the tests of what happens when the real one is missing or refuses.
#pragma once

#include <map>
#include <string>

#include "platform/os/keyring.hpp"

namespace quill::test {

class FakeKeyring final : public platform::os::Keyring {
  public:
    // While false every call fails as an unreachable keyring does.
    bool reachable = true;
    // While false stores fail but lookups work (a read-only or full keyring).
    bool accepts_stores = true;
    int stores = 0;
    std::map<std::string, platform::crypto::SecretBytes> items;

    Result<std::optional<platform::crypto::SecretBytes>> lookup(std::string_view name) override;
    Result<void> store(std::string_view name, std::string_view label,
                       std::span<const std::uint8_t> secret) override;
};

}  // namespace quill::test
