#include "platform/os/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quill::platform::os {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

}  // namespace

std::error_code create_private_directories(const fs::path& dir) {
    std::error_code ec;
    if (dir.empty() || fs::is_directory(dir, ec)) return {};
    const fs::path parent = dir.parent_path();
    if (!parent.empty() && parent != dir) {
        if (auto failed = create_private_directories(parent)) return failed;
    }
    // Another thread may make the same folder meanwhile; only a folder of that name counts.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return last_error();
    if (!fs::is_directory(dir, ec))
        return ec ? ec : std::make_error_code(std::errc::not_a_directory);
    return {};
}

std::error_code create_private_file(const fs::path& file) {
    int fd;
    do fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    ::close(fd);
    return {};
}

}  // namespace quill::platform::os
