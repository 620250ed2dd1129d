// Commands called the way the window calls them: a data folder of the test's own, the shared
// state registered, a runtime, a main-thread loop and a dispatcher over chosen bodies, plus the
// helpers that put a real encrypted profile into the folder.
//
//   test::CommandHarness h;                        // the bodies of this build
//   ASSERT_TRUE(h.write_profile(data).ok());
//   ASSERT_TRUE(h.unlock().ok());
//   app::Answer a = h.app("account_list", nlohmann::json::object());
#pragma once

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "app/app_dispatch.hpp"
#include "platform/result.hpp"
#include "platform/runtime/runtime.hpp"
#include "profile/app_store.hpp"
#include "profile/records.hpp"
#include "support/temp_dir.hpp"
#include "support/test_main_thread.hpp"

namespace quill::test {

inline constexpr std::string_view profile_password = "Passwort1";

// A password account with the given address and plain test values.
records::AccountConfig plain_account(std::string email);

class CommandHarness {
  public:
    explicit CommandHarness(app::CommandBodies bodies = app::default_command_bodies());
    ~CommandHarness();

    // Another set of bodies for the following calls.
    void use(app::CommandBodies bodies);

    // One call from a thread that is not the main thread; its only answer.
    app::Answer call(std::string_view name, std::string arguments);
    app::Answer call(std::string_view name, const nlohmann::json& arguments);
    // Literal argument text, as the window sends it.
    app::Answer call(std::string_view name, const char* arguments) {
        return call(name, std::string(arguments));
    }
    // app_request {operation, payload}.
    app::Answer app(std::string_view operation, nlohmann::json payload);

    const app::AppState& state() const { return state_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path credentials() const { return dir_ / "credentials.json"; }
    std::filesystem::path backup() const { return dir_ / "credentials.bak"; }

    // Encrypts the profile into credentials.json (the previous file becomes the backup).
    Result<void> write_profile(const records::Data& data,
                               std::string_view password = profile_password);
    // The profile on disk, as the password opens it.
    Result<records::Data> read_profile(std::string_view password = profile_password) const;
    Result<nlohmann::json> unlock(std::string_view password = profile_password);
    // What the store holds now: null while it is locked.
    std::shared_ptr<const app_store::UnlockedStore> held() const;
    // Leaves the store lock unusable, as a holder that failed would.
    void poison_store();

    platform::runtime::Runtime& runtime() { return *runtime_; }
    TestMainThread& main_thread() { return main_; }

  private:
    TempDir dir_;
    app::AppState state_;
    TestMainThread main_;
    app::StateRegistry states_;
    std::unique_ptr<platform::runtime::Runtime> runtime_;
    std::unique_ptr<app::Dispatcher> dispatcher_;
};

}  // namespace quill::test
