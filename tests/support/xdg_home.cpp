/*
 * Points HOME and the XDG variables at subfolders of one temporary folder for the whole test run.
 * SetUp() must run before code that reads the variables; TearDown() removes the folder but leaves
 * the variables set.
 */
#include "support/xdg_home.hpp"

#include <cstdlib>

namespace quill::test {

std::optional<TempDir>& XdgHomeEnvironment::folder() {
    static std::optional<TempDir> dir;
    return dir;
}

// Valid only between SetUp() and TearDown(); outside that span the optional is empty and value()
// throws.
const std::filesystem::path& XdgHomeEnvironment::home() {
    return folder().value().path();
}

void XdgHomeEnvironment::SetUp() {
    auto dir = TempDir::create("quill-xdg");
    ASSERT_TRUE(dir.ok()) << dir.error();
    folder().emplace(std::move(dir).value());
    const auto& root = home();
    for (const char* sub : {"home", "config", "data", "system-data", "cache"})
        std::filesystem::create_directories(root / sub);
    ::setenv("HOME", (root / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
    // The system's own applications stay out: only the test's handlers are found.
    ::setenv("XDG_DATA_DIRS", (root / "system-data").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (root / "system-data").c_str(), 1);
}

void XdgHomeEnvironment::TearDown() {
    folder().reset();
}

}  // namespace quill::test
