// A private desktop home for one test executable: HOME, the XDG configuration and data folders
// and an empty system data path, all in a temporary folder, so that the user's autostart entries,
// default applications and handlers are the test's own.
//
// GLib reads these variables once per process, so the home is set up by a global environment
// before the first test, and every test of the executable shares it:
//
//   QUILL_TEST_XDG_HOME();                       // once, at namespace scope
//   test::XdgHomeEnvironment::home()             // the folder; config/, data/ and home/ inside
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "support/temp_dir.hpp"

namespace quill::test {

class XdgHomeEnvironment : public ::testing::Environment {
  public:
    void SetUp() override;
    void TearDown() override;

    static const std::filesystem::path& home();
    static std::filesystem::path config_dir() { return home() / "config"; }
    static std::filesystem::path data_dir() { return home() / "data"; }

  private:
    static std::optional<TempDir>& folder();
};

}  // namespace quill::test

#define QUILL_TEST_XDG_HOME()                                                  \
    [[maybe_unused]] static ::testing::Environment* const quill_xdg_home_env = \
        ::testing::AddGlobalTestEnvironment(new ::quill::test::XdgHomeEnvironment)
