// A real keyring for the tests: a private session bus of its own (no service activation, so
// nothing else starts on it) with gnome-keyring's secret service, unlocked with a test password,
// its keyring files in a temporary folder. The test process is pointed at that bus.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "platform/result.hpp"
#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace quill::test {

class KeyringPeer {
  public:
    // Starts the bus and the keyring and sets DBUS_SESSION_BUS_ADDRESS of this process. Call it
    // before anything in the process talks to a session bus.
    static Result<std::unique_ptr<KeyringPeer>> start();
    ~KeyringPeer();

    // Stops the keyring service only (the bus stays): the desktop without a keyring.
    void stop_keyring();
    // Starts it again over the same keyring files, as a new login of the same user does.
    Result<void> restart_keyring();

    const std::filesystem::path& keyring_dir() const { return keyrings_; }

  private:
    KeyringPeer(TempDir dir) : dir_(std::move(dir)) {}
    Result<void> start_keyring();

    TempDir dir_;
    std::filesystem::path keyrings_;
    std::optional<ChildProcess> bus_;
    std::optional<ChildProcess> keyring_;
};

}  // namespace quill::test
