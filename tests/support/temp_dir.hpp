// A private folder for one test's state, removed with everything in it when the owner goes away.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace quill::test {

class TempDir {
  public:
    // Creates a fresh folder under $TMPDIR (or /tmp), mode 0700.
    static Result<TempDir> create(std::string_view label = "quill-test");

    TempDir(TempDir&& other) noexcept;
    TempDir& operator=(TempDir&& other) noexcept;
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

    // Lets unprivileged service users (Dovecot's, say) walk into the folder.
    Result<void> allow_others_to_enter() const;

  private:
    explicit TempDir(std::filesystem::path path) : path_(std::move(path)) {}
    void remove();

    std::filesystem::path path_;
};

// Small file helpers for test state; failures carry the path.
Result<void> write_file(const std::filesystem::path& path, std::string_view bytes);
// Writes beside the target and renames, so a reader in another process never sees half a file.
Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes);
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace quill::test
