/*
 * Creates uniquely named folders and deletes each with its owner, and reads and writes small files
 * with errors as Results. An empty path_ means that nothing is owned: moves clear the source and
 * remove() then does nothing, so a folder has one owner at a time.
 */
#include "support/temp_dir.hpp"

#include <sys/stat.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

namespace quill::test {

Result<TempDir> TempDir::create(std::string_view label) {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = (base && *base) ? base : "/tmp";
    pattern += "/";
    pattern += label;
    pattern += "-XXXXXX";
    // mkdtemp() replaces the six X in place, so it needs a writable, NUL-terminated copy.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        return fail("cannot create a temporary folder " + pattern + ": " + std::strerror(errno));
    return TempDir(std::filesystem::path(buffer.data()));
}

TempDir::TempDir(TempDir&& other) noexcept : path_(std::move(other.path_)) {
    // A moved-from path has an unspecified value; if it kept the old one, two destructors would
    // remove the same folder.
    other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
    if (this != &other) {
        remove();
        path_ = std::move(other.path_);
        other.path_.clear();
    }
    return *this;
}

TempDir::~TempDir() {
    remove();
}

void TempDir::remove() {
    if (path_.empty()) return;
    // The error_code overload reports a failed removal without throwing, as the destructor
    // requires.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
}

Result<void> TempDir::allow_others_to_enter() const {
    if (::chmod(path_.c_str(), 0755) != 0)
        return fail("cannot open " + path_.string() + " to other users: " + std::strerror(errno));
    return {};
}

Result<void> write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the buffer, so a full disk is noticed by the check below, as is a failed
    // open.
    out.close();
    if (!out) return fail("cannot write " + path.string());
    return {};
}

Result<void> replace_file(const std::filesystem::path& path, std::string_view bytes) {
    // Staging in the target's own folder keeps the rename within one file system, where it
    // replaces the target in one step.
    std::filesystem::path staging = path;
    staging += ".new";
    QUILL_TRY(write_file(staging, bytes));
    std::error_code error;
    std::filesystem::rename(staging, path, error);
    if (error) return fail("cannot replace " + path.string() + ": " + error.message());
    return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace quill::test
