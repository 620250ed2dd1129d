#include "platform/os/private_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

namespace quill::platform::os {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
    return {errno, std::system_category()};
}

int open_no_follow(int dir_fd, const char* name, int flags) {
    int fd;
    do fd = ::openat(dir_fd, name, flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// Deeper than the program's own folders ever go; a deeper tree is left as it is.
constexpr int kMaxDepth = 32;

// The folder open as `dir_fd` (taken over and closed) and everything below it. Every entry is
// opened relative to its folder without following a link, and changed through that descriptor,
// so a name swapped for a link meanwhile changes nothing outside.
void make_private_below(int dir_fd, int depth, std::error_code& first) {
    auto keep = [&](std::error_code ec) {
        if (!first) first = ec;
    };
    if (::fchmod(dir_fd, 0700) != 0) keep(last_error());
    DIR* listing = depth < kMaxDepth ? ::fdopendir(dir_fd) : nullptr;
    if (!listing) {
        if (depth < kMaxDepth) keep(last_error());
        ::close(dir_fd);
        return;
    }
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st;
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            keep(last_error());
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            int sub = open_no_follow(dir_fd, entry->d_name, O_RDONLY | O_DIRECTORY);
            if (sub < 0)
                keep(last_error());
            else
                make_private_below(sub, depth + 1, first);
        } else if (S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) {
            int file = open_no_follow(dir_fd, entry->d_name, O_RDONLY);
            if (file < 0) {
                keep(last_error());
                continue;
            }
            struct stat opened;
            if (::fstat(file, &opened) == 0 && S_ISREG(opened.st_mode)) {
                if (::fchmod(file, opened.st_mode & 0700) != 0) keep(last_error());
            }
            ::close(file);
        }
        // Links, devices, pipes and sockets: left alone.
    }
    ::closedir(listing);  // closes dir_fd too
}

}  // namespace

std::error_code make_private_tree(const fs::path& dir) {
    int fd;
    do fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return last_error();
    std::error_code first;
    make_private_below(fd, 0, first);
    return first;
}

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
